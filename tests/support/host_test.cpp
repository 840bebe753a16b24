// The host fixture answers exactly as the local host does (its own answering code). `cat` echoes each line back, so a
// request line we send comes back as the program's request, and its answer comes back to us.
#include "support/host.h"

#include <gtest/gtest.h>

namespace testhost {
namespace {

// The tests expect revision 1 for x and 2 for y from loading these, so the first write after that
// gets 3.
Buckets sample() { return {{"b", {{"x", RawOf(R"({"v": 1})")}, {"y", RawOf("2")}}}}; }

TEST(TestHost, answers_kept_state_requests_as_the_host_does) {
  TestHost host("/bin/cat", sample());
  // Covers a stored key, a missing key (a null result, not an error), a listing in descending
  // order, a listing of an unknown bucket (empty, not an error), a create of a new key and a
  // create of a taken one.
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
  // Each reply is awaited before the next request goes out, so the replies pair up with the cases
  // and the log keeps their order.
  for (const auto& c : cases) {
    host.send(c.request);
    EXPECT_EQ(host.readLine().value_or("<none>"), c.reply) << c.request;
  }
  EXPECT_EQ(host.buckets()["b"]["n"].bytes, R"({"a":[1]})");
  auto seen = host.requests();
  // An assertion rather than an expectation, because the indexing below needs all six entries.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "wirl/state.get");
  EXPECT_EQ(seen[0].params, R"({"state":"b","key":"x"})");
  EXPECT_EQ(seen[4].method, "wirl/state.create");
}

TEST(TestHost, refuses_what_it_is_told_to_refuse_and_nothing_else) {
  TestHost host("/bin/cat", sample());
  // Limited to one key: the get of y in the same bucket must still reach the store and return its
  // value with revision 2.
  host.fail("wirl/state.get", -32000, "bucket b is down", "b", "x");
  host.send(R"({"id":"bundle-1","method":"wirl/state.get","params":{"state":"b","key":"x"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"error":{"code":-32000,"message":"bucket b is down"},"id":"bundle-1","jsonrpc":"2.0"})");
  host.send(R"({"id":"bundle-2","method":"wirl/state.get","params":{"state":"b","key":"y"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"id":"bundle-2","jsonrpc":"2.0","result":{"key":"y","revision":2,"value":2}})");
  // A later refusal of the same request goes first.
  host.fail("wirl/state.get", -32001, "everything is down");
  // Both faults match this request. The second names no bucket and stands in front of the first,
  // so the reply carries -32001 and not -32000.
  host.send(R"({"id":"bundle-3","method":"wirl/state.get","params":{"state":"b","key":"x"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"error":{"code":-32001,"message":"everything is down"},"id":"bundle-3","jsonrpc":"2.0"})");
}

TEST(TestHost, a_put_replaces_the_value_as_another_writer_would) {
  TestHost host("/bin/cat", sample());
  // The value changes without any request from the program. Revisions 1 and 2 went to the sample's
  // entries, so the get below reports 3.
  host.put("b", "x", RawOf("[3]"));
  host.send(R"({"id":"bundle-1","method":"wirl/state.get","params":{"state":"b","key":"x"}})");
  EXPECT_EQ(host.readLine().value_or(""),
            R"({"id":"bundle-1","jsonrpc":"2.0","result":{"key":"x","revision":3,"value":[3]}})");
  EXPECT_EQ(host.buckets()["b"]["x"].bytes, "[3]");
}

// The echoed lines carry no method, so the reader queues them as ordinary output, with id 2 ahead
// of id 1. Looking for 1 first has to pass over the other line and leave it queued for the second
// lookup.
TEST(TestHost, finds_replies_by_id_whatever_their_order) {
  TestHost host("/bin/cat");
  host.send(R"({"id":2,"result":"second"})");
  host.send(R"({"id":1,"result":"first"})");
  EXPECT_EQ(host.replyTo("1").value_or(""), R"({"id":1,"result":"first"})");
  EXPECT_EQ(host.replyTo("2").value_or(""), R"({"id":2,"result":"second"})");
  // Closing the input gives cat its end of file, on which it exits with 0 by itself, well before
  // the kill.
  EXPECT_EQ(host.closeAndWait(), 0);
}

TEST(TestHost, reads_tool_replies) {
  // The text is itself JSON inside a JSON string; reading it undoes one level of escaping, so
  // {\"a\":1} comes out as {"a":1}.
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
