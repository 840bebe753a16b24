// The platform notifications: the replies with no handler registered (as the program runs), and
// the dispatch to registered listeners, watches, provisions, takers and provers.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/json/round_trip.h"
#include "tests/stdio/harness.h"
#include "wirl-sdk/stdio/notify.h"
#include "wirl-sdk/stdio/state.h"

namespace {

using stdio_test::Loop;
using namespace wirl::stdio;

// One exchange with the loop: `line` is sent without its line end, and `reply` is the whole line
// expected back. The two are compared byte for byte, so the order of keys and the escapes count as
// well.
struct Row {
  const char* line;
  const char* reply;
};

// Sends a row only after the reply to the row before it has been read, so replies cannot be mixed
// up and handlers fill a Log in row order. A row must therefore produce a line: one that gets no
// answer makes next() wait out its bound of 20 seconds, report a failure and return an empty
// string.
void expectReplies(Loop& loop, const Row* rows, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Adds the input line to a failure, including the one that next() reports itself, which would
    // otherwise point only into the harness.
    SCOPED_TRACE(rows[i].line);
    loop.send(rows[i].line);
    EXPECT_EQ(loop.next(), rows[i].reply);
  }
}

// With nothing registered an event still succeeds, since it may have no listener, while state,
// provision, work and proof are refused. Code -32602 answers parameters that cannot be used, and
// -32000 answers readable ones that nothing here handles.
TEST(Notifications, replies_with_the_empty_tables) {
  // A subject past 1,024 bytes is cut in the failure that names it.
  const std::string subject(1500, 's'), cut = std::string(1024, 's') + "... (1500 bytes)";
  // This string and the three after it are named variables because the rows keep only their
  // c_str() pointers: a temporary would be gone before the row is sent.
  const std::string longWork = R"({"id":20,"method":"wirl/work","params":{"work":{"subject":")" + subject + R"("}}})";
  const std::string longWorkReply = R"({"error":{"code":-32000,"message":"nothing here takes )" + cut +
                                    R"("},"id":20,"jsonrpc":"2.0"})";
  const std::string longProof = R"({"id":21,"method":"wirl/proof","params":{"subject":")" + subject + R"("}})";
  const std::string longProofReply = R"({"error":{"code":-32000,"message":"nothing here answers )" + cut +
                                     R"("},"id":21,"jsonrpc":"2.0"})";
  // An envelope that is absent, null, without a key or with a header that is not a string gets one
  // and the same answer. Work is told apart more finely: `"work":{}` is a work with an empty
  // subject and ends in "nothing here takes ", while `"params":{}` and `"work":"x"` carry no work
  // at all. A line without an id is answered too, with a null id, and the key `Subject` is
  // accepted for `subject`.
  const Row rows[] = {
      {R"({"id":1,"method":"wirl/event","params":{"envelope":{"key":"a.b","node":"n","body":{"x":1}}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"wirl/event","params":{"envelope":{"key":"k"}}})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"wirl/event","params":{}})",
       R"({"error":{"code":-32602,"message":"wirl/event carries no envelope"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"wirl/event","params":{"envelope":{"key":""}}})",
       R"({"error":{"code":-32602,"message":"wirl/event carries no envelope"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"wirl/event"})",
       R"({"error":{"code":-32602,"message":"wirl/event carries no envelope"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"wirl/event","params":[1]})",
       R"({"error":{"code":-32602,"message":"wirl/event carries no envelope"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"wirl/event","params":{"envelope":{"key":"k","headers":{"h":1}}}})",
       R"({"error":{"code":-32602,"message":"wirl/event carries no envelope"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"wirl/event","params":{"envelope":null}})",
       R"({"error":{"code":-32602,"message":"wirl/event carries no envelope"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"wirl/state","params":{"watch":"w","change":{"state":"b","key":"k","op":"put"}}})",
       R"({"error":{"code":-32602,"message":"wirl/state names no watch of this bundle"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"wirl/state"})",
       R"({"error":{"code":-32602,"message":"wirl/state names no watch of this bundle"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"method":"wirl/state","params":{"watch":""}})",
       R"({"error":{"code":-32602,"message":"wirl/state names no watch of this bundle"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"wirl/provision","params":{"watch":"w","change":{"kind":"k"}}})",
       R"({"error":{"code":-32602,"message":"wirl/provision names no watch of this bundle"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"id":11,"method":"wirl/provision","params":5})",
       R"({"error":{"code":-32602,"message":"wirl/provision names no watch of this bundle"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"id":12,"method":"wirl/work","params":{"work":{"worker":"w","subject":"build <1>"}}})",
       R"({"error":{"code":-32000,"message":"nothing here takes build \u003c1\u003e"},"id":12,"jsonrpc":"2.0"})"},
      {R"({"id":13,"method":"wirl/work","params":{"work":{}}})",
       R"({"error":{"code":-32000,"message":"nothing here takes "},"id":13,"jsonrpc":"2.0"})"},
      {R"({"id":14,"method":"wirl/work","params":{}})",
       R"({"error":{"code":-32602,"message":"wirl/work carries no work"},"id":14,"jsonrpc":"2.0"})"},
      {R"({"id":15,"method":"wirl/work","params":{"work":"x"}})",
       R"({"error":{"code":-32602,"message":"wirl/work carries no work"},"id":15,"jsonrpc":"2.0"})"},
      {R"({"id":16,"method":"wirl/work"})",
       R"({"error":{"code":-32602,"message":"wirl/work carries no work"},"id":16,"jsonrpc":"2.0"})"},
      {R"({"id":17,"method":"wirl/proof","params":{"subject":"a.b","body":{}}})",
       R"({"error":{"code":-32000,"message":"nothing here answers a.b"},"id":17,"jsonrpc":"2.0"})"},
      {R"({"id":18,"method":"wirl/proof"})",
       R"({"error":{"code":-32000,"message":"nothing here answers "},"id":18,"jsonrpc":"2.0"})"},
      {R"({"id":19,"method":"wirl/proof","params":{"subject":5,"body":1}})",
       R"({"error":{"code":-32000,"message":"nothing here answers "},"id":19,"jsonrpc":"2.0"})"},
      {R"({"method":"wirl/proof","params":{"Subject":"x"}})",
       R"({"error":{"code":-32000,"message":"nothing here answers x"},"id":null,"jsonrpc":"2.0"})"},
      {longWork.c_str(), longWorkReply.c_str()},
      {longProof.c_str(), longProofReply.c_str()},
  };
  Loop loop({});
  expectReplies(loop, rows, std::size(rows));
}

// Handlers append what they saw here.
struct Log {
  // Handlers run on the loop's side while the test's own thread calls take(), so both methods hold
  // this lock around `lines`.
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(m);
    lines.push_back(std::move(s));
  }
  // Moves the lines out and leaves an empty list, so the next call returns just what was added
  // since. Call it after the reply has been read: by then the handler has returned and its line is
  // there.
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(lines, {});
  }
};

// The two patterns differ in reach: `a.*` wants exactly one more segment and `a.**` takes any
// number. So a.b reaches both listeners, a.b.c only the second, and b neither.
TEST(Notifications, listeners_run_in_registration_order_until_one_fails) {
  Loop loop({});
  Log log;
  // Atomic because the test's thread sets it while the handler reads it on the loop's side. It
  // must be set before the event is sent that is meant to fail.
  std::atomic<bool> failFirst{false};
  ASSERT_TRUE(OnEvent(loop.context(), "a.*", [&](const Call&, const Envelope& e) -> base::Status {
    // Logs each member as the handler receives it. The body `[1, 2]` arrives in compact form as
    // `[1,2]`, and the headers, sent as z then a, are encoded in the order a, z.
    log.add("a.* " + e.Key + " " + e.Node + " " + e.Body.bytes + " " + json::Encode(e.Headers));
    if (failFirst) return base::Fail("first failed");
    return {};
  }));
  ASSERT_TRUE(OnEvent(loop.context(), "a.**", [&](const Call&, const Envelope& e) -> base::Status {
    log.add("a.** " + e.Key);
    return {};
  }));
  loop.send(
      R"({"id":1,"method":"wirl/event","params":{"envelope":{"key":"a.b","node":"n1","body":[1, 2],"headers":{"z":"1","a":"2"}}}})");
  EXPECT_EQ(loop.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(log.take(), (std::vector<std::string>{R"(a.* a.b n1 [1,2] {"a":"2","z":"1"})", "a.** a.b"}));

  loop.send(R"({"id":2,"method":"wirl/event","params":{"envelope":{"key":"a.b.c"}}})");
  EXPECT_EQ(loop.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a.** a.b.c"}));

  // A key that no pattern matches is still answered with success; the empty log is what shows that
  // no listener ran.
  loop.send(R"({"id":3,"method":"wirl/event","params":{"envelope":{"key":"b"}}})");
  EXPECT_EQ(loop.next(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(log.take().empty());

  failFirst = true;
  loop.send(R"({"id":4,"method":"wirl/event","params":{"envelope":{"key":"a.b"}}})");
  EXPECT_EQ(loop.next(), R"({"error":{"code":-32000,"message":"first failed"},"id":4,"jsonrpc":"2.0"})");
  // The three spaces in a row are the separators around an empty node and an empty body. The
  // missing `a.**` line shows that the failure ended the pass, and the reply carries the text of
  // that failure.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a.* a.b   {}"}));
}

// Two things are covered here: a handler may register a listener without blocking the loop, and a
// second listener on the same pattern is added beside the first rather than replacing it, unlike
// the named handlers below.
TEST(Notifications, a_listener_registered_during_a_pass_joins_the_next_pass) {
  Loop loop({});
  Log log;
  ASSERT_TRUE(OnEvent(loop.context(), "t", [&](const Call& call, const Envelope&) -> base::Status {
    log.add("first");
    // Registered through the notification's own context.
    return OnEvent(call, "t", [&](const Call&, const Envelope&) -> base::Status {
      log.add("added");
      return {};
    });
  }));
  loop.send(R"({"id":1,"method":"wirl/event","params":{"envelope":{"key":"t"}}})");
  EXPECT_EQ(loop.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"first"}));
  loop.send(R"({"id":2,"method":"wirl/event","params":{"envelope":{"key":"t"}}})");
  EXPECT_EQ(loop.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // The second pass runs "first", which registers one more listener, and then the one added in
  // pass one. The newest waits for a third pass, so "added" appears once here and would appear
  // twice after another event.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"first", "added"}));
}

// State watches and provision watches are looked up separately: "tries" is unknown to
// wirl/provision and "places" is unknown to wirl/state, although both names are registered.
TEST(Notifications, state_and_provision_watches) {
  Loop loop({});
  Log log;
  ASSERT_TRUE(Watch(loop.context(), "tries", [&](const Call&, const StateChange& c) -> base::Status {
    // Writes every member between bars, so that one left out of the input shows as its empty
    // value. The change `{"key":"k","op":"bad"}` gives `|k|bad||0|old`: no state, no value,
    // revision 0 and not current.
    log.add(c.State + "|" + c.Key + "|" + c.Op + "|" + c.Value.bytes + "|" + std::to_string(c.Revision) + "|" +
            (c.Current ? "current" : "old"));
    // The op "bad" means something to this handler alone; it gives the test a way to make a watch
    // fail and see its message in the reply.
    if (c.Op == "bad") return base::Fail("cannot take " + c.Key);
    return {};
  }));
  ASSERT_TRUE(Provision(loop.context(), "places", [&](const Call&, const ProvisionChange& c) -> base::Status {
    log.add(c.Kind + "|" + c.Key + "|" + c.Value.bytes + "|" + c.Refused);
    return {};
  }));
  // Row 3 names a registered watch but has no `change`, and gets the same refusal as an unknown
  // name. Rows 3, 4 and 6 reach no handler, which is why six rows leave three log lines.
  const Row rows[] = {
      {R"({"id":1,"method":"wirl/state","params":{"watch":"tries","change":{"state":"tries","key":"k","op":"put","value":{"a":1},"revision":3,"current":true}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"wirl/state","params":{"watch":"tries","change":{"key":"k","op":"bad"}}})",
       R"({"error":{"code":-32000,"message":"cannot take k"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"wirl/state","params":{"watch":"tries"}})",
       R"({"error":{"code":-32602,"message":"wirl/state names no watch of this bundle"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"wirl/state","params":{"watch":"places","change":{}}})",
       R"({"error":{"code":-32602,"message":"wirl/state names no watch of this bundle"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"wirl/provision","params":{"watch":"places","change":{"kind":"node","key":"n1","refused":"full"}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":6,"method":"wirl/provision","params":{"watch":"tries","change":{}}})",
       R"({"error":{"code":-32602,"message":"wirl/provision names no watch of this bundle"},"id":6,"jsonrpc":"2.0"})"},
  };
  expectReplies(loop, rows, std::size(rows));
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"tries|k|put|{\"a\":1}|3|current", "|k|bad||0|old", "node|n1||full"}));
}

// Registering a name again replaces its handler: only the later one runs, once.
TEST(Notifications, a_second_registration_of_a_name_replaces_the_first) {
  Loop loop({});
  Log log;
  // Shared by the three handlers that return a Status. The prover returns a Result holding JSON,
  // so it logs and answers by itself.
  auto ok = [&](std::string what) {
    log.add(std::move(what));
    return base::Status{};
  };
  for (const char* which : {"first", "second"}) {
    std::string w = which;
    // `w` is captured by value because it ends with this round of the for loop, while the handlers
    // run later, once the rows are sent. Capturing it by reference would leave them with a dead
    // string.
    ASSERT_TRUE(Watch(loop.context(), "tries", [&, w](const Call&, const StateChange&) { return ok("watch " + w); }));
    ASSERT_TRUE(Provision(loop.context(), "places",
                          [&, w](const Call&, const ProvisionChange&) { return ok("provision " + w); }));
    ASSERT_TRUE(Take(loop.context(), "builder", [&, w](const Call&, const Work&) { return ok("take " + w); }));
    // For a prover the pattern serves as the name: registering `a.*` again replaces the earlier
    // prover.
    ASSERT_TRUE(Prove(loop.context(), "a.*",
                      [&, w](const Call&, const std::string&, const json::Raw&) -> base::Result<json::Raw> {
                        log.add("prove " + w);
                        // A Raw holds JSON text, so the quotes are added here; the reply then
                        // carries the string "second" as its result.
                        return json::Raw{"\"" + w + "\""};
                      }));
  }
  const Row rows[] = {
      {R"({"id":1,"method":"wirl/state","params":{"watch":"tries","change":{"key":"k","op":"put"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"wirl/provision","params":{"watch":"places","change":{"kind":"node"}}})",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":"wirl/work","params":{"work":{"worker":"builder","subject":"s"}}})",
       R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":4,"method":"wirl/proof","params":{"subject":"a.b"}})", R"({"id":4,"jsonrpc":"2.0","result":"second"})"},
  };
  expectReplies(loop, rows, std::size(rows));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"watch second", "provision second", "take second", "prove second"}));
}

// A lone taker gets work whatever worker it names, even none. From the second registration on, the
// worker has to match a taker's name, so "someone-else" is accepted in the first table and refused
// in the second.
TEST(Notifications, one_taker_takes_any_work_and_two_take_only_their_own) {
  Loop loop({});
  Log log;
  ASSERT_TRUE(Take(loop.context(), "builder", [&](const Call&, const Work& w) -> base::Status {
    log.add("builder " + w.Worker + " " + w.Subject + " " + w.Body.bytes);
    return {};
  }));
  const Row one[] = {
      {R"({"id":1,"method":"wirl/work","params":{"work":{"worker":"someone-else","subject":"s1","body":{"n":1}}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"wirl/work","params":{"work":{"subject":"s2"}}})",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
  };
  expectReplies(loop, one, std::size(one));
  // In `builder  s2 ` the double space stands for the missing worker and the trailing space for
  // the missing body.
  EXPECT_EQ(log.take(), (std::vector<std::string>{R"(builder someone-else s1 {"n":1})", "builder  s2 "}));

  // Registered while the loop is already serving, and in force from the next row on. It logs
  // before it fails, so the log proves that it was called and the reply proves that its message is
  // passed on.
  ASSERT_TRUE(Take(loop.context(), "checker", [&](const Call&, const Work& w) -> base::Status {
    log.add("checker " + w.Subject);
    return base::Fail("checker is busy with " + w.Subject);
  }));
  const Row two[] = {
      {R"({"id":3,"method":"wirl/work","params":{"work":{"worker":"someone-else","subject":"s3"}}})",
       R"({"error":{"code":-32000,"message":"nothing here takes s3"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"wirl/work","params":{"work":{"worker":"builder","subject":"s4"}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":5,"method":"wirl/work","params":{"work":{"worker":"checker","subject":"s5"}}})",
       R"({"error":{"code":-32000,"message":"checker is busy with s5"},"id":5,"jsonrpc":"2.0"})"},
  };
  expectReplies(loop, two, std::size(two));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"builder builder s4 ", "checker s5"}));
}

// `a.*` matches one segment after the a and `a.>` one or more, so a.b.c is left to the second
// prover and a bare a to neither. Only one prover is asked for a subject, unlike event listeners,
// which run one after another.
TEST(Notifications, provers_answer_for_matching_subjects) {
  Loop loop({});
  Log log;
  ASSERT_TRUE(Prove(loop.context(), "a.*",
                    [&](const Call&, const std::string& subject, const json::Raw& body) -> base::Result<json::Raw> {
                      log.add("a.* " + subject + " " + body.bytes);
                      return json::Raw{R"({"by":"a.*"})"};
                    }));
  ASSERT_TRUE(Prove(loop.context(), "a.>",
                    [&](const Call&, const std::string& subject, const json::Raw& body) -> base::Result<json::Raw> {
                      log.add("a.> " + subject + " " + body.bytes);
                      // `a.fail` also matches `a.*`, yet this failure becomes the reply: there is
                      // no second try with the other prover.
                      if (subject == "a.fail") return base::Fail("cannot answer for " + subject);
                      return json::Raw{R"({"by":"a.>"})"};
                    }));
  const Row rows[] = {
      // Both match a.b; the table's order puts a.> last.
      {R"({"id":1,"method":"wirl/proof","params":{"subject":"a.b","body":{"q":[1]}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"by":"a.\u003e"}})"},
      {R"({"id":2,"method":"wirl/proof","params":{"subject":"a.b.c"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"by":"a.\u003e"}})"},
      {R"({"id":3,"method":"wirl/proof","params":{"subject":"a"}})",
       R"({"error":{"code":-32000,"message":"nothing here answers a"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"wirl/proof","params":{"subject":"a.fail","body":null}})",
       R"({"error":{"code":-32000,"message":"cannot answer for a.fail"},"id":4,"jsonrpc":"2.0"})"},
  };
  expectReplies(loop, rows, std::size(rows));
  // A missing body arrives as empty text, which leaves the trailing space after a.b.c, whereas an
  // explicit null arrives as the text `null`. The first prover has no line, though it matches two
  // of the subjects.
  EXPECT_EQ(log.take(), (std::vector<std::string>{R"(a.> a.b {"q":[1]})", "a.> a.b.c ", "a.> a.fail null"}));
}

// The test plays the host: the handler's request comes out of the loop first, and the reply to the
// work only after the test has answered that request. The loop has to go on reading input while
// the handler waits, or the answer would never reach it.
TEST(Notifications, a_handler_may_itself_ask_the_host) {
  Loop loop({});
  ASSERT_TRUE(Take(loop.context(), "w", [&](const Call& call, const Work& w) -> base::Status {
    // Get has three outcomes: a failed call, a call that found no entry, and an entry. The first
    // is tested before `*e` is used, since a failed result has no value to look at.
    auto e = KeptState(call, "b").Get(w.Subject);
    if (!e) return base::Fail(e.error());
    if (!*e) return base::Fail("absent " + w.Subject);
    return {};
  }));
  loop.send(R"({"id":1,"method":"wirl/work","params":{"work":{"subject":"k"}}})");
  std::string request = loop.next();
  EXPECT_EQ(request, R"({"id":"bundle-1","jsonrpc":"2.0","method":"wirl/state.get","params":{"key":"k","state":"b"}})");
  // The answer is matched by the id "bundle-1" of the loop's own request. Its message travels
  // through the handler into the final reply, but its code does not: -32010 goes in and -32000
  // comes out.
  loop.send(R"({"id":"bundle-1","error":{"code":-32010,"message":"refused here"}})");
  EXPECT_EQ(loop.next(), R"({"error":{"code":-32000,"message":"refused here"},"id":1,"jsonrpc":"2.0"})");
}

TEST(Notifications, records_are_written_with_empty_members_left_out) {
  // The records are filled by position here, so changing the order of their members changes what
  // these lines mean.
  Envelope e{"k", "n", json::Raw{"1"}, {}};
  EXPECT_EQ(json::Encode(e), R"({"key":"k","node":"n","body":1})");
  // Inserted as b then a to show that headers are written in key order, not in the order of
  // insertion.
  e.Headers["b"] = "2";
  e.Headers["a"] = "<";
  EXPECT_EQ(json::Encode(e), R"({"key":"k","node":"n","body":1,"headers":{"a":"\u003c","b":"2"}})");
  // The empty fourth value leaves `value` out of the text altogether; it is not written as null,
  // as a work's body is below.
  StateChange c{"s", "k", "put", {}, 5, true};
  EXPECT_EQ(json::Encode(c), R"({"state":"s","key":"k","op":"put","revision":5,"current":true})");
  c.Value = json::Raw{"[1]"};
  EXPECT_EQ(json::Encode(c), R"({"state":"s","key":"k","op":"put","value":[1],"revision":5,"current":true})");
  ProvisionChange p{"kind", "k", {}, ""};
  EXPECT_EQ(json::Encode(p), R"({"kind":"kind","key":"k"})");
  p.Refused = "no";
  EXPECT_EQ(json::Encode(p), R"({"kind":"kind","key":"k","refused":"no"})");
  Work w{"", "s", {}, {}};
  EXPECT_EQ(json::Encode(w), R"({"subject":"s","body":null})");
  w.Worker = "x";
  EXPECT_EQ(json::Encode(w), R"({"worker":"x","subject":"s","body":null})");
}

// A record with every member set is written with each key of its table once, in order, and
// reads back equal; each member left out when empty is left out, and reads back empty.
template <class R>
void roundTripsFilled(const char* name) {
  // The sample must leave no member empty: one that is left out when empty would be missing from
  // the text, and the comparison of keys would fail.
  const R full = json::testing::Sample<R>(0);
  std::vector<std::string> keys;
  // FieldsOf gives a tuple with one entry per member, and the fold appends their keys in table
  // order. The call is unqualified so that it is found through its argument, in the namespace of R
  // as well as in json.
  std::apply([&](const auto&... m) { (keys.push_back(std::string(m.key)), ...); }, FieldsOf(json::Of<R>{}));
  std::string text = json::Encode(full);
  EXPECT_EQ(json::testing::KeysOf(text), keys) << name << ": " << text;
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc) << text;
  // Starts with empty members, so one that Read passes over differs from the filled record in the
  // comparison below.
  R back{};
  ASSERT_TRUE(Read(doc->root(), back)) << text;
  EXPECT_TRUE(back == full) << name << ": " << text;
  std::apply(
      [&](const auto&... m) {
        // Runs once for each entry of the table. A failed ASSERT inside returns from this lambda
        // only, so the members after it are still checked.
        auto without = [&](const auto& entry) {
          // A member that is written even when empty cannot pass this check: an empty body is
          // written as null and reads back as the text `null`, not as empty.
          if (!entry.omitEmpty) return;
          R part = full;
          // `entry.at` is a pointer to the member, so this empties that one member and leaves the
          // rest of the copy filled.
          part.*entry.at = {};
          std::string t = json::Encode(part);
          // The quotes and the colon belong to the search, so that the same word appearing as a
          // value is not taken for the key.
          EXPECT_EQ(t.find("\"" + std::string(entry.key) + "\":"), std::string::npos) << name << ": " << t;
          R again{};
          auto d = json::Parse(t);
          ASSERT_TRUE(d && Read(d->root(), again)) << t;
          EXPECT_TRUE(again == part) << name << " without " << entry.key << ": " << t;
        };
        (without(m), ...);
      },
      FieldsOf(json::Of<R>{}));
}

TEST(Notifications, each_record_round_trips_through_its_field_table) {
  json::testing::ExpectRoundTrips<StateChange>("state change");
  json::testing::ExpectRoundTrips<ProvisionChange>("provision change");
  // An envelope's and a work's body is always written, an empty one as null, which reads back
  // as the raw value null: their round trip is the filled record's and the left-out members'.
  roundTripsFilled<Envelope>("envelope");
  roundTripsFilled<Work>("work");
}

// `*` stands for exactly one segment between dots, and `**` or `#` for any number, none included.
// An empty text counts as one empty segment, which is why `*` matches it, and `a..b` has an empty
// segment in the middle. For `a.**.z` and a.b.c.z the wildcard takes b and c; for a.b no z is left
// to match.
TEST(TopicMatches, table) {
  struct Case {
    const char* pattern;
    const char* key;
    bool match;
  } cases[] = {
      {"build.*", "build.web", true},
      {"build.*", "build", false},
      {"build.*", "build.web.x", false},
      {"build.**", "build", true},
      {"build.**", "build.web", true},
      {"build.**", "build.web.x", true},
      {"build.**", "make.web", false},
      {"build.#", "build", true},
      {"build.#", "build.web.x", true},
      {"build.#", "make.web", false},
      {"**", "anything.at.all", true},
      {"**", "", true},
      {"#", "x", true},
      {"a.**.z", "a.z", true},
      {"a.**.z", "a.b.c.z", true},
      {"a.**.z", "a.b", false},
      {"a.**.**.z", "a.b.z", true},
      {"*", "", true},
      {"*", "a.b", false},
      {"a", "A", false},
      {"a..b", "a..b", true},
      {"", "", true},
      {"", "a", false},
  };
  // A mismatch is reported with its pattern and key and the loop goes on, so one run shows all the
  // rows that fail.
  for (const Case& c : cases) {
    EXPECT_EQ(TopicMatches(c.pattern, c.key), c.match) << c.pattern << " / " << c.key;
  }
}

}  // namespace
