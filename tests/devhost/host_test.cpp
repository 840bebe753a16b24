// The built wirl-dev-host, driven over pipes with the stand-in program behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "json/json.h"
#include "process.h"

namespace devhost::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> hostArgs(std::vector<std::string> opts, std::string standInStatus = "0") {
  std::vector<std::string> argv = {WIRL_DEVHOST_BIN};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.insert(argv.end(), {"--", WIRL_STAND_IN_BIN, standInStatus});
  return argv;
}

// Sends one line from the program to the host and gives back what the program got.
std::string ask(Process& p, const std::string& request) {
  EXPECT_TRUE(p.send("say " + request + "\n"));
  auto line = p.readLine();
  if (!line) return "(nothing came back)";
  if (!line->starts_with("got ") || !line->ends_with("\n")) return "(not a reply) " + *line;
  return line->substr(4, line->size() - 5);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "devhost-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs the host to its end (for --dump and refusals) and gives status, stdout and stderr.
struct Ran {
  std::optional<int> status;
  std::string out, err;
};
Ran run(std::vector<std::string> argv) {
  Process p(std::move(argv));
  p.closeInput();
  Ran r;
  r.out = p.readAll();
  r.status = p.wait();
  r.err = p.stderrText();
  return r;
}

TEST(DevHostState, get_keys_create_round_trip) {
  Process host(hostArgs({}));
  ASSERT_TRUE(host.started());
  // The value is kept as the JSON value sent: numbers byte for byte, strings with the writer's
  // escapes, never turned into a string.
  EXPECT_EQ(ask(host, R"({"id":"bundle-1","jsonrpc":"2.0","method":"wirl/state.create","params":{"key":"try-2","state":"tries","value":{"v":1,"n":1.50e3,"s":"<&>"}}})"),
            R"({"id":"bundle-1","jsonrpc":"2.0","result":{"revision":1}})");
  EXPECT_EQ(ask(host, R"({"id":"bundle-2","jsonrpc":"2.0","method":"wirl/state.get","params":{"key":"try-2","state":"tries"}})"),
            R"({"id":"bundle-2","jsonrpc":"2.0","result":{"key":"try-2","revision":1,"value":{"v":1,"n":1.50e3,"s":"\u003c\u0026\u003e"}}})");
  EXPECT_EQ(ask(host, R"({"id":"bundle-3","jsonrpc":"2.0","method":"wirl/state.create","params":{"key":"try-1","state":"tries","value":"x"}})"),
            R"({"id":"bundle-3","jsonrpc":"2.0","result":{"revision":2}})");
  EXPECT_EQ(ask(host, R"({"id":"bundle-4","jsonrpc":"2.0","method":"wirl/state.keys","params":{"state":"tries"}})"),
            R"({"id":"bundle-4","jsonrpc":"2.0","result":["try-1","try-2"]})");
  // Buckets are apart: the same key elsewhere is absent, an unknown bucket has no keys.
  EXPECT_EQ(ask(host, R"({"id":"bundle-5","jsonrpc":"2.0","method":"wirl/state.get","params":{"key":"try-2","state":"kept"}})"),
            R"({"id":"bundle-5","jsonrpc":"2.0","result":null})");
  EXPECT_EQ(ask(host, R"({"id":"bundle-6","jsonrpc":"2.0","method":"wirl/state.keys","params":{"state":"kept"}})"),
            R"({"id":"bundle-6","jsonrpc":"2.0","result":[]})");
  // Ids come back as sent; member names are read without regard to letter case.
  EXPECT_EQ(ask(host, R"({"id":7,"Method":"wirl/state.keys","Params":{"State":"tries"}})"),
            R"({"id":7,"jsonrpc":"2.0","result":["try-1","try-2"]})");
  // An escaped slash is still the same method.
  EXPECT_EQ(ask(host, R"({"id":8,"method":"wirl\/state.get","params":{"key":"try-1","state":"tries"}})"),
            R"({"id":8,"jsonrpc":"2.0","result":{"key":"try-1","revision":2,"value":"x"}})");
}

TEST(DevHostState, create_of_a_written_key_is_refused_and_keeps_the_value) {
  Process host(hostArgs({}));
  EXPECT_EQ(ask(host, R"({"id":1,"method":"wirl/state.create","params":{"state":"tries","key":"try-1","value":{"a":1}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"revision":1}})");
  EXPECT_EQ(ask(host, R"({"id":2,"method":"wirl/state.create","params":{"state":"tries","key":"try-1","value":{"a":2}}})"),
            R"({"error":{"code":-32010,"message":"the key \"try-1\" of the bucket \"tries\" was written by another writer first"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(ask(host, R"({"id":3,"method":"wirl/state.get","params":{"state":"tries","key":"try-1"}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"key":"try-1","revision":1,"value":{"a":1}}})");
  // The refused write took no revision.
  EXPECT_EQ(ask(host, R"({"id":4,"method":"wirl/state.create","params":{"state":"tries","key":"try-2","value":null}})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"revision":2}})");
}

TEST(DevHostState, bad_requests_get_error_replies_and_write_nothing) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"method":"wirl/state.delete","params":{"state":"b","key":"k"}})",
       R"({"error":{"code":-32601,"message":"no wirl/state.delete"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"wirl/state.","params":{"state":"b"}})",
       R"({"error":{"code":-32601,"message":"no wirl/state."},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"wirl/state.get","params":["b","k"]})",
       R"({"error":{"code":-32602,"message":"the params of wirl/state.get are not an object"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"wirl/state.keys"})",
       R"({"error":{"code":-32602,"message":"the params of wirl/state.keys are not an object"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"wirl/state.keys","params":{"state":""}})",
       R"({"error":{"code":-32602,"message":"wirl/state.keys names no state"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"wirl/state.create","params":{"state":7,"key":"k","value":1}})",
       R"({"error":{"code":-32602,"message":"wirl/state.create names no state"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"wirl/state.get","params":{"state":"b"}})",
       R"({"error":{"code":-32602,"message":"wirl/state.get names no key"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"wirl/state.create","params":{"state":"b","key":"","value":1}})",
       R"({"error":{"code":-32602,"message":"wirl/state.create names no key"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"wirl/state.create","params":{"state":"b","key":"k"}})",
       R"({"error":{"code":-32602,"message":"wirl/state.create gives no value"},"id":9,"jsonrpc":"2.0"})"},
  };
  Process host(hostArgs({}));
  for (const auto& c : cases) EXPECT_EQ(ask(host, c.request), c.reply) << c.request;
  EXPECT_EQ(ask(host, R"({"id":10,"method":"wirl/state.keys","params":{"state":"b"}})"),
            R"({"id":10,"jsonrpc":"2.0","result":[]})");
}

TEST(DevHostRelay, lines_pass_unchanged_both_ways) {
  Process host(hostArgs({}));
  // From the caller to the program, whatever they hold, a kept-state request included: the
  // host answers only the program's own requests.
  for (std::string line : std::vector<std::string>{
           R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})" "\n", std::string("plain text, not JSON\n"),
                           std::string(R"({"id":"a","method":"ping"})" "\r\n"),
                           std::string("{\"s\":\"\xc3\xbc \xe2\x9c\x93 \xff\"}\n"),
                           std::string(R"({"id":2,"method":"wirl/state.get","params":{"state":"b","key":"k"}})" "\n")}) {
    ASSERT_TRUE(host.send(line));
    EXPECT_EQ(host.readLine(), "got " + line);
  }
  // From the program to the caller: everything that is no kept-state request.
  for (std::string line : std::vector<std::string>{
           R"({"jsonrpc":"2.0","method":"wirl/state","params":{"state":"b"}})",
                           std::string(R"({"id":"bundle-9","jsonrpc":"2.0","method":"wirl/statex.get","params":{}})"),
                           std::string(R"({"id":3,"method":5})"),
                           std::string(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"wirl/state.get","type":"text"}]}})"),
                           std::string("[\"wirl/state.get\"]"), std::string("not JSON { \"method\": \"wirl/state.get\"")}) {
    ASSERT_TRUE(host.send("say " + line + "\n"));
    EXPECT_EQ(host.readLine(), line + "\n");
  }
  // A kept-state notification of the program is neither relayed nor answered.
  ASSERT_TRUE(host.send(R"(say {"method":"wirl/state.get","params":{"state":"b","key":"k"}})" "\n"));
  ASSERT_TRUE(host.send("say marker\n"));
  EXPECT_EQ(host.readLine(), "marker\n");
}

TEST(DevHostRelay, a_last_line_without_line_end_reaches_the_program) {
  Process host(hostArgs({}));
  ASSERT_TRUE(host.send("first\nlast"));
  host.closeInput();
  EXPECT_EQ(host.readAll(), "got first\ngot last[no line end]\neof\n");
  EXPECT_EQ(host.wait(), 0);
}

// Large requests and large relayed lines at once: every line arrives whole, and the host keeps
// relaying while it answers (a host that waited on either side would stall here).
TEST(DevHostRelay, a_burst_of_requests_and_lines_stays_whole) {
  constexpr int kRounds = 40;
  const std::string big(150000, 'x');
  Process host(hostArgs({}));
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string n = std::to_string(i);
      host.send(R"(say {"id":"c)" + n + R"(","method":"wirl/state.create","params":{"state":"b","key":"k)" + n +
                R"(","value":")" + big + R"("}})" "\n");
      host.send("line " + n + " " + big + "\n");
      host.send(R"(say {"id":"g)" + n + R"(","method":"wirl/state.get","params":{"state":"b","key":"k)" + n + R"("}})" "\n");
    }
  });
  std::vector<std::string> replies, lines;
  for (int i = 0; i < 3 * kRounds; ++i) {
    auto l = host.readLine();
    if (!l) break;
    (l->starts_with("got line ") ? lines : replies).push_back(*l);
  }
  if (lines.size() + replies.size() < 3 * kRounds) host.kill();  // a stalled host: unblock the writer
  writer.join();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRounds));
  ASSERT_EQ(replies.size(), static_cast<size_t>(2 * kRounds));
  for (int i = 0; i < kRounds; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(lines[i], "got line " + n + " " + big + "\n");
    // Replies come in the order of the requests.
    EXPECT_EQ(replies[2 * i], "got " R"({"id":"c)" + n + R"(","jsonrpc":"2.0","result":{"revision":)" +
                                  std::to_string(i + 1) + "}}\n");
    EXPECT_EQ(replies[2 * i + 1], "got " R"({"id":"g)" + n + R"(","jsonrpc":"2.0","result":{"key":"k)" + n +
                                      R"(","revision":)" + std::to_string(i + 1) + R"(,"value":")" + big + "\"}}\n");
  }
}

TEST(DevHostLife, the_host_ends_with_the_programs_status) {
  struct Case {
    const char* name;
    const char* standInStatus;
    const char* send;  // null: close the host's input
    int status;
    const char* out;
  } cases[] = {
      {"program exits early with 7", "0", "exit 7\n", 7, ""},
      {"program exits early with 0", "5", "exit 0\n", 0, ""},
      {"program is killed", "0", "kill\n", 128 + SIGTERM, ""},
      {"input ends, program ends with 3", "3", nullptr, 3, "eof\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process host(hostArgs({}, c.standInStatus));
    // The host's input stays open when the program ends by itself: the host must not wait
    // for it.
    if (c.send != nullptr) {
      ASSERT_TRUE(host.send(c.send));
    } else {
      host.closeInput();
    }
    EXPECT_EQ(host.readAll(), c.out);
    EXPECT_EQ(host.wait(), c.status);
    EXPECT_EQ(host.stderrText(), "");
  }
}

TEST(DevHostLife, the_environment_reaches_the_program) {
  Process host(hostArgs({}), {"WIRL_CHECKER_CAPACITY=ci-1=2,ci-2=1", "WIRL_SERVED_MODULE=checker-tools"});
  ASSERT_TRUE(host.send("env WIRL_CHECKER_CAPACITY\nenv WIRL_SERVED_MODULE\n"));
  EXPECT_EQ(host.readLine(), "env WIRL_CHECKER_CAPACITY=ci-1=2,ci-2=1\n");
  EXPECT_EQ(host.readLine(), "env WIRL_SERVED_MODULE=checker-tools\n");
}

TEST(DevHostLife, command_line_faults) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--bogus"}, 2, "wirl-dev-host: unknown option \"--bogus\"\nusage: "},
      {{"--state"}, 2, "wirl-dev-host: --state needs a value\nusage: "},
      {{"--program", WIRL_STAND_IN_BIN, "--", WIRL_STAND_IN_BIN}, 2,
       "wirl-dev-host: give the program either with --program or after --, not both\n"},
      {{"--"}, 2, "wirl-dev-host: -- names no program\n"},
      {{"--program", "/nonexistent/program"}, 127, "wirl-dev-host: cannot start \"/nonexistent/program\": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(DevHostSnapshot, load_and_dump_keep_values_as_written) {
  TempDir dir;
  std::string one = dir.file("one.json", R"({"b": {"k2": {"x": [1, 2.50, "<"]}, "k1": null},
                                             "a": {"z": "s", "y": 1}})");
  std::string two = dir.file("two.json", R"({"a": {"y": {"replaced": true}}})");
  Ran r = run({WIRL_DEVHOST_BIN, "--load", one, "--load", two, "--dump"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"a":{"y":{"replaced":true},"z":"s"},"b":{"k1":null,"k2":{"x":[1,2.50,"\u003c"]}}})" "\n");
  EXPECT_EQ(run({WIRL_DEVHOST_BIN, "--dump"}).out, "{}\n");
}

TEST(DevHostSnapshot, a_state_file_keeps_what_the_program_wrote) {
  TempDir dir;
  std::string state = dir.path("state.db");
  std::string seed = dir.file("seed.json", R"({"tries":{"try-1":{"v":1}}})");
  ASSERT_EQ(run({WIRL_DEVHOST_BIN, "--state", state, "--load", seed, "--dump"}).status, 0);
  {
    Process host(hostArgs({"--state", state}));
    // Revisions go on growing from the loaded ones.
    EXPECT_EQ(ask(host, R"({"id":1,"method":"wirl/state.create","params":{"state":"tries","key":"try-2","value":{"v":1}}})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"revision":2}})");
    EXPECT_TRUE(ask(host, R"({"id":2,"method":"wirl/state.create","params":{"state":"tries","key":"try-1","value":{}}})")
                    .starts_with(R"({"error":{"code":-32010,")"));
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
  }
  EXPECT_EQ(run({WIRL_DEVHOST_BIN, "--state", state, "--dump"}).out, R"({"tries":{"try-1":{"v":1},"try-2":{"v":1}}})" "\n");
}

TEST(DevHostSnapshot, a_state_that_cannot_be_opened_is_named) {
  TempDir dir;
  std::string text = dir.file("notes.txt", "not a database, and it stays as it is\n");
  std::string missing = dir.path("no/such/dir/state.db");
  struct Case {
    std::string path, err;
  } cases[] = {
      {text, "wirl-dev-host: the state \"" + text + "\" cannot be opened: file is not a database\n"},
      {missing, "wirl-dev-host: the state \"" + missing + "\" cannot be opened: unable to open database file\n"},
  };
  for (const auto& c : cases) {
    Ran r = run(hostArgs({"--state", c.path}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // the program was not launched
  }
  std::ifstream f(text);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "not a database, and it stays as it is\n");
}

TEST(DevHostSnapshot, a_broken_snapshot_is_named_and_loads_nothing) {
  struct Case {
    const char* name;
    const char* content;  // null: the file is missing
    const char* why;
  } cases[] = {
      {"cut.json", R"({"b":{"k":1})", "not JSON: "},
      {"list.json", R"([{"b":{"k":1}}])", "the snapshot is not an object of buckets"},
      {"flat.json", R"({"b":"k"})", "the bucket \"b\" is not an object of keys"},
      {"nameless.json", R"({"b":{"k":1},"":{"k":1}})", "a bucket has an empty name"},
      {"twice.json", R"({"b":{"k":1},"b":{"j":1}})", "the bucket \"b\" is given twice"},
      {"emptykey.json", R"({"b":{"k":1},"c":{"":1}})", "the bucket \"c\" holds an empty key"},
      {"dupkey.json", R"({"b":{"k":1,"k":2}})", "the bucket \"b\" holds the key \"k\" twice"},
      {"missing.json", nullptr, "cannot be read: No such file or directory"},
  };
  TempDir dir;
  std::string state = dir.path("state.db");
  std::string good = dir.file("good.json", R"({"keep":{"a":1}})");
  ASSERT_EQ(run({WIRL_DEVHOST_BIN, "--state", state, "--load", good, "--dump"}).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.content ? dir.file(c.name, c.content) : dir.path(c.name);
    Ran r = run({WIRL_DEVHOST_BIN, "--state", state, "--load", path, "--dump"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::string prefix = "wirl-dev-host: snapshot \"" + path + "\"";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(run({WIRL_DEVHOST_BIN, "--state", state, "--dump"}).out, R"({"keep":{"a":1}})" "\n");
  }
}

}  // namespace
}  // namespace devhost::testing
