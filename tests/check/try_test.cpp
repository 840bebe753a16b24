/*
 * Pins how a try is written and decoded, how an ask for one is refused, matched or admitted, and
 * how one is read back. The asks go through AskTry with a store, the gate's trunk heads, a fixed
 * time and the one admission `asks` that these tests share. An admitted ask leaves one encoded
 * record in the store's `created`, which the tests decode again or compare byte for byte, and a
 * refused one leaves nothing there. MemStore stands for a host that fails, answers slowly or lists
 * keys in descending order, and HeldStore keeps an ask inside its listing so that a second one has
 * to wait.
 */
#include "check/try.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "check/ahead.h"
#include "json/round_trip.h"
#include "support/memory.h"

namespace check {
namespace {

// The admission of the asks of this test binary, as one serve loop's tries share one.
check::Admission asks;

// Already lower case and 40 digits long, so it comes out of an ask unchanged and stored records
// can be compared with it directly.
const std::string kHead(40, 'a');
const std::string kTrunkAcme = "1111111111111111111111111111111111111111";
const std::string kTrunkRepo = "2222222222222222222222222222222222222222";
const base::Time kNow = base::Time::FromUnixNanos(1742979907250000000);  // 2025-03-26T09:05:07.25Z

// The lookup does not depend on case: an ask for owner/repo finds the head listed as "Owner/Repo".
// A listed head is not enough to be admitted, as brimble/hq is here and is still refused as
// unchecked. "owner/repo.git" is a repository of its own, needed to show that an ask loses a
// single .git ending.
const TrunkHeads kTrunks = {
    {"acme/api", kTrunkAcme},
    {"Owner/Repo", kTrunkRepo},
    {"owner/repo.git", kTrunkRepo},
    {"brimble/hq", kTrunkAcme},
};

// Tries in memory. Keys come back in descending order, so a caller that forgets to sort shows.
class MemStore final : public TryStore {
 public:
  // Create never adds here, so a second ask on the same store does not see what the first one
  // wrote unless the test puts it in.
  std::map<std::string, std::string> values;  // as stored; "" holds nothing
  // Keys that are listed but whose Get fails. Get looks here before `values`, so a key in both
  // cannot be read.
  std::set<std::string> unreadable;
  // While set, every Keys or Create call fails with this error.
  std::optional<base::Error> keysError, createError;
  // Successful writes in call order, key and value. It is mutable, like the counters, because the
  // store's interface is const.
  mutable std::vector<std::pair<std::string, std::string>> created;
  mutable std::atomic<int> reads = 0;  // Keys and Get calls; the gets of a listing run at once
  int slowGets = 0;                    // each get sleeps up to this many microseconds
  mutable std::atomic<int> inFlight = 0, mostInFlight = 0;

  void put(const std::string& key, const std::string& value) { values[key] = value; }

  // A failing Create records nothing, so `created` holds successful writes alone.
  base::Status Create(std::string_view key, std::string_view value) const override {
    if (createError) return base::Fail(*createError);
    created.emplace_back(std::string(key), std::string(value));
    return {};
  }
  // A key that is not there is a success with an empty Held, not an error; only keys in
  // `unreadable` fail. Callers must tell the two apart, as ReadTry does with its "no try" answer.
  base::Result<json::Held> Get(std::string_view key) const override {
    ++reads;
    if (slowGets > 0) {
      int n = ++inFlight;
      // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once
      // another thread has recorded as much: with n = 3 and m = 2, if another get stores 4 first,
      // m becomes 4 and nothing is written.
      for (int m = mostInFlight; n > m && !mostInFlight.compare_exchange_weak(m, n);) {
      }
      // One generator per thread, since a shared one would be a data race between gets running at
      // once.
      thread_local std::mt19937 rng(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, slowGets)(rng)));
      --inFlight;
    }
    if (unreadable.contains(std::string(key))) return base::Fail("the host is away");
    auto it = values.find(std::string(key));
    return it == values.end() ? json::Held{} : memory::HeldOf(it->second);
  }
  // With slow gets, each get asked goes to a host that answers it after a while on a thread of
  // its own, so that answers come out of order.
  GetLater Ask(std::string_view key) const override {
    // Without slow gets the base class decides how a get is asked, and inFlight and mostInFlight
    // stay 0, because Get counts them only when it sleeps.
    if (slowGets == 0) return TryStore::Ask(key);
    // The key is copied because the view may be gone by the time the thread runs. The future is
    // shared so that the returned closure can be copied and called as const. The last copy of a
    // future from std::async waits for its thread when it goes, so a dropped get still ends before
    // it is let go.
    auto answer = std::async(std::launch::async, [this, k = std::string(key)] { return Get(k); }).share();
    return [answer] { return answer.get(); };
  }
  // The whole listing counts as one read, whatever its length. Unreadable keys are listed with the
  // others, so a caller meets their failure only at the get.
  base::Result<std::vector<std::string>> Keys() const override {
    ++reads;
    if (keysError) return base::Fail(*keysError);
    std::vector<std::string> keys;
    for (const auto& [k, v] : values) keys.push_back(k);
    for (const auto& k : unreadable) keys.push_back(k);
    std::sort(keys.rbegin(), keys.rend());
    return keys;
  }
};

// The texts go into the JSON unescaped, so a caller can pass an escape such as \n and have the
// decoder see it. `extra` must begin with a comma. The repository and trunk are fixed at acme/api
// and kTrunkAcme, which is what an ask for acme/api without a trunk resolves to, so head, tests
// and level decide whether such an ask matches.
std::string storedTry(const std::string& id, const std::string& state, const std::string& head = kHead,
                      const std::string& extra = "") {
  return R"({"v":1,"id":")" + id + R"(","repository":"acme/api","head":")" + head + R"(","trunk":")" + kTrunkAcme +
         R"(")" + extra + R"(,"state":")" + state + R"(","asked":"2025-03-26T09:00:00Z"})";
}

// An empty trunk asks for the head the gate names, and empty tests or level leave that member out
// of the record.
TryAsk asking(std::string repository, std::string head, std::string trunk = "", std::string tests = "",
              std::string level = "") {
  return TryAsk{std::move(repository), std::move(head), std::move(trunk), std::move(tests), std::move(level)};
}

// Empty on success, so comparing it with an expected refusal also fails when the ask was admitted.
std::string errorText(const base::Result<std::string>& r) { return r ? "" : r.error().text(); }

// ---- The record ----

TEST(TryRecord, writes_every_member_in_declared_order_and_reads_it_back) {
  // Member names in another case and order, an unknown member and a later duplicate.
  const std::string stored =
      R"({"ENDED":"2025-03-26T11:00:00+02:00","Said":"ok","v":7,"id":"try-5","Repository":"acme/api",)"
      R"("head":"h","trunk":"t","branch":"main","tests":"TestA","level":"unit","state":"pass","took":"1m2s",)"
      R"("failed":["TestA"],"levels":{"unit":{"run":3,"kept":1},"integration":{"run":2,"kept":0,"skipped":1}},)"
      R"("machines":["m1"],"asked":"2025-03-26T09:00:00.500Z","started":"2025-03-26T09:00:01Z",)"
      R"("extra":true,"state":"fail"})";
  auto t = DecodeTry(json::Raw{stored});
  ASSERT_TRUE(t) << t.error().text();
  // The decoder keeps the version it finds; the 1 appears only on writing.
  EXPECT_EQ(t->V, 7);
  // "state" is given twice, first "pass" and at the end "fail": the later one wins.
  EXPECT_EQ(t->State, "fail");
  // The order is run, kept, skipped.
  EXPECT_EQ(t->Levels.at("integration"), (wirl::delivery::LevelResult{2, 0, 1}));
  // Writing normalises: version 7 becomes 1, the levels come sorted by name, a skipped count of 0
  // is left out, and times are in UTC without trailing zeros. So 11:00:00+02:00 is written as
  // 09:00:00Z and 09:00:00.500Z as 09:00:00.5Z.
  EXPECT_EQ(encodeTry(*t),
            R"({"v":1,"id":"try-5","repository":"acme/api","head":"h","trunk":"t","branch":"main",)"
            R"("tests":"TestA","level":"unit","state":"fail","said":"ok","took":"1m2s","failed":["TestA"],)"
            R"("levels":{"integration":{"run":2,"kept":0,"skipped":1},"unit":{"run":3,"kept":1}},)"
            R"("machines":["m1"],"asked":"2025-03-26T09:00:00.5Z","started":"2025-03-26T09:00:01Z",)"
            R"("ended":"2025-03-26T09:00:00Z"})");
  EXPECT_EQ(t->V, 7) << "encodeTry must not change the caller's record";
}

TEST(TryRecord, a_fresh_try_leaves_out_what_it_does_not_hold) {
  Try t;  // V 0 is written as 1; the zero time of "asked" is still written
  t.ID = "try-1";
  t.Repository = "acme/api";
  t.Head = "h";
  t.Trunk = "t";
  t.State = "queued";
  // Empty texts and lists and the unset start and end are absent, while "asked" is written even at
  // its zero time.
  EXPECT_EQ(encodeTry(t), R"({"v":1,"id":"try-1","repository":"acme/api","head":"h","trunk":"t","state":"queued",)"
                          R"("asked":"0001-01-01T00:00:00Z"})");
}

TEST(TryRecord, refuses_what_is_not_a_try) {
  // An id of the wrong shape gets the same words as a missing member. JSON null gets them too: it
  // decodes without an error into a record that names nothing.
  const std::string noId = "not a try: it names no id, repository, head or trunk";
  struct Case {
    const char* name;
    std::string stored;
    std::string want;  // the whole message, or its start when prefixOnly
    bool prefixOnly = false;
  } cases[] = {
      {"21 digits", storedTry("try-123456789012345678901", "queued"), noId},
      {"digit then letter", storedTry("try-12a", "queued"), noId},
      {"id with line break", storedTry(R"(try-1\n)", "queued"), noId},
      {"no id", R"({"repository":"a/b","head":"h","trunk":"t"})", noId},
      {"empty trunk", R"({"id":"try-1","repository":"a/b","head":"h","trunk":""})", noId},
      {"null", "null", noId},
      {"not JSON", R"({"id":)", "not a try: ", true},
      {"asked not a time", R"({"id":"try-1","repository":"a/b","head":"h","trunk":"t","asked":"noon"})",
       "not a try: ", true},
      {"head a number", R"({"id":"try-1","repository":"a/b","head":5,"trunk":"t"})", "not a try: ", true},
      {"an array", "[1]", "not a try: ", true},
  };
  for (const Case& c : cases) {
    auto t = DecodeTry(json::Raw{c.stored});
    ASSERT_FALSE(t) << c.name;
    if (c.prefixOnly) {
      // The reader's own words follow, wrapped as the cause.
      EXPECT_EQ(t.error().text().rfind(c.want, 0), 0u) << c.name << ": " << t.error().text();
      // The check is fatal because the next line dereferences the cause.
      ASSERT_NE(t.error().cause(), nullptr) << c.name;
      EXPECT_EQ(t.error().text(), c.want + t.error().cause()->text()) << c.name;
    } else {
      EXPECT_EQ(t.error().text(), c.want) << c.name;
    }
  }
  auto v7 = DecodeTry(json::Raw{storedTry("try-12345678901234567890", "whatever")});
  EXPECT_TRUE(v7) << "20 digits and any state are a try";
}

// The messages of bad tries, pinned byte for byte: the decoder may change how it binds members,
// never what a refusal says.
TEST(TryRecord, every_bad_member_is_refused_in_the_same_words) {
  // The member named is the innermost one with a declared name, not a key of the levels map: a bad
  // "run" inside "unit" is reported as "run", but a bad value for "unit" itself as "levels". The
  // name is given as declared, so input "ASKED" is reported as "asked".
  const std::string shape = "not a try: json: the member ";
  struct Row {
    const char* stored;
    std::string want;
  } rows[] = {
      {R"({"v":"1"})", shape + "\"v\": cannot read a string as a 64-bit integer"},
      {R"({"v":1.5})", shape + "\"v\": cannot read the number 1.5 as a 64-bit integer"},
      {R"({"id":1})", shape + "\"id\": cannot read a number as a string"},
      {R"({"repository":[]})", shape + "\"repository\": cannot read an array as a string"},
      {R"({"head":{}})", shape + "\"head\": cannot read an object as a string"},
      {R"({"trunk":true})", shape + "\"trunk\": cannot read a boolean as a string"},
      {R"({"branch":1})", shape + "\"branch\": cannot read a number as a string"},
      {R"({"tests":2})", shape + "\"tests\": cannot read a number as a string"},
      {R"({"level":[]})", shape + "\"level\": cannot read an array as a string"},
      {R"({"state":3})", shape + "\"state\": cannot read a number as a string"},
      {R"({"said":{}})", shape + "\"said\": cannot read an object as a string"},
      {R"({"took":4})", shape + "\"took\": cannot read a number as a string"},
      {R"({"failed":"x"})", shape + "\"failed\": cannot read a string as an array"},
      {R"({"failed":[1]})", shape + "\"failed\": cannot read a number as a string"},
      {R"({"levels":[]})", shape + "\"levels\": cannot read an array as an object"},
      {R"({"levels":{"unit":1}})", shape + "\"levels\": cannot read a number as an object"},
      {R"({"levels":{"unit":{"run":"1"}}})", shape + "\"run\": cannot read a string as a 64-bit integer"},
      {R"({"machines":{}})", shape + "\"machines\": cannot read an object as an array"},
      {R"({"machines":[true]})", shape + "\"machines\": cannot read a boolean as a string"},
      {R"({"asked":1})", shape + "\"asked\": cannot read a number as an RFC 3339 time"},
      {R"({"asked":"noon"})", shape + "\"asked\": the time noon is not RFC 3339"},
      {R"({"started":[]})", shape + "\"started\": cannot read an array as an RFC 3339 time"},
      {R"({"ended":"2025-02-30T00:00:00Z"})", shape + "\"ended\": the time 2025-02-30T00:00:00Z is not RFC 3339"},
      {R"({"Repository":1})", shape + "\"repository\": cannot read a number as a string"},
      {R"({"ASKED":2})", shape + "\"asked\": cannot read a number as an RFC 3339 time"},
  };
  for (const Row& r : rows) {
    auto t = DecodeTry(json::Raw{r.stored});
    // An accepted record shows up as "<ok>" and so fails against any wanted message.
    EXPECT_EQ(t ? std::string("<ok>") : t.error().text(), r.want) << r.stored;
  }
}

TEST(TryRecord, its_field_table_writes_each_key_once_and_reads_it_back) { json::testing::ExpectRoundTrips<Try>("try"); }

TEST(TryRecord, is_over_only_in_the_three_end_states) {
  // The comparison is exact, so "PASS", an empty state or an unknown one means the try is still
  // open. Such a record takes one of the four places that AskTry allows, until its state changes
  // or it is gone.
  for (auto [state, over] : std::vector<std::pair<const char*, bool>>{{"pass", true},
                                                                      {"fail", true},
                                                                      {"error", true},
                                                                      {"PASS", false},
                                                                      {"queued", false},
                                                                      {"running", false},
                                                                      {"", false},
                                                                      {"done", false}}) {
    Try t;
    t.State = state;
    EXPECT_EQ(Over(t), over) << state;
  }
}

TEST(TryRecord, not_checked_names_the_repository_unquoted) {
  EXPECT_EQ(NotChecked("brimble/hq").text(), "no level of brimble/hq is checked by the checker");
}

TEST(TryRecord, patterns_match_only_the_whole_text) {
  struct Case {
    // A pointer, because an RE2 object cannot be copied into the table.
    const RE2* re;
    std::string text;
    bool ok;
  } cases[] = {
      {&tryKeyOK, "try-0", true},
      {&tryKeyOK, "try-1\n", false},
      {&tryKeyOK, "xtry-1", false},
      {&tryHeadOK, std::string(64, 'f'), true},
      {&tryHeadOK, kHead + "\n", false},
      {&tryHeadOK, std::string(50, 'a'), false},
      {&tryTestsOK, "^Test[A-Z]$/x-y", true},
      {&tryTestsOK, "TestA\n", false},
      {&tryRepoOK, "a.b/c_d-e", true},
      {&tryRepoOK, "a/b\n", false},
      {&tryTrunkOK, "release/2.x", true},
      {&tryTrunkOK, "main\n", false},
  };
  // FullMatch has to cover the whole text, so a trailing line break is refused although the rest
  // of the text would match.
  for (const Case& c : cases) EXPECT_EQ(RE2::FullMatch(c.text, *c.re), c.ok) << c.re->pattern() << " " << c.text;
}

// ---- Asking ----

TEST(AskTry, refuses_in_the_order_of_its_checks) {
  // Rows with two faults show which check comes first: the repository before the head (empty and
  // "nope"), the level before the tests (" unit" and "bad tests"), and whether the repository is
  // checked before the shape of the trunk (acme/other and "a..b").
  const std::string head = kHead;
  struct Case {
    TryAsk ask;
    std::string want;
  } cases[] = {
      {asking("owner/name/more", head), R"("owner/name/more" is not a repository, <owner>/<name>)"},
      {asking("owner", head), R"("owner" is not a repository, <owner>/<name>)"},
      {asking("owner/.hidden", head), R"("owner/.hidden" is not a repository, <owner>/<name>)"},
      {asking("a..b/c", head), R"("a..b/c" is not a repository, <owner>/<name>)"},
      {asking(" Bad Repo\t", head), R"(" Bad Repo\t" is not a repository, <owner>/<name>)"},
      {asking("", "nope"), R"("" is not a repository, <owner>/<name>)"},
      {asking("acme/api", std::string(41, 'a')),
       R"(the head "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" is not a full commit, 40 or 64 hex digits)"},
      {asking("acme/api", std::string(39, 'a') + "g"),
       R"(the head "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag" is not a full commit, 40 or 64 hex digits)"},
      {asking("acme/api", ""), R"(the head "" is not a full commit, 40 or 64 hex digits)"},
      {asking("acme/api", head, "", "", "Unit"), R"(the level "Unit" is neither unit nor integration)"},
      {asking("acme/api", head, "", "bad tests", " unit"), R"(the level " unit" is neither unit nor integration)"},
      {asking("acme/api", head, "", "Test A"), R"(the tests "Test A" are not a go test -run pattern)"},
      {asking("acme/api", head, "", "Test\"A"), R"(the tests "Test\"A" are not a go test -run pattern)"},
      {asking("brimble/hq", head), "no level of brimble/hq is checked by the checker"},
      {asking("acme/other", head, "a..b"), "no level of acme/other is checked by the checker"},
      {asking("Owner/Repo.GIT", head), "no level of owner/repo.git is checked by the checker"},
      {asking("acme/api", head, "-main"), R"(the trunk "-main" is neither a full commit nor a branch)"},
      {asking("acme/api", head, "a..b"), R"(the trunk "a..b" is neither a full commit nor a branch)"},
      {asking("acme/api", head, " main branch"), R"(the trunk " main branch" is neither a full commit nor a branch)"},
  };
  TrunkHeads trunks = kTrunks;
  // Without this the ask for "Owner/Repo.GIT" would find a head and be admitted. Its ending is
  // lowered but not taken off, because only a lower-case .git is stripped, so it names
  // owner/repo.git and not owner/repo.
  trunks.erase("owner/repo.git");
  for (const Case& c : cases) {
    MemStore store;
    EXPECT_EQ(errorText(AskTry(store, trunks, c.ask, kNow, asks)), c.want) << c.ask.Repository;
    EXPECT_TRUE(store.created.empty());
  }
}

TEST(AskTry, normalises_what_it_stores) {
  // Commits are lowered before they are stored, so the same commit in either case makes the same
  // ask.
  const std::string upperHead(40, 'A');
  const std::string commit64(64, 'c');
  // The trunk text decides between commit and branch. 64 hex digits are a commit, stored lowered
  // and without a branch. "0123abc" is too short for a full commit, so it is taken as a branch
  // name, and the trunk stays the commit the gate names. A branch is kept as a label beside that
  // commit.
  struct Case {
    TryAsk ask;
    Try want;  // only repository, head, trunk, branch, tests and level are compared
  } cases[] = {
      {asking(" Owner/Repo.git ", upperHead), {.Repository = "owner/repo", .Head = kHead, .Trunk = kTrunkRepo}},
      {asking("owner/repo.git.git", kHead), {.Repository = "owner/repo.git", .Head = kHead, .Trunk = kTrunkRepo}},
      {asking("acme/api", kHead, " main "),
       {.Repository = "acme/api", .Head = kHead, .Trunk = kTrunkAcme, .Branch = "main"}},
      {asking("acme/api", kHead, "release/2.x"),
       {.Repository = "acme/api", .Head = kHead, .Trunk = kTrunkAcme, .Branch = "release/2.x"}},
      {asking("acme/api", kHead, "0123abc"),
       {.Repository = "acme/api", .Head = kHead, .Trunk = kTrunkAcme, .Branch = "0123abc"}},
      {asking("acme/api", kHead, std::string(64, 'C')), {.Repository = "acme/api", .Head = kHead, .Trunk = commit64}},
      {asking("acme/api", kHead, "", "TestA|TestB/sub", "integration"),
       {.Repository = "acme/api",
        .Head = kHead,
        .Trunk = kTrunkAcme,
        .Tests = "TestA|TestB/sub",
        .Level = "integration"}},
  };
  for (const Case& c : cases) {
    MemStore store;
    auto id = AskTry(store, kTrunks, c.ask, kNow, asks);
    // Fatal, because the lines below read created[0] and decode it. The text after << is evaluated
    // only when the check fails, so error() is not called on a success.
    ASSERT_TRUE(id) << c.ask.Repository << ": " << id.error().text();
    ASSERT_EQ(store.created.size(), 1u);
    auto t = DecodeTry(json::Raw{store.created[0].second});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Repository, c.want.Repository);
    EXPECT_EQ(t->Head, c.want.Head);
    EXPECT_EQ(t->Trunk, c.want.Trunk) << c.ask.Trunk;
    EXPECT_EQ(t->Branch, c.want.Branch) << c.ask.Trunk;
    EXPECT_EQ(t->Tests, c.want.Tests);
    EXPECT_EQ(t->Level, c.want.Level);
  }
}

TEST(AskTry, id_and_asked_name_the_same_instant) {
  struct Case {
    // The id carries the nanoseconds whole, while "asked" drops trailing zeros of the fraction:
    // 250000000 gives .25, 0 gives no fraction at all, and 1 gives .000000001.
    int64_t nanos;
    const char* id;
    const char* asked;
  } cases[] = {
      {1742979907250000000, "try-1742979907250000000", "2025-03-26T09:05:07.25Z"},
      {1742979907000000000, "try-1742979907000000000", "2025-03-26T09:05:07Z"},
      {1742979907000000001, "try-1742979907000000001", "2025-03-26T09:05:07.000000001Z"},
  };
  for (const Case& c : cases) {
    MemStore store;
    auto id = AskTry(store, kTrunks, asking("acme/api", kHead, "main", "TestA", "unit"),
                     base::Time::FromUnixNanos(c.nanos), asks);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, c.id);
    ASSERT_EQ(store.created.size(), 1u);
    EXPECT_EQ(store.created[0].first, c.id);
    EXPECT_EQ(store.created[0].second, std::string(R"({"v":1,"id":")") + c.id +
                                           R"(","repository":"acme/api","head":")" + kHead + R"(","trunk":")" +
                                           kTrunkAcme + R"(","branch":"main","tests":"TestA","level":"unit",)" +
                                           R"("state":"queued","asked":")" + c.asked + R"("})");
  }
}

TEST(AskTry, answered_by_the_waiting_try_of_the_same_ask) {
  // Five open tries, one more than may wait at once, so no new ask can be admitted. The four
  // before try-200 have other heads and cannot match, and the match is the last key, so it is
  // found only if the listing is read to its end before the limit is applied.
  auto fill = [](MemStore& store) {
    store.put("try-100", storedTry("try-100", "queued", std::string(40, '1')));
    store.put("try-101", storedTry("try-101", "running", std::string(40, '2')));
    store.put("try-102", storedTry("try-102", "queued", std::string(40, '3')));
    store.put("try-103", storedTry("try-103", "queued", std::string(40, '4')));
    store.put("try-200", storedTry("try-200", "running", kHead, R"(,"branch":"dev","tests":"TestA","level":"unit")"));
  };
  // Two asks are the same when repository, resolved trunk commit, head, tests and level agree. The
  // branch does not count: try-200 came from "dev" and still answers an ask for "main" while both
  // stand at the same commit. An empty level is a value of its own and does not match "unit".
  struct Case {
    const char* name;
    TryAsk ask;
    std::string want;  // the id answered, or the start of the error
  } cases[] = {
      {"same ask, past the limit", asking("Acme/API.git", kHead, "", "TestA", "unit"), "try-200"},
      {"another branch, same trunk commit", asking("acme/api", kHead, "main", "TestA", "unit"), "try-200"},
      {"the trunk commit itself", asking("acme/api", kHead, kTrunkAcme, "TestA", "unit"), "try-200"},
      {"other tests", asking("acme/api", kHead, "", "TestB", "unit"), "5 tries wait or run"},
      {"other level", asking("acme/api", kHead, "", "TestA", "integration"), "5 tries wait or run"},
      {"no level", asking("acme/api", kHead, "", "TestA", ""), "5 tries wait or run"},
  };
  for (const Case& c : cases) {
    MemStore store;
    fill(store);
    auto got = AskTry(store, kTrunks, c.ask, kNow, asks);
    // Compared as far as `want` goes, so a refusal is checked by its count and not by the list
    // that follows it.
    EXPECT_EQ((got ? *got : got.error().text()).substr(0, c.want.size()), c.want) << c.name;
    EXPECT_TRUE(store.created.empty()) << c.name;
  }

  // Once the gate's trunk head moves on, the same ask is a new try.
  MemStore store;
  store.put("try-200", storedTry("try-200", "queued", kHead, R"(,"tests":"TestA","level":"unit")"));
  // The stored try holds kTrunkAcme while the ask now resolves to a commit of nines, so the trunks
  // differ although the ask's words are the same.
  TrunkHeads moved = {{"acme/api", std::string(40, '9')}};
  auto got = AskTry(store, moved, asking("acme/api", kHead, "main", "TestA", "unit"), kNow, asks);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "try-1742979907250000000");
  EXPECT_EQ(store.created.size(), 1u);
}

TEST(AskTry, holds_open_tries_to_four_listed_in_key_order) {
  MemStore store;
  // Byte order puts try-10 before try-9. Ended, foreign, empty and unreadable values do not count.
  store.put("try-9", storedTry("try-9", "queued", "0123456789abcdef0123456789abcdef01234567"));
  // The cut is 12 characters, not bytes: "héllo wörld," is 12 characters in 14 bytes, and a cut by
  // bytes would lose its end. The empty state is not an end state, so this try counts as open.
  store.put("try-11", storedTry("try-11", "", "héllo wörld, longer"));  // cut by characters
  // This one and the next two hold the very head and trunk asked for below, yet they do not answer
  // the ask, because they have ended.
  store.put("try-20", storedTry("try-20", "pass"));
  store.put("try-21", storedTry("try-21", "fail"));
  store.put("try-22", storedTry("try-22", "error"));
  store.put("try-23", R"({"note":"not a try"})");
  store.put("try-24", "");
  // Valid JSON, but a string and not an object, so it does not decode as a try.
  store.put("try-25", R"("{oops")");
  // It counts by what its value says. The list is ordered by key, so "other" comes first, but it
  // is shown under its id, try-26.
  store.put("other", storedTry("try-26", "QUEUED", std::string(40, '5')));  // its key differs from its id
  store.unreadable.insert("try-27");
  const TryAsk ask = asking("acme/api", kHead);

  // Three are open at this point, "other", try-11 and try-9, so one place is left.
  auto admitted = AskTry(store, kTrunks, ask, kNow, asks);
  ASSERT_TRUE(admitted) << admitted.error().text();
  ASSERT_EQ(store.created.size(), 1u);

  // The admitted try was recorded here and never put in `values`, so the next ask counts only the
  // three and try-10.
  store.created.clear();
  store.put("try-10", storedTry("try-10", "running", "fedcba9876543210fedcba9876543210fedcba98"));
  EXPECT_EQ(errorText(AskTry(store, kTrunks, ask, kNow, asks)),
            "4 tries wait or run, the most at once: try-26 (acme/api@555555555555, QUEUED), "
            "try-10 (acme/api@fedcba987654, running), try-11 (acme/api@héllo wörld,, ), "
            "try-9 (acme/api@0123456789ab, queued); ask again when one ends");
  EXPECT_TRUE(store.created.empty());
}

// The refusal at the limit lists every open try whatever their length: each text of a record is
// cut on its own, the list the ask composes of them never.
TEST(AskTry, the_limit_lists_all_four_with_each_text_cut_on_its_own) {
  MemStore store;
  // Encodes the records directly, since AskTry would refuse a repository of more than 1024 bytes.
  auto put = [&](const std::string& id, const std::string& repository, const std::string& state) {
    Try t;
    t.ID = id;
    t.Repository = repository;
    t.Head = kHead;
    t.Trunk = kTrunkAcme;
    t.State = state;
    store.put(id, encodeTry(t));
  };
  // 302 bytes is under the cut of 1024, so this one is shown whole.
  const std::string repo302 = "o/" + std::string(300, 'r');
  const std::string repo1100 = "o/" + std::string(1098, 's');
  put("try-1", repo302, "queued");
  put("try-2", repo302, "running");
  put("try-3", repo1100, "queued");
  put("try-4", repo302, std::string(1030, 'q'));
  const std::string head12 = kHead.substr(0, 12);
  // The cut keeps 1024 bytes, here "o/" and 1022 letters, and then gives the full length. The four
  // entries together pass 2,900 bytes, so a cut of the whole list at the same length would lose
  // the later ones.
  const std::string cut1100 = "o/" + std::string(1022, 's') + "... (1100 bytes)";
  const std::string cutState = std::string(1024, 'q') + "... (1030 bytes)";
  EXPECT_EQ(errorText(AskTry(store, kTrunks, asking("acme/api", std::string(40, 'b')), kNow, asks)),
            "4 tries wait or run, the most at once: try-1 (" + repo302 + "@" + head12 + ", queued), try-2 (" + repo302 +
                "@" + head12 + ", running), try-3 (" + cut1100 + "@" + head12 + ", queued), try-4 (" + repo302 + "@" +
                head12 + ", " + cutState + "); ask again when one ends");
  EXPECT_TRUE(store.created.empty());
}

// Many tries, gets ending out of order: the ask still sees them in key order, passes over what it
// passed over one at a time, and stops at the same ask wherever it stands.
TEST(AskTry, reads_the_listing_ahead_in_key_order) {
  MemStore store;
  store.slowGets = 300;
  for (int i = 1000; i < 1300; ++i) {
    std::string id = "try-" + std::to_string(i);
    // None of the five kinds is an open try: ended, not a try, empty, unreadable, ended. All 300
    // would be passed over and the ask admitted.
    switch (i % 5) {
      case 0:
        store.put(id, storedTry(id, "pass"));
        break;
      case 1:
        store.put(id, R"({"note":"not a try"})");
        break;
      case 2:
        store.put(id, "");
        break;
      case 3:
        store.unreadable.insert(id);
        break;
      default:
        store.put(id, storedTry(id, "fail"));
    }
  }
  // Overwrites four keys that can be read; one from the unreadable kind would still fail, as Get
  // checks that set first. The head repeats the third digit of the number, id[6], so try-1050 gets
  // fives and try-1299 nines, and each entry of the refusal can be told apart.
  for (const char* id : {"try-1299", "try-1120", "try-1200", "try-1050"})
    store.put(id, storedTry(id, "queued", std::string(40, id[6])));
  const TryAsk ask = asking("acme/api", kHead);
  EXPECT_EQ(errorText(AskTry(store, kTrunks, ask, kNow, asks)),
            "4 tries wait or run, the most at once: try-1050 (acme/api@555555555555, queued), "
            "try-1120 (acme/api@222222222222, queued), try-1200 (acme/api@000000000000, queued), "
            "try-1299 (acme/api@999999999999, queued); ask again when one ends");
  // The first check shows that gets overlap, the second that the window bounds them. Without the
  // first, a listing read one at a time would pass.
  EXPECT_GT(store.mostInFlight, 1) << "nothing was read ahead";
  EXPECT_LE(store.mostInFlight, int(kReadAhead));

  // A fifth open try that is the same ask, standing in key order after two of the open ones and
  // before the other two. It has to be found and answered in place of the refusal at the limit.
  store.put("try-1121", storedTry("try-1121", "running", kHead));
  auto same = AskTry(store, kTrunks, ask, kNow, asks);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, "try-1121");
  EXPECT_TRUE(store.created.empty());
}

TEST(AskTry, store_failures_wrap_the_stores_error) {
  const base::Error hostDown = base::Error::Named("the host refused");
  {
    MemStore store;
    store.keysError = hostDown;
    auto got = AskTry(store, kTrunks, asking("acme/api", kHead), kNow, asks);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the tries cannot be listed: the host refused");
    // The text gains a prefix, but the store's error stays reachable as the cause, so a caller can
    // still test for it.
    EXPECT_TRUE(base::Is(got.error(), hostDown));
  }
  {
    MemStore store;
    store.createError = hostDown;
    auto got = AskTry(store, kTrunks, asking("acme/api", kHead), kNow, asks);
    ASSERT_FALSE(got);
    // The id comes from the time of the ask, so the message can name it although nothing was
    // written.
    EXPECT_EQ(got.error().text(), "the try try-1742979907250000000 cannot be written: the host refused");
    EXPECT_TRUE(base::Is(got.error(), hostDown));
  }
}

TEST(AskTry, refuses_over_long_texts_before_reading_and_serves_after) {
  const std::string over(kMostAskText + 1, 'a');
  const std::string huge(16 << 20, 'a');
  // Exactly 1024 bytes: two for "a/" and 1022 letters. The tests below reach the same length with
  // six and 1018.
  const std::string atBound = "a/" + std::string(kMostAskText - 2, 'b');
  const std::string tests = "TestA|" + std::string(kMostAskText - 6, 'x');
  const std::string branch(kMostAskText, 'm');
  // A gate's head of U+2028, which the writer escapes: six bytes for its three.
  std::string wideRaw;
  while (wideRaw.size() + 3 <= kMostAskText) wideRaw += "\xe2\x80\xa8";
  TrunkHeads trunks = kTrunks;
  trunks[atBound] = kTrunkAcme;
  // 341 characters of three bytes, 1023 in all and so within the bound, are written as 2046 bytes
  // of escapes.
  trunks["acme/wide"] = wideRaw;
  // Refused only when this head is needed. An ask that names a full commit as its trunk does not
  // use it and is admitted.
  trunks["acme/long"] = std::string(kMostAskText + 1, 'f');
  struct Case {
    const char* name;
    TryAsk ask;
    std::string want;  // the refusal; empty: admitted
  } cases[] = {
      {"repository over the bound", asking(over, kHead),
       "a repository of 1025 bytes is not a repository, <owner>/<name>: the most is 1024 bytes"},
      {"repository of 16 MiB before a bad head", asking(huge, "nope"),
       "a repository of 16777216 bytes is not a repository, <owner>/<name>: the most is 1024 bytes"},
      {"tests over the bound before a bad head", asking("acme/api", "nope", "", huge),
       "the tests of 16777216 bytes are not a go test -run pattern: the most is 1024 bytes"},
      {"tests over the bound, repository first", asking(over, kHead, "", huge),
       "a repository of 1025 bytes is not a repository, <owner>/<name>: the most is 1024 bytes"},
      {"trunk over the bound", asking("acme/api", kHead, huge),
       "the trunk of 16777216 bytes is neither a full commit nor a branch: the most is 1024 bytes"},
      {"trunk counted as given, blanks and all", asking("acme/api", kHead, "main" + std::string(kMostAskText, ' ')),
       "the trunk of 1028 bytes is neither a full commit nor a branch: the most is 1024 bytes"},
      {"the gate's trunk head over the bound", asking("acme/long", kHead),
       "the trunk head the gate names for acme/long is 1025 bytes, not a commit: the most is 1024 bytes"},
      {"the gate's long head is not needed for a commit", asking("acme/long", kHead, kTrunkAcme), ""},
      {"repository at the bound", asking(atBound, kHead), ""},
      {"tests and branch at the bound", asking("acme/api", kHead, branch, tests, "integration"), ""},
      {"a gate's head that the writer widens", asking("acme/wide", kHead, branch, tests, "unit"), ""},
  };
  for (const Case& c : cases) {
    MemStore store;
    auto got = AskTry(store, trunks, c.ask, kNow, asks);
    if (!c.want.empty()) {
      EXPECT_EQ(errorText(got), c.want) << c.name;
      // No Keys and no Get: an over-long text is refused before the store is touched.
      EXPECT_EQ(store.reads, 0) << c.name << ": read before refusing";
      EXPECT_TRUE(store.created.empty()) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      // The largest record here has about 2 KiB of escaped trunk and 1 KiB each of branch and
      // tests, a little over half of the 8 KiB allowed below.
      ASSERT_EQ(store.created.size(), 1u) << c.name;
      // Far inside a line, whatever the host adds around it.
      EXPECT_LT(store.created[0].second.size(), size_t(8 * kMostAskText)) << c.name;
      EXPECT_TRUE(DecodeTry(json::Raw{store.created[0].second})) << c.name;
    }
    if (!c.want.empty()) {
      // The refusal left nothing behind: an ordinary ask and its read are served.
      auto id = AskTry(store, trunks, asking("acme/api", kHead), kNow, asks);
      ASSERT_TRUE(id) << c.name << ": " << id.error().text();
      ASSERT_EQ(store.created.size(), 1u);
      // Create does not fill `values`, so the record is put there by hand for ReadTry to find.
      store.put(store.created[0].first, store.created[0].second);
      auto read = ReadTry(store, *id);
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(json::Encode(*read), store.created[0].second);
    }
  }
}

// A store whose listing waits until the test lets it go.
class HeldStore final : public TryStore {
 public:
  base::Status Create(std::string_view, std::string_view) const override { return {}; }
  base::Result<json::Held> Get(std::string_view) const override { return json::Held{}; }
  // Announces that the listing has begun and then blocks, which keeps the calling ask in progress.
  // The wait gives up the mutex, so the test's thread can get into waitForListing and release.
  base::Result<std::vector<std::string>> Keys() const override {
    std::unique_lock<std::mutex> lk(mu_);
    listing_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return std::vector<std::string>{};
  }
  // Returns at once if the listing began earlier, because the flag stays set and no wakeup can be
  // missed.
  void waitForListing() const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return listing_; });
  }
  void release() const {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    // Both waits share one condition variable with different conditions, so all waiters are woken
    // and each checks its own.
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool listing_ = false, released_ = false;
};

TEST(AskTry, waits_for_the_ask_ahead_of_it_and_no_longer_than_its_wait) {
  HeldStore held;
  // Written by the other thread, so it may be read only after the join.
  base::Result<std::string> first = base::Fail("not yet");
  // Up to the join the test uses EXPECT and not ASSERT: an early return would destroy a thread
  // still joinable, which ends the process.
  std::thread ahead([&] { first = AskTry(held, kTrunks, asking("acme/api", kHead), kNow, asks); });
  // Without this the second ask might come first, be admitted at once and show nothing about
  // waiting.
  held.waitForListing();

  MemStore other;  // the lock is the process's, whatever the store
  // Given here are the shared admission, the read window and a wait of 50 ms in place of the
  // default one.
  auto behind = AskTry(other, kTrunks, asking("acme/api", std::string(40, 'b')), kNow,
                       {asks, kReadAhead, std::chrono::milliseconds(50)});
  EXPECT_EQ(errorText(behind), "other asks kept the tries busy for 50ms; ask again when they end");
  // The wait comes before the listing, so an ask that gives up has read nothing.
  EXPECT_EQ(other.reads, 0);
  EXPECT_TRUE(other.created.empty());
  // Reads take no part in it.
  other.put("try-1", storedTry("try-1", "queued"));
  // ReadTry is not given the admission, so it answers while the first ask is still held.
  auto read = ReadTry(other, "try-1");
  EXPECT_TRUE(read) << read.error().text();
  // Refusals that need no listing do not wait either.
  EXPECT_EQ(errorText(AskTry(other, kTrunks, asking("brimble/hq", kHead), kNow,
                             {asks, kReadAhead, std::chrono::milliseconds(50)})),
            "no level of brimble/hq is checked by the checker");

  held.release();
  // The join must follow the release, as the other thread cannot end before its listing does.
  ahead.join();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "try-1742979907250000000");
  // Once the ask ahead is done, the next one is admitted at once.
  EXPECT_TRUE(AskTry(other, kTrunks, asking("acme/api", std::string(40, 'b')), kNow, asks));
}

// ---- Reading ----

TEST(ReadTry, checks_the_id_and_answers_the_record_as_stored) {
  MemStore store;
  // Not a try, but ReadTry does not decode what it finds: it answers the stored JSON as it stands.
  store.put("try-0042", R"({"not":"a try"})");
  store.unreadable.insert("try-5");

  auto got = ReadTry(store, "try-0042");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(json::Encode(*got), R"({"not":"a try"})");

  // The id is not trimmed, so a leading blank is refused, and the quoted text shows a line break
  // as \n.
  for (auto [bad, quoted] : std::vector<std::pair<const char*, const char*>>{{" try-1", R"(" try-1")"},
                                                                             {"try-", R"("try-")"},
                                                                             {"try-1x", R"("try-1x")"},
                                                                             {"try-1\n", R"("try-1\n")"},
                                                                             {"", R"("")"}}) {
    auto r = ReadTry(store, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string(quoted) + " is not a try's id, try-<digits>");
  }
  // A well-formed id whose get succeeds with nothing. The 168 hours in the message are seven days.
  auto absent = ReadTry(store, "try-7");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            "no try try-7: it was never asked, or it ended more than 168h0m0s ago and was removed");
  auto unreadable = ReadTry(store, "try-5");
  ASSERT_FALSE(unreadable);
  // The store's error passes through without a prefix, unlike the wrapped errors of AskTry.
  EXPECT_EQ(unreadable.error().text(), "the host is away");
}

}  // namespace
}  // namespace check
