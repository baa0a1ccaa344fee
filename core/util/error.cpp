/*
 * Builds Error values from operating-system codes and walks an error's cause chain, both to find
 * the first recorded errno and to write the messages out joined by ": ".
 */
#include "core/util/error.hpp"

#include <cstring>

namespace corvanta {

Error Error::from_errno(int err) {
  Error e(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
  e.os_error_ = err;
  return e;
}

Error Error::from_code(const std::error_code& ec) {
  Error e(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // Other categories keep os_error_ at 0, so os_error() looks on to the causes.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) e.os_error_ = ec.value();
  return e;
}

int Error::os_error() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->os_error_ != 0) return e->os_error_;
  }
  return 0;
}

std::string Error::full() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace corvanta
