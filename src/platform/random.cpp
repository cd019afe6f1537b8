/*
 * Fills a buffer from getrandom, carrying on after signals and partial results until all n bytes
 * are there; zero bytes succeed at once.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/file.h"

namespace zok {

Result<void> random_bytes(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::getrandom(p + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace zok
