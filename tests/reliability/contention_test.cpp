// Fifty asks of distinct heads at once against an empty tries bucket, in the built program under
// a host that stores what it is sent. Nothing locks the bucket between an ask's listing and its
// write, so more than four may be admitted; what must hold is that every ask is answered once,
// every id answered is stored, nothing is stored that was not answered, and no id is written
// twice. How many were admitted is printed.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "check/try.h"
#include "support/host.h"

namespace {

constexpr int kAsks = 50;
constexpr int kRounds = 3;
const std::string kTrunk = "0f1e2d3c4b5a69788796a5b4c3d2e1f001234567";

std::string headOf(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", 0xa000 + i);
  return buf;
}

TEST(TriesUnderContention, admitted_asks_are_stored_once_and_nothing_else_is) {
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testhost::TestHost host(WIRL_PROGRAM, {{"wirl-delivery-gate.source",
                                            {{"main", testhost::RawOf(R"({"v":1,"group":"main","heads":{"acme/api":")" +
                                                                      kTrunk + "\"}}")}}}});
    for (int i = 0; i < kAsks; ++i) {
      json::Writer w;
      w.beginObject().key("id").integer(i).key("method").str("tools/call").key("params").beginObject();
      w.key("arguments").beginObject().key("repository").str("acme/api").key("head").str(headOf(i)).endObject();
      w.key("name").str("checker_try").endObject().endObject();
      host.send(w.take());
    }
    std::map<std::string, int> admitted;  // id -> the ask that got it
    int refused = 0, collided = 0;
    std::set<std::string> named;  // tries that refusals list as open
    const std::regex open(R"((try-\d+) \(acme/api@[0-9a-f]{12}, queued\))");
    for (int i = 0; i < kAsks; ++i) {
      auto line = host.replyTo(std::to_string(i));
      ASSERT_TRUE(line) << "ask " << i << " got no reply";
      auto reply = testhost::ParseToolReply(*line);
      if (!reply.isError) {
        auto doc = json::Parse(reply.text);
        ASSERT_TRUE(doc && doc->root().find("id")) << reply.text;
        std::string id = doc->root().find("id")->str();
        EXPECT_TRUE(admitted.emplace(id, i).second) << id << " was answered to two asks";
      } else if (reply.text.find(" tries wait or run, the most at once: ") != std::string::npos) {
        ++refused;
        EXPECT_GE(std::stoi(reply.text), 4) << reply.text;
        for (std::sregex_iterator m(reply.text.begin(), reply.text.end(), open), end; m != end; ++m)
          named.insert((*m)[1]);
      } else {
        // Two asks in the same nanosecond make the same id; the host refuses the second write.
        EXPECT_EQ(reply.text.rfind("the try try-", 0), 0u) << reply.text;
        EXPECT_NE(reply.text.find(" cannot be written: "), std::string::npos) << reply.text;
        ++collided;
      }
    }
    // No ask was answered twice: the next line is the ping's reply.
    host.send(R"({"id":"after","method":"ping"})");
    EXPECT_EQ(host.readLine().value_or(""), R"({"id":"after","jsonrpc":"2.0","result":{}})");

    auto tries = host.buckets()["tries"];
    std::set<std::string> stored;
    for (const auto& [key, value] : tries) {
      stored.insert(key);
      auto t = check::DecodeTry(value);
      ASSERT_TRUE(t) << key << ": " << t.error().text();
      EXPECT_EQ(t->ID, key);
      EXPECT_EQ(t->State, "queued");
      EXPECT_EQ(t->Trunk, kTrunk);
      auto asked = admitted.find(key);
      ASSERT_NE(asked, admitted.end()) << key << " is stored but was never answered";
      EXPECT_EQ(t->Head, headOf(asked->second)) << key << " holds another ask's head";
    }
    for (const auto& [id, ask] : admitted) EXPECT_TRUE(stored.count(id)) << id << " was answered but not stored";
    for (const auto& id : named) EXPECT_TRUE(stored.count(id)) << id << " is listed as open but not stored";
    EXPECT_EQ(admitted.size() + size_t(refused) + size_t(collided), size_t(kAsks));
    // A refusal needs four stored tries in its listing.
    if (refused > 0) {
      EXPECT_GE(admitted.size(), 4u);
    }
    EXPECT_GE(admitted.size(), 1u);
    std::cout << "[ figures  ] round " << round << ": " << admitted.size() << " of " << kAsks << " asks admitted, "
              << refused << " refused at the limit, " << collided << " lost to a same-nanosecond id\n";
    RecordProperty("admitted_round_" + std::to_string(round), int(admitted.size()));
  }
}

}  // namespace
