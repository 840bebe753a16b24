// The built program as the host launches it: a child process whose standard input, output and
// error are pipes. Covers every row of the dispatch table, the initialize reply, the module
// name from the environment, the end of input and the bound on line length.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/process.h"
#include "tests/stdio/harness.h"

namespace {

// The build has to define WIRL_PROGRAM as a string, such as a quoted path. It is the whole
// argument list of each child, so the program runs without options.
constexpr const char* kBinary = WIRL_PROGRAM;

// Far above the slowest test under a sanitizer: reaching it means a hang.
const bool kDeadlines = stdio_test::DeadlineEveryTest(std::chrono::seconds(180));

class Child {
 public:
  // `env` holds "NAME=value" entries to set and bare names to remove; WIRL_SERVED_MODULE is not
  // inherited.
  // keepOutputWriter: a write end of the program's output stays ours (fillOutput).
  explicit Child(std::vector<std::string> env = {}, bool keepOutputWriter = false)
      : process_([&] {
          base::ChildOptions options;
          options.argv = {kBinary};
          options.keepOutputWriter = keepOutputWriter;
          options.env = {"WIRL_SERVED_MODULE"};
          for (auto& e : env) options.env.push_back(std::move(e));
          return options;
        }()) {
    EXPECT_TRUE(process_.started()) << "cannot start " << kBinary;
  }

  void send(std::string_view line) { process_.send(std::string(line) + "\n"); }
  // Adds no line end, so a test can send part of a line, several lines at once or a last line that
  // the end of input completes.
  bool sendRaw(std::string_view bytes) { return process_.send(bytes); }
  void closeInput() { process_.closeInput(); }
  void closeOutput() {
    if (process_.started()) process_.child().closeOutput();
  }

  // A missing line is a failure that does not stop the test: the caller goes on to compare
  // whatever is in the string.
  std::string next() {
    std::string line;
    if (!stdio_test::nextLine(lines(), line)) ADD_FAILURE() << "no output line from the program";
    return line;
  }

  pid_t pid() { return process_.started() ? process_.child().pid() : -1; }

  // Fills the program's output pipe, so that its next write waits until we read.
  void fillOutput() {
    if (process_.started()) stdio_test::fillPipe(process_.child().outputWriterFd());
  }

  // Sends `line` and a fence ping; the lines other than the fence's reply, once the fence's reply
  // and `want` other lines have come.
  std::vector<std::string> exchange(std::string_view line, size_t want) {
    // The counter makes each fence's id new, "fence-1" and then "fence-2", and as a string it
    // cannot equal the numeric ids in the table.
    std::string id = "\"fence-" + std::to_string(++fences_) + "\"";
    send(line);
    send("{\"id\":" + id + ",\"method\":\"ping\"}");
    // Compared byte for byte with the program's output, so member order and the absence of spaces
    // matter here.
    std::string fence = "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}";
    std::vector<std::string> got;
    bool fenced = false;
    std::string l;
    // Both conditions are needed. A reply may come after the fence's, and then `want` keeps the
    // loop reading; with `want` 0 the fence alone ends it, and a line that should not be there
    // shows up in `got` if it came earlier. Extra lines before the fence are returned too, so
    // callers can check the exact count.
    while (!fenced || got.size() < want) {
      if (!stdio_test::nextLine(lines(), l)) {
        ADD_FAILURE() << "the program stopped answering";
        break;
      }
      if (l == fence) {
        fenced = true;
      } else {
        got.push_back(l);
      }
    }
    return got;
  }

  // Waits for the exit; the exit status, or -1 when it did not exit normally within the guard.
  int wait() {
    // An exit status is never negative, so -1 cannot be taken for one. It stands for three cases:
    // no exit within the guard, a program that did not start, and an end by a signal.
    auto status = process_.wait();
    if (!status || !process_.started() || process_.child().signalled()) return -1;
    return *status;
  }

  // All the program wrote to its standard error, once it has ended.
  std::string err() { return process_.stderrText(); }

 private:
  base::LineSplitter& lines() { return process_.started() ? process_.child().output() : none_; }

  testsupport::Process process_;
  base::LineSplitter none_{-1};
  int fences_ = 0;
};

// The tail of an initialize reply, from behind the id onwards: each row puts its own {"id":..., in
// front. The three braces at the end close serverInfo, the result and the reply.
constexpr const char* kInit =
    R"("jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"bundle","version":"1"}}})";

// One child takes all the rows in turn, so a row that upset the program would also show in the
// rows behind it.
TEST(Program, every_row_of_the_dispatch_table) {
  struct Case {
    std::string line;
    // A reply that ends in "[" is only the start of the expected line; the loop below then checks
    // the start and the closing brackets and leaves out what lies between.
    std::string reply;  // empty: nothing
  } cases[] = {
      {R"({"id":1,"method":"initialize"})", std::string(R"({"id":1,)") + kInit},
      {R"({"method":"initialize"})", std::string(R"({"id":null,)") + kInit},
      {R"({"id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", ""},
      {R"({"id":3,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      // The catalogue's content is the tools' own business; here only the reply's frame counts.
      {R"({"id":4,"method":"tools/list"})", R"({"id":4,"jsonrpc":"2.0","result":{"tools":[)"},
      {R"({"method":"tools/list"})", R"({"id":null,"jsonrpc":"2.0","result":{"tools":[)"},
      {R"({"id":5,"method":"tools/call","params":{"name":"no_such_tool","arguments":{}}})",
       R"({"error":{"code":-32602,"message":"bundle has no tool no_such_tool"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"bundle has no tool "},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"wirl/event","params":{"envelope":{"key":"a"}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"wirl/event"})",
       R"({"error":{"code":-32602,"message":"wirl/event carries no envelope"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"wirl/state","params":{"watch":"w","change":{}}})",
       R"({"error":{"code":-32602,"message":"wirl/state names no watch of this bundle"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"method":"wirl/state"})",
       R"({"error":{"code":-32602,"message":"wirl/state names no watch of this bundle"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"wirl/provision","params":{"watch":"w","change":{}}})",
       R"({"error":{"code":-32602,"message":"wirl/provision names no watch of this bundle"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"method":"wirl/provision"})",
       R"({"error":{"code":-32602,"message":"wirl/provision names no watch of this bundle"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"wirl/work","params":{"work":{"subject":"s"}}})",
       R"({"error":{"code":-32000,"message":"nothing here takes s"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"method":"wirl/work"})",
       R"({"error":{"code":-32602,"message":"wirl/work carries no work"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"wirl/proof","params":{"subject":"x.y"}})",
       R"({"error":{"code":-32000,"message":"nothing here answers x.y"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"method":"wirl/proof"})",
       R"({"error":{"code":-32000,"message":"nothing here answers "},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":11,"method":"prompts/list"})",
       R"({"error":{"code":-32601,"message":"no prompts/list"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"id":12,"method":""})", ""},
      {R"({"id":12,"method":null})", ""},
      {R"({"method":"prompts/list"})", ""},
      {R"({"method":""})", ""},
      {"{}", ""},
      {"plain text", ""},
      {"", ""},
  };
  Child child;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = child.exchange(c.line, c.reply.empty() ? 0 : 1);
    if (c.reply.empty()) {
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // vector.
      EXPECT_TRUE(got.empty()) << got.front();
    } else if (c.reply.back() == '[') {
      // This has to be an ASSERT: the next lines read got[0], which does not exist when nothing
      // came.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].substr(0, c.reply.size()), c.reply);
      EXPECT_EQ(got[0].substr(got[0].size() - 3), "]}}");
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.reply);
    }
  }
  // The rows that are not JSON or get no answer must not change the exit status or leave anything
  // on standard error either.
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err(), "");
}

// Each case starts a program of its own, because the environment is fixed at launch. Unset and
// empty both give "bundle", and a client that asks for protocol 2024-11-05 is still told
// 2025-03-26.
TEST(Program, initialize_reply_and_module_name) {
  struct Case {
    const char* env;  // WIRL_SERVED_MODULE, or null for unset
    const char* line;
    const char* reply;
  } cases[] = {
      {nullptr, R"({"id":"a","method":"initialize"})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"bundle","version":"1"}}})"},
      {"", R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"bundle","version":"1"}}})"},
      {"wirl-delivery-checker", R"({"id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"wirl-delivery-checker","version":"1"}}})"},
      {"a<b>", R"({"id":1,"method":"tools/call","params":{"name":"z"}})",
       R"({"error":{"code":-32602,"message":"a\u003cb\u003e has no tool z"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // Null and "" differ here: null adds no entry and leaves the variable removed, while "" adds
    // "WIRL_SERVED_MODULE=", which sets it to an empty value.
    Child child(c.env ? std::vector<std::string>{std::string("WIRL_SERVED_MODULE=") + c.env}
                      : std::vector<std::string>{});
    child.send(c.line);
    EXPECT_EQ(child.next(), c.reply);
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
  }
}

TEST(Program, end_of_input_exits_zero_with_nothing_on_stderr) {
  {
    Child child;
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
  }
  {
    // Output that nobody reads any more fails the writes but does not end the program.
    Child child;
    child.send(R"({"id":1,"method":"ping"})");
    // Reading one reply first shows that the program is up and serving before its output is
    // closed.
    EXPECT_EQ(child.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    child.closeOutput();
    // A write to a pipe without a reader raises SIGPIPE, which ends a process by default. wait()
    // would then give -1, so the 0 below also shows that the signal did not end the program.
    for (int i = 0; i < 100; i++) child.send(R"({"id":2,"method":"ping"})");
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
  }
}

TEST(Program, the_end_of_input_ends_it_whatever_write_is_blocked) {
  // The host stops reading the output, writes a ping whose answer cannot be written, and closes
  // the input: the program ends with status 0 whoever reads the end. Each case ten times.
  struct Case {
    const char* name;
    bool requestReads;  // a call's request holds the reader, rather than the reading loop
  } cases[] = {{"the reading loop reads", false}, {"a call's request reads", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 10; run++) {
      Child child({}, true);
      if (c.requestReads) {
        // The keys are answered, and the get of the one key is not: its request then reads.
        child.send(R"({"id":1,"method":"tools/call","params":{"name":"checker_kept"}})");
        std::string keys = child.next();
        ASSERT_EQ(stdio_test::member(keys, "method"), R"("wirl/state.keys")");
        child.send("{\"id\":" + stdio_test::member(keys, "id") + R"(,"result":["unit.0a1b2c3d"]})");
        EXPECT_EQ(stdio_test::member(child.next(), "method"), R"("wirl/state.get")");
      }
      child.fillOutput();
      child.send(R"({"id":2,"method":"ping"})");
      child.closeInput();
      EXPECT_EQ(child.wait(), 0);
      EXPECT_EQ(child.err(), "");
    }
  }
}

// The program launched with its standard input `in` and output `out` as given (a pipe's end or
// a socket), standard error closed; its pid, or -1.
pid_t launch(int in, int out) {
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  posix_spawn_file_actions_adddup2(&acts, in, 0);
  posix_spawn_file_actions_adddup2(&acts, out, 1);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(kBinary), nullptr};
  if (posix_spawn(&pid, kBinary, &acts, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&acts);
  return pid;
}

// The exit status of pid, or -1 when it did not exit normally within `bound` (it is then killed).
int exitWithin(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Program, the_end_of_input_ends_it_with_a_write_blocked_on_a_pipe_or_a_socket) {
  // The host reads nothing: the pings' answers fill the output and a write blocks; then the host
  // closes the input. The program ends with status 0 whatever its output is.
  struct Case {
    const char* name;
    bool socket;
    int pings;  // 67,000: past the intake's 65,536 lines, the end then unread behind them
  } cases[] = {{"pipe", false, 50000}, {"socketpair", true, 50000}, {"pipe, the intake full", false, 67000}};
  signal(SIGPIPE, SIG_IGN);
  stdio_test::Deadline deadline(std::chrono::seconds(60));
  for (const Case& c : cases) {
    std::string pings;
    for (int i = 0; i < c.pings; i++)
      pings += R"({"id":1,"method":"ping"})"
               "\n";
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 3; run++) {
      int in[2], out[2];
      ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
      ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) : ::pipe2(out, O_CLOEXEC), 0);
      int programOut = out[1];
      pid_t pid = launch(in[0], programOut);
      ASSERT_GT(pid, 0);
      ::close(in[0]);
      ::close(programOut);
      // A program that stops reading would hold this write: the kill at the bound ends it.
      std::thread host([&] {
        (void)base::WriteAll(in[1], pings);
        ::close(in[1]);
      });
      EXPECT_EQ(exitWithin(pid, std::chrono::seconds(5)), 0);
      host.join();
      ::close(out[0]);
    }
  }
}

TEST(Program, a_writer_sharing_the_output_pipe_gets_every_byte_through) {
  // As in `{ program; head -c N; } | reader`: another writer of the same pipe, writing as blocking
  // writers do (EAGAIN is its failure), while the program runs and after it ends.
  stdio_test::Deadline deadline(std::chrono::seconds(30));
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = launch(in[0], out[1]);
  ASSERT_GT(pid, 0);
  ::close(in[0]);
  size_t read = 0;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) read += size_t(n);
  });
  auto writeBlocking = [&](size_t n) {
    std::string zeros(n, '\0');
    std::string_view rest = zeros;
    while (!rest.empty()) {
      ssize_t w = ::write(out[1], rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      rest.remove_prefix(size_t(w));
    }
    return true;
  };
  const std::string ping = R"({"id":1,"method":"ping"})"
                           "\n";
  ASSERT_TRUE(base::WriteAll(in[1], ping));
  EXPECT_TRUE(writeBlocking(300000)) << std::strerror(errno);
  EXPECT_EQ(::fcntl(out[1], F_GETFL) & O_NONBLOCK, 0);
  ::close(in[1]);
  EXPECT_EQ(exitWithin(pid, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(writeBlocking(300000)) << std::strerror(errno);
  ::close(out[1]);
  reader.join();
  ::close(out[0]);
  EXPECT_EQ(read, 600000 + std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})").size() + 1);
}

// The threads of a process, as /proc counts them; -1 when it cannot be read.
long threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(Program, calls_that_read_ahead_hold_one_thread_each) {
  // 20 checker_kept calls each list 100 kept verdicts and have a window of 64 gets on the way,
  // which the host holds: every call waits on the host with all it reads, from its own thread.
  constexpr int kCalls = 20, kKeys = 100, kWindow = 64;
  Child child;
  child.send(R"({"id":0,"method":"ping"})");
  ASSERT_EQ(child.next(), R"({"id":0,"jsonrpc":"2.0","result":{}})");
  long rest = threadsOf(child.pid());
  ASSERT_GT(rest, 0);
  std::string keys;
  for (int k = 0; k < kKeys; k++) keys += (k ? ",\"unit.d" : "\"unit.d") + std::to_string(1000 + k) + "\"";
  for (int id = 1; id <= kCalls; id++)
    child.send("{\"id\":" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"checker_kept"}})");
  int gets = 0;
  while (gets < kCalls * kWindow) {
    std::string line = child.next();
    if (line.empty()) break;
    std::string method = stdio_test::member(line, "method");
    if (method == R"("wirl/state.keys")") {
      child.send("{\"id\":" + stdio_test::member(line, "id") + ",\"result\":[" + keys + "]}");
    } else {
      ASSERT_EQ(method, R"("wirl/state.get")") << line;
      ++gets;
    }
  }
  ASSERT_EQ(gets, kCalls * kWindow);
  long waiting = threadsOf(child.pid());
  // At most two a call beyond the program's own (a sanitizer adds one of its own).
  EXPECT_LE(waiting - rest, 2 * kCalls) << waiting << " threads, " << rest << " at rest";
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
}

TEST(Program, line_ends) {
  Child child;
  // Both lines go out in one write: the first ends in "\r\n", the second only with the end of
  // input, and both must be answered.
  ASSERT_TRUE(child.sendRaw("{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}"));
  child.closeInput();
  EXPECT_EQ(child.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(child.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err(), "");
}

// A ping with the id 2 of exactly `size` bytes, line end not counted.
std::string pingOfSize(size_t size) {
  std::string head = R"({"id":2,"method":"ping","pad":")";
  // The 2 is the closing quote and brace. The head has 31 bytes, so 16777215 gives 16777182 times
  // "x". A size below 33 would wrap round to a huge count.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// 16 MiB is 16777216 bytes: 16777215 and "\n" just fit, as do 16777214 and "\r\n", while 16777215
// and "\r\n" are one byte over. A last line without a line end gains nothing: 16777216 bytes are
// still refused.
TEST(Program, the_line_bound_is_16_MiB_with_the_line_end) {
  const std::string tooLong =
      "[wirl-delivery-checker-tools] an input line is too long: it does not fit in 16777216 bytes "
      "with its line end\n";
  struct Case {
    const char* name;
    size_t size;
    const char* end;
    bool read;
  } cases[] = {
      {"16777215 and \\n", 16777215, "\n", true},
      {"16777215 as the last line", 16777215, "", true},
      {"16777214 and \\r\\n", 16777214, "\r\n", true},
      {"16777216 and \\n", 16777216, "\n", false},
      {"16777216 as the last line", 16777216, "", false},
      {"16777215 and \\r\\n", 16777215, "\r\n", false},
      {"20 MiB", 20971520, "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child;
    // This ping goes ahead of the long line to show that lines read before the error still get
    // their replies.
    child.send(R"({"id":1,"method":"ping"})");
    // The result is not checked: the program may stop reading in the middle of a line that is too
    // long, and the rest of the write then fails.
    child.sendRaw(pingOfSize(c.size) + c.end);
    child.closeInput();
    EXPECT_EQ(child.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    if (c.read) {
      EXPECT_EQ(child.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
      EXPECT_EQ(child.wait(), 0);
      EXPECT_EQ(child.err(), "");
    } else {
      EXPECT_EQ(child.wait(), 1);
      EXPECT_EQ(child.err(), tooLong);
    }
  }
}

}  // namespace
