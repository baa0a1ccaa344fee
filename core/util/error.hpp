#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace corvanta {

// An error that reaches a user or a peer: a message, and what caused it.
// Written out in full as "message: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  Error(std::string message, std::string cause_text)
      : Error(std::move(message), Error(std::move(cause_text))) {}

  // The operating system's error for errno value `err`, with no message added.
  static Error from_errno(int err);
  static Error from_code(const std::error_code& ec);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno behind this error or its innermost cause that has one; 0 when none.
  int os_error() const;

  // "message: cause: cause's cause ..."
  std::string full() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void>'s success value.
inline constexpr std::expected<void, Error> ok() { return {}; }

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace corvanta
