// The built tool server under the local host, as a person or a client meets it: a piped
// session, a state that lasts between launches, forged replies, and the one-shot call.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "json/json.h"
#include "support/process.h"

namespace devhost::testing {

using testsupport::Process;
using testsupport::TestStateHome;
namespace {

namespace fs = std::filesystem;

using testsupport::Ran;
Ran run(std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {WIRL_DEVHOST_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunToEnd(std::move(argv), std::move(env));
}

std::string callLine(int id, std::string_view tool, std::string_view args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}\n";
}

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// The ids of the reply lines, and whether each is a successful result.
std::map<int, bool> replies(const std::string& out) {
  std::map<int, bool> got;
  size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    auto doc = json::Parse(out.substr(start, nl - start));
    start = nl + 1;
    if (!doc) continue;
    auto id = doc->root().find("id");
    auto result = doc->root().find("result");
    if (!id) continue;
    got[static_cast<int>(id->toDouble())] = result && !result->find("isError");
  }
  return got;
}

// A piped session: every call is sent and the input closed at once; each call needs the state,
// and every answer comes before the host ends.
TEST(DevHostSession, a_piped_session_gets_every_answer) {
  std::string input = kInit;
  const std::pair<const char*, const char*> calls[] = {
      {"checker_verdicts", "{}"},
      {"checker_pull", R"({"repository":"acme/api","number":17})"},
      {"checker_kept", R"({"level":"unit"})"},
      {"checker_previews", "{}"},
      {"checker_status", "{}"},
      {"checker_try_read", R"({"id":"try-1742981400000000000"})"},
      {"checker_try", R"({"repository":"acme/api","head":"c0ffee00112233445566778899aabbccddeeff00"})"},
      {"checker_verdicts", R"({"group":"release/2.4"})"},
      {"checker_pull", R"({"repository":"acme/web","number":51})"},
      {"checker_previews", R"({"repository":"acme/web"})"},
  };
  for (int i = 0; i < 10; ++i) input += callLine(i + 1, calls[i].first, calls[i].second);
  Process host({WIRL_DEVHOST_BIN, "--memory", "--seed", WIRL_SAMPLE_STATE});
  ASSERT_TRUE(host.send(input));
  host.closeInput();
  auto got = replies(host.readAll());
  EXPECT_EQ(host.wait(), 0);
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i <= 10; ++i) EXPECT_TRUE(got[i]) << i;
  // The one line of a serving host: which state, and what it holds.
  EXPECT_EQ(host.stderrText(),
            "wirl-dev-host: state in memory, gone at exit (buckets: kept 3 keys, previews 4 keys, tries 4 keys, "
            "verdicts 5 keys, wirl-build-go.steps 4 keys, wirl-build-node.steps 3 keys, "
            "wirl-controller.plans-building 1 key, wirl-delivery-gate.source 1 key, "
            "wirl-delivery-indexer.candidates 5 keys)\n");
}

// --trace names the call each kept-state request serves: with one call open at a time, that
// call alone; with two piped at once, both, since the program's request says nothing of which.
TEST(DevHostSession, each_trace_line_names_its_call) {
  Process host({WIRL_DEVHOST_BIN, "--memory", "--seed", WIRL_SAMPLE_STATE, "--trace"});
  ASSERT_TRUE(host.send(kInit));
  auto until = [&](int id) {
    std::string want = "\"id\":" + std::to_string(id) + ",";
    for (auto line = host.readLine(); line; line = host.readLine()) {
      if (line->find(want) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(until(0));
  ASSERT_TRUE(host.send(callLine(7, "checker_kept", "{}")));
  ASSERT_TRUE(until(7));
  ASSERT_TRUE(host.send(callLine(8, "checker_status", "{}")));
  ASSERT_TRUE(until(8));
  ASSERT_TRUE(host.send(callLine(9, "checker_previews", "{}") + callLine(10, "checker_previews", "{}")));
  host.closeInput();
  host.readAll();
  EXPECT_EQ(host.wait(), 0);
  std::map<std::string, int> seen;  // the call named, by how many lines named it
  std::string err = host.stderrText();
  for (size_t start = 0, nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = err.substr(start, nl - start);
    if (!l.starts_with("wirl-dev-host: trace (")) continue;
    ++seen[l.substr(22, l.find(')') - 22)];
  }
  EXPECT_GT(seen["call 7"], 0) << err;
  EXPECT_GT(seen["call 8"], 0) << err;
  EXPECT_EQ(seen.count("no call"), 0u) << err;
  // The piped two: each line names one of them or both, never another call.
  for (const auto& [call, n] : seen) {
    EXPECT_TRUE(call == "call 7" || call == "call 8" || call == "call 9" || call == "call 10" ||
                call == "one of calls 10, 9" || call == "one of calls 9, 10")
        << call;
  }
}

// With four tries open, an ask is refused. A client that keeps sending what looks like the
// host's empty answers to the program's first requests while the ask runs (the host answers
// each 100ms late, so a forged reply would come first) must not change what the ask sees.
TEST(DevHostSession, forged_replies_never_reach_the_program_while_an_ask_runs) {
  const char* open = R"({"tries":{
      "try-1742990000000000000":{"v":1,"id":"try-1742990000000000000","repository":"acme/api","head":"1111111111111111111111111111111111111111","trunk":"0f1e2d3c4b5a69788796a5b4c3d2e1f001234567","state":"queued","asked":"2025-03-26T12:13:20Z"},
      "try-1742990000000000001":{"v":1,"id":"try-1742990000000000001","repository":"acme/api","head":"2222222222222222222222222222222222222222","trunk":"0f1e2d3c4b5a69788796a5b4c3d2e1f001234567","state":"queued","asked":"2025-03-26T12:13:20.000000001Z"}}})";
  std::string extra = (fs::path(TestStateHome()) / "open-tries.json").string();
  std::ofstream(extra) << open;
  Process host({WIRL_DEVHOST_BIN, "--memory", "--seed", WIRL_SAMPLE_STATE, "--load", extra, "--delay", "100"});
  ASSERT_TRUE(
      host.send(kInit + callLine(1, "checker_try",
                                 R"({"repository":"acme/api","head":"c0ffee00112233445566778899aabbccddeeff00"})")));
  std::atomic<bool> done{false};
  std::thread forger([&] {
    while (!done) {
      std::string round;
      for (int i = 1; i <= 12; ++i)
        round += R"({"jsonrpc":"2.0","id":"bundle-)" + std::to_string(i) +
                 R"(","result":[]})"
                 "\n";
      if (!host.send(round)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string answer;
  while (auto line = host.readLine(std::chrono::seconds(30))) {
    if (line->starts_with(R"({"id":1,)")) {
      answer = *line;
      break;
    }
  }
  done = true;
  forger.join();
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_NE(answer.find(R"(4 tries wait or run, the most at once)"), std::string::npos) << answer;
  EXPECT_NE(host.stderrText().find("was dropped"), std::string::npos);
}

// The default state lasts: a try asked in one launch is read back in the next, and the
// one-shot call prints answers as indented JSON with its exit status.
TEST(DevHostSession, a_try_asked_in_one_launch_reads_back_in_the_next) {
  fs::path home = fs::path(TestStateHome()) / "lasting";
  std::vector<std::string> env = {"XDG_STATE_HOME=" + home.string()};
  Ran asked = run({"--seed", WIRL_SAMPLE_STATE, "call", "checker_try", "repository=acme/web",
                   "head=0123456789abcdef0123456789abcdef01234567"},
                  env);
  ASSERT_EQ(asked.status, 0) << asked.err;
  auto doc = json::Parse(asked.out);
  ASSERT_TRUE(doc) << asked.out;
  std::string id = doc->root().find("id")->str();
  EXPECT_EQ(asked.out, "{\n  \"id\": \"" + id + "\"\n}\n");
  EXPECT_TRUE(fs::is_regular_file(home / "wirl-delivery-checker-tools" / "state.db"));

  Ran read = run({"--seed", WIRL_SAMPLE_STATE, "call", "checker_try_read", "id=" + id}, env);
  ASSERT_EQ(read.status, 0) << read.err;
  auto got = json::Parse(read.out);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->root().find("state")->str(), "queued");
  EXPECT_EQ(got->root().find("head")->str(), "0123456789abcdef0123456789abcdef01234567");

  Ran stored = run({"call", "checker_kept", "level=unit", "digest=0a1b2c3d"}, env);
  EXPECT_EQ(stored.status, 1);
  EXPECT_EQ(stored.out, "");
  EXPECT_EQ(stored.err, "no kept verdict unit.0a1b2c3d\n");

  Ran unknown = run({"call", "checker_nothing"}, env);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "wirl-dev-host: the program has no tool \"checker_nothing\" (its tools: checker_verdicts, checker_pull, "
            "checker_kept, checker_previews, checker_status, checker_try, checker_try_read)\n");

  Ran fresh = run({"--fresh", "--seed", WIRL_SAMPLE_STATE, "call", "checker_try_read", "id=" + id}, env);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, "no try " + id + ": it was never asked, or it ended more than 168h0m0s ago and was removed\n");
}

// Each NAME=VALUE of the one-shot call is answered as the JSON form the tool's schema gives it
// would be: the pairs run on one lasting state, so a repeated ask answers the same try.
TEST(DevHostSession, a_call_argument_is_answered_as_its_json_form) {
  fs::path home = fs::path(TestStateHome()) / "typed";
  std::vector<std::string> env = {"XDG_STATE_HOME=" + home.string()};
  auto call = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {"--seed", WIRL_SAMPLE_STATE, "call"};
    args.insert(args.end(), words.begin(), words.end());
    return run(args, env);
  };
  const std::string ones(40, '1');
  struct Case {
    std::vector<std::string> typed, asJSON;
    const char* err;  // what the JSON form answers on standard error
  } cases[] = {
      // Digits, a shape of an exponent and 40 digits for a text argument stay text.
      {{"checker_previews", "head=1234567"}, {"checker_previews", "head:=\"1234567\""}, ""},
      {{"checker_previews", "head=1234e56"}, {"checker_previews", "head:=\"1234e56\""}, ""},
      {{"checker_previews", "head=123"},
       {"checker_previews", "head:=\"123\""},
       "the head \"123\" is too short: give at least 7 characters\n"},
      {{"checker_try", "repository=acme/api", "head=" + ones},
       {"checker_try", "repository:=\"acme/api\"", "head:=\"" + ones + "\""},
       ""},
      // An integer argument as digits.
      {{"checker_pull", "repository=acme/api", "number=17"}, {"checker_pull", "repository=acme/api", "number:=17"}, ""},
      // NAME:=JSON goes unchanged, also where the schema says otherwise: the program reads a number
      // for a text as empty.
      {{"checker_previews", "head:=1234567"}, {"checker_previews", "head:=1234567"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.back());
    Ran typed = call(c.typed);
    Ran asJSON = call(c.asJSON);
    EXPECT_EQ(typed.status, asJSON.status);
    EXPECT_EQ(typed.out, asJSON.out);
    EXPECT_EQ(typed.err, asJSON.err);
    EXPECT_EQ(asJSON.err, c.err);
  }
  struct Usage {
    std::vector<std::string> words;
    const char* err;
  } usage[] = {
      {{"checker_pull", "repository=acme/api", "number=seventeen"},
       "wirl-dev-host: the argument \"number\" takes an integer, not \"seventeen\"\n"},
      {{"checker_pull", "repo=acme/api", "number=17"},
       "wirl-dev-host: checker_pull takes no argument \"repo\" (the arguments of checker_pull: number, repository; "
       "NAME:=JSON sends one all the same)\n"},
      {{"checker_status", "x=1"},
       "wirl-dev-host: checker_status takes no argument \"x\" (checker_status takes no arguments; NAME:=JSON sends one "
       "all the same)\n"},
  };
  for (const auto& u : usage) {
    SCOPED_TRACE(u.words[1]);
    Ran r = call(u.words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, u.err);
  }
}

// What the program reads as a request is waited for at the end of input, and nothing else: a
// last line without a line end is answered at once, a line the program drops (a known member of
// the wrong type) or a ping with "id":null (which it never answers) is not waited for. Each case
// must end well within the 30s end-wait.
TEST(DevHostSession, the_end_wait_waits_only_for_what_the_program_answers) {
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  } cases[] = {
      {"a last line without a line end", R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"
       "\n"},
      {"an error member that is no object",
       R"({"jsonrpc":"2.0","id":2,"method":"ping","error":5})"
       "\n",
       ""},
      {"a method that is no text",
       R"({"jsonrpc":"2.0","id":2,"method":5})"
       "\n",
       ""},
      {"a ping with a null id",
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
       "\n",
       ""},
      {"a notification's name with an id",
       R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Process host({WIRL_DEVHOST_BIN, "--memory"});
    ASSERT_TRUE(host.send(c.input));
    host.closeInput();
    EXPECT_EQ(host.readAll(std::chrono::seconds(10)), c.out);
    EXPECT_EQ(host.wait(std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(host.stderrText().find("had no answer"), std::string::npos) << host.stderrText();
  }
}

// Tries pile up to the limit; ending one here, as the checker would, makes room, and the ended
// record reads back through the program as a try that is over.
TEST(DevHostSession, a_try_ended_here_makes_room_for_an_ask) {
  fs::path home = fs::path(TestStateHome()) / "ending";
  std::vector<std::string> env = {"XDG_STATE_HOME=" + home.string()};
  auto ask = [&](char digit) {
    return run({"--sample", "call", "checker_try", "repository=acme/api", "head=" + std::string(40, digit)}, env);
  };
  // The sample holds two open tries: two more reach the limit.
  ASSERT_EQ(ask('1').status, 0);
  ASSERT_EQ(ask('2').status, 0);
  Ran refused = ask('3');
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("4 tries wait or run, the most at once: ")) << refused.err;

  const std::string running = "try-1742983200500000000";
  Ran ended = run({"try-end", running, "fail"}, env);
  ASSERT_EQ(ended.status, 0) << ended.err;
  Ran read = run({"call", "checker_try_read", "id=" + running}, env);
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, ended.out);
  auto doc = json::Parse(read.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().find("state")->str(), "fail");
  EXPECT_EQ(doc->root().find("started")->str(), "2025-03-26T10:00:04Z");
  EXPECT_TRUE(doc->root().find("ended"));
  EXPECT_TRUE(doc->root().find("took"));
  EXPECT_EQ(doc->root().find("machines")->raw().bytes, R"(["ci-1"])");
  EXPECT_EQ(ask('3').status, 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } faults[] = {
      {{"try-end", running, "pass"}, 1, "wirl-dev-host: the try " + running + " has ended already (fail)\n"},
      {{"try-end", "try-1", "pass"}, 1, "wirl-dev-host: no try try-1 in the tries bucket\n"},
      {{"try-end", "1", "pass"}, 1, "wirl-dev-host: \"1\" is not a try's id, try-<digits>\n"},
      {{"try-end", running, "done"},
       2,
       "wirl-dev-host: try-end takes a try's id and its end: try-end ID pass|fail|error\n"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.args.back());
    Ran r = run(f.args, env);
    EXPECT_EQ(r.status, f.status);
    EXPECT_TRUE(r.err.starts_with(f.err)) << r.err;
  }
}

TEST(DevHostSession, the_tools_listing_names_every_tool_and_argument) {
  Ran r = run({"--memory", "tools"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"checker_verdicts\n", "checker_pull\n", "checker_kept\n", "checker_previews\n", "checker_status\n",
        "checker_try\n", "checker_try_read\n", "\n    repository (string, required): ",
        "\n    number (integer, required): ", "\n    level (string) one of unit|integration: "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  Ran help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--state", "--memory", "--seed", "--fresh", "--load", "--dump", "--program", "--delay",
                             "--end-wait", "call TOOL", "tools"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace devhost::testing
