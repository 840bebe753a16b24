/*
 * Repeats write(2) on what is left of the view until nothing is; an empty input makes no call and
 * succeeds.
 */
#include "base/io.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace base {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      // Waits without a time limit for room, then writes again from the first byte not yet taken.
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

}  // namespace base
