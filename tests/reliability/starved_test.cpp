// A host that never answers, or answers with a value nested deeper than any record: the
// program's own catalogue served in-process, with requests that wait a short time instead of 30
// seconds.
// Each starved call fails with the time-out's words, the loop keeps serving meanwhile, and a
// reply that comes too late reaches no later request.
#include <gtest/gtest.h>

#include <string>

#include "catalogue.h"
#include "tests/reliability/program.h"

namespace reliability {
namespace {

// The loop's requests wait this long for the host.
wirl::stdio::Options shortWait(std::chrono::milliseconds d) {
  wirl::stdio::Options options;
  options.RequestTimeout = d;
  return options;
}

const std::string kSource = R"({"v":1,"group":"main","heads":{"acme/api":"0f1e2d3c4b5a69788796a5b4c3d2e1f001234567"}})";
const std::string kHead = "a69e4aa9d902fc4e1b311dcaedc104155ebea2cf";

Request requestIn(const std::string& line) {
  auto r = requestOf(line);
  EXPECT_TRUE(r) << line.substr(0, 200);
  return r.value_or(Request{});
}

TEST(StarvedCalls, a_request_the_host_never_answers_fails_its_call_alone) {
  stdio_test::Loop loop(Catalogue(), "", shortWait(std::chrono::milliseconds(200)));
  struct Case {
    const char* name;
    std::string tool, args;
    int answered;        // requests the host answers before it falls silent
    std::string silent;  // the method of the request that gets no answer
    std::string prefix;  // what the tool says before the time-out's words
  } cases[] = {
      {"a listing", "checker_verdicts", "{}", 0, "wirl/state.keys", ""},
      {"a get", "checker_kept", R"({"level":"unit","digest":"0a1b2c3d"})", 0, "wirl/state.get", ""},
      {"the trunk heads", "checker_try", "{}", 0, "wirl/state.get", "the trunk heads cannot be read: "},
      {"a create", "checker_try", R"({"repository":"acme/api","head":")" + kHead + "\"}", 2, "wirl/state.create",
       "the try try-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::to_string(++n);
    loop.send(CallLine(id, c.tool, c.args));
    for (int i = 0; i < c.answered; ++i) {
      Request r = requestIn(loop.next());
      loop.send(ResultLine(r.id, r.method == "wirl/state.get" ? EntryResult("main", kSource) : "[]"));
    }
    Request silent = requestIn(loop.next());
    EXPECT_EQ(silent.method, c.silent);
    // The loop serves on while the call waits (on a loaded machine the time-out may come first).
    std::vector<std::string> before = loop.fence();
    EXPECT_LE(before.size(), 1u);
    std::string line = before.empty() ? loop.next() : before.front();
    EXPECT_EQ(stdio_test::member(line, "id"), id);
    auto a = answerOf(line);
    ASSERT_TRUE(a) << line;
    EXPECT_TRUE(a->isError);
    std::string words = "the runtime did not answer " + c.silent + " in 200ms";
    EXPECT_EQ(a->text.rfind(c.prefix, 0), 0u) << a->text;
    EXPECT_EQ(a->text.substr(a->text.size() - words.size()), words) << a->text;
    // Too late: dropped, and not taken by the next request.
    loop.send(ResultLine(silent.id, EntryResult("unit.0a1b2c3d", R"({"late":true})")));
    EXPECT_TRUE(loop.fence().empty());
    loop.send(CallLine("\"next\"", "checker_kept", R"({"level":"unit","digest":"0a1b2c3d"})"));
    Request next = requestIn(loop.next());
    EXPECT_NE(next.id, silent.id);
    loop.send(ResultLine(next.id, EntryResult("unit.0a1b2c3d", R"({"late":false})")));
    auto b = answerOf(loop.next());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, R"({"kept":{"unit.0a1b2c3d":{"late":false}}})");
  }
}

TEST(StarvedCalls, a_deep_request_and_a_reply_holding_a_deep_value_are_answered) {
  // Nesting far deeper than any record is read: the call with a deep argument is served, and the
  // reply that holds a deep value reaches its waiting get rather than the time-out (the full
  // wait stands, so that a loaded machine cannot pass the reply off as late).
  stdio_test::Loop loop(Catalogue(), "");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  loop.send(CallLine("1", "checker_kept", R"({"level":"unit","digest":"0a1b2c3d","deep":)" + deep + "}"));
  Request r = requestIn(loop.next());
  loop.send(ResultLine(r.id, EntryResult("unit.0a1b2c3d", deep)));
  auto a = answerOf(loop.next());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->isError);
  EXPECT_EQ(a->text, R"({"kept":{"unit.0a1b2c3d":)" + deep + "}}");
  EXPECT_TRUE(loop.fence().empty());
}

}  // namespace
}  // namespace reliability
