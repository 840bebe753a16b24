// The write side of the host link: each line whole and in the order said, and the one place
// that knows when the output has failed. Nobody waits for another's write: a line said while a
// write is on its way joins the lines the writing thread writes next, in one write, and a line
// said while the output is idle is written at once by the thread that said it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wirl-sdk/stdio/transport.h"

namespace wirl::stdio::detail {

class Output {
 public:
  using Clock = std::chrono::steady_clock;

  // `most` bounds the bytes said and not yet written: past it a thread that says a line waits
  // for room (a host that stops reading meets back-pressure, not our memory).
  Output(Transport& transport, size_t most) : transport_(transport), most_(most) {}

  // Called once, outside the lock, when the output fails; set before anything is written.
  void onFail(std::function<void(const base::Error&)> failed) { onFail_ = std::move(failed); }
  // Called after each write while someone awaits the output's end (awaitIdle).
  void onProgress(std::function<void()> progress) { onProgress_ = std::move(progress); }

  // Writes `line` with its line end (added here); false once the output has failed, now or
  // before. Nothing is written after the first failure.
  bool say(std::string line);
  // The same for a line given in pieces, written together.
  bool say(std::vector<std::string> pieces);

  // While held, lines said are only gathered; release writes them in one go. Several hold
  // at once; the last release writes.
  void hold();
  void release();

  // Whether everything said is written, nothing on its way; and when a write last made progress.
  bool idle(Clock::time_point* lastProgress);
  // Counts the output as failed with `why` (nothing more is written) and tells who waits.
  void giveUp(const char* why);

  // Why the output failed; none while it works.
  std::optional<base::Error> failure();

 private:
  bool add(std::string* lines, size_t count, size_t bytes);
  // Under the lock, with writing_ set: writes what was gathered until nothing is.
  bool drain(std::unique_lock<std::mutex>& lock);

  Transport& transport_;
  const size_t most_;
  std::mutex mu_;                 // guards what follows
  std::condition_variable room_;  // threads that wait for room in the gathered bytes
  std::vector<std::string> gathered_;
  std::vector<std::string> batch_;  // what the writing thread writes; its own while writing_
  size_t unwritten_ = 0;            // bytes gathered or on their way
  bool writing_ = false;
  int held_ = 0;
  Clock::time_point progress_{};
  std::optional<base::Error> why_;
  std::function<void(const base::Error&)> onFail_;
  std::function<void()> onProgress_;
};

}  // namespace wirl::stdio::detail
