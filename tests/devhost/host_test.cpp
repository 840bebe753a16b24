// The built wirl-dev-host, driven over pipes with the stand-in program behind it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "json/json.h"
#include "support/process.h"

namespace devhost::testing {

using testsupport::Process;
namespace {

namespace fs = std::filesystem;

// The host over the stand-in; in memory unless the options name a state.
std::vector<std::string> hostArgs(std::vector<std::string> opts, const std::string& standInStatus = "0") {
  std::vector<std::string> argv = {WIRL_DEVHOST_BIN};
  bool state = false;
  // One of these options is enough to keep --memory off, which matters because the host refuses
  // --state together with --memory. With none of them the host would use the lasting file in the
  // user's state folder, and keys would carry over from one test to the next.
  for (const auto& o : opts) state = state || o == "--state" || o == "--memory" || o == "--fresh" || o == "--seed";
  if (!state) argv.emplace_back("--memory");
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.insert(argv.end(), {"--", WIRL_STAND_IN_BIN, standInStatus});
  return argv;
}

// What a serving host over an empty memory state says first.
constexpr const char* kMemoryState = "wirl-dev-host: state in memory, gone at exit (no keys)\n";

// A command line of the stand-in.
std::string cmd(std::string_view method, std::string_view paramsJSON) {
  return R"({"method":")" + std::string(method) + R"(","params":)" + std::string(paramsJSON) + "}\n";
}
// Gives a quoted and escaped JSON string. The escaping lets a whole request, with quotes of its
// own, travel as the params of a say command.
std::string jsonText(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}
// The stand-in writes text as a line of its own.
std::string say(std::string_view text) { return cmd("say", jsonText(text)); }

// Sends one line from the program to the host and gives back what the program got.
std::string ask(Process& p, const std::string& request) {
  EXPECT_TRUE(p.send(say(request)));
  auto line = p.readLine();
  if (!line) return "(nothing came back)";
  // The texts in parentheses are no JSON replies, so a missing or unexpected line fails the
  // caller's comparison and shows what came instead.
  if (!line->starts_with("got ") || !line->ends_with("\n")) return "(not a reply) " + *line;
  // Drops the four characters of "got " and the line end, five in all: "got {}\n" has 7
  // characters, and the 2 from position 4 are "{}".
  return line->substr(4, line->size() - 5);
}

// Owns a fresh directory for one test and removes it with all its content at the end. Declare it
// before any Process that uses its files, so that it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "devhost-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why it gets the string's own
    // buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // A copy would remove the same directory a second time, possibly while the other owner still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    // The stream is a temporary, so the content is flushed and the file closed before the path is
    // returned and another process opens it. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Only forms the name and creates nothing, which suits files that the host should create or find
  // missing.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs the host to its end (for --dump and refusals) and gives status, stdout and stderr.
using testsupport::Ran;
Ran run(std::vector<std::string> argv) { return testsupport::RunToEnd(std::move(argv)); }

// The state of a --dump run, compact (the dump itself is indented), or what went wrong.
std::string dumped(std::vector<std::string> argv) {
  Ran r = run(std::move(argv));
  if (r.status != 0) return "(status " + std::to_string(r.status.value_or(-1)) + ") " + r.err;
  auto c = json::Compact(r.out);
  return c ? c->bytes : "(not JSON) " + r.out;
}

TEST(DevHostState, get_keys_create_round_trip) {
  Process host(hostArgs({}));
  ASSERT_TRUE(host.started());
  // The value is kept as the JSON value sent: numbers byte for byte, strings with the writer's
  // escapes, never turned into a string.
  EXPECT_EQ(
      ask(host,
          R"({"id":"bundle-1","jsonrpc":"2.0","method":"wirl/state.create","params":{"key":"try-2","state":"tries","value":{"v":1,"n":1.50e3,"s":"<&>"}}})"),
      R"({"id":"bundle-1","jsonrpc":"2.0","result":{"revision":1}})");
  // The members inside the value keep the order they were sent in, v, n, s, while the reply around
  // them has its own members in alphabetical order.
  EXPECT_EQ(
      ask(host,
          R"({"id":"bundle-2","jsonrpc":"2.0","method":"wirl/state.get","params":{"key":"try-2","state":"tries"}})"),
      R"({"id":"bundle-2","jsonrpc":"2.0","result":{"key":"try-2","revision":1,"value":{"v":1,"n":1.50e3,"s":"\u003c\u0026\u003e"}}})");
  // Revisions count across keys: the first write of try-1 gets 2 because try-2 already took 1.
  EXPECT_EQ(
      ask(host,
          R"({"id":"bundle-3","jsonrpc":"2.0","method":"wirl/state.create","params":{"key":"try-1","state":"tries","value":"x"}})"),
      R"({"id":"bundle-3","jsonrpc":"2.0","result":{"revision":2}})");
  // The keys come sorted by name, not in the order of writing; try-2 was written first.
  EXPECT_EQ(ask(host, R"({"id":"bundle-4","jsonrpc":"2.0","method":"wirl/state.keys","params":{"state":"tries"}})"),
            R"({"id":"bundle-4","jsonrpc":"2.0","result":["try-1","try-2"]})");
  // Buckets are apart: the same key elsewhere is absent, an unknown bucket has no keys.
  EXPECT_EQ(
      ask(host,
          R"({"id":"bundle-5","jsonrpc":"2.0","method":"wirl/state.get","params":{"key":"try-2","state":"kept"}})"),
      R"({"id":"bundle-5","jsonrpc":"2.0","result":null})");
  EXPECT_EQ(ask(host, R"({"id":"bundle-6","jsonrpc":"2.0","method":"wirl/state.keys","params":{"state":"kept"}})"),
            R"({"id":"bundle-6","jsonrpc":"2.0","result":[]})");
  // Ids come back as sent; member names are read without regard to letter case.
  EXPECT_EQ(ask(host, R"({"id":7,"Method":"wirl/state.keys","Params":{"State":"tries"}})"),
            R"({"id":7,"jsonrpc":"2.0","result":["try-1","try-2"]})");
  // An empty key is a key like any other to a get: nothing is stored under it.
  EXPECT_EQ(ask(host, R"({"id":9,"method":"wirl/state.get","params":{"key":"","state":"tries"}})"),
            R"({"id":9,"jsonrpc":"2.0","result":null})");
  // An escaped slash is still the same method.
  EXPECT_EQ(ask(host, R"({"id":8,"method":"wirl\/state.get","params":{"key":"try-1","state":"tries"}})"),
            R"({"id":8,"jsonrpc":"2.0","result":{"key":"try-1","revision":2,"value":"x"}})");
}

TEST(DevHostState, create_of_a_written_key_is_refused_and_keeps_the_value) {
  Process host(hostArgs({}));
  EXPECT_EQ(
      ask(host, R"({"id":1,"method":"wirl/state.create","params":{"state":"tries","key":"try-1","value":{"a":1}}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"revision":1}})");
  // A create never overwrites. The second writer of a key gets its own error code, -32010, by
  // which a program can tell a lost race from a malformed request.
  EXPECT_EQ(
      ask(host, R"({"id":2,"method":"wirl/state.create","params":{"state":"tries","key":"try-1","value":{"a":2}}})"),
      R"({"error":{"code":-32010,"message":"the key \"try-1\" of the bucket \"tries\" was written by another writer first"},"id":2,"jsonrpc":"2.0"})");
  // Value and revision are both those of the first write, so the refusal changed neither.
  EXPECT_EQ(ask(host, R"({"id":3,"method":"wirl/state.get","params":{"state":"tries","key":"try-1"}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"key":"try-1","revision":1,"value":{"a":1}}})");
  // The refused write took no revision.
  EXPECT_EQ(ask(host, R"({"id":4,"method":"wirl/state.create","params":{"state":"tries","key":"try-2","value":null}})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"revision":2}})");
}

TEST(DevHostState, bad_requests_get_error_replies_and_write_nothing) {
  // A state that is not a string counts as no state at all. A missing value is refused, whereas
  // the test above stores an explicit null. An empty key is refused for a create only; a get with
  // an empty key simply finds nothing.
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
  // All cases go to one host, so the empty key list asked for afterwards shows that none of the
  // refused creates left anything in the bucket b.
  for (const auto& c : cases) EXPECT_EQ(ask(host, c.request), c.reply) << c.request;
  EXPECT_EQ(ask(host, R"({"id":10,"method":"wirl/state.keys","params":{"state":"b"}})"),
            R"({"id":10,"jsonrpc":"2.0","result":[]})");
}

TEST(DevHostRelay, lines_pass_unchanged_both_ways) {
  Process host(hostArgs({}));
  // From the caller to the program: every request and notification as it came, a kept-state
  // request included (the host answers only the program's own requests).
  for (const std::string& line :
       std::vector<std::string>{std::string(R"({"jsonrpc": "2.0", "id": 1, "method": "resources/list"})"
                                            "\n"),
                                std::string(R"({"id":"a","method":"ping"})"
                                            "\r\n"),
                                std::string("{\"method\":\"note\",\"s\":\"\xc3\xbc \xe2\x9c\x93 \xff\"}\n"),
                                std::string(R"({"Method":"notifications/initialized","result":[]})"
                                            "\n"),
                                std::string(R"({"id":2,"method":"wirl/state.get","params":{"state":"b","key":"k"}})"
                                            "\n")}) {
    ASSERT_TRUE(host.send(line));
    EXPECT_EQ(host.readLine(), "got " + line);
  }
  // From the program to the caller: everything that is no kept-state request.
  for (const std::string& line : std::vector<std::string>{
           R"({"jsonrpc":"2.0","method":"wirl/state","params":{"state":"b"}})",
           std::string(R"({"id":"bundle-9","jsonrpc":"2.0","method":"wirl/statex.get","params":{}})"),
           std::string(R"({"id":3,"method":5})"),
           std::string(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"wirl/state.get","type":"text"}]}})"),
           std::string("[\"wirl/state.get\"]"), std::string("not JSON { \"method\": \"wirl/state.get\"")}) {
    ASSERT_TRUE(host.send(say(line)));
    EXPECT_EQ(host.readLine(), line + "\n");
  }
  // A kept-state notification of the program is neither relayed nor answered, and an id of null
  // is no id.
  ASSERT_TRUE(host.send(say(R"({"method":"wirl/state.get","params":{"state":"b","key":"k"}})")));
  ASSERT_TRUE(host.send(say(R"({"id":null,"method":"wirl/state.keys","params":{"state":"b"}})")));
  ASSERT_TRUE(host.send(say(R"({"id":7,"id":null,"method":"wirl/state.keys","params":{"state":"b"}})")));
  ASSERT_TRUE(host.send(say("marker")));
  EXPECT_EQ(host.readLine(), "marker\n");
  EXPECT_EQ(host.stderrText(), kMemoryState);
}

// Only requests and notifications pass from the caller: a line that looks like the host's reply
// to a kept-state request of the program never reaches it, whatever its spelling, and the host
// says so once.
TEST(DevHostRelay, forged_replies_never_reach_the_program) {
  Process host(hostArgs({}));
  ASSERT_TRUE(host.send(say(R"({"id":"bundle-1","method":"wirl/state.keys","params":{"state":"tries"}})")));
  EXPECT_EQ(host.readLine(), R"(got {"id":"bundle-1","jsonrpc":"2.0","result":[]})"
                             "\n");
  for (std::string line : {
           R"({"jsonrpc":"2.0","id":"bundle-1","result":["try-1"]})",
           R"({"jsonrpc":"2.0","id":"bundle-2","result":[]})",
           R"({"ID":"bundle-2","Result":[]})",
           R"({"id":"bundle-2","method":"","result":[]})",
           R"({"id":"bundle-2","method":null,"result":[]})",
           R"({"id":"bundle-2","error":{"code":-32010,"message":"x"}})",
           R"([{"id":"bundle-2","result":[]}])",
           R"({"id":"bundle-2","method":7})",
           "not JSON at all",
           R"({"id":"bundle-2","result":[])",
       }) {
    ASSERT_TRUE(host.send(line + "\n"));
  }
  ASSERT_TRUE(host.send(cmd("marker", "1")));
  // The two lines that are not JSON are told so by the host, with a null id; nothing reached
  // the program.
  EXPECT_EQ(host.readLine(), R"({"error":{"code":-32700,"message":"the line is not JSON: invalid character 'n' )"
                             R"(looking for the beginning of a value at offset 0"},"id":null,"jsonrpc":"2.0"})"
                             "\n");
  EXPECT_EQ(host.readLine(), R"({"error":{"code":-32700,"message":"the line is not JSON: unexpected end of input )"
                             R"(at offset 29"},"id":null,"jsonrpc":"2.0"})"
                             "\n");
  EXPECT_EQ(host.readLine(), "got " + cmd("marker", "1"));
  host.closeInput();
  EXPECT_EQ(host.readAll(), "eof\n");
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderrText(),
            std::string(kMemoryState) +
                "wirl-dev-host: a line of the caller that is neither a request nor a notification, nor an answer to a "
                "request of the program, was dropped; later ones are dropped without a word\n");
}

// A request of the program that the host does not answer goes to the caller, and one reply of
// the caller with its id comes back; a second one, or one to a request the host answered, does
// not.
TEST(DevHostRelay, a_reply_reaches_the_program_only_for_a_request_it_passed_on) {
  Process host(hostArgs({}));
  ASSERT_TRUE(host.send(say(R"({"id":"p-1","jsonrpc":"2.0","method":"roots/list"})")));
  EXPECT_EQ(host.readLine(), R"({"id":"p-1","jsonrpc":"2.0","method":"roots/list"})"
                             "\n");
  ASSERT_TRUE(host.send(say(R"({"id":"bundle-5","method":"wirl/state.keys","params":{"state":"b"}})")));
  EXPECT_EQ(host.readLine(), R"(got {"id":"bundle-5","jsonrpc":"2.0","result":[]})"
                             "\n");
  const std::string answer = R"({"id":"p-1","jsonrpc":"2.0","result":{"roots":[]}})"
                             "\n";
  // The first answer uses up the id p-1. The same line sent again finds no open request and is
  // dropped.
  ASSERT_TRUE(host.send(answer));
  EXPECT_EQ(host.readLine(), "got " + answer);
  ASSERT_TRUE(host.send(answer));
  // bundle-5 was answered by the host itself and never passed to the caller, so the caller has
  // nothing to reply to, even though the program did use that id.
  ASSERT_TRUE(host.send(R"({"id":"bundle-5","jsonrpc":"2.0","result":["k"]})"
                        "\n"));
  ASSERT_TRUE(host.send(cmd("marker", "1")));
  EXPECT_EQ(host.readLine(), "got " + cmd("marker", "1"));
}

TEST(DevHostRelay, a_last_line_without_line_end_reaches_the_program) {
  Process host(hostArgs({}));
  ASSERT_TRUE(host.send(cmd("first", "1") + R"({"method":"last"})"));
  host.closeInput();
  EXPECT_EQ(host.readAll(), "got " + cmd("first", "1") +
                                R"(got {"method":"last"})"
                                "\neof\n");
  EXPECT_EQ(host.wait(), 0);
}

// Large requests and large relayed lines at once: every line arrives whole, and the host keeps
// relaying while it answers (a host that waited on either side would stall here).
TEST(DevHostRelay, a_burst_of_requests_and_lines_stays_whole) {
  constexpr size_t kRounds = 40;
  // Longer than the usual 64 KiB buffer of a Linux pipe, so one such line cannot be parked in a
  // pipe and has to be read while it is being written.
  const std::string big(150000, 'x');
  Process host(hostArgs({}));
  // Sending needs a thread of its own. If the test wrote everything before reading, the output
  // pipes would fill, the host could not write on, and both sides would wait for each other.
  std::thread writer([&] {
    for (size_t i = 0; i < kRounds; ++i) {
      std::string n = std::to_string(i);
      host.send(say(R"({"id":"c)" + n + R"(","method":"wirl/state.create","params":{"state":"b","key":"k)" + n +
                    R"(","value":")" + big + R"("}})"));
      host.send(cmd("line", jsonText(n + " " + big)));
      host.send(
          say(R"({"id":"g)" + n + R"(","method":"wirl/state.get","params":{"state":"b","key":"k)" + n + R"("}})"));
    }
  });
  // Host replies and relayed lines reach the test mixed, and their order relative to each other is
  // not promised. Within each kind the order is fixed, so they are sorted into two lists and
  // checked by index.
  std::vector<std::string> replies, lines;
  // Each round yields three lines: the reply to the create, the relayed line and the reply to the
  // get, 120 for 40 rounds.
  for (size_t i = 0; i < 3 * kRounds; ++i) {
    auto l = host.readLine();
    if (!l) break;
    (l->starts_with(R"(got {"method":"line")") ? lines : replies).push_back(*l);
  }
  if (lines.size() + replies.size() < 3 * kRounds) host.kill();  // a stalled host: unblock the writer
  // Must come before the ASSERTs below: they return from the test on failure, and destroying a
  // thread that is still joinable ends the whole process.
  writer.join();
  ASSERT_EQ(lines.size(), kRounds);
  ASSERT_EQ(replies.size(), 2 * kRounds);
  for (size_t i = 0; i < kRounds; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(lines[i], "got " + cmd("line", jsonText(n + " " + big)));
    // Replies come in the order of the requests.
    EXPECT_EQ(replies[2 * i], "got "
                              R"({"id":"c)" +
                                  n + R"(","jsonrpc":"2.0","result":{"revision":)" + std::to_string(i + 1) + "}}\n");
    // Only creates take a revision, so round i reads back i + 1. For i = 3, replies[6] is the
    // create with revision 4 and replies[7] the get of k3, also at revision 4.
    EXPECT_EQ(replies[2 * i + 1], "got "
                                  R"({"id":"g)" +
                                      n + R"(","jsonrpc":"2.0","result":{"key":"k)" + n + R"(","revision":)" +
                                      std::to_string(i + 1) + R"(,"value":")" + big + "\"}}\n");
  }
}

TEST(DevHostLife, the_host_ends_with_the_programs_status) {
  struct Case {
    const char* name;
    const char* standInStatus;
    std::string send;  // empty: close the host's input
    int status;
    const char* out;
  } cases[] = {
      {"program exits early with 7", "0", cmd("exit", "7"), 7, ""},
      {"program exits early with 0", "5", cmd("exit", "0"), 0, ""},
      {"program is killed", "0", cmd("kill", "null"), 128 + SIGTERM, ""},
      {"input ends, program ends with 3", "3", "", 3, "eof\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process host(hostArgs({}, c.standInStatus));
    // The host's input stays open when the program ends by itself: the host must not wait
    // for it.
    if (!c.send.empty()) {
      ASSERT_TRUE(host.send(c.send));
    } else {
      host.closeInput();
    }
    EXPECT_EQ(host.readAll(), c.out);
    EXPECT_EQ(host.wait(), c.status);
    EXPECT_EQ(host.stderrText(), kMemoryState);
  }
}

// At the end of its input the host waits for the answer to every request it relayed before it
// closes the program's input; notifications, and requests of a notification's name, are not
// waited for.
TEST(DevHostLife, answers_are_awaited_at_the_end_of_input) {
  Process host(hostArgs({}));
  ASSERT_TRUE(host.send(R"({"id":1,"method":"late","params":600})"
                        "\n"
                        R"({"id":"two","method":"late","params":100})"
                        "\n"
                        R"({"method":"late","params":50})"
                        "\n"
                        R"({"id":4,"method":"notifications/initialized"})"
                        "\n"
                        R"({"id":[3],"method":"late","params":300})"
                        "\n"));
  host.closeInput();
  EXPECT_EQ(host.readAll(), R"(got {"method":"late","params":50})"
                            "\n"
                            R"(got {"id":4,"method":"notifications/initialized"})"
                            "\n"
                            R"({"id":"two","jsonrpc":"2.0","result":"late"})"
                            "\n"
                            R"({"id":[3],"jsonrpc":"2.0","result":"late"})"
                            "\n"
                            R"({"id":1,"jsonrpc":"2.0","result":"late"})"
                            "\n"
                            "eof\n");
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderrText(), kMemoryState);
}

TEST(DevHostLife, the_wait_at_the_end_of_input_is_bounded) {
  Process host(hostArgs({"--memory", "--end-wait", "1"}));
  ASSERT_TRUE(host.send(R"({"id":1,"method":"late","params":60000})"
                        "\n"
                        R"({"id":2,"method":"late","params":10})"
                        "\n"));
  host.closeInput();
  EXPECT_EQ(host.readAll(), R"({"id":2,"jsonrpc":"2.0","result":"late"})"
                            "\neof\n");
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderrText(),
            std::string(kMemoryState) +
                "wirl-dev-host: the input ended and 1 requests had no answer within 1s (ids 1); the program's input is "
                "closed\n");
}

TEST(DevHostLife, the_environment_reaches_the_program) {
  Process host(hostArgs({}), {"WIRL_CHECKER_CAPACITY=ci-1=2,ci-2=1", "WIRL_SERVED_MODULE=checker-tools"});
  ASSERT_TRUE(host.send(cmd("env", R"("WIRL_CHECKER_CAPACITY")") + cmd("env", R"("WIRL_SERVED_MODULE")")));
  // The value holds "=" and "," itself, so it arrives whole only if the variable is split at its
  // first "=".
  EXPECT_EQ(host.readLine(), "env WIRL_CHECKER_CAPACITY=ci-1=2,ci-2=1\n");
  EXPECT_EQ(host.readLine(), "env WIRL_SERVED_MODULE=checker-tools\n");
}

TEST(DevHostLife, command_line_faults) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      // The reason, and one line that points at the help, not the help itself.
      {{"--bogus"},
       2,
       "wirl-dev-host: unknown option \"--bogus\"\nrun 'wirl-dev-host --help' for its modes and options\n"},
      {{"--state"}, 2, "wirl-dev-host: --state needs a value\nrun 'wirl-dev-host --help' for its modes and options\n"},
      {{"--program", WIRL_STAND_IN_BIN, "--", WIRL_STAND_IN_BIN},
       2,
       "wirl-dev-host: give the program either with --program or after --, not both\n"},
      {{"--"}, 2, "wirl-dev-host: -- names no program\n"},
      {{"--program", "/nonexistent/program"},
       127,
       "wirl-dev-host: cannot start \"/nonexistent/program\": no such file or directory\n"},
      {{"--state", "s.db", "--memory"}, 2, "wirl-dev-host: give either --state FILE or --memory, not both\n"},
      {{"--state", ""}, 2, "wirl-dev-host: --state names no file\n"},
      {{"call"}, 2, "wirl-dev-host: call names no tool\n"},
      {{"tools", "tools"}, 2, "wirl-dev-host: \"tools\" is given twice\n"},
      {{"--dump", "call", "x"}, 2, "wirl-dev-host: --dump goes with neither call, tools nor try-end\n"},
      {{"--dump="}, 2, "wirl-dev-host: --dump= names no file\n"},
      {{"--delay", "5ms"}, 2, "wirl-dev-host: --delay takes a whole number, not \"5ms\"\n"},
      {{"--end-wait", "99999"}, 2, "wirl-dev-host: --end-wait takes at most 3600\n"},
      // The bounds are what the message says: at most, both included.
      {{"--end-wait", "3601"}, 2, "wirl-dev-host: --end-wait takes at most 3600\n"},
      {{"--delay", "600001"}, 2, "wirl-dev-host: --delay takes at most 600000\n"},
      {{"--end-wait", "3600", "--help"}, 0, ""},
      {{"--delay", "600000", "--help"}, 0, ""},
      {{"--seed", "x.json", "--sample"}, 2, "wirl-dev-host: give either --seed SNAPSHOT or --sample, not both\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    }
  }
}

TEST(DevHostSnapshot, load_and_dump_keep_values_as_written) {
  TempDir dir;
  std::string one = dir.file("one.json", R"({"b": {"k2": {"x": [1, 2.50, "<"]}, "k1": null},
                                             "a": {"z": "s", "y": 1}})");
  std::string two = dir.file("two.json", R"({"a": {"y": {"replaced": true}}})");
  Ran r = run({WIRL_DEVHOST_BIN, "--memory", "--load", one, "--load", two, "--dump"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Indented for a person; the same values as written.
  EXPECT_EQ(r.out, R"({
  "a": {
    "y": {
      "replaced": true
    },
    "z": "s"
  },
  "b": {
    "k1": null,
    "k2": {
      "x": [
        1,
        2.50,
        "\u003c"
      ]
    }
  }
}
)");
  EXPECT_EQ(run({WIRL_DEVHOST_BIN, "--memory", "--dump"}).out, "{}\n");
}

TEST(DevHostSnapshot, a_state_file_keeps_what_the_program_wrote) {
  TempDir dir;
  std::string state = dir.path("state.db");
  std::string seed = dir.file("seed.json", R"({"tries":{"try-1":{"v":1}}})");
  ASSERT_EQ(run({WIRL_DEVHOST_BIN, "--state", state, "--load", seed, "--dump"}).status, 0);
  {
    Process host(hostArgs({"--state", state}));
    // Revisions go on growing from the loaded ones.
    EXPECT_EQ(
        ask(host, R"({"id":1,"method":"wirl/state.create","params":{"state":"tries","key":"try-2","value":{"v":1}}})"),
        R"({"id":1,"jsonrpc":"2.0","result":{"revision":2}})");
    EXPECT_TRUE(
        ask(host, R"({"id":2,"method":"wirl/state.create","params":{"state":"tries","key":"try-1","value":{}}})")
            .starts_with(R"({"error":{"code":-32010,")"));
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
  }
  EXPECT_EQ(dumped({WIRL_DEVHOST_BIN, "--state", state, "--dump"}), R"({"tries":{"try-1":{"v":1},"try-2":{"v":1}}})");
}

TEST(DevHostSnapshot, a_state_that_cannot_be_opened_is_named) {
  TempDir dir;
  std::string text = dir.file("notes.txt", "not a database, and it stays as it is\n");
  // No folder can be made under a regular file.
  std::string missing = text + "/sub/state.db";
  struct Case {
    std::string path, err;
  } cases[] = {
      {text, "wirl-dev-host: the state \"" + text +
                 "\" cannot be opened: file is not a database; a snapshot (JSON) goes to --seed or --load, the state "
                 "file is the host's own database\n"},
      {missing, "wirl-dev-host: the state \"" + missing + "\" cannot be opened: not a directory\n"},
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

// A state file in folders that do not exist yet gets them, as the default path does.
TEST(DevHostSnapshot, a_state_in_a_missing_folder_makes_it) {
  TempDir dir;
  std::string state = dir.path("no/such/dir/state.db");
  std::string seed = dir.file("seed.json", R"({"tries":{"try-1":{"v":1}}})");
  Ran made = run({WIRL_DEVHOST_BIN, "--state", state, "--seed", seed, "--dump"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(fs::is_regular_file(state));
  EXPECT_EQ(dumped({WIRL_DEVHOST_BIN, "--state", state, "--dump"}), R"({"tries":{"try-1":{"v":1}}})");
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
      {"missing.json", nullptr, "cannot be read: no such file or directory"},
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
    EXPECT_EQ(dumped({WIRL_DEVHOST_BIN, "--state", state, "--dump"}), R"({"keep":{"a":1}})");
  }
}

}  // namespace
}  // namespace devhost::testing

namespace devhost::testing {
namespace {

// Every file the host reads or writes besides its database must be a regular file (or, to be
// written, a new path), and a snapshot is bounded: a device, a FIFO or a directory is refused
// at once, by name, before the state is touched.
TEST(DevHostFiles, what_is_not_a_regular_file_or_is_too_large_is_refused) {
  TempDir dir;
  std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir.path("folder");
  fs::create_directory(folder);
  std::string huge = dir.path("huge.json");
  // Sparse: larger than the bound without the disk space.
  fs::resize_file(dir.file("huge.json", "{}"), (64u << 20) + 1);
  std::string state = dir.path("state.db");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--load", "/dev/zero"}, "snapshot \"/dev/zero\" is not a regular file: it is a character device"},
      {{"--load", fifo}, "snapshot \"" + fifo + "\" is not a regular file: it is a FIFO"},
      {{"--load", folder}, "snapshot \"" + folder + "\" is not a regular file: it is a directory"},
      {{"--load", huge}, "snapshot \"" + huge + "\" holds 67108865 bytes, more than the 67108864 a snapshot may hold"},
      {{"--seed", fifo}, "snapshot \"" + fifo + "\" is not a regular file: it is a FIFO"},
      {{"--state", "/dev/zero"}, "the state \"/dev/zero\" is not a regular file: it is a character device"},
      {{"--state", fifo}, "the state \"" + fifo + "\" is not a regular file: it is a FIFO"},
      {{"--state", folder}, "the state \"" + folder + "\" is not a regular file: it is a directory"},
      {{"--dump=" + fifo}, "the dump file \"" + fifo + "\" is not a regular file: it is a FIFO"},
      {{"--dump=" + folder}, "the dump file \"" + folder + "\" is not a regular file: it is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN};
    if (c.args[0] != "--state") argv.insert(argv.end(), {"--state", state});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--", WIRL_STAND_IN_BIN});
    Ran r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "wirl-dev-host: " + c.err + "\n");
    EXPECT_EQ(r.out, "");  // the program was not launched
  }
  EXPECT_FALSE(fs::exists(state));  // nothing was opened before the refusal
  // A dump goes to a new path or replaces a regular file.
  std::string out = dir.file("out.json", "an older, longer dump that is replaced whole\n");
  for (const std::string& path : {out, dir.path("new.json")}) {
    ASSERT_EQ(
        run({WIRL_DEVHOST_BIN, "--memory", "--load", dir.file("s.json", R"({"b":{"k":1}})"), "--dump=" + path}).status,
        0);
    std::ifstream f(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "{\n  \"b\": {\n    \"k\": 1\n  }\n}\n");
  }
}

// With no --state the buckets last in the user's state folder, seeded the first time only;
// --fresh starts over from the seed and --memory leaves the file alone.
TEST(DevHostState, the_state_lasts_in_the_users_folder) {
  TempDir dir;
  std::string seed = dir.file("seed.json", R"({"tries":{"try-1":{"v":1}}})");
  // Each entry points to a folder of its own, so a state left by one cannot pass for the state of
  // another.
  struct Home {
    std::vector<std::string> env;
    std::string file;
  } homes[] = {
      {{"XDG_STATE_HOME=" + dir.path("xdg")}, dir.path("xdg") + "/wirl-delivery-checker-tools/state.db"},
      // Without an absolute XDG_STATE_HOME, ~/.local/state.
      {{"XDG_STATE_HOME=", "HOME=" + dir.path("home")},
       dir.path("home") + "/.local/state/wirl-delivery-checker-tools/state.db"},
      {{"XDG_STATE_HOME=relative", "HOME=" + dir.path("home2")},
       dir.path("home2") + "/.local/state/wirl-delivery-checker-tools/state.db"},
  };
  // Builds its arguments without hostArgs, which would add --memory and so bypass the file under
  // test. It waits for the host to end, so the next launch finds a file that no other host holds
  // open.
  auto launch = [&](const Home& h, std::vector<std::string> opts, const std::string& request) {
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"--", WIRL_STAND_IN_BIN});
    Process host(argv, h.env);
    std::string got = ask(host, request);
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    return got;
  };
  const std::string keys = R"({"id":1,"method":"wirl/state.keys","params":{"state":"tries"}})";
  for (const auto& h : homes) {
    SCOPED_TRACE(h.file);
    // These launches build on each other and must stay in this order. Revision 2 for try-2 shows
    // that the seed was loaded before the request and took revision 1.
    EXPECT_EQ(launch(h, {"--seed", seed},
                     R"({"id":1,"method":"wirl/state.create","params":{"state":"tries","key":"try-2","value":{}}})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"revision":2}})");
    // The folders above the file did not exist either; the host creates them for its default
    // state.
    EXPECT_TRUE(fs::is_regular_file(h.file));
    // The next launch reads it back; the seed is not loaded again over it.
    EXPECT_EQ(launch(h, {"--seed", seed}, keys), R"({"id":1,"jsonrpc":"2.0","result":["try-1","try-2"]})");
    // A state in memory starts empty each time, so the seed is loaded again and try-2, which
    // exists only in the file, is missing.
    EXPECT_EQ(launch(h, {"--memory", "--seed", seed}, keys), R"({"id":1,"jsonrpc":"2.0","result":["try-1"]})");
    // Both keys are still there, so the launch in memory did not write to the file.
    EXPECT_EQ(launch(h, {}, keys), R"({"id":1,"jsonrpc":"2.0","result":["try-1","try-2"]})");
    // Here try-2 is gone: --fresh discards the old content before the seed is loaded. The last
    // launch has no seed and ends up with no keys.
    EXPECT_EQ(launch(h, {"--fresh", "--seed", seed}, keys), R"({"id":1,"jsonrpc":"2.0","result":["try-1"]})");
    EXPECT_EQ(launch(h, {"--fresh"}, keys), R"({"id":1,"jsonrpc":"2.0","result":[]})");
  }
  Ran none = run({WIRL_DEVHOST_BIN, "--dump"});  // the test's own state folder: nothing in it
  EXPECT_EQ(none.status, 0);
}

// Two hosts write one state file at the same moment: SQLite's locking serves both, every
// create gets its own revision, a key both create goes to one of them, and the file is sound.
TEST(DevHostState, two_hosts_write_one_file_at_once) {
  TempDir dir;
  std::string state = dir.path("state.db");
  constexpr int kOwn = 150, kShared = 50;
  Process a(hostArgs({"--state", state})), b(hostArgs({"--state", state}));
  auto burst = [](const std::string& who) {
    std::string lines;
    for (int i = 0; i < kOwn + kShared; ++i) {
      // Each host sends 200 creates. For i below 150 the key carries the host's name, as in a0 or
      // b149; from 150 on both use the same names, shared150 to shared199, and compete for them.
      std::string key = i < kOwn ? who + std::to_string(i) : "shared" + std::to_string(i);
      lines += say(R"({"id":")" + key + R"(","method":"wirl/state.create","params":{"state":"b","key":")" + key +
                   R"(","value":")" + who + R"("}})");
    }
    return lines;
  };
  std::string la = burst("a"), lb = burst("b");
  // The two bursts are sent from separate threads so that the hosts write during the same time,
  // and so that this thread is free to read replies while the bursts are still going out.
  std::thread ta([&] { a.send(la); }), tb([&] { b.send(lb); });
  std::set<std::string> revisions;
  int created = 0, refused = 0;
  for (Process* p : {&a, &b}) {
    for (int i = 0; i < kOwn + kShared; ++i) {
      auto line = p->readLine();
      ASSERT_TRUE(line);
      auto doc = json::Parse(line->substr(4));
      ASSERT_TRUE(doc) << *line;
      if (auto r = doc->root().find("result")) {
        ++created;
        // A set keeps equal revisions once, so a number handed out twice makes it smaller than the
        // count of creates.
        revisions.insert(r->find("revision")->raw().bytes);
      } else {
        ++refused;
        // Losing a shared key is the one refusal allowed. A host that gave up because the other
        // held the file would answer with something else and fail here.
        EXPECT_EQ(doc->root().find("error")->find("code")->raw().bytes, "-32010") << *line;
      }
    }
  }
  ta.join();
  tb.join();
  // 2 * 150 own keys and 50 shared ones make 350 successes; the other 50 of the 400 requests lost
  // the race for a shared key.
  EXPECT_EQ(created, 2 * kOwn + kShared);
  EXPECT_EQ(refused, kShared);
  EXPECT_EQ(revisions.size(), static_cast<size_t>(created));
  a.closeInput();
  b.closeInput();
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  auto dumped = json::Parse(run({WIRL_DEVHOST_BIN, "--state", state, "--dump"}).out);
  ASSERT_TRUE(dumped);
  // The count in the file must equal the successes reported, so no create was confirmed and then
  // lost.
  EXPECT_EQ(dumped->root().find("b")->size(), static_cast<size_t>(2 * kOwn + kShared));
  sqlite3* db = nullptr;
  // Opened for reading only, so the inspection itself cannot alter the file.
  ASSERT_EQ(sqlite3_open_v2(state.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string check;
  // SQLite answers with the single row "ok" for a sound file and with rows of problems otherwise.
  // All rows are joined, so a failure shows each of them.
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) += v[0];
        // Any other value would make sqlite3_exec stop after this row.
        return 0;
      },
      &check, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(check, "ok");
}

// The one-shot call over the stand-in, which answers a call with the arguments it received and
// lists "echo" with an argument of each schema type: each NAME=VALUE goes as its type says.
// A dump onto the state file itself, by whatever path names it, is refused before anything is
// written, and the state stays whole.
TEST(DevHostSnapshot, a_dump_onto_the_state_is_refused) {
  TempDir dir;
  std::string state = dir.path("state.db");
  std::string seed = dir.file("seed.json", R"({"tries":{"try-1":{"v":1}}})");
  ASSERT_EQ(run({WIRL_DEVHOST_BIN, "--state", state, "--load", seed, "--dump"}).status, 0);
  std::string sym = dir.path("sym.db"), hard = dir.path("hard.db");
  fs::create_symlink(state, sym);
  fs::create_hard_link(state, hard);
  std::string fresh = dir.path("fresh.db");
  struct Case {
    std::string state, dump;
  } cases[] = {
      {state, state},
      {state, dir.path(".") + "/state.db"},
      {state, sym},
      {state, hard},
      {sym, state},
      // A state file made by this very run.
      {fresh, fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    Ran r = run({WIRL_DEVHOST_BIN, "--state", c.state, "--dump=" + c.dump});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wirl-dev-host: the dump file \"" + c.dump + "\" is the state file \"" + c.state +
                         "\" itself: give another file, or none for standard output\n");
    EXPECT_EQ(dumped({WIRL_DEVHOST_BIN, "--state", state, "--dump"}), R"({"tries":{"try-1":{"v":1}}})");
  }
  // Another file is written, named either way, and the host says what it wrote there.
  for (const std::vector<std::string>& form : {std::vector<std::string>{"--dump=" + dir.path("out.json")},
                                               std::vector<std::string>{"--dump", dir.path("out.json")}}) {
    SCOPED_TRACE(form.size());
    fs::remove(dir.path("out.json"));
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN, "--state", state};
    argv.insert(argv.end(), form.begin(), form.end());
    Ran r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wirl-dev-host: wrote the state's snapshot to " + dir.path("out.json") + " (1 bucket, 1 key)\n");
    std::ifstream f(dir.path("out.json"));
    auto written = json::Compact(std::string(std::istreambuf_iterator<char>(f), {}));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->bytes, R"({"tries":{"try-1":{"v":1}}})");
  }
}

// --trace tells each kept-state request of the program, answered or refused, with its bucket and
// key, on standard error; the relayed lines are untouched.
TEST(DevHostLife, trace_tells_each_kept_state_request) {
  Process host(hostArgs({"--trace"}));
  EXPECT_EQ(ask(host, R"({"id":1,"method":"wirl/state.create","params":{"state":"b","key":"k","value":1}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"revision":1}})");
  EXPECT_EQ(ask(host, R"({"id":2,"method":"wirl/state.get","params":{"state":"b","key":"k"}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"key":"k","revision":1,"value":1}})");
  EXPECT_EQ(ask(host, R"({"id":3,"method":"wirl/state.get","params":{"state":"b","key":"none"}})"),
            R"({"id":3,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(ask(host, R"({"id":4,"method":"wirl/state.keys","params":{"state":"b"}})"),
            R"({"id":4,"jsonrpc":"2.0","result":["k"]})");
  ask(host, R"({"id":5,"method":"wirl/state.create","params":{"state":"b","key":"k","value":2}})");
  host.closeInput();
  EXPECT_EQ(host.readAll(), "eof\n");
  EXPECT_EQ(host.wait(), 0);
  // Each line: the method, the bucket and key, the outcome, the time.
  std::string err = host.stderrText();
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = err.substr(start, nl - start);
    size_t in = l.rfind(" in ");
    if (in != std::string::npos && l.ends_with("ms")) l = l.substr(0, in);
    lines.push_back(l);
  }
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "wirl-dev-host: state in memory, gone at exit (no keys)",
          R"(wirl-dev-host: trace (no call): wirl/state.create "b" "k": revision 1)",
          R"(wirl-dev-host: trace (no call): wirl/state.get "b" "k": revision 1)",
          R"(wirl-dev-host: trace (no call): wirl/state.get "b" "none": nothing)",
          R"(wirl-dev-host: trace (no call): wirl/state.keys "b": 1 key)",
          R"(wirl-dev-host: trace (no call): wirl/state.create "b" "k": error -32010: the key "k" of the bucket "b" was written by another writer first)",
      }));
}

// Ending a try by hand: each of the three ends is taken, and the time it took counts from its
// start, or is none when it never started or its start lies ahead of the clock.
TEST(DevHostState, a_try_ended_here_counts_its_time_from_its_start) {
  TempDir dir;
  std::string head = std::string(40, 'a');
  auto tryJSON = [&](const std::string& id, const std::string& state, const std::string& started) {
    return R"(")" + id + R"(":{"v":1,"id":")" + id + R"(","repository":"acme/api","head":")" + head + R"(","trunk":")" +
           head + R"(","state":")" + state + R"(","asked":"2025-03-26T10:00:00Z")" +
           (started.empty() ? "" : R"(,"started":")" + started + "\"") + "}";
  };
  std::string seed = dir.file("tries.json", "{\"tries\":{" + tryJSON("try-1", "queued", "") + "," +
                                                tryJSON("try-2", "running", "2099-01-01T00:00:00Z") + "," +
                                                tryJSON("try-3", "running", "2025-03-26T10:00:04Z") + "}}");
  std::string state = dir.path("state.db");
  ASSERT_EQ(run({WIRL_DEVHOST_BIN, "--state", state, "--seed", seed, "--dump"}).status, 0);
  struct Case {
    const char* id;
    const char* end;
    const char* said;
    bool zeroTook;  // took 0s: no time ran
    bool startedAtEnd;
  } cases[] = {
      {"try-1", "error", "ended here by hand: it could not run", true, true},
      {"try-2", "pass", "ended here by hand: passed", true, false},
      {"try-3", "fail", "ended here by hand: failed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Ran r = run({WIRL_DEVHOST_BIN, "--state", state, "try-end", c.id, c.end});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = json::Parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    json::Value t = doc->root();
    EXPECT_EQ(t.find("state")->str(), c.end);
    EXPECT_EQ(t.find("said")->str(), c.said);
    std::string took = t.find("took")->str();
    if (c.zeroTook) {
      EXPECT_EQ(took, "0s");
    } else {
      // From 2025 to now: years of hours, never the decades since 1970 nor the two thousand
      // years since the zero time.
      ASSERT_TRUE(took.ends_with("s") && took.find('h') != std::string::npos) << took;
      long hours = std::stol(took.substr(0, took.find('h')));
      EXPECT_GT(hours, 0);
      EXPECT_LT(hours, 24L * 366 * 40) << took;
    }
    if (c.startedAtEnd) {
      EXPECT_EQ(t.find("started")->str(), t.find("ended")->str());
    }
  }
}

TEST(DevHostCall, each_argument_goes_as_its_schema_type) {
  auto call = [](std::vector<std::string> words) {
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN, "--memory", "--program", WIRL_STAND_IN_BIN, "call", "echo"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv);
  };
  struct Case {
    std::vector<std::string> words;
    const char* sent;  // the arguments the tool received, compact; or the usage error
    int status;
  } cases[] = {
      // Text stays text whatever it looks like.
      {{"a=1234567"}, R"({"a":"1234567"})", 0},
      {{"a=1111111111111111111111111111111111111111"}, R"({"a":"1111111111111111111111111111111111111111"})", 0},
      {{"a=1234e56"}, R"({"a":"1234e56"})", 0},
      {{"a=true"}, R"({"a":"true"})", 0},
      {{"a= 1"}, R"({"a":" 1"})", 0},
      {{"a="}, R"({"a":""})", 0},
      {{"a=x=y"}, R"({"a":"x=y"})", 0},
      // An integer is checked and sent as a number.
      {{"n=17"}, R"({"n":17})", 0},
      {{"n=-3"}, R"({"n":-3})", 0},
      {{"n=017"}, R"({"n":17})", 0},
      // Zero, however written, is the number 0.
      {{"n=0"}, R"({"n":0})", 0},
      {{"n=-0"}, R"({"n":0})", 0},
      {{"n=000"}, R"({"n":0})", 0},
      {{"n= 1"}, "wirl-dev-host: the argument \"n\" takes an integer, not \" 1\"\n", 2},
      {{"n=seventeen"}, "wirl-dev-host: the argument \"n\" takes an integer, not \"seventeen\"\n", 2},
      {{"n=1.5"}, "wirl-dev-host: the argument \"n\" takes an integer, not \"1.5\"\n", 2},
      {{"n=1234567890123456"},
       "wirl-dev-host: the argument \"n\" takes an integer of at most 15 digits, not \"1234567890123456\"\n",
       2},
      {{"x=-1.5e3"}, R"({"x":-1.5e3})", 0},
      {{"x=abc"}, "wirl-dev-host: the argument \"x\" takes a number, not \"abc\"\n", 2},
      {{"t=false"}, R"({"t":false})", 0},
      {{"t=yes"}, "wirl-dev-host: the argument \"t\" takes true or false, not \"yes\"\n", 2},
      {{"z=null"}, R"({"z":null})", 0},
      {{"o=x"}, "wirl-dev-host: the argument \"o\" takes an object: give it as o:=JSON\n", 2},
      // No type: a literal as one, else text.
      {{"u=17", "a=b"}, R"({"u":17,"a":"b"})", 0},
      {{"u=acme"}, R"({"u":"acme"})", 0},
      // A literal with white space around it is text: only the literal itself is one.
      {{"u= 17"}, R"({"u":" 17"})", 0},
      {{"u=17\n"}, R"({"u":"17\n"})", 0},
      {{"x= 1.5"}, "wirl-dev-host: the argument \"x\" takes a number, not \" 1.5\"\n", 2},
      // NAME:=JSON goes as it is, whatever the schema says or does not say.
      {{"o:={\"k\": [1, \"<\"]}"}, R"({"o":{"k":[1,"\u003c"]}})", 0},
      {{"a:=17", "q:=\"17\""}, R"({"a":17,"q":"17"})", 0},
      {{}, "{}", 0},
      // An argument the tool does not take.
      {{"b=1"},
       "wirl-dev-host: echo takes no argument \"b\" (the arguments of echo: a, n, x, t, z, o, u; NAME:=JSON sends "
       "one all the same)\n",
       2},
      {{"number"}, "wirl-dev-host: the argument \"number\" is neither NAME=VALUE nor NAME:=JSON\n", 2},
      {{"=1"}, "wirl-dev-host: the argument \"=1\" has no name\n", 2},
      {{"a=1", "a:=2"}, "wirl-dev-host: the argument \"a\" is given twice\n", 2},
      {{"--memory"},
       "wirl-dev-host: \"--memory\" comes after the tool, where only its arguments go: options come before call "
       "(wirl-dev-host [OPTIONS] call TOOL [NAME=VALUE]...)\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    Ran r = call(c.words);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      auto compact = json::Compact(r.out);
      ASSERT_TRUE(compact) << r.out;
      EXPECT_EQ(compact->bytes, c.sent);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.sent);
    }
  }
  // The answer is indented for a person.
  EXPECT_EQ(call({"o:={\"k\":[1]}", "a=s"}).out,
            "{\n  \"o\": {\n    \"k\": [\n      1\n    ]\n  },\n  \"a\": \"s\"\n}\n");
}

TEST(DevHostCall, outcomes_and_exit_status) {
  auto call = [](std::vector<std::string> words) {
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN, "--memory", "--program", WIRL_STAND_IN_BIN, "call"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv);
  };
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"fail"}, 1, "", "it failed\n"},
      {{"nosuch"}, 2, "", "wirl-dev-host: the program refused: stand-in has no tool nosuch (code -32602)\n"},
      {{"absent"}, 2, "", "wirl-dev-host: the program has no tool \"absent\" (its tools: echo, fail, nosuch)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Ran r = call(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  Ran tools = run({WIRL_DEVHOST_BIN, "--memory", "--program", WIRL_STAND_IN_BIN, "tools"});
  EXPECT_EQ(tools.status, 0);
  EXPECT_TRUE(tools.out.starts_with("echo\n    echoes its arguments\n    a (string, required): anything\n    n "
                                    "(integer)\n"))
      << tools.out;
}

}  // namespace
}  // namespace devhost::testing
