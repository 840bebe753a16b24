// The write side of the host link: each line written whole under the write lock, and the one
// place that knows when the output has failed. A write waits for room as long as the host reads;
// once the input has ended it waits only until a bound, so that a host which stopped reading
// cannot keep the process from ending.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wirl::stdio::detail {

// Once the input has ended (or the host has closed it), a write finds room within this or is
// given up, so that the process ends although the host reads nothing; the answers already due
// still reach a host that is merely slow to read them.
inline constexpr auto kEndGrace = std::chrono::milliseconds(500);

class Output {
 public:
  // Writes to `fd`. `alarm` is a descriptor that becomes readable, and stays so, once the
  // input has ended: a write waiting for room then looks at its bound. `in` is the input: a
  // write waiting for room while the host has closed it (nobody may have read its end yet, the
  // writer among them) waits only until the bound too.
  Output(int fd, int alarm, int in);

  // Called once, outside the write lock, when the output fails; set before anything is written.
  void onFail(std::function<void(const base::Error&)> failed) { onFail_ = std::move(failed); }

  // Writes `line` with its line end (added here) in one piece; false once the output has
  // failed, now or before. Nothing is written after the first failure.
  bool say(std::string line);
  // The same for a line given in pieces, written one after the other under one lock.
  bool say(const std::vector<std::string>& pieces);

  // From now on a write that finds no room waits until `by` at most, and fails past it.
  void endBy(std::chrono::steady_clock::time_point by);

  // Why the output failed; none while it works.
  std::optional<base::Error> failure();

 private:
  bool write(std::string_view bytes);  // under wmu_
  bool waitForRoom();                  // under wmu_; false when the bound passed
  void fail(const char* why);          // under wmu_

  std::mutex wmu_;  // the write lock; guards what follows
  int fd_;
  int alarm_;
  int in_;
  bool failed_ = false;
  std::optional<base::Error> why_;
  std::atomic<int64_t> endBy_{0};  // steady-clock nanoseconds; 0 while the input runs
  std::function<void(const base::Error&)> onFail_;
};

}  // namespace wirl::stdio::detail
