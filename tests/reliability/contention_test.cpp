// Fifty asks of tries at once against an empty tries bucket: of distinct heads, exactly four are
// admitted and the rest refused at the limit; of one head, one record is stored and every ask is
// answered with its id. In-process against a store whose every operation pauses, and in the
// built program under a host whose replies pause and come back out of order. Each round prints
// how many were admitted.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check/try.h"
#include "support/host.h"

namespace {

constexpr int kAsks = 50;
constexpr int kRounds = 3;
constexpr auto kMostPause = std::chrono::microseconds(3000);
const std::string kTrunk = "0f1e2d3c4b5a69788796a5b4c3d2e1f001234567";
const std::string kLimit = " tries wait or run, the most at once: ";

std::string headOf(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", 0xa000 + i);
  return buf;
}

std::vector<std::string> distinctHeads() {
  std::vector<std::string> heads;
  heads.reserve(kAsks);
  for (int i = 0; i < kAsks; ++i) heads.push_back(headOf(i));
  return heads;
}

// What came back to each ask: its id, or its failure's words.
struct Answer {
  bool ok = false;
  std::string text;
};

// The answers sorted: ids with the asks answered with each, refusals at the limit with the tries
// they list as open, and asks lost to a same-nanosecond id.
struct Tally {
  std::map<std::string, std::set<int>> admitted;
  std::set<std::string> named;
  int refused = 0, collided = 0;
};

Tally tally(const std::vector<Answer>& answers) {
  Tally t;
  const std::regex open(R"((try-\d+) \(acme/api@[0-9a-f]{12}, queued\))");
  for (int i = 0; i < int(answers.size()); ++i) {
    const Answer& a = answers[size_t(i)];
    if (a.ok) {
      t.admitted[a.text].insert(i);
    } else if (a.text.find(kLimit) != std::string::npos) {
      ++t.refused;
      EXPECT_EQ(a.text.rfind("4" + kLimit, 0), 0u) << a.text;
      for (std::sregex_iterator m(a.text.begin(), a.text.end(), open), end; m != end; ++m) t.named.insert((*m)[1]);
    } else {
      // Two asks that read the clock in the same nanosecond make the same id; the store refuses
      // the second write, as the tools' rules say.
      EXPECT_EQ(a.text.rfind("the try try-", 0), 0u) << a.text;
      EXPECT_NE(a.text.find(" cannot be written: "), std::string::npos) << a.text;
      ++t.collided;
    }
  }
  return t;
}

// Every stored try was answered to the ask whose head it holds, and every id answered or listed
// as open is stored.
void expectStoredAsAnswered(const std::vector<std::string>& heads, const Tally& t,
                            const std::map<std::string, std::string>& stored) {
  for (const auto& [key, value] : stored) {
    auto r = check::DecodeTry(json::Raw{value});
    ASSERT_TRUE(r) << key << ": " << r.error().text();
    EXPECT_EQ(r->ID, key);
    EXPECT_EQ(r->State, "queued");
    auto asked = t.admitted.find(key);
    ASSERT_NE(asked, t.admitted.end()) << key << " is stored but was never answered";
    EXPECT_EQ(r->Head, heads[size_t(*asked->second.begin())]) << key << " holds another ask's head";
  }
  for (const auto& [id, asks] : t.admitted) EXPECT_TRUE(stored.contains(id)) << id << " was answered but not stored";
  for (const auto& id : t.named) EXPECT_TRUE(stored.contains(id)) << id << " is listed as open but not stored";
}

// Judges one round: `heads[i]` was asked by ask i, `stored` is the bucket afterwards.
void judge(const std::string& where, int round, const std::vector<std::string>& heads,
           const std::vector<Answer>& answers, const std::map<std::string, std::string>& stored) {
  const bool oneHead = std::set<std::string>(heads.begin(), heads.end()).size() == 1;
  const Tally t = tally(answers);
  std::cout << "[ figures  ] " << where << ", round " << round << ": " << (oneHead ? "one head" : "distinct heads")
            << ": " << stored.size() << " stored, " << t.admitted.size() << " ids answered, " << t.refused
            << " refused at the limit, " << t.collided << " lost to a same-nanosecond id\n";
  expectStoredAsAnswered(heads, t, stored);
  if (oneHead) {
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_EQ(t.refused, 0);
    ASSERT_EQ(t.admitted.size(), 1u);
    EXPECT_EQ(t.admitted.begin()->second.size() + size_t(t.collided), answers.size());
  } else {
    EXPECT_EQ(stored.size(), 4u);
    EXPECT_EQ(t.admitted.size(), 4u);
    for (const auto& [id, asks] : t.admitted) EXPECT_EQ(asks.size(), 1u) << id << " was answered to two asks";
    EXPECT_EQ(size_t(t.refused + t.collided), answers.size() - 4);
  }
}

// ---- In-process ----

// Tries in memory; every operation pauses first, so the asks' operations interleave.
class PausingStore final : public check::TryStore {
 public:
  base::Status Create(std::string_view key, std::string_view value) const override {
    pause();
    std::lock_guard<std::mutex> lk(mu_);
    if (!values_.emplace(std::string(key), std::string(value)).second) return base::Fail("the key exists");
    return {};
  }
  base::Result<json::Held> Get(std::string_view key) const override {
    pause();
    std::lock_guard<std::mutex> lk(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return json::Held{};
    return json::Hold(it->second);
  }
  base::Result<std::vector<std::string>> Keys() const override {
    pause();
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> keys;
    for (const auto& [k, v] : values_) keys.push_back(k);
    return keys;
  }
  std::map<std::string, std::string> values() const {
    std::lock_guard<std::mutex> lk(mu_);
    return values_;
  }

 private:
  static void pause() {
    thread_local std::minstd_rand pick(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(pick() % (kMostPause.count() + 1)));
  }
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;
};

void askInProcess(int round, const std::vector<std::string>& heads) {
  PausingStore store;
  const check::TrunkHeads trunks = {{"acme/api", kTrunk}};
  std::vector<Answer> answers(heads.size());
  std::vector<std::thread> asks;
  check::Admission admission;
  for (size_t i = 0; i < heads.size(); ++i) {
    asks.emplace_back([&, i] {
      // A clock of its own for each ask, so no two make the same id.
      auto now = base::Time::FromUnixNanos(1742979907250000000 + int64_t(i) * 1000);
      auto got = check::AskTry(store, trunks, check::TryAsk{"acme/api", heads[i], "", "", ""}, now, admission);
      answers[i] = got ? Answer{true, *got} : Answer{false, got.error().text()};
    });
  }
  for (auto& t : asks) t.join();
  judge("in-process", round, heads, answers, store.values());
}

TEST(TriesUnderContention, in_process_distinct_heads_admit_exactly_four) {
  for (int round = 1; round <= kRounds; ++round) askInProcess(round, distinctHeads());
}

TEST(TriesUnderContention, in_process_one_head_makes_one_try) {
  for (int round = 1; round <= kRounds; ++round) askInProcess(round, std::vector<std::string>(kAsks, headOf(0)));
}

// ---- The built program ----

void askThroughProgram(int round, const std::vector<std::string>& heads) {
  testhost::TestHost host(
      WIRL_PROGRAM,
      {{"wirl-delivery-gate.source",
        {{"main", testhost::RawOf(R"({"v":1,"group":"main","heads":{"acme/api":")" + kTrunk + "\"}}")}}}});
  host.delay(kMostPause);
  for (size_t i = 0; i < heads.size(); ++i) {
    json::Writer w;
    w.beginObject().key("id").integer(int64_t(i)).key("method").str("tools/call").key("params").beginObject();
    w.key("arguments").beginObject().key("repository").str("acme/api").key("head").str(heads[i]).endObject();
    w.key("name").str("checker_try").endObject().endObject();
    host.send(w.take());
  }
  std::vector<Answer> answers;
  for (size_t i = 0; i < heads.size(); ++i) {
    auto line = host.replyTo(std::to_string(i));
    ASSERT_TRUE(line) << "ask " << i << " got no reply";
    auto reply = testhost::ParseToolReply(*line);
    if (reply.isError) {
      answers.push_back({false, reply.text});
      continue;
    }
    auto doc = json::Parse(reply.text);
    ASSERT_TRUE(doc && doc->root().find("id")) << reply.text;
    answers.push_back({true, doc->root().find("id")->str()});
  }
  // No ask was answered twice: the next line is the ping's reply.
  host.send(R"({"id":"after","method":"ping"})");
  EXPECT_EQ(host.readLine().value_or(""), R"({"id":"after","jsonrpc":"2.0","result":{}})");
  std::map<std::string, std::string> stored;
  auto buckets = host.buckets();
  for (const auto& [key, value] : buckets["tries"]) stored[key] = value.bytes;
  judge("program", round, heads, answers, stored);
  EXPECT_EQ(host.closeAndWait(), 0);
}

TEST(TriesUnderContention, program_distinct_heads_admit_exactly_four) {
  for (int round = 1; round <= kRounds; ++round) askThroughProgram(round, distinctHeads());
}

TEST(TriesUnderContention, program_one_head_makes_one_try) {
  for (int round = 1; round <= kRounds; ++round) askThroughProgram(round, std::vector<std::string>(kAsks, headOf(0)));
}

}  // namespace
