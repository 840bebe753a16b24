// What a session of the host link runs over: read a line, write lines, close. One implementation
// over two file descriptors (the program's standard input and output), one in memory for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wirl::stdio {

// One input line without its line end. A line longer than the first buffer comes with the
// buffer it was read into, which whoever parses it may keep instead of a copy; a shorter one is
// valid until the next line is read.
struct InputLine {
  std::string_view text;
  std::shared_ptr<const char> block;
};

class Transport {
 public:
  virtual ~Transport() = default;

  enum class Got { kLine, kEnd };
  // The next line; kEnd at the end of the input; the failure when reading fails or a line is
  // over the bound. Blocks until one of them; called from one thread only. `dueUntil` (steady
  // clock nanoseconds, moved on as requests are sent): a reply is due until then, so the input
  // may be watched until then before the reader sleeps.
  virtual base::Result<Got> Read(InputLine& line, const std::atomic<int64_t>& dueUntil) = 0;
  // A descriptor that is readable while input waits to be read, which a waiting request may
  // watch (it never reads it); -1 when there is none.
  virtual int Readable() const { return -1; }
  // Writes the pieces whole, one after the other (each piece carries its own line ends);
  // blocks while there is no room. Called by one thread at a time.
  virtual base::Status Write(const std::vector<std::string>& pieces) = 0;
};

// The transport over the descriptors `in` and `out`, which stay open. Reads and writes block
// (no flag of either descriptor is changed: the open file may be shared with other processes).
std::unique_ptr<Transport> FdTransport(int in, int out);

// A transport in memory, with the host's side of it for tests: lines in, lines out, the end of
// the input, an output that takes no more or fails. Every wait of the host's side has a bound.
class MemoryTransport final : public Transport {
 public:
  using Clock = std::chrono::steady_clock;

  base::Result<Got> Read(InputLine& line, const std::atomic<int64_t>& dueUntil) override;
  base::Status Write(const std::vector<std::string>& pieces) override;

  // The host's side.
  // Queues one input line (given without its line end).
  void Send(std::string line);
  // Ends the input: Read gives kEnd once the lines queued before are read.
  void CloseInput();
  // Makes Read fail with `why` once the lines queued before are read.
  void FailInput(std::string why);
  // The next line written (without its line end), or none when none came within `wait`.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // While stopped, Write blocks until the host reads again (Resume) or the output fails.
  void Stop();
  void Resume();
  // Every Write from now on fails with `why`; a blocked one too.
  void FailOutput(std::string why);
  // Whether a Write waits in Stop, within `wait`.
  bool AwaitBlockedWrite(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // How many Write calls were made.
  size_t Writes();
  // The lines sent and not yet read; whether they are `n` or fewer within `wait`.
  size_t Unread();
  bool AwaitUnread(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  bool inEnded_ = false;
  std::optional<std::string> inFailed_;
  std::string current_;  // the line Read handed out last
  std::deque<std::string> out_;
  std::string partial_;
  bool stopped_ = false;
  bool blocked_ = false;
  std::optional<std::string> outFailed_;
  size_t writes_ = 0;
};

}  // namespace wirl::stdio
