#include "wirl-sdk/stdio/reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace wirl::stdio::detail {
namespace {

// A transparent huge page on x86-64 and the usual arm64 kernels.
constexpr size_t kHugePage = size_t(2) << 20;

// Reserves the address space of the largest line at once; pages are committed only as the input
// reaches them, so a line that outgrows the first megabyte is neither copied nor moved. Beyond
// the first huge page, which is all that ordinary lines touch, the kernel is asked for huge
// pages: committing 16 MiB page by page costs several times more than parsing it.
std::shared_ptr<char> reserveBuffer() {
  size_t len = LineReader::kMaxBuffer + kHugePage;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(p);
  size_t past = reinterpret_cast<uintptr_t>(base) % kHugePage;
  char* aligned = past == 0 ? base : base + (kHugePage - past);
#ifdef MADV_HUGEPAGE
  (void)::madvise(aligned + kHugePage, LineReader::kMaxBuffer - kHugePage, MADV_HUGEPAGE);  // only advice
#endif
  return std::shared_ptr<char>(aligned, [base, len](char*) { ::munmap(base, len); });
}

}  // namespace

base::Result<LineReader::Got> LineReader::next(Line& line, const std::atomic<int64_t>* dueUntil) {
  if (!buf_ && !(buf_ = reserveBuffer())) return base::Fail("reading the input: no memory for a line");
  for (;;) {
    if (scanned_ < end_) {
      if (auto* nl = static_cast<char*>(std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_))) {
        size_t at = size_t(nl - buf_.get());
        return take(line, at, at + 1);
      }
      scanned_ = end_;
    }
    if (eof_) {
      if (start_ == end_) return Got::kEnd;
      return take(line, end_, end_);
    }
    if (auto st = fill(dueUntil); !st) return base::Fail(st.error());
  }
}

// The line from start_ to `to`; the next one begins at `next`. A line longer than the first
// buffer takes the buffer along, and what follows it moves to a new one.
LineReader::Got LineReader::take(Line& line, size_t to, size_t next) {
  size_t from = start_;
  line = Line{std::string_view(buf_.get() + from, to - from), nullptr};
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  start_ = scanned_ = next;
  if (to - from <= kStartBuffer) return Got::kLine;
  auto fresh = reserveBuffer();
  if (!fresh) return Got::kLine;  // then the line is copied, as short ones are
  std::memcpy(fresh.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  scanned_ = start_ = 0;
  cap_ = std::max(kStartBuffer, end_);
  line.block = std::move(buf_);
  buf_ = std::move(fresh);
  return Got::kLine;
}

// Reads more input behind what is held, making room first.
base::Status LineReader::fill(const std::atomic<int64_t>* dueUntil) {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= kMaxBuffer) {
      return base::Fail(base::Sprintf("an input line is too long: it does not fit in %d bytes "
                                      "with its line end",
                                      {static_cast<long long>(kMaxBuffer)}));
    }
    // The space is reserved already: growing is only reading further.
    cap_ = std::min(cap_ * 2, kMaxBuffer);
  }
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  if (dueUntil && dueUntil->load(std::memory_order_relaxed) > now() && patience_.begin()) {
    pollfd p{fd_, POLLIN, 0};
    bool came = false;
    while (!(came = ::poll(&p, 1, 0) != 0) && now() < dueUntil->load(std::memory_order_relaxed)) relax();
    patience_.end(came);
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An input left non-blocking by whoever opened it: wait for data, not a failure.
      pollfd data{fd_, POLLIN, 0};
      (void)::poll(&data, 1, -1);
      continue;
    }
    if (n < 0) return base::Fail(base::Sprintf("reading the input: %s", {base::ErrnoText(errno)}));
    if (n == 0) eof_ = true;
    end_ += size_t(n);
    return {};
  }
}

}  // namespace wirl::stdio::detail
