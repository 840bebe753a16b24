// The line reader of the host link: one JSON-RPC message per line from a file descriptor. "\n"
// ends a line, one "\r" right before it is dropped, a last line without "\n" is read too, and a
// line with its line end must fit in 16 MiB. The reader knows nothing of what a line says.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "wirl-sdk/stdio/transport.h"
#include "wirl-sdk/stdio/watch.h"

namespace wirl::stdio::detail {

using Line = InputLine;

class LineReader {
 public:
  // Reading goes from 1 MiB up to this bound, the line end included.
  static constexpr size_t kStartBuffer = size_t(1) << 20;
  static constexpr size_t kMaxBuffer = size_t(1) << 24;

  explicit LineReader(int fd) : fd_(fd) {}

  enum class Got { kLine, kEnd };

  // The next line into `line` (kLine); kEnd at the end of the input. An error when reading
  // fails or a line does not fit. Blocks in read(2) until input comes; while input is due (until
  // *dueUntil, steady-clock nanoseconds, which others may move on), the input is watched first.
  base::Result<Got> next(Line& line, const std::atomic<int64_t>* dueUntil = nullptr);

 private:
  Got take(Line& line, size_t to, size_t next);
  base::Status fill(const std::atomic<int64_t>* dueUntil);

  int fd_;
  Patience patience_;
  size_t cap_ = kStartBuffer;
  std::shared_ptr<char> buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

}  // namespace wirl::stdio::detail
