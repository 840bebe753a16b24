// The built program launched as the host node launches it, with the test playing the host by
// hand: it reads every line the program writes (kept-state requests and replies alike, with a
// bound on each wait so a missing line fails the test instead of hanging it) and writes back
// whatever the fault under test calls for.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/host.h"
#include "support/process.h"
#include "tests/stdio/harness.h"

namespace reliability {

using namespace std::chrono_literals;

// A kept-state request of the program, as the host reads it.
using Request = testhost::Request;

// The request a line holds, or none when it is no kept-state request.
inline std::optional<Request> requestOf(const std::string& line) { return testhost::ReadRequest(line); }

// The text and isError of a tools/call reply line; nullopt when the line is no such reply.
using ToolAnswer = testhost::ToolReply;
inline std::optional<ToolAnswer> answerOf(const std::string& line) { return testhost::ReadToolReply(line); }

using testhost::CallLine;
using testhost::EntryResult;
using testhost::ErrorLine;
using testhost::ResultLine;

class Program {
 public:
  // `env`: extra NAME=value entries (WIRL_ variables are not inherited). `nonBlocking`: the
  // program's input and output pipes are left non-blocking, as some launchers leave them. `addressSpace`: a bound on
  // the program's address space in bytes (none when 0), so that it runs out of room for threads.
  explicit Program(std::vector<std::string> env = {}, bool nonBlocking = false, size_t addressSpace = 0) {
    base::ChildOptions options;
    options.argv = {WIRL_PROGRAM};
    options.env = std::move(env);
    options.clearWirl = true;
    options.nonBlocking = nonBlocking;
    options.addressSpace = addressSpace;
    // The test keeps the write end of the program's output, so that it can fill the pipe.
    options.keepOutputWriter = true;
    process_ = std::make_unique<testsupport::Process>(std::move(options));
    EXPECT_TRUE(process_->started()) << "cannot start " << WIRL_PROGRAM;
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!waited_) wait();
  }

  void send(std::string_view line) { sendRaw(std::string(line) + "\n"); }
  bool sendRaw(std::string_view bytes) { return process_->send(bytes); }

  // The next line the program wrote; a test failure when none comes within the bound.
  std::string next(int waitMs = stdio_test::kLineWaitMs) {
    std::string line;
    if (!stdio_test::nextLine(lines(), line, waitMs)) ADD_FAILURE() << "no line from the program";
    return line;
  }
  bool lineWithin(int waitMs, std::string& line) { return stdio_test::nextLine(lines(), line, waitMs); }

  // The next line, which must be a kept-state request.
  Request request() {
    std::string line = next();
    auto r = requestOf(line);
    if (!r) {
      ADD_FAILURE() << "not a kept-state request: " << line.substr(0, 300);
      return {};
    }
    return *r;
  }

  void answer(const Request& r, std::string_view result) { send(ResultLine(r.id, result)); }

  // Sends a ping and returns the lines written before its reply. The loop answers pings in
  // input order, so every line sent before has been read by then.
  std::vector<std::string> fence() {
    return stdio_test::fence([this](const std::string& line) { send(line); }, lines(), fences_);
  }

  void closeInput() { process_->closeInput(); }
  // Closes the test's read end of the program's output: the program's next write fails.
  void closeOutput() {
    if (process_->started()) child().closeOutput();
    closed_ = true;
  }
  int outWriteFd() const { return process_->started() ? process_->child().outputWriterFd() : -1; }
  int outReadFd() const { return process_->started() && !closed_ ? process_->child().outputFd() : -1; }

  // Closes the input and waits for the program to end: its exit status, -1 when a signal ended it. A program still
  // running after `guard` is killed and the test fails: the guard is a bound against hanging,
  // far above the time any case needs.
  int wait(std::chrono::milliseconds guard = 20s) {
    if (waited_ || !process_->started()) return exit_;
    waited_ = true;
    closeInput();
    child().closeOutputWriter();
    auto status = process_->wait(guard);
    if (!status) {
      ADD_FAILURE() << "the program did not end within " << guard.count() << " ms";
      process_->kill();
      status = child().wait();
    }
    exit_ = child().signalled() ? -1 : status.value_or(-1);
    return exit_;
  }

  // Everything the program wrote to its output that was not read yet, up to its end.
  std::string rest() {
    std::string all, line;
    while (!closed_ && lines().next(line, base::After(5s))) all += line;
    return all;
  }

  // What the program wrote to its standard error (all of it, once it has ended).
  std::string err() { return process_->stderrText(); }

 private:
  base::Child& child() const { return process_->child(); }
  // The program's output as the launcher reads it (at its end when the program did not start).
  base::LineSplitter& lines() { return process_->started() ? child().output() : none_; }

  std::unique_ptr<testsupport::Process> process_;
  bool waited_ = false, closed_ = false;
  int exit_ = -1;
  int fences_ = 0;
  base::LineSplitter none_{-1};
};

}  // namespace reliability
