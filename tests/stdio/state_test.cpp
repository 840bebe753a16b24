// The program's requests to the host and the kept-state client, against a host stand-in on the
// other end of the pipes: request lines, result readings, refusals, time-outs and stray replies.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "json/member.h"
#include "tests/stdio/harness.h"
#include "wirl-sdk/stdio/match.h"
#include "wirl-sdk/stdio/session.h"
#include "wirl-sdk/stdio/state.h"

namespace {

using stdio_test::Loop;
using stdio_test::member;
using stdio_test::tool;
using wirl::stdio::KeptState;

// The tool below reads bucket, op and key this way for all operations, so a member that an
// operation has no use for, such as the key of "keys", may be left out and reads as "".
std::string argText(json::Value args, std::string_view key) { return json::TextMember(args, key).value_or(""); }

// A failure described as a value, so that its code and identity show in the call's text.
std::string failure(const base::Error& e) {
  // The cases compare this object as exact text, so the order of these calls is the order they
  // expect: error, code, changed.
  json::Writer w;
  w.beginObject().key("error").str(e.text()).key("code").integer(e.code());
  // Is goes by the error's identity and not its wording: a refusal whose text is "taken" can still
  // be ErrChanged.
  w.key("changed").boolean(base::Is(e, wirl::stdio::ErrChanged)).endObject();
  return w.take();
}

// Runs one kept-state operation named by the arguments and describes its outcome as JSON text.
wirl::stdio::Tool stateTool() {
  // A failed operation comes back as an ordinary text result and not as a failure of the tool, so
  // callText finds every outcome in the same place.
  return tool("op", [](const wirl::stdio::Call& call, json::Value args) -> base::Result<std::string> {
    KeptState bucket(call, argText(args, "bucket"));
    std::string op = argText(args, "op"), key = argText(args, "key");
    if (op == "get") {
      auto e = bucket.Get(key);
      if (!e) return failure(e.error());
      // Get has three outcomes: a failure, a success that holds no entry, and an entry. The second
      // gets a text of its own, so that it cannot pass for an entry with empty members.
      if (!*e) return std::string("\"absent\"");
      json::Writer w;
      // The value goes in as a string of its raw bytes. That shows whether 2.50 kept its last
      // zero, and it tells a value that was null ("null") from one that was missing ("").
      w.beginObject().key("key").str((*e)->Key).key("value").str((*e)->Value.raw().bytes);
      // Written unsigned, because the cases go up to 18446744073709551615, which a signed 64-bit
      // number cannot hold.
      w.key("revision").uinteger((*e)->Revision).endObject();
      return w.take();
    }
    if (op == "keys") {
      auto keys = bucket.Keys();
      if (!keys) return failure(keys.error());
      return json::Encode(*keys);
    }
    if (op == "create") {
      auto v = args.find("value");
      // An argument of null and a missing argument reach Create as different inputs, the text null
      // and an empty Raw. The request cases expect both to go out as null.
      auto rev = bucket.Create(key, v ? v->raw() : json::Raw{});
      if (!rev) return failure(rev.error());
      return std::to_string(*rev);
    }
    return base::Fail("unknown op " + op);
  });
}

// The text of a tool call's reply.
std::string callText(const std::string& line) {
  // A line of the wrong kind comes back as a marker with the line in it, so a failed comparison
  // shows what arrived. A reply with an error member and no result, for example, gives "<no
  // result: ...>".
  auto doc = json::Parse(line);
  if (!doc) return "<not JSON: " + line + ">";
  auto result = doc->root().find("result");
  if (!result) return "<no result: " + line + ">";
  // Returns in the first pass: only the text of the first content element counts.
  for (json::Value c : result->find("content")->elements()) return c.find("text")->str();
  return "<no content>";
}

// A loop's options whose requests wait `t` for the host.
wirl::stdio::Options waiting(std::chrono::milliseconds t) {
  wirl::stdio::Options options;
  options.RequestTimeout = t;
  return options;
}

// Sends a call of the op tool, answers its one request with `reply` (the members after the id),
// and returns the text of the call's reply.
std::string roundTrip(Loop& loop, int callID, const std::string& arguments, const std::string& reply,
                      std::string* request = nullptr) {
  // The arguments are spliced in as they stand, so they must be a complete JSON object.
  loop.send("{\"id\":" + std::to_string(callID) + R"(,"method":"tools/call","params":{"name":"op","arguments":)" +
            arguments + "}}");
  // The call cannot finish before its request is answered, so with no other call open the next
  // line is the request and the one after the reply is the call's answer.
  std::string line = loop.next();
  if (request) *request = line;
  // member gives the id as JSON text with its quotes, so it goes back unchanged. The reply must be
  // empty or start with a comma: "" makes {"id":"bundle-1"}, a reply with neither result nor
  // error.
  loop.send("{\"id\":" + member(line, "id") + reply + "}");
  return callText(loop.next());
}

TEST(KeptState, request_lines_as_the_host_reads_them) {
  struct Case {
    const char* arguments;
    const char* request;
  } cases[] = {
      {R"({"op":"get","bucket":"wirl-delivery-gate.source","key":"main"})",
       R"({"id":"bundle-1","jsonrpc":"2.0","method":"wirl/state.get","params":{"key":"main","state":"wirl-delivery-gate.source"}})"},
      {R"({"op":"keys","bucket":"verdicts"})",
       R"({"id":"bundle-2","jsonrpc":"2.0","method":"wirl/state.keys","params":{"state":"verdicts"}})"},
      {R"({"op":"create","bucket":"tries","key":"t<1>","value":{"b":[1,2.50],"a":"\u2028"}})",
       R"({"id":"bundle-3","jsonrpc":"2.0","method":"wirl/state.create","params":{"key":"t\u003c1\u003e","state":"tries","value":{"b":[1,2.50],"a":"\u2028"}}})"},
      {R"({"op":"create","bucket":"tries","key":"n","value":null})",
       R"({"id":"bundle-4","jsonrpc":"2.0","method":"wirl/state.create","params":{"key":"n","state":"tries","value":null}})"},
      {R"({"op":"get","bucket":"","key":""})",
       R"({"id":"bundle-5","jsonrpc":"2.0","method":"wirl/state.get","params":{"key":"","state":""}})"},
      // A create without a value sends null: the params stay one JSON object.
      {R"({"op":"create","bucket":"tries","key":"e"})",
       R"({"id":"bundle-6","jsonrpc":"2.0","method":"wirl/state.create","params":{"key":"e","state":"tries","value":null}})"},
  };
  // One loop serves all cases, since the expected ids count on from bundle-1 to bundle-6. A case
  // put in between shifts the ids of those after it.
  Loop loop({stateTool()});
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string request;
    // A null result is a success for all three operations, so each call ends and the next case
    // starts with nothing waiting.
    roundTrip(loop, ++id, c.arguments, R"(,"result":null)", &request);
    EXPECT_EQ(request, c.request);
  }
}

// A missing result is absent for get but a failure for keys and create, while null succeeds for
// all three. Member names match in any case, and missing members read as empty or 0. A revision
// must be a whole number that fits 64 unsigned bits: 18446744073709551615 is read, one more fails.
// A lone surrogate in a key turns into U+FFFD, the bytes ef bf bd.
TEST(KeptState, result_readings) {
  // An empty outcome: the reading fails, and the failure is not taken for a changed key.
  struct Case {
    const char* op;
    const char* reply;
    const char* outcome;
  } cases[] = {
      {"get", R"(,"result":null)", R"("absent")"},
      {"get", "", R"("absent")"},
      {"get", R"(,"result":{})", R"({"key":"","value":"","revision":0})"},
      {"get", R"(,"result":{"key":"k","value":{"b":[1,2.50]},"revision":7})",
       R"({"key":"k","value":"{\"b\":[1,2.50]}","revision":7})"},
      {"get", R"(,"result":{"KEY":"k","Value":"v","REVISION":18446744073709551615})",
       R"({"key":"k","value":"\"v\"","revision":18446744073709551615})"},
      {"get", R"(,"result":{"key":"k","value":null,"other":[1]})", R"({"key":"k","value":"null","revision":0})"},
      {"get", R"(,"result":{"key":"a\ud800"})", "{\"key\":\"a\xef\xbf\xbd\",\"value\":\"\",\"revision\":0}"},
      {"get", R"(,"result":[])", ""},
      {"get", R"(,"result":"k")", ""},
      {"get", R"(,"result":{"revision":-1})", ""},
      {"get", R"(,"result":{"revision":1.5})", ""},
      {"get", R"(,"result":{"revision":18446744073709551616})", ""},
      {"get", R"(,"result":{"key":5})", ""},
      {"keys", R"(,"result":[])", "[]"},
      {"keys", R"(,"result":null)", "[]"},
      {"keys", R"(,"result":["b","a","b"])", R"(["b","a","b"])"},
      {"keys", "", ""},
      {"keys", R"(,"result":{})", ""},
      {"keys", R"(,"result":[1])", ""},
      {"keys", R"(,"result":"a")", ""},
      {"create", R"(,"result":{})", "0"},
      {"create", R"(,"result":null)", "0"},
      {"create", R"(,"result":{"revision":9,"key":"k"})", "9"},
      {"create", R"(,"result":{"Revision":3})", "3"},
      {"create", "", ""},
      {"create", R"(,"result":[])", ""},
      {"create", R"(,"result":{"revision":"9"})", ""},
  };
  const std::map<std::string, std::string> arguments = {
      {"get", R"({"op":"get","bucket":"b","key":"k"})"},
      {"keys", R"({"op":"keys","bucket":"b"})"},
      {"create", R"({"op":"create","bucket":"b","key":"k","value":1})"},
  };
  Loop loop({stateTool()});
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + ": " + c.reply);
    std::string got = roundTrip(loop, ++id, arguments.at(c.op), c.reply);
    // Tests the first character: an expected outcome of "" marks a reading that must fail.
    if (*c.outcome) {
      EXPECT_EQ(got, c.outcome);
    } else {
      // Only the failure object has this member, so a reading that wrongly succeeded, with "0" for
      // instance, does not pass here. The wording of the error is left open.
      EXPECT_EQ(member(got, "changed"), "false") << got;
      EXPECT_NE(member(got, "error"), "") << got;
    }
  }
}

// An error decides the outcome even beside a result, and its missing members read as "" and 0. The
// sign of the code matters: 32010 is an ordinary refusal.
TEST(KeptState, refusals_keep_code_and_text_and_only_minus_32010_is_changed) {
  struct Case {
    const char* reply;
    const char* outcome;
  } cases[] = {
      {R"(,"error":{"code":-32010,"message":"taken"})", R"({"error":"taken","code":-32010,"changed":true})"},
      {R"(,"result":{"revision":4},"error":{"code":-32010,"message":"both"})",
       R"({"error":"both","code":-32010,"changed":true})"},
      {R"(,"error":{"code":-32000,"message":"no such bucket"})",
       R"({"error":"no such bucket","code":-32000,"changed":false})"},
      {R"(,"error":{"code":32010,"message":"x"})", R"({"error":"x","code":32010,"changed":false})"},
      {R"(,"error":{})", R"({"error":"","code":0,"changed":false})"},
      {R"(,"Error":{"Code":-32010,"MESSAGE":"case"})", R"({"error":"case","code":-32010,"changed":true})"},
      // An error of null counts as none.
      {R"(,"error":null,"result":{"revision":2})", "2"},
  };
  Loop loop({stateTool()});
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(roundTrip(loop, ++id, R"({"op":"create","bucket":"b","key":"k","value":1})", c.reply), c.outcome);
  }
}

TEST(KeptState, changed_is_a_named_error) {
  EXPECT_EQ(wirl::stdio::ErrChanged.text(), "the key was written by another writer first");
  EXPECT_TRUE(base::Is(wirl::stdio::ErrChanged, wirl::stdio::ErrChanged));
  // An error made afresh with the very same text is not ErrChanged, so callers have to test with
  // Is and not compare texts.
  EXPECT_FALSE(base::Is(base::Error("the key was written by another writer first"), wirl::stdio::ErrChanged));
}

TEST(KeptState, a_request_that_gets_no_reply_times_out_and_a_late_reply_is_dropped) {
  Loop loop({stateTool()}, "test", waiting(std::chrono::milliseconds(100)));
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"op","arguments":{"op":"get","bucket":"b","key":"k"}}})");
  std::string request = loop.next();
  EXPECT_EQ(member(request, "method"), R"("wirl/state.get")");
  // The code is 0 because no refusal came from the host; the failure arose on this side.
  EXPECT_EQ(callText(loop.next()),
            R"({"error":"the runtime did not answer wirl/state.get in 100ms","code":0,"changed":false})");
  // The late reply carries the right id and a readable result, so being late is the only reason
  // left to drop it. The empty fence shows that it drew no further line.
  loop.send("{\"id\":" + member(request, "id") + ",\"result\":{\"key\":\"k\"}}");
  EXPECT_TRUE(loop.fence().empty());
}

TEST(KeptState, a_reply_whose_id_is_a_number_is_not_routed) {
  Loop loop({stateTool()}, "test", waiting(std::chrono::milliseconds(100)));
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"op","arguments":{"op":"keys","bucket":"b"}}})");
  EXPECT_EQ(member(loop.next(), "id"), R"("bundle-1")");
  // The number 1 is the id of the host's own call, while the request waits under the text
  // "bundle-1". Had this reply been routed, the call would have answered ["a"] and not timed out.
  loop.send(R"({"id":1,"result":["a"]})");
  EXPECT_EQ(callText(loop.next()),
            R"({"error":"the runtime did not answer wirl/state.keys in 100ms","code":0,"changed":false})");
}

TEST(KeptState, a_reply_for_an_id_nobody_waits_for_is_dropped) {
  Loop loop({stateTool()});
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"op","arguments":{"op":"keys","bucket":"b"}}})");
  std::string request = loop.next();
  EXPECT_EQ(member(request, "id"), R"("bundle-1")");
  // The two stray ids are the neighbours of the one in use, so a match on anything less than the
  // whole id would show as "wrong".
  loop.send(R"({"id":"bundle-2","result":["wrong"]})");
  loop.send(R"({"id":"bundle-0","result":["wrong"]})");
  EXPECT_TRUE(loop.fence().empty());
  // The request still waits for its own id, and a second reply to it is dropped too.
  loop.send(R"({"id":"bundle-1","result":["right"]})");
  EXPECT_EQ(callText(loop.next()), R"(["right"])");
  loop.send(R"({"id":"bundle-1","result":["again"]})");
  EXPECT_TRUE(loop.fence().empty());
}

TEST(KeptState, requests_from_several_tasks_get_distinct_ids) {
  constexpr int kCalls = 16;
  Loop loop({stateTool()});
  for (int i = 1; i <= kCalls; i++) {
    loop.send("{\"id\":" + std::to_string(i) +
              R"(,"method":"tools/call","params":{"name":"op","arguments":{"op":"keys","bucket":"b"}}})");
  }
  // Sets, because the calls run at the same time and their requests may come out in any order.
  std::set<std::string> ids, want;
  // No reply is sent until all 16 requests have been read, so all the calls must be open at once.
  // Calls run one after another would stop at the first.
  for (int i = 1; i <= kCalls; i++) {
    ids.insert(member(loop.next(), "id"));
    want.insert("\"bundle-" + std::to_string(i) + "\"");
  }
  // Equal sets also prove the ids distinct: one id used twice would leave 15 entries against 16.
  EXPECT_EQ(ids, want);
  // Each request gets the reply of its own id: the bucket's keys name the id.
  for (const std::string& id : ids) loop.send("{\"id\":" + id + ",\"result\":[" + id + "]}");
  std::set<std::string> answered;
  for (int i = 1; i <= kCalls; i++) {
    std::string line = loop.next();
    std::string text = callText(line);
    // A call whose request was "bundle-3" answers ["bundle-3"]. A reply delivered twice or lost
    // would leave a gap in this set.
    answered.insert(text);
  }
  std::set<std::string> expected;
  for (const std::string& id : ids) expected.insert("[" + id + "]");
  EXPECT_EQ(answered, expected);
}

TEST(KeptState, a_request_handles_a_reply_written_before_it_waits) {
  // The host answers as fast as it can; the reply may arrive before the request starts waiting.
  Loop loop({stateTool()});
  // Many rounds, as the order of the two events varies from run to run. Each has a revision of its
  // own, so a reply left from an earlier round would not pass.
  for (int i = 1; i <= 200; i++) {
    std::string got = roundTrip(loop, i, R"({"op":"create","bucket":"b","key":"k","value":1})",
                                ",\"result\":{\"revision\":" + std::to_string(i) + "}");
    ASSERT_EQ(got, std::to_string(i));
  }
}

TEST(KeptState, lines_read_while_a_request_waits_reach_the_loop_in_input_order) {
  // While a request waits, the reader goes on reading; what is not its reply goes on to the
  // dispatch, whose answers keep the order of the lines. The loop's output is full and the lines
  // come in one write, so that several are queued while the dispatch cannot answer.
  stdio_test::Deadline deadline(std::chrono::seconds(20));
  Loop loop({stateTool()});
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"op","arguments":{"op":"keys","bucket":"b"}}})");
  std::string request = loop.next();
  // Filled only after the request has been read, since the request needs the same pipe to get out.
  stdio_test::fillPipe(loop.outFd());
  loop.sendRaw(
      "{\"id\":\"a\",\"method\":\"ping\"}\n{\"id\":\"b\",\"method\":\"nope\"}\n"
      "{\"id\":\"c\",\"method\":\"tools/call\",\"params\":{\"name\":\"none\"}}\n{\"id\":\"d\",\"method\":\"ping\"}\n");
  // Gives the reader time to queue the lines behind the blocked answer. The expected order holds
  // however many were queued by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(loop.next(), R"({"id":"a","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(loop.next(), R"({"error":{"code":-32601,"message":"no nope"},"id":"b","jsonrpc":"2.0"})");
  EXPECT_EQ(loop.next(), R"({"error":{"code":-32602,"message":"test has no tool none"},"id":"c","jsonrpc":"2.0"})");
  EXPECT_EQ(loop.next(), R"({"id":"d","jsonrpc":"2.0","result":{}})");
  // The first call is answered last, which shows that the four lines overtook it without ending
  // its wait or being taken for its reply.
  loop.send("{\"id\":" + member(request, "id") + R"(,"result":["k"]})");
  EXPECT_EQ(callText(loop.next()), R"(["k"])");
}

// The bound of 10 s lies below the default wait of 30 s, so a loop that ignored the option would
// not get through. The 200ms in the text is the wait that was set.
TEST(KeptState, a_request_ends_at_its_deadline) {
  stdio_test::Deadline deadline(std::chrono::seconds(10));
  Loop loop({stateTool()}, "test", waiting(std::chrono::milliseconds(200)));
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"op","arguments":{"op":"keys","bucket":"b"}}})");
  EXPECT_EQ(member(loop.next(), "method"), R"("wirl/state.keys")");
  EXPECT_EQ(callText(loop.next()),
            R"({"error":"the runtime did not answer wirl/state.keys in 200ms","code":0,"changed":false})");
  EXPECT_TRUE(loop.fence().empty());
}

TEST(KeptState, no_request_is_left_in_the_waiting_table) {
  Loop loop({stateTool()}, "test", waiting(std::chrono::milliseconds(100)));
  auto WaitingRequests = [&loop] { return loop.context().session()->waitingCount(); };
  const std::string get =
      R"(,"method":"tools/call","params":{"name":"op","arguments":{"op":"get","bucket":"b","key":"k"}}})";
  struct Case {
    const char* name;
    const char* reply;  // null: none until the time-out
  } cases[] = {
      {"answered", R"(,"result":null)"},
      {"refused", R"(,"error":{"code":-32000,"message":"no"})"},
      {"timed out", nullptr},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop.send("{\"id\":" + std::to_string(++id) + get);
    std::string request = loop.next();
    // The count is taken as soon as the request line can be read, so the entry has to be in the
    // table before the line goes out.
    EXPECT_EQ(WaitingRequests(), 1u);
    if (c.reply) loop.send("{\"id\":" + member(request, "id") + c.reply + "}");
    // Reads the call's answer, which comes after the reply or, in the last case, after the
    // time-out of 100 ms.
    loop.next();
    // The entry must be gone by the time the answer is written, whichever way the wait ended.
    EXPECT_EQ(WaitingRequests(), 0u);
    // A reply after the answer, to a slot claimed or given up, finds no entry to fill.
    loop.send("{\"id\":" + member(request, "id") + R"(,"result":null})");
    EXPECT_TRUE(loop.fence().empty());
    EXPECT_EQ(WaitingRequests(), 0u);
  }
}

TEST(KeptState, after_the_output_fails_waiting_and_later_requests_fail_at_once) {
  // With the default wait of 30 s, past the deadline, a request that waited it out would show.
  stdio_test::Deadline deadline(std::chrono::seconds(15));
  // The outcomes travel through promises because the output is broken by then. Each tool has its
  // own, since a promise can be set only once. They are declared before the loop and so outlive
  // it, as the tools hold references to them.
  std::promise<std::string> waited, later;
  auto keysInto = [](std::promise<std::string>& out) {
    return [&out](const wirl::stdio::Call& call, json::Value) -> base::Result<std::string> {
      auto keys = KeptState(call, "b").Keys();
      out.set_value(keys ? "answered" : keys.error().text());
      return std::string("null");
    };
  };
  Loop loop({tool("waits", keysInto(waited)), tool("later", keysInto(later))});
  loop.send(R"({"id":1,"method":"tools/call","params":{"name":"waits"}})");
  EXPECT_EQ(member(loop.next(), "method"), R"("wirl/state.keys")");
  // Closed only after the request was read, so the first call is truly waiting. The input stays
  // open, or the third line could not reach the loop.
  loop.closeOutput();
  // The ping's answer is the write that fails.
  loop.send(R"({"id":2,"method":"ping"})");
  const std::string broken =
      "the runtime cannot be asked wirl/state.keys: the output to the runtime failed: broken pipe";
  EXPECT_EQ(waited.get_future().get(), broken);
  loop.send(R"({"id":3,"method":"tools/call","params":{"name":"later"}})");
  // This request starts after the failure and still gets the same text: the cause is kept for
  // requests to come.
  EXPECT_EQ(later.get_future().get(), broken);
}

// Subjects are compared token by token between dots, with regard to case. "*" takes exactly one
// token, which may be empty, and ">" takes the rest but needs at least one: "a.>" fails on "a",
// while ">" matches "", which counts as one empty token. What follows ">" in a pattern is not
// looked at. A trailing dot adds an empty token, so "a.b" does not match "a.b.".
TEST(SubjectMatches, table) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  } cases[] = {
      {"a.*.c", "a.b.c", true}, {"a.*.c", "a.b.c.d", false},
      {"a.*.c", "a..c", true},  {"a.>", "a.b", true},
      {"a.>", "a.b.c", true},   {"a.>", "a", false},
      {"*", "x", true},         {"*", "x.y", false},
      {"*", "", true},          {">", "", true},
      {">", "a.b", true},       {"a.>.ignored", "a.b", true},
      {"a..c", "a..c", true},   {"a..c", "a.b.c", false},
      {"a.b", "a.B", false},    {"a.b", "a.b.", false},
      {"", "", true},           {"", "a", false},
      {"a.b.c", "a.b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wirl::stdio::subjectMatches(c.pattern, c.subject), c.match) << c.pattern << " / " << c.subject;
  }
}

}  // namespace
