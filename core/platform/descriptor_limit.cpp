/*
 * Reads this process's open-descriptor limits and, when the soft limit is below the hard one,
 * lifts it to match, returning the resulting soft limit or the errno of whichever call failed.
 */
#include "core/platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace corvanta::platform {

Result<std::uint64_t> raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::from_errno(errno));
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::from_errno(errno));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace corvanta::platform
