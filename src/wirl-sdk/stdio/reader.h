// The line reader of the host link: one JSON-RPC message per line from a file descriptor. "\n"
// ends a line, one "\r" right before it is dropped, a last line without "\n" is read too, and a
// line with its line end must fit in 16 MiB. The reader knows nothing of what a line says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace wirl::stdio::detail {

// One input line. A line longer than the first buffer comes with the buffer it was read into,
// which whoever parses it may keep instead of a copy; a shorter one is valid until the next line
// is read.
struct Line {
  std::string_view text;
  std::shared_ptr<const char> block;
};

// Whether to spin a moment for what is due before sleeping on it, judged from how the last
// spins went: begin() before a spin (false: sleep at once), end() after it.
class Patience {
 public:
  bool begin();
  void end(bool paid);

 private:
  std::atomic<int> skip_{0};
  std::atomic<int> misses_{0};
};

class LineReader {
 public:
  // Reading goes from 1 MiB up to this bound, the line end included.
  static constexpr size_t kStartBuffer = size_t(1) << 20;
  static constexpr size_t kMaxBuffer = size_t(1) << 24;

  explicit LineReader(int fd) : fd_(fd) {}

  enum class Got { kLine, kEnd, kLate };

  // How to wait for input that is not there yet: until a time (none: for ever), and whether it
  // is due soon, so that the input is watched for a moment before the reader sleeps on it.
  // `wake`, when not negative, is a descriptor whose readability ends the wait as `until`
  // passing would (it is watched only while sleeping, with a time).
  struct Wait {
    std::optional<std::chrono::steady_clock::time_point> until;
    bool soon = false;
    int wake = -1;
  };

  // The next line into `line` (kLine); kEnd at the end of the input; kLate when `wait.until`
  // passed first, the bytes of a line begun kept for the next call. An error when reading fails
  // or a line does not fit.
  base::Result<Got> next(Line& line, Wait wait);
  base::Result<Got> next(Line& line) { return next(line, Wait{}); }

  // Whether a whole line is held already, so that next() needs no read.
  bool holdsLine() const;

 private:
  Got take(Line& line, size_t to, size_t next);
  base::Result<bool> fill(const Wait& wait);
  bool awaitInput(const Wait& wait);

  int fd_;
  Patience patience_;
  size_t cap_ = kStartBuffer;
  std::shared_ptr<char> buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

}  // namespace wirl::stdio::detail
