#include "wirl-sdk/stdio/output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/text.h"

namespace wirl::stdio::detail {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nanosOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A pipe is written without blocking, so that a write without room waits in poll(2), where the
// end of the input reaches it, rather than in write(2), where nothing does. The flag is set on
// the program's own end of the pipe; anything else (a file, a terminal, a socket) keeps the
// writes the host chose.
void writeWithoutBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Output::Output(int fd, int alarm, int in) : fd_(fd), alarm_(alarm), in_(in) { writeWithoutBlocking(fd); }

bool Output::say(std::string line) {
  line.push_back('\n');
  {
    std::lock_guard lock(wmu_);
    if (failed_) return false;
    if (write(line)) return true;
  }
  // This write failed the output: the requests that wait learn it now.
  if (onFail_) onFail_(*failure());
  return false;
}

bool Output::say(const std::vector<std::string>& pieces) {
  {
    std::lock_guard lock(wmu_);
    if (failed_) return false;
    bool ok = true;
    for (const std::string& piece : pieces) {
      if (!(ok = write(piece))) break;
    }
    if (ok && write("\n")) return true;
  }
  if (onFail_) onFail_(*failure());
  return false;
}

void Output::endBy(Clock::time_point by) { endBy_.store(nanosOf(by)); }

std::optional<base::Error> Output::failure() {
  std::lock_guard lock(wmu_);
  return why_;
}

bool Output::write(std::string_view bytes) {
  int fd = fd_;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitForRoom()) continue;
      fail("the runtime read nothing more after the input ended");
      return false;
    }
    fail(n < 0 ? base::ErrnoText(errno).c_str() : "nothing was written");
    return false;
  }
  return true;
}

bool Output::waitForRoom() {
  for (;;) {
    int64_t by = endBy_.load();
    // The input is watched for its hang-up alone (no events asked), and the alarm until the end.
    pollfd p[3] = {{fd_, POLLOUT, 0}, {in_, 0, 0}, {alarm_, POLLIN, 0}};
    timespec left{};
    timespec* wait = nullptr;
    nfds_t n = 3;
    if (by != 0) {
      int64_t ns = by - nanosOf(Clock::now());
      if (ns <= 0) return false;
      left = timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
      wait = &left;
      n = 1;  // past the end only the bound is waited on
    }
    int r = ::ppoll(p, n, wait, nullptr);
    if (r < 0 && errno != EINTR) return true;  // write(2) then tells what is wrong
    if (r <= 0) continue;
    if (p[0].revents != 0) return true;
    if (n > 1 && (p[1].revents & (POLLHUP | POLLERR)) != 0) endBy(Clock::now() + kEndGrace);
    if (n > 2 && p[2].revents != 0 && endBy_.load() == 0) return false;  // set together with the end
  }
}

void Output::fail(const char* why) {
  failed_ = true;
  why_ = base::Error(base::Sprintf("the output to the runtime failed: %s", {std::string_view(why)}));
}

}  // namespace wirl::stdio::detail
