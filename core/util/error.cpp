#include "core/util/error.hpp"

#include <cstring>

namespace corvanta {

Error Error::from_errno(int err) { return Error(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")"); }

Error Error::from_code(const std::error_code& ec) {
  return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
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
