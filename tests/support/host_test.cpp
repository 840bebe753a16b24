// The host fixture answers exactly as the local host does (its own answering code). `cat` echoes each line back, so a
// request line we send comes back as the program's request, and its answer comes back to us.
#include "support/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "wirl-sdk/stdio/state.h"

namespace testhost {
namespace {

// The store numbers writes across the bucket: x takes revision 1 and y revision 2, so the next
// write in a test gets 3. The space in `{"v": 1}` is deliberate input: the replies below carry the
// value as `{"v":1}`.
Buckets sample() { return {{"b", {{"x", RawOf(R"({"v": 1})")}, {"y", RawOf("2")}}}}; }

TEST(TestHost, answers_kept_state_requests_as_the_host_does) {
  TestHost host("/bin/cat", sample());
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"id":"bundle-1","method":"wirl/state.get","params":{"state":"b","key":"x"}})",
       R"({"id":"bundle-1","jsonrpc":"2.0","result":{"key":"x","revision":1,"value":{"v":1}}})"},
      {R"({"id":"bundle-2","method":"wirl/state.get","params":{"state":"b","key":"z"}})",
       R"({"id":"bundle-2","jsonrpc":"2.0","result":null})"},
      {R"({"id":"bundle-3","method":"wirl/state.keys","params":{"state":"b"}})",
       R"({"id":"bundle-3","jsonrpc":"2.0","result":["y","x"]})"},
      {R"({"id":"bundle-4","method":"wirl/state.keys","params":{"state":"none"}})",
       R"({"id":"bundle-4","jsonrpc":"2.0","result":[]})"},
      {R"({"id":"bundle-5","method":"wirl/state.create","params":{"state":"b","key":"n","value":{"a":[1]}}})",
       R"({"id":"bundle-5","jsonrpc":"2.0","result":{"revision":3}})"},
      {R"({"id":"bundle-6","method":"wirl/state.create","params":{"state":"b","key":"x","value":1}})",
       R"({"error":{"code":-32010,"message":"the key \"x\" of the bucket \"b\" was written by another writer first"},"id":"bundle-6","jsonrpc":"2.0"})"},
  };
  // The cases share one host and run in order. The create of "n" is the third write, hence
  // revision 3, and the refused create of "x" after it must find the sample's value still there.
  // Moving a case can change the expected replies.
  for (const auto& c : cases) {
    host.send(c.request);
    EXPECT_EQ(host.readLine().value_or("<none>"), c.reply) << c.request;
  }
  // The reply alone would not show that the value was stored, so the bucket itself is read back.
  EXPECT_EQ(host.buckets()["b"]["n"].bytes, R"({"a":[1]})");
  auto seen = host.requests();
  // Refused requests are logged as well: the create of "x" is the sixth. This must be an ASSERT,
  // since the lines below index into the log.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "wirl/state.get");
  EXPECT_EQ(seen[0].params, R"({"state":"b","key":"x"})");
  EXPECT_EQ(seen[4].method, "wirl/state.create");
}

TEST(TestHost, refuses_what_it_is_told_to_refuse_and_nothing_else) {
  TestHost host("/bin/cat", sample());
  // The last two arguments narrow the refusal to key "x" of bucket "b". Without them it covers
  // every key, as the second refusal below shows.
  host.fail("wirl/state.get", -32000, "bucket b is down", "b", "x");
  host.send(R"({"id":"bundle-1","method":"wirl/state.get","params":{"state":"b","key":"x"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"error":{"code":-32000,"message":"bucket b is down"},"id":"bundle-1","jsonrpc":"2.0"})");
  // Same method and bucket but another key, so the store answers, with the revision that y got as
  // the second sample value.
  host.send(R"({"id":"bundle-2","method":"wirl/state.get","params":{"state":"b","key":"y"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"id":"bundle-2","jsonrpc":"2.0","result":{"key":"y","revision":2,"value":2}})");
  // A later refusal of the same request goes first.
  host.fail("wirl/state.get", -32001, "everything is down");
  // Both refusals match this request now; the code -32001 in the reply shows which one was taken.
  host.send(R"({"id":"bundle-3","method":"wirl/state.get","params":{"state":"b","key":"x"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"error":{"code":-32001,"message":"everything is down"},"id":"bundle-3","jsonrpc":"2.0"})");
}

TEST(TestHost, a_put_replaces_the_value_as_another_writer_would) {
  TestHost host("/bin/cat", sample());
  // Unlike a create, which is refused for a key that holds a value, a put overwrites it and takes
  // the next revision, 3.
  host.put("b", "x", RawOf("[3]"));
  host.send(R"({"id":"bundle-1","method":"wirl/state.get","params":{"state":"b","key":"x"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"id":"bundle-1","jsonrpc":"2.0","result":{"key":"x","revision":3,"value":[3]}})");
  EXPECT_EQ(host.buckets()["b"]["x"].bytes, "[3]");
}

TEST(TestHost, finds_replies_by_id_whatever_their_order) {
  TestHost host("/bin/cat");
  // These lines have no method, so they are not state requests and come back from `cat` as plain
  // replies, id 2 ahead of id 1.
  host.send(R"({"id":2,"result":"second"})");
  host.send(R"({"id":1,"result":"first"})");
  // Looking for id 1 has to pass over the reply to id 2, which came first, and keep it for the
  // next call.
  EXPECT_EQ(host.replyTo("1").value_or(""), R"({"id":1,"result":"first"})");
  EXPECT_EQ(host.replyTo("2").value_or(""), R"({"id":2,"result":"second"})");
  // `cat` ends with status 0 once its input is closed.
  EXPECT_EQ(host.closeAndWait(), 0);
}

TEST(TestHost, delayed_replies_come_back_out_of_order_and_all_of_them) {
  TestHost host("/bin/cat", sample());
  host.delay(std::chrono::milliseconds(50));
  constexpr int kGets = 20;
  for (int i = 1; i <= kGets; ++i)
    host.send("{\"id\":\"bundle-" + std::to_string(i) +
              R"(","method":"wirl/state.get","params":{"state":"b","key":"y"}})");
  std::vector<std::string> order;
  std::set<std::string> ids;
  for (int i = 1; i <= kGets; ++i) {
    auto line = host.readLine();
    ASSERT_TRUE(line) << "reply " << i << " did not come";
    auto doc = json::Parse(*line);
    ASSERT_TRUE(doc) << *line;
    order.emplace_back(doc->root().find("id")->str());
    ids.insert(order.back());
  }
  // Exactly twenty lines were read, so twenty distinct ids mean that no reply was lost and none
  // came twice.
  EXPECT_EQ(ids.size(), size_t(kGets));
  // Twenty pauses drawn from 0 to 50 ms that all fall in sending order: about one in 20!.
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    // "bundle-" is 7 characters long, so substr(7) leaves the number. Comparing the ids as text
    // would put "bundle-10" before "bundle-2".
    return std::stoi(a.substr(7)) < std::stoi(b.substr(7));
  }));
  EXPECT_EQ(host.requests().size(), size_t(kGets));
}

// A writer that keeps what it is given, and whether the input was closed.
struct Kept {
  // Guards bytes and closed, which the link's callbacks write while the test reads them.
  std::mutex mu;
  std::string bytes;
  bool closed = false;
  // Waits until `done` holds, at most 20 s.
  bool until(const std::function<bool()>& done) {
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        // The lock is held while `done` runs, so `done` must not lock mu itself. The inner block
        // releases it before the sleep, which lets the callbacks in between two looks.
        std::lock_guard<std::mutex> lk(mu);
        if (done()) return true;
      }
      // Checked after `done`, so the condition is looked at once more after the last sleep before
      // the wait gives up.
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST(Link, lines_go_out_by_their_due_times_and_a_close_drops_what_is_due_later) {
  Kept kept;
  base::LineSplitter nothing(-1);
  Link link(
      nothing,
      [&](std::string_view b) {
        std::lock_guard<std::mutex> lk(kept.mu);
        kept.bytes += b;
        return true;
      },
      [&] {
        std::lock_guard<std::mutex> lk(kept.mu);
        kept.closed = true;
      },
      [](std::string) {});
  // Handed over first but due 100 ms later, so the line sent next, due at once, goes out ahead of
  // it. The link adds the line ends.
  link.send("second", std::chrono::milliseconds(100));
  link.send("first");
  ASSERT_TRUE(kept.until([&] { return kept.bytes == "first\nsecond\n"; })) << kept.bytes;
  // Still waiting for its 200 ms when the link closes, so the close discards it.
  link.send("never", std::chrono::milliseconds(200));
  link.close();
  // A line sent while the link is closed is discarded too, not held back for the reopening.
  link.send("dropped");
  ASSERT_TRUE(kept.until([&] { return kept.closed; }));
  link.reopen();
  link.send("again");
  // The whole text is compared, so a "never" or "dropped" that survived the close would show here.
  ASSERT_TRUE(kept.until([&] { return kept.bytes == "first\nsecond\nagain\n"; })) << kept.bytes;
  // Past the time the dropped line was due.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This read does not go through `until`, so it takes the lock itself.
  std::lock_guard<std::mutex> lk(kept.mu);
  EXPECT_EQ(kept.bytes, "first\nsecond\nagain\n");
}

TEST(Served, a_serve_loop_of_this_process_reads_the_hosts_state) {
  wirl::stdio::Tool get;
  get.Name = "get";
  // Three outcomes are kept apart: a failed read fails the tool, a key without a value gives the
  // text "null", and a value gives its JSON text.
  get.Run = [](const wirl::stdio::Call& call, json::Value) -> base::Result<std::string> {
    auto e = wirl::stdio::KeptState(call, "b").Get("x");
    if (!e) return base::Fail(e.error().text());
    return *e ? (*e)->Value.raw().bytes : std::string("null");
  };
  Served served("test", {get});
  // No child process here: the host reads what the serve loop writes and writes to its input. Its
  // callbacks hold `served` by reference, so `served` is declared first and outlives the host.
  Host host(
      served.fromProgram(), [&](std::string_view bytes) { return base::WriteAll(served.toProgram(), bytes); },
      [&] { served.closeInput(); }, sample());
  // While this call is open the tool asks the host for "x", so the host must answer that request
  // before the reply can come.
  auto reply = ReadToolReply(host.call(1, "get"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, R"({"v":1})");
  ASSERT_EQ(host.state().requests().size(), 1u);
  EXPECT_EQ(host.state().requests()[0].bucket(), "b");
  EXPECT_EQ(host.state().requests()[0].key(), "x");
  // Closing the link runs the callback that closes the loop's input, which lets the loop end. The
  // reader of its output is joined only after that.
  host.link().close();
  EXPECT_TRUE(served.awaitEnd());
  host.link().joinReader();
}

TEST(TestHost, reads_tool_replies) {
  // The tool's text is itself JSON, escaped inside the reply, and comes out unescaped. A reply
  // without "isError" counts as a success.
  auto ok = ParseToolReply(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":1}","type":"text"}]}})");
  EXPECT_EQ(ok.text, R"({"a":1})");
  EXPECT_FALSE(ok.isError);
  auto bad = ParseToolReply(
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"boom","type":"text"}],"isError":true}})");
  EXPECT_EQ(bad.text, "boom");
  EXPECT_TRUE(bad.isError);
}

}  // namespace
}  // namespace testhost
