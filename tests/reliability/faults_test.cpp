// Faults of the host, of the output and of the input, met by the built program: none may crash
// it, hang a call past its time-out, hand one request's reply to another, or leave it writing
// after its output failed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/program.h"

namespace reliability {
namespace {

// Every test of this binary (the starved and contention tests too) has a deadline: far above the
// slowest under a sanitizer, reaching it means a hang.
const bool kDeadlines = stdio_test::DeadlineEveryTest(std::chrono::seconds(180));

const std::string kDigest = "0a1b2c3d";
const std::string kKeptKey = "unit." + kDigest;
const std::string kKeptArgs = R"({"level":"unit","digest":")" + kDigest + R"("})";
const std::string kStored = R"({"package":"acme/api/services/auth","tests":{"run":3,"kept":3}})";

std::string keptAnswer(std::string_view value) {
  std::string out = "{\"kept\":{\"" + kKeptKey + "\":";
  out += value;
  return out + "}}";
}

// One call of checker_kept whose get the test answers by hand; its answer.
ToolAnswer keptCall(Program& p, const std::string& id, const std::function<void(const Request&)>& host) {
  p.send(CallLine(id, "checker_kept", kKeptArgs));
  Request r = p.request();
  EXPECT_EQ(r.method, "wirl/state.get");
  EXPECT_EQ(r.key(), kKeptKey);
  host(r);
  std::string line = p.next();
  auto a = answerOf(line);
  EXPECT_TRUE(a) << line.substr(0, 300);
  EXPECT_EQ(json::Parse(line)->root().find("id")->source(), id);
  return a.value_or(ToolAnswer{});
}

TEST(HostFaults, lines_that_are_no_reply_to_the_request_leave_it_waiting_for_its_own) {
  // Each is read and dropped; the request then takes the host's real answer.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Request&)> lines;
  } cases[] = {
      {"no JSON",
       [](const Request&) {
         return std::vector<std::string>{"}{", "not json", "\xff\xfe", "{\"id\":", ""};
       }},
      {"JSON but no object",
       [](const Request&) {
         return std::vector<std::string>{"[]", "\"bundle-1\"", "17"};
       }},
      {"a number id", [](const Request&) { return std::vector<std::string>{R"({"id":1,"result":null})"}; }},
      {"an id nobody waits for",
       [](const Request&) { return std::vector<std::string>{R"({"id":"bundle-99","result":null})"}; }},
      {"the id in other letter case or with blanks",
       [](const Request&) {
         return std::vector<std::string>{R"({"id":"BUNDLE-1","result":null})", R"({"id":" bundle-1","result":null})"};
       }},
      {"an error that is no record",
       [](const Request& r) { return std::vector<std::string>{"{\"id\":" + r.id + ",\"error\":\"down\"}"}; }},
      {"an error code with a fraction",
       [](const Request& r) {
         return std::vector<std::string>{"{\"id\":" + r.id + R"(,"error":{"code":1.5,"message":"down"}})"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    ToolAnswer a = keptCall(p, "1", [&](const Request& r) {
      for (const auto& l : c.lines(r)) p.send(l);
      p.answer(r, EntryResult(kKeptKey, kStored));
    });
    EXPECT_FALSE(a.isError) << a.text;
    EXPECT_EQ(a.text, keptAnswer(kStored));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.err(), "");
  }
}

TEST(HostFaults, answers_that_end_the_request_reach_only_its_call) {
  std::string huge(8 << 20, 'x');
  huge.replace(0, 9, "<&> é \t ");
  struct Case {
    const char* name;
    std::string result;  // the reply's own members after the id
    std::string want;    // the call's failure text
  } cases[] = {
      // The host's words come through whole, however long.
      {"an error of 8 MiB",
       ",\"error\":{\"code\":-32000,\"message\":" +
           [&] {
             std::string m;
             json::AppendString(m, huge);
             return m;
           }() +
           "}",
       huge},
      // Bytes that are not UTF-8 become U+FFFD; the reply is not dropped for them.
      {"an error with bytes that are not UTF-8", ",\"error\":{\"code\":7,\"message\":\"down \xff\xfe now\"}",
       "down \xEF\xBF\xBD\xEF\xBF\xBD now"},
      {"an error beside a result",
       ",\"result\":" + EntryResult(kKeptKey, kStored) + ",\"error\":{\"code\":-32010,\"message\":\"taken\"}", "taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    ToolAnswer a = keptCall(p, "1", [&](const Request& r) { p.send("{\"id\":" + r.id + c.result + "}"); });
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.text.size(), c.want.size());
    EXPECT_TRUE(a.text == c.want) << a.text.substr(0, 200);
    // The next call is served as if nothing had happened.
    ToolAnswer b = keptCall(p, "2", [&](const Request& r) { p.answer(r, EntryResult(kKeptKey, kStored)); });
    EXPECT_EQ(b.text, keptAnswer(kStored));
    EXPECT_EQ(p.wait(), 0);
  }
  // Results that are no entry fail the call with the reader's words, and only that call.
  for (const char* result : {"5", "\"x\"", "[1]", R"({"key":7})", R"({"revision":-1})"}) {
    SCOPED_TRACE(result);
    Program p;
    ToolAnswer a = keptCall(p, "1", [&](const Request& r) { p.answer(r, result); });
    EXPECT_TRUE(a.isError);
    EXPECT_FALSE(a.text.empty());
    ToolAnswer b = keptCall(p, "2", [&](const Request& r) { p.answer(r, EntryResult(kKeptKey, kStored)); });
    EXPECT_EQ(b.text, keptAnswer(kStored));
  }
}

// A get the host refuses is told in the answer, never taken for nothing stored: the pull search
// says which candidate it could not read, and the status notes the step it could not count.
TEST(HostFaults, a_refused_get_is_told_not_taken_for_nothing_stored) {
  Program p;
  p.send(CallLine("1", "checker_pull", R"({"repository":"acme/api","number":17})"));
  Request keys = p.request();
  EXPECT_EQ(keys.method, "wirl/state.keys");
  p.answer(keys, R"(["main"])");
  Request get = p.request();
  EXPECT_EQ(get.key(), "main");
  p.send(ErrorLine(get.id, -32004, "the store is away"));
  auto pull = answerOf(p.next());
  ASSERT_TRUE(pull);
  EXPECT_TRUE(pull->isError);
  EXPECT_EQ(
      pull->text,
      "no candidate that could be read holds acme/api#17, and the candidate main cannot be read: the store is away");

  p.send(CallLine("2", "checker_status"));
  // The plans, the two steps listings, the one step's get, the candidates.
  for (int i = 0; i < 5; ++i) {
    Request r = p.request();
    if (r.method == "wirl/state.keys") {
      p.answer(r, r.bucket() == "wirl-build-go.steps" ? R"(["s1"])" : "[]");
    } else {
      p.send(ErrorLine(r.id, -32004, "the store is away"));
    }
  }
  auto status = answerOf(p.next());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->isError) << status->text;
  EXPECT_NE(
      status->text.find(
          R"("running_steps":[],"running_by_node":{},"unjudged_candidates":[],"notes":["the step s1 of wirl-build-go cannot be read, so it is not counted: the store is away",)"),
      std::string::npos)
      << status->text;
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");
}

// A caller's text that a failure echoes is cut: a 16 MiB argument gets a small failed result, and
// the next call is served.
TEST(CallerFaults, a_huge_argument_is_cut_in_the_failure_that_echoes_it) {
  Program p;
  p.send(
      CallLine("1", "checker_kept", R"({"level":"unit","digest":")" + std::string((16 << 20) - 1000, '<') + R"("})"));
  std::string line = p.next();
  auto a = answerOf(line);
  ASSERT_TRUE(a) << line.substr(0, 300);
  EXPECT_TRUE(a->isError);
  EXPECT_LT(line.size(), 8192u);
  EXPECT_EQ(a->text, "delivery: \"" + std::string(1024, '<') + "\"... (16776216 bytes) is not a digest, lowercase hex");
  ToolAnswer b = keptCall(p, "2", [&](const Request& r) { p.answer(r, EntryResult(kKeptKey, kStored)); });
  EXPECT_EQ(b.text, keptAnswer(kStored));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");
}

TEST(HostFaults, a_duplicate_or_late_reply_reaches_no_later_request) {
  Program p;
  Request first;
  ToolAnswer a = keptCall(p, "1", [&](const Request& r) {
    first = r;
    p.answer(r, EntryResult(kKeptKey, R"({"n":1})"));
    p.answer(r, EntryResult(kKeptKey, R"({"n":"again"})"));
  });
  EXPECT_EQ(a.text, keptAnswer(R"({"n":1})"));
  ToolAnswer b = keptCall(p, "2", [&](const Request& r) {
    EXPECT_NE(r.id, first.id);
    // Replies for the finished request, before the host answers this one.
    p.answer(first, EntryResult(kKeptKey, R"({"n":"stale"})"));
    p.send("{\"id\":" + first.id + R"(,"error":{"code":-32000,"message":"stale"}})");
    EXPECT_TRUE(p.fence().empty());
    p.answer(r, EntryResult(kKeptKey, R"({"n":2})"));
  });
  EXPECT_EQ(b.text, keptAnswer(R"({"n":2})"));
  // Neither call was answered twice.
  EXPECT_TRUE(p.fence().empty());
}

TEST(OutputFaults, a_closed_output_neither_ends_the_program_nor_its_reading) {
  Program p;
  p.send(CallLine("1", "checker_kept", kKeptArgs));
  Request r = p.request();
  p.closeOutput();
  // The reply, the calls and the pings after it all meet a closed pipe.
  p.answer(r, EntryResult(kKeptKey, kStored));
  for (int i = 2; i < 50; ++i) {
    p.send(CallLine(std::to_string(i), i % 2 ? "checker_status" : "checker_kept", kKeptArgs));
    p.send(R"({"id":"p","method":"ping"})");
  }
  p.closeInput();
  // The requests that could not be written would wait 30 s; the end of input does not.
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_EQ(p.err(), "");
}

TEST(OutputFaults, non_blocking_pipes_are_waited_on_not_taken_for_failures) {
  Program p({}, /*nonBlocking=*/true);
  // Nothing is sent for a while: an empty non-blocking input is not the end of it.
  std::this_thread::sleep_for(100ms);
  // 100,000 pings go in while their replies are read slowly: the output fills again and again,
  // and every reply still comes, whole and in order.
  constexpr int kPings = 100000;
  std::thread sender([&] {
    std::string pings;
    for (int i = 0; i < kPings; ++i) pings += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
    p.sendRaw(pings);
  });
  int answered = 0;
  for (; answered < kPings; ++answered) {
    std::string line = p.next();
    if (line != "{\"id\":" + std::to_string(answered) + ",\"jsonrpc\":\"2.0\",\"result\":{}}") {
      ADD_FAILURE() << "reply " << answered << ": " << line;
      break;
    }
    if (answered % 20000 == 0) std::this_thread::sleep_for(50ms);
  }
  sender.join();
  EXPECT_EQ(answered, kPings);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");
}

TEST(InputFaults, the_end_of_input_while_100_calls_wait_on_the_host_ends_the_program_at_once) {
  Program p;
  for (int i = 1; i <= 100; ++i) p.send(CallLine(std::to_string(i), i % 2 ? "checker_verdicts" : "checker_status"));
  std::set<std::string> ids;
  for (int i = 1; i <= 100; ++i) ids.insert(p.request().id);
  EXPECT_EQ(ids.size(), 100u);
  p.closeInput();
  // Well inside the 30 s the waiting requests would take: the program does not wait for them.
  EXPECT_EQ(p.wait(15s), 0);
  EXPECT_EQ(p.rest(), "");
  EXPECT_EQ(p.err(), "");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WIRL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WIRL_SANITIZED 1
#endif
#endif

TEST(LoadFaults, a_call_that_gets_no_thread_is_answered_as_failed_and_the_rest_are_served) {
#ifdef WIRL_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the bound leaves";
#endif
  // 600 MiB hold the program and a few threads, not 300 of them.
  Program p({}, false, size_t(600) << 20);
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) p.send(CallLine(std::to_string(i), "checker_verdicts"));
  std::vector<Request> waiting;
  std::set<std::string> refused;
  while (waiting.size() + refused.size() < size_t(kCalls)) {
    std::string line = p.next();
    if (line.empty()) break;
    if (auto r = requestOf(line)) {
      waiting.push_back(*r);
      continue;
    }
    auto a = answerOf(line);
    ASSERT_TRUE(a) << line;
    EXPECT_TRUE(a->isError);
    // A call refused a thread, or one whose thread started but could not allocate under the
    // same bound: each fails alone.
    EXPECT_TRUE(a->text == "no task could be started for checker_verdicts" ||
                a->text == "out of memory: the call could not allocate what it needed; ask again later")
        << a->text;
    EXPECT_TRUE(refused.insert(stdio_test::member(line, "id")).second) << line;
  }
  EXPECT_GT(refused.size(), 0u);
  // The calls that did start are answered in full once the host answers.
  for (const auto& r : waiting) p.answer(r, "[]");
  std::set<std::string> answered;
  for (size_t i = 0; i < waiting.size(); ++i) {
    std::string line = p.next();
    auto a = answerOf(line);
    ASSERT_TRUE(a) << line;
    EXPECT_EQ(a->text, R"({"verdicts":null})");
    std::string id = stdio_test::member(line, "id");
    EXPECT_FALSE(refused.count(id)) << id << " was answered twice";
    EXPECT_TRUE(answered.insert(id).second) << id << " was answered twice";
  }
  EXPECT_TRUE(p.fence().empty());
  EXPECT_EQ(p.wait(), 0);
}

TEST(StoredValues, deep_long_and_broken_values_come_back_as_stored) {
  // The reply holds the value two levels down, and the reader bounds nesting at 10,000.
  std::string deep = std::string(9000, '[') + std::string(9000, ']');
  std::string longText = "\"" + std::string(15 << 20, 'a') + "\"";
  struct Case {
    const char* name;
    std::string stored;  // as the host writes it
    std::string want;    // as the tool answers it
  } cases[] = {
      {"nested 9,000 deep", deep, deep},
      {"a text of 15 MiB", longText, longText},
      // Each byte that is not UTF-8 becomes U+FFFD; the reply is not dropped for them.
      {"bytes that are not UTF-8",
       "{\"note\":\"a\xff\xfe"
       "b\xc3\"}",
       R"({"note":"a\ufffd\ufffdb\ufffd"})"},
      // The same JSON value: the writer's escapes for "<", ">" and "&", the value's own kept.
      {"escapes", R"({"h":"<a&b>\u00e9\/"})", R"({"h":"\u003ca\u0026b\u003e\u00e9\/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    ToolAnswer a = keptCall(p, "1", [&](const Request& r) { p.answer(r, EntryResult(kKeptKey, c.stored)); });
    EXPECT_FALSE(a.isError) << a.text.substr(0, 200);
    EXPECT_EQ(a.text.size(), keptAnswer(c.want).size());
    EXPECT_TRUE(a.text == keptAnswer(c.want)) << a.text.substr(0, 200);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(StoredValues, a_key_that_is_not_UTF_8_is_named_with_U_FFFD) {
  Program p;
  p.send(CallLine("1", "checker_previews"));
  Request r = p.request();
  EXPECT_EQ(r.method, "wirl/state.keys");
  p.answer(r, "[\"acme/api.\xff\"]");
  auto a = answerOf(p.next());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "{\"previews\":[],\"unreadable\":[\"acme/api.\xEF\xBF\xBD\"]}");
}

TEST(StoredValues, a_reply_over_the_line_bound_ends_serving_with_one_line_on_stderr) {
  Program p;
  p.send(CallLine("1", "checker_kept", kKeptArgs));
  Request r = p.request();
  p.answer(r, EntryResult(kKeptKey, "\"" + std::string(17 << 20, 'a') + "\""));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(),
            "[wirl-delivery-checker-tools] an input line is too long: it does not fit in 16777216 bytes with its "
            "line end\n");
}

}  // namespace
}  // namespace reliability
