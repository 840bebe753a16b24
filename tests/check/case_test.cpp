// Cases of candidates: which pull requests a case takes, in what order, what it leaves out and
// why; the gate's form of the heads hash; and the lookup of a group's candidate.
#include "check/case.h"

#include <gtest/gtest.h>

#include "support/memory.h"
#include "wirl-sdk/delivery/checker.h"

namespace check {
namespace {

namespace dl = wirl::delivery;
using memory::PR;

// Goes through the written form and the real decoder, so the heads hash is the one a stored
// candidate would have. On a decoding failure the test is marked failed and an empty candidate is
// returned.
dl::Candidate decoded(const std::string& group, const std::vector<PR>& pulls) {
  auto c = dl::DecodeCandidate(memory::CandidateJSON(group, pulls));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : dl::Candidate{};
}

// Writes each pull as repository#number@trunk, in the order of the case. The pull's own head and
// modules are not part of the text.
std::vector<std::string> pullNames(const Case& c) {
  std::vector<std::string> out;
  for (const auto& p : c.Pulls) out.push_back(p.Repository + "#" + std::to_string(p.Number) + "@" + p.Trunk);
  return out;
}

TEST(CaseOf, takes_pulls_with_trunk_heads_and_explains_the_rest) {
  struct Row {
    const char* name;
    std::vector<PR> pulls;
    std::map<std::string, std::string> trunk;
    // False where no pull is left to judge, as with hq alone or a trunk map that knows the
    // repository only in another letter case. CaseOf then returns nothing, and the two lists below
    // are not compared.
    bool made;
    // Entries of left read "repository#number: reason", so a pull that was dropped from a case can
    // still be explained.
    std::vector<std::string> pulled, left;
  } rows[] = {
      {"hq alone gives no case", {{"brimble/hq", 5, "aaaa"}}, {{"brimble/hq", "t0"}}, false, {}, {}},
      {"hq beside a judged pull",
       {{"brimble/hq", 5, "aaaa"}, {"acme/api", 17, "bbbb"}},
       {{"acme/api", "t1"}, {"brimble/hq", "t0"}},
       true,
       {"acme/api#17@t1"},
       {"brimble/hq#5: hq: judged by merge-check until issue 1296"}},
      {"an empty trunk head counts as missing",
       {{"acme/api", 17, "bbbb"}, {"acme/web", 4, "cccc"}},
       {{"acme/api", "t1"}, {"acme/web", ""}},
       true,
       {"acme/api#17@t1"},
       {"acme/web#4: the trunk head of acme/web is not known"}},
      {"the trunk lookup is exact", {{"acme/web", 4, "cccc"}}, {{"Acme/Web", "t2"}}, false, {}, {}},
      {"ordered by repository, then number, stable",
       {{"b/x", 3, "h1"}, {"a/y", 9, "h2"}, {"a/y", 2, "h3"}, {"a/y", 9, "h4"}},
       {{"a/y", "ta"}, {"b/x", "tb"}},
       true,
       {"a/y#2@ta", "a/y#9@ta", "a/y#9@ta", "b/x#3@tb"},
       {}},
      {"capital B sorts before lower a",
       {{"a/x", 1, "h1"}, {"B/x", 1, "h2"}},
       {{"a/x", "t1"}, {"B/x", "t2"}},
       true,
       {"B/x#1@t2", "a/x#1@t1"},
       {}},
  };
  for (const auto& row : rows) {
    auto c = CaseOf(decoded("main", row.pulls), row.trunk);
    ASSERT_EQ(c.has_value(), row.made) << row.name;
    if (!c) continue;
    EXPECT_EQ(pullNames(*c), row.pulled) << row.name;
    EXPECT_EQ(c->Left, row.left) << row.name;
  }
}

TEST(CaseOf, fills_the_case_from_the_candidate) {
  // The fourth member of a pull is its modules; acme/web gives none. The trunk map also names
  // other/x, which the candidate does not hold.
  auto cand = decoded("release 2.4", {{"acme/api", 17, "bbbb", {"svc"}}, {"acme/web", 4, "cccc"}});
  auto c = CaseOf(cand, {{"acme/api", "t1"}, {"acme/web", "t2"}, {"other/x", "t3"}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Key, *dl::CheckerVerdictKey("release 2.4", cand.HeadsHash));
  EXPECT_EQ(c->Group, "release 2.4");
  EXPECT_EQ(c->HeadsHash, cand.HeadsHash);
  EXPECT_EQ(c->Heads, cand.HeadsHash);  // written in lower case: both forms agree
  // The case keeps only the trunk heads of its own pulls, so other/x is gone.
  EXPECT_EQ(c->Trunk, (std::map<std::string, std::string>{{"acme/api", "t1"}, {"acme/web", "t2"}}));
  EXPECT_EQ(c->Pulls[0].Head, "bbbb");
  EXPECT_EQ(c->Pulls[0].Modules, std::vector<std::string>{"svc"});
}

TEST(CaseOf, refuses_a_candidate_whose_key_cannot_be_made) {
  dl::Candidate c = decoded("main", {{"acme/api", 1, "a"}});
  c.Group = "";
  EXPECT_FALSE(CaseOf(c, {{"acme/api", "t"}}).has_value());
  // The group is made valid again, so that the next refusal can come only from the hash, whose
  // hexadecimal digits are in upper case.
  c.Group = "main";
  c.HeadsHash = "ABCDEF012345";
  EXPECT_FALSE(CaseOf(c, {{"acme/api", "t"}}).has_value());
}

TEST(GateHeads, lowers_repositories_and_heads) {
  auto upper = decoded("main", {{"Acme/Web", 4, "ABCDEF0123"}});
  // The gate hashes the lower-case form, so Acme/Web with head ABCDEF0123 gives the hash of
  // acme/web with abcdef0123. A verdict stored under that hash would not be found by the
  // candidate's own hash, which keeps the letters as written.
  EXPECT_EQ(GateHeads(upper), memory::HashOf({{"acme/web", 4, "abcdef0123"}}));
  EXPECT_NE(GateHeads(upper), upper.HeadsHash);
  auto lower = decoded("main", {{"acme/web", 4, "abcdef0123"}});
  EXPECT_EQ(GateHeads(lower), lower.HeadsHash);
  // A candidate without content gives an empty string here, which callers can tell from a real
  // hash.
  EXPECT_EQ(GateHeads(dl::Candidate{}), "");
}

TEST(CandidateLookup, finds_decodes_passes_over_empty_values_and_tells_a_failed_get) {
  memory::Memory mem;
  auto& b = mem[memory::kCandidates];
  // A group is escaped to form its key: the space becomes =20 and the dot =2e, so "release 2.4" is
  // stored under release=202=2e4.
  b.values["release=202=2e4"] = memory::CandidateJSON("release 2.4", {{"acme/api", 1, "a"}});
  b.values["empty"] = "";
  b.values["broken"] = R"({"v":1,"group":"broken"})";
  b.values["v2"] = R"({"v":2})";
  b.getErrors["down"] = "the host is down";
  auto r = mem.reader();

  auto found = candidate(r, "release 2.4");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->Group, "release 2.4");
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a candidate was found. An empty value, one that does not decode, another version and an absent
  // key are all successful reads that find nothing.
  for (const char* group : {"empty", "broken", "v2", "absent"}) {
    auto none = candidate(r, group);
    ASSERT_TRUE(none) << group;
    EXPECT_FALSE(none->has_value()) << group;
  }
  // A failed get must stay an error with the host's own text. Turning it into "not found" would
  // hide an outage from the caller.
  auto down = candidate(r, "down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "the host is down");

  // Forgets the calls made so far, so the checks below prove that an empty group name is answered
  // without touching the bucket.
  b.calls.clear();
  EXPECT_FALSE(candidate(r, "")->has_value());
  EXPECT_TRUE(b.calls.empty());
  // With no way to get a value the lookup finds nothing; it does not fail.
  r.CandidateState.Get = nullptr;
  EXPECT_FALSE(candidate(r, "release 2.4")->has_value());
  EXPECT_TRUE(b.calls.empty());  // never lists
}

}  // namespace
}  // namespace check
