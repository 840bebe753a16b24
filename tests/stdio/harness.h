// Test harness of the host link: a serve loop run in-process over two pipes, and the host's side
// of those pipes (lines written to the loop, lines read back with a bound on the wait, so that a
// missing reply fails the test instead of hanging it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child.h"
#include "base/io.h"
#include "json/json.h"
#include "json/member.h"
#include "wirl-sdk/stdio/stdio.h"

namespace stdio_test {

inline constexpr int kLineWaitMs = 20000;

// Ends the test binary with a failure when the scope it guards runs past `limit`, so that a fault
// which hangs a thread of the link fails the test instead of stalling the run.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit) {
    watch_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(stderr, "%s.%s did not end within %llds: a hang\n", test ? test->test_suite_name() : "?",
                   test ? test->name() : "?", static_cast<long long>(limit.count()));
      std::_Exit(1);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    watch_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

// Gives every test of the binary a Deadline of `limit` from its start to its end, its objects'
// destructors included, so that no wait of a test can hang the run, whether it is bounded on its
// own or not. Called once, at namespace scope of one file of the binary.
inline bool DeadlineEveryTest(std::chrono::seconds limit) {
  class Each : public ::testing::EmptyTestEventListener {
   public:
    explicit Each(std::chrono::seconds limit) : limit_(limit) {}
    void OnTestStart(const ::testing::TestInfo&) override { deadline_ = std::make_unique<Deadline>(limit_); }
    void OnTestEnd(const ::testing::TestInfo&) override { deadline_.reset(); }

   private:
    std::chrono::seconds limit_;
    std::unique_ptr<Deadline> deadline_;
  };
  // The listeners own what they are given.
  ::testing::UnitTest::GetInstance()->listeners().Append(new Each(limit));
  return true;
}

// Fills the pipe behind `fd` (the loop's output) with lines "fill..." until it takes no more, so
// that the loop's next write waits until the host reads.
inline void fillPipe(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Lines of PIPE_BUF bytes: a non-blocking write of one is whole or refused.
  std::string fill = "fill" + std::string(4091, '.') + "\n";
  while (::write(fd, fill.data(), fill.size()) == ssize_t(fill.size())) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Writes all of `data` to fd; false when the reader went away.
inline bool writeAll(int fd, std::string_view data) { return base::WriteAll(fd, data); }

// The next whole line of `lines` without its "\n"; false at the end of the output, after waitMs,
// or for a last piece that the output ended without a line end (left in `line` as it came).
inline bool nextLine(base::LineSplitter& lines, std::string& line, int waitMs = kLineWaitMs) {
  if (!lines.next(line, base::After(std::chrono::milliseconds(waitMs)))) return false;
  if (line.empty() || line.back() != '\n') return false;
  line.pop_back();
  return true;
}

// Sends a ping with an id of its own (`count` numbers them) and returns the lines written before
// its reply. Since the loop answers pings in input order, every line sent earlier has been read
// by then.
inline std::vector<std::string> fence(const std::function<void(const std::string&)>& send, base::LineSplitter& lines,
                                      int& count) {
  std::string id = "\"fence-" + std::to_string(++count) + "\"";
  send("{\"id\":" + id + ",\"method\":\"ping\"}");
  std::string want = "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}";
  std::vector<std::string> before;
  std::string line;
  while (nextLine(lines, line)) {
    if (line == want) return before;
    before.push_back(line);
  }
  ADD_FAILURE() << "no answer to the fence ping " << id;
  return before;
}

// A serve loop over pipes in a thread of its own, and the host's ends of the pipes.
class Loop {
 public:
  explicit Loop(std::vector<wirl::stdio::Tool> tools, std::string module = "test", wirl::stdio::Options options = {})
      : tools_(std::move(tools)) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    hostWrite_ = in[1];
    loopIn_ = in[0];
    loopOut_ = out[1];
    hostRead_ = out[0];
    source_ = std::make_unique<base::LineSplitter>(hostRead_);
    auto started = std::make_shared<std::promise<wirl::stdio::Call>>();
    auto context = started->get_future();
    options.Started = [started](const wirl::stdio::Call& c) { started->set_value(c); };
    thread_ = std::thread([this, module = std::move(module), options] {
      status_ = wirl::stdio::ServeOn(module, tools_, loopIn_, loopOut_, options);
    });
    if (context.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      context_ = context.get();
    } else {
      ADD_FAILURE() << "the serve loop did not start";
    }
    fence();
  }

  // The context of the loop's session, as a bundle registers its handlers with it.
  const wirl::stdio::Call& context() const { return context_; }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop's output descriptor stays open: a call that outlived its test then writes into a
  // pipe nobody reads, rather than into a descriptor number that a later test reuses.
  ~Loop() {
    // A test that wants the loop's result asks finish() for it; here no one is left to tell.
    (void)finish();
    closeFd(hostRead_);
  }

  void send(std::string_view line) const { ASSERT_TRUE(writeAll(hostWrite_, std::string(line) + "\n")); }
  void sendRaw(std::string_view bytes) const { writeAll(hostWrite_, bytes); }

  // The next output line; fails the test when none comes within the bound. Lines that
  // fillPipe wrote are passed over.
  std::string next() {
    std::string line;
    do {
      if (!nextLine(*source_, line)) {
        ADD_FAILURE() << "no output line from the serve loop";
        return "";
      }
    } while (line.starts_with("fill"));
    return line;
  }

  // Whether a line comes within waitMs (used only where nothing is expected).
  bool lineWithin(int waitMs, std::string& line) { return nextLine(*source_, line, waitMs); }

  std::vector<std::string> fence() {
    return stdio_test::fence([this](const std::string& line) { send(line); }, *source_, fences_);
  }

  // Ends the input and waits for the loop to return; its result.
  base::Status finish() {
    closeFd(hostWrite_);
    return awaitEnd();
  }

  // Waits for the loop to return without ending its input (it ends by itself on an over-long
  // line), then closes the loop's end of the input pipe, so that a writer still sending meets a
  // closed pipe; the loop's result.
  base::Status awaitEnd() {
    if (thread_.joinable()) thread_.join();
    closeFd(loopIn_);
    return status_;
  }

  // Closes the host's end of the loop's output: the loop's next write fails.
  void closeOutput() {
    source_ = std::make_unique<base::LineSplitter>(-1);
    closeFd(hostRead_);
  }

  int outFd() const { return loopOut_; }
  int hostReadFd() const { return hostRead_; }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::vector<wirl::stdio::Tool> tools_;
  int hostWrite_ = -1, loopIn_ = -1, loopOut_ = -1, hostRead_ = -1;
  std::unique_ptr<base::LineSplitter> source_;
  std::thread thread_;
  wirl::stdio::Call context_;
  base::Status status_;
  int fences_ = 0;
};

// The member `key` of a JSON object line as its compact text; empty when absent.
inline std::string member(const std::string& line, std::string_view key) {
  auto doc = json::Parse(line);
  auto v = doc ? json::FindMember(doc->root(), key) : std::nullopt;
  return v ? v->raw().bytes : "";
}

// A tool whose Run is the given operation, given its call's context.
inline wirl::stdio::Tool tool(std::string name,
                              std::function<base::Result<std::string>(const wirl::stdio::Call&, json::Value)> run,
                              std::string input = "", std::string description = "") {
  wirl::stdio::Tool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.Input = json::Raw{std::move(input)};
  t.Run = std::move(run);
  return t;
}

// A tool whose Run is the given operation on the arguments alone.
inline wirl::stdio::Tool tool(std::string name, std::function<base::Result<std::string>(json::Value)> run,
                              std::string input = "", std::string description = "") {
  return tool(
      std::move(name), [run = std::move(run)](const wirl::stdio::Call&, json::Value args) { return run(args); },
      std::move(input), std::move(description));
}

// The text of a tool call's successful reply, as the line carries it.
inline std::string callReply(std::string_view id, std::string_view jsonTextAsString) {
  return "{\"id\":" + std::string(id) +
         ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":" + std::string(jsonTextAsString) +
         ",\"type\":\"text\"}]}}";
}

}  // namespace stdio_test
