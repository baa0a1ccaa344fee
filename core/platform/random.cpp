/*
 * Fills buffers from the kernel's getrandom, with a variant that aborts the process when no random
 * bytes can be had.
 */
#include "core/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvanta::platform {

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call is simply asked again, and a short read only moves done forward, so
      // the loop then asks for the rest.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

void fill_random_or_die(std::span<std::uint8_t> out) {
  if (auto r = fill_random(out); !r) {
    std::fprintf(stderr, "no random bytes: %s\n", r.error().full().c_str());
    std::abort();
  }
}

}  // namespace corvanta::platform
