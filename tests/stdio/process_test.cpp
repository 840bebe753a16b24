// The built program as the host launches it: a child process whose standard input, output and
// error are pipes. Covers every row of the dispatch table, the initialize reply, the module
// name from the environment, the end of input and the bound on line length.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/stdio/harness.h"

extern char** environ;

namespace {

using stdio_test::LineSource;
using stdio_test::writeAll;

constexpr const char* kBinary = WIRL_TOOLS_BINARY;

class Child {
 public:
  // `env` sets (or, with a null value, removes) variables of this process's environment.
  explicit Child(std::vector<std::pair<std::string, const char*>> env = {}) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);

    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; e++) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced |= v.rfind(name + "=", 0) == 0;
      if (!replaced && v.rfind("WIRL_SERVED_MODULE=", 0) != 0) vars.push_back(v);
    }
    for (const auto& [name, value] : env) {
      if (value != nullptr) vars.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(kBinary), nullptr};

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(kBinary, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    out_ = std::make_unique<LineSource>(stdout_);
  }

  ~Child() {
    closeInput();
    if (pid_ > 0) wait();
    if (stdout_ >= 0) ::close(stdout_);
    ::close(stderr_);
  }

  void send(std::string_view line) { writeAll(stdin_, std::string(line) + "\n"); }
  bool sendRaw(std::string_view bytes) { return writeAll(stdin_, bytes); }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void closeOutput() {
    ::close(stdout_);
    stdout_ = -1;
  }

  std::string next() {
    std::string line;
    if (!out_->next(line)) ADD_FAILURE() << "no output line from the program";
    return line;
  }

  // Sends `line` and a fence ping; the lines other than the fence's reply, once the fence's reply
  // and `want` other lines have come.
  std::vector<std::string> exchange(std::string_view line, size_t want) {
    std::string id = "\"fence-" + std::to_string(++fences_) + "\"";
    send(line);
    send("{\"id\":" + id + ",\"method\":\"ping\"}");
    std::string fence = "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}";
    std::vector<std::string> got;
    bool fenced = false;
    std::string l;
    while (!fenced || got.size() < want) {
      if (!out_->next(l)) {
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

  // Waits for the exit; the exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }

  std::string err() {
    std::string all;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(stderr_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(chunk, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  int exit_ = -1;
  int fences_ = 0;
  std::unique_ptr<LineSource> out_;
};

constexpr const char* kInit =
    R"("jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"bundle","version":"1"}}})";

TEST(Program, every_row_of_the_dispatch_table) {
  struct Case {
    std::string line;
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
      {R"({"id":6,"method":"wirl/event","params":{"envelope":{"key":"a"}}})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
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
      EXPECT_TRUE(got.empty()) << got.front();
    } else if (c.reply.back() == '[') {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].substr(0, c.reply.size()), c.reply);
      EXPECT_EQ(got[0].substr(got[0].size() - 3), "]}}");
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.reply);
    }
  }
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err(), "");
}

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
    Child child(std::vector<std::pair<std::string, const char*>>{{"WIRL_SERVED_MODULE", c.env}});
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
    EXPECT_EQ(child.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    child.closeOutput();
    for (int i = 0; i < 100; i++) child.send(R"({"id":2,"method":"ping"})");
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
  }
}

TEST(Program, line_ends) {
  Child child;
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
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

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
    child.send(R"({"id":1,"method":"ping"})");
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
