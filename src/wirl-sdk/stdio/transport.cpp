/*
 * Carries whole lines between a session and its host, over a pair of descriptors or through queues
 * in memory. The descriptor side leaves line splitting to a LineReader and retries its gathered
 * writes until each piece is out. In the memory side a mutex guards all state, and one condition
 * variable serves waits with different predicates, so wakers notify all of them. The session's
 * threads call Read and Write while a test plays the host through the other methods.
 */
#include "wirl-sdk/stdio/transport.h"

#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/text.h"
#include "wirl-sdk/stdio/reader.h"

namespace wirl::stdio {
namespace {

class Fds final : public Transport {
 public:
  Fds(int in, int out) : reader_(in), in_(in), out_(out) {}
  int Readable() const override { return in_; }

  base::Result<Got> Read(InputLine& line, const std::atomic<int64_t>& dueUntil) override {
    auto got = reader_.next(line, &dueUntil);
    if (!got) return base::Fail(got.error());
    return *got == detail::LineReader::Got::kEnd ? Got::kEnd : Got::kLine;
  }

  // All pieces in as few writev(2) calls as the output takes.
  base::Status Write(const std::vector<std::string>& pieces) override {
    size_t at = 0, off = 0;  // the first piece not yet written whole, and how much of it is
    iovec iov[64];
    while (at < pieces.size()) {
      int n = 0;
      for (size_t i = at; i < pieces.size() && n < 64; i++, n++) {
        // Only the first piece of a round can be partly written; the later ones go from their
        // start.
        size_t skip = i == at ? off : 0;
        iov[n] = iovec{const_cast<char*>(pieces[i].data()) + skip, pieces[i].size() - skip};
      }
      ssize_t w = ::writev(out_, iov, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // An output that another holder of it made non-blocking: wait for room, change nothing.
        pollfd room{out_, POLLOUT, 0};
        (void)::poll(&room, 1, -1);
        // The result of poll is not looked at: the next writev either makes progress or reports
        // the real error.
        continue;
      }
      if (w < 0) return base::Fail(base::ErrnoText(errno));
      if (w == 0) return base::Fail("nothing was written");
      // Moves the position past the bytes taken. With pieces of 5, 3 and 4 bytes and 6 written,
      // the first is done and off is 1 in the second, where the next round resumes.
      size_t left = size_t(w);
      while (left > 0) {
        size_t rest = pieces[at].size() - off;
        if (left < rest) {
          off += left;
          break;
        }
        left -= rest;
        at++;
        off = 0;
      }
      // Steps over empty pieces, since a writev left with nothing but those returns 0 and would
      // count as a failure.
      while (at < pieces.size() && pieces[at].size() == off) {
        at++;
        off = 0;
      }
    }
    return {};
  }

 private:
  detail::LineReader reader_;
  int in_, out_;
};

}  // namespace

std::unique_ptr<Transport> FdTransport(int in, int out) { return std::make_unique<Fds>(in, out); }

// ---- MemoryTransport ----

base::Result<Transport::Got> MemoryTransport::Read(InputLine& line, const std::atomic<int64_t>&) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !in_.empty() || inEnded_ || inFailed_; });
  // Queued lines come before the end or a failure, and a failure wins over the end when both are
  // set.
  if (in_.empty()) {
    if (inFailed_) return base::Fail(*inFailed_);
    return Got::kEnd;
  }
  // The text handed out is a view of current_, so the next line read overwrites it.
  current_ = std::move(in_.front());
  in_.pop_front();
  cv_.notify_all();
  line = InputLine{current_, nullptr};
  return Got::kLine;
}

base::Status MemoryTransport::Write(const std::vector<std::string>& pieces) {
  std::unique_lock lock(mu_);
  writes_++;
  if (stopped_ && !outFailed_) {
    blocked_ = true;
    cv_.notify_all();
    // The wait releases the mutex, so Resume or FailOutput can get in to end it.
    cv_.wait(lock, [&] { return !stopped_ || outFailed_; });
    blocked_ = false;
  }
  // Checked before any piece is stored, so a failed write adds no output.
  if (outFailed_) return base::Fail(*outFailed_);
  for (const std::string& piece : pieces) {
    std::string_view rest = piece;
    // A line may span pieces and calls: "ab" then "c\nd" queues "abc" and keeps "d" in partial_
    // until its line end comes.
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      partial_ += rest.substr(0, nl);
      out_.push_back(std::move(partial_));
      partial_.clear();
    }
    partial_ += rest;
  }
  cv_.notify_all();
  return {};
}

void MemoryTransport::Send(std::string line) {
  std::lock_guard lock(mu_);
  in_.push_back(std::move(line));
  cv_.notify_all();
}

void MemoryTransport::CloseInput() {
  std::lock_guard lock(mu_);
  inEnded_ = true;
  cv_.notify_all();
}

void MemoryTransport::FailInput(std::string why) {
  std::lock_guard lock(mu_);
  inFailed_ = std::move(why);
  cv_.notify_all();
}

std::optional<std::string> MemoryTransport::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return !out_.empty(); })) return std::nullopt;
  std::string line = std::move(out_.front());
  out_.pop_front();
  return line;
}

void MemoryTransport::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void MemoryTransport::Resume() {
  std::lock_guard lock(mu_);
  stopped_ = false;
  cv_.notify_all();
}

void MemoryTransport::FailOutput(std::string why) {
  std::lock_guard lock(mu_);
  outFailed_ = std::move(why);
  cv_.notify_all();
}

bool MemoryTransport::AwaitBlockedWrite(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return blocked_; });
}

size_t MemoryTransport::Unread() {
  std::lock_guard lock(mu_);
  return in_.size();
}

bool MemoryTransport::AwaitUnread(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return in_.size() <= n; });
}

size_t MemoryTransport::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace wirl::stdio
