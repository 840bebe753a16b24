// A program started on pipes, as a host node starts the tool server: its input written whole,
// its output read line by line with an optional deadline, its standard error captured or passed
// through, its exit status collected. The local host and every test, benchmark and fuzzer that
// drives a program over pipes use this one launcher.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A deadline `wait` from now.
Deadline After(std::chrono::milliseconds wait);

// Splits what a descriptor gives into lines, each with its "\n"; a last piece without one is a
// line too. A failed read ends the input. Works on blocking and non-blocking descriptors alike.
class LineSplitter {
 public:
  // A negative descriptor reads as an input at its end.
  explicit LineSplitter(int fd) : fd_(fd), eof_(fd < 0) {}

  // The next line; false at the end of the input, or when the deadline passes first (`ended`
  // tells which).
  bool next(std::string& line, Deadline deadline = std::nullopt);
  bool ended() const { return eof_ && start_ == buf_.size(); }
  // Bytes read but not yet handed out as a line.
  std::string_view pending() const { return std::string_view(buf_).substr(start_); }

  // While waiting for input, `fd` is watched too and `ready` called when it is readable; it
  // returns false once the descriptor needs no more watching.
  void watch(int fd, std::function<bool()> ready) {
    sideFd_ = fd;
    sideReady_ = std::move(ready);
  }

 private:
  bool take(std::string& line);
  // One read(2) into the buffer; false when it would block.
  bool readChunk();
  int fd_;
  std::string buf_;
  size_t start_ = 0;    // buf_ before it was handed out already
  size_t scanned_ = 0;  // buf_ up to here holds no "\n"
  bool eof_ = false;
  int sideFd_ = -1;
  std::function<bool()> sideReady_;
};

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  // "NAME=value" entries: each replaces the inherited entry of that name, or is added. A bare
  // "NAME" removes the inherited entry.
  std::vector<std::string> env;
  bool clearWirl = false;   // inherited WIRL_ variables are dropped
  bool pipeStderr = false;  // captured (stderrText) rather than shared with ours
  // The child's ends of its input and output pipes are left non-blocking, as some launchers
  // leave them.
  bool nonBlocking = false;
  // We keep a write end of the child's output too, so that a test can fill that pipe; its end
  // of output then comes only after closeOutputWriter.
  bool keepOutputWriter = false;
  // A bound on the child's address space in bytes (0: none).
  size_t addressSpace = 0;
};

// One started child. Writing (write, closeInput) and reading (readLine) may run on two threads;
// stderrText on any; everything else on one. SIGPIPE is at its default in the child, as under
// the platform, whatever we do with it.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const ChildOptions& options);
  // Closes our ends; a child still running is killed and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of bytes to the child's input; false when it fails or the input is closed. After
  // a failed write the input is closed, so nothing more is written.
  bool write(std::string_view bytes);
  void closeInput();

  // The next line of the child's output, as LineSplitter::next.
  bool readLine(std::string& line, Deadline deadline = std::nullopt) { return lines_.next(line, deadline); }
  LineSplitter& output() { return lines_; }
  int outputFd() const { return out_; }
  int outputWriterFd() const { return outWriter_; }
  // Closes our read end of the child's output: its next write fails.
  void closeOutput();
  void closeOutputWriter();

  // What the child wrote to its standard error so far (pipeStderr).
  std::string stderrText();

  // Waits for the child to end: its exit status, or 128 and the signal that ended it; none when
  // the deadline passes first.
  std::optional<int> wait(Deadline deadline = std::nullopt);
  bool signalled() const { return signalled_; }
  // Ends the child at once (SIGKILL); wait still reaps it.
  void kill();

 private:
  Child() : lines_(-1) {}
  bool drainErr();  // reads what standard error holds; false at its end

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, outWriter_ = -1, err_ = -1;
  bool reaped_ = false, signalled_ = false;
  int status_ = -1;
  LineSplitter lines_;
  std::mutex errMu_;
  std::string errText_;
  bool errEOF_ = false;
};

}  // namespace base
