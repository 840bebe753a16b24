/*
 * Pins the pull-request hashes, the candidate record and the source record to literal hashes,
 * stored JSON and error texts. One builder makes a candidate whose heads hash and fingerprint set
 * fit its two pulls, and several tests change copies of it. The table of check messages runs the
 * check directly and again through encoding and decoding, so both ways must report the same text.
 * The decoding tests fix the order of refusal: version first, then shape, then the checks.
 * Changing the builder's pulls breaks literal hashes in several tests at once.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "outcome.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/detail.h"
#include "wirl-sdk/delivery/fingerprint2.h"
#include "wirl-sdk/delivery/source.h"

namespace wirl::delivery {
namespace {

using testing::kOK;
using testing::Outcome;

// 56 zeros and 8 more digits make the 64 lowercase hex digits that must follow the src2: prefix,
// so this passes the form check.
const std::string kFp = "src2:" + std::string(56, '0') + "a1b2c3d4";
// A manifest digest is 64 hex digits with no prefix, unlike a fingerprint.
const std::string kManifest(64, 'e');

TEST(HeadsHash, worked_examples) {
  // Dereferencing without a test needs a list with at least one head; an empty list gives an error
  // instead of a hash.
  EXPECT_EQ(*HeadsHash({{"acme/web", 12, "4f2a9c01"}, {"acme/api", 7, "9b1d0733"}}), "f38d68bdc4dd");
  // Numbers sort as text: #12 before #7.
  EXPECT_EQ(*HeadsHash({{"acme/web", 7, "aaa"}, {"acme/web", 12, "bbb"}}), "796fe86e566e");
}

TEST(HeadsHash, depends_on_the_set_of_lines_only) {
  const std::vector<Head> two = {{"acme/api", 7, "9b1d0733"}, {"acme/web", 12, "4f2a9c01"}};
  // The same two heads as in the first worked example, in the opposite order, must give the same
  // hash.
  EXPECT_EQ(*HeadsHash(two), "f38d68bdc4dd");
  // Letter case is part of the hashed text: Acme/Web and 4F2A9C01 are not folded to lower case.
  EXPECT_NE(*HeadsHash({{"Acme/Web", 12, "4F2A9C01"}, {"acme/api", 7, "9b1d0733"}}), "f38d68bdc4dd");
  // A head met twice counts twice.
  EXPECT_NE(*HeadsHash({two[0], two[0]}), *HeadsHash({two[0]}));
  // A negative number keeps its sign, so it does not collide with the positive one.
  EXPECT_NE(*HeadsHash({{"a/b", -1, "x"}}), *HeadsHash({{"a/b", 1, "x"}}));
  EXPECT_EQ(Outcome(HeadsHash({})), "delivery: a heads hash needs at least one pull request");
}

// The worked example's two pulls: the second gives web the same record as the first.
Candidate candidate() {
  Candidate c;
  c.V = 1;
  c.Group = "release 2.4";
  // The largest unsigned 64-bit number, 2^64 - 1, does not fit a signed integer or a double
  // exactly, so the round trip shows that the base keeps its full range.
  c.Base = 18446744073709551615u;
  c.HeadsHash = "f38d68bdc4dd";
  CandidatePull api;
  api.Repository = "acme/api", api.Number = 7, api.Commit = "9b1d0733";
  api.Modules = {"web"};
  // The three texts are fp2, none2 and manifest, in that order; a valid module has exactly one of
  // the first two.
  api.Fps = {{"web", {kFp, "", kManifest}}};
  CandidatePull web;
  web.Repository = "acme/web", web.Number = 12, web.Commit = "4f2a9c01";
  web.Modules = {"docs", "web"};
  web.Fps = {{"web", {kFp, "", kManifest}}, {"docs", {"", "nosrc", ""}}};
  // Tests below index into this order: 0 is acme/web#12 and 1 is acme/api#7.
  c.Pulls = {web, api};
  c.FPSet = "b55451c5158c";
  return c;
}

TEST(FingerprintSet, worked_example_and_edges) {
  EXPECT_EQ(FingerprintSet(candidate().Pulls), "b55451c5158c");
  CandidatePull bare;
  bare.Repository = "a/b";
  // Pulls without fingerprints give an empty text, not an error, and the check expects that same
  // empty fpset.
  EXPECT_EQ(FingerprintSet({bare, bare}), "");
  EXPECT_EQ(FingerprintSet({}), "");
  // A module's fingerprint counts whether or not the pull lists the module; the manifest never.
  auto pulls = candidate().Pulls;
  pulls[0].Modules.clear();
  pulls[1].Fps["web"].Manifest = "";
  EXPECT_EQ(FingerprintSet(pulls), "b55451c5158c");
  // Now the two pulls disagree about web. The function still returns a hash; reporting the
  // conflict is left to the check.
  pulls[1].Fps["web"].FP2 = "src2:" + std::string(64, '1');
  EXPECT_NE(FingerprintSet(pulls), "b55451c5158c");
}

TEST(Candidate, writes_the_head_at_the_pulls_own_level_and_round_trips) {
  Candidate c = candidate();
  std::string stored = json::Encode(c);
  // Modules keep their given order, but fps is written sorted by name, so docs precedes web
  // although the builder sets web first. Empty fp2, none2 and manifest members are left out.
  EXPECT_EQ(stored, R"({"v":1,"group":"release 2.4","base":18446744073709551615,"heads":"f38d68bdc4dd","pulls":[)"
                    R"({"repository":"acme/web","number":12,"head":"4f2a9c01","modules":["docs","web"],)"
                    R"("fps":{"docs":{"none2":"nosrc"},"web":{"fp2":")" +
                        kFp + R"(","manifest":")" + kManifest +
                        R"("}}},)"
                        R"({"repository":"acme/api","number":7,"head":"9b1d0733","modules":["web"],)"
                        R"("fps":{"web":{"fp2":")" +
                        kFp + R"(","manifest":")" + kManifest + R"("}}}],"fpset":"b55451c5158c"})");
  // Decoding runs the checks too, so the round trip needs a candidate whose hashes fit its pulls.
  auto back = DecodeCandidate(stored);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  CandidatePull bare;
  // Empty fps are left out, while empty modules are still written as a list.
  EXPECT_EQ(json::Encode(bare), R"({"repository":"","number":0,"head":"","modules":[]})");
  EXPECT_EQ(json::Encode(Head{"a/b", -3, "c"}), R"({"repository":"a/b","number":-3,"head":"c"})");
}

// The rows also fix which problem is reported first. A malformed digest is named before the
// conflict it causes with the other pull, and a bad module entry before the fpset that no longer
// fits. Manifests take part in the conflict test although the fpset ignores them.
TEST(Candidate, check_messages) {
  struct Row {
    const char* what;
    std::function<void(Candidate&)> change;
    std::string want;
  } rows[] = {
      {"passing", [](Candidate&) {}, kOK},
      {"no pulls, nothing else", [](Candidate& c) { c = Candidate{}, c.V = 1; },
       "delivery: a candidate names no pull request"},
      {"heads hash in capitals", [](Candidate& c) { c.HeadsHash = "F38D68BDC4DD"; },
       R"(delivery: the candidate's heads hash "F38D68BDC4DD" is not the hash "f38d68bdc4dd" of its pull requests' heads)"},
      {"heads hash of other heads", [](Candidate& c) { c.Pulls[0].Commit = "4F2A9C01"; },
       R"(delivery: the candidate's heads hash "f38d68bdc4dd" is not the hash ")" +
           *HeadsHash({{"acme/web", 12, "4F2A9C01"}, {"acme/api", 7, "9b1d0733"}}) +
           R"(" of its pull requests' heads)"},
      {"fingerprint of an untouched module",
       [](Candidate& c) {
         // The pull acme/api#7 lists web alone, so an entry for api is refused even though its
         // fingerprint is well formed.
         c.Pulls[1].Fps["api"] = {kFp, "", ""};
       },
       R"(delivery: the candidate gives a fingerprint of the module "api", which pull request acme/api#7 does not touch)"},
      {"both fp2 and none2", [](Candidate& c) { c.Pulls[0].Fps["docs"].FP2 = kFp; },
       R"(delivery: the candidate's module "docs": delivery: a module has both fp2 and none2)"},
      {"neither fp2 nor none2",
       [](Candidate& c) {
         // A manifest does not stand in for a fingerprint or for a reason why there is none.
         c.Pulls[0].Fps["docs"] = {"", "", kManifest};
       },
       R"(delivery: the candidate's module "docs": delivery: a module has neither fp2 nor none2)"},
      {"fp2 without its prefix", [](Candidate& c) { c.Pulls[0].Fps["web"].FP2 = std::string(64, 'a'); },
       R"(delivery: the candidate's module "web": delivery: ")" + std::string(64, 'a') +
           R"(" is not a fingerprint of the new form, src2: and 64 lowercase hex digits)"},
      {"manifest of 63 digits", [](Candidate& c) { c.Pulls[0].Fps["web"].Manifest = std::string(63, 'e'); },
       R"(delivery: the candidate's module "web": delivery: ")" + std::string(63, 'e') +
           R"(" is not a manifest digest, 64 lowercase hex digits)"},
      {"none2 with a manifest of 63 digits",
       [](Candidate& c) { c.Pulls[0].Fps["docs"].Manifest = std::string(63, 'e'); },
       R"(delivery: the candidate's module "docs": delivery: ")" + std::string(63, 'e') +
           R"(" is not a manifest digest, 64 lowercase hex digits)"},
      {"same fp2, other manifest", [](Candidate& c) { c.Pulls[1].Fps["web"].Manifest = std::string(64, 'f'); },
       R"(delivery: two pull requests of the candidate give the module "web" different fingerprints)"},
      {"none2 of any text",
       [](Candidate& c) {
         c.Pulls[0].Fps["docs"].None2 = "no such thing. really";
         // Recomputed after the edit, so that a stale fpset cannot fail a row that is about the
         // none2 text.
         c.FPSet = FingerprintSet(c.Pulls);
       },
       kOK},
      {"fpset missing", [](Candidate& c) { c.FPSet = ""; },
       R"(delivery: the candidate's fpset "" is not the hash "b55451c5158c" of its fingerprints)"},
      {"fpset without fingerprints", [](Candidate& c) { c.Pulls[0].Fps.clear(), c.Pulls[1].Fps.clear(); },
       R"(delivery: the candidate's fpset "b55451c5158c" is not the hash "" of its fingerprints)"},
      {"no fingerprints, no fpset", [](Candidate& c) { c.Pulls[0].Fps.clear(), c.Pulls[1].Fps.clear(), c.FPSet = ""; },
       kOK},
      {"group, base and pull repositories not tested",
       [](Candidate& c) {
         c.Group = "", c.Base = 0;
         c.Pulls[0].Repository = "not a repo", c.Pulls[0].Commit = "";
         // Repository and commit enter the heads hash, so it has to follow the edits above; each
         // pull is passed as its head part. The fpset still fits because the fingerprints are
         // unchanged.
         c.HeadsHash = *HeadsHash({c.Pulls[0], c.Pulls[1]});
       },
       kOK},
  };
  for (auto& r : rows) {
    // Each row starts from a fresh valid candidate, so edits do not carry over to the next row.
    Candidate c = candidate();
    r.change(c);
    const std::string& want = r.want;
    EXPECT_EQ(Outcome(check(c)), want) << r.what;
    // Encoding has to accept invalid candidates as well, and the decoder must hand on the check's
    // message without adding to it.
    EXPECT_EQ(Outcome(DecodeCandidate(json::Encode(c))), want) << r.what << " (decoded)";
  }
}

TEST(Candidate, shape_and_version) {
  // The base rows sit just outside the unsigned 64-bit range: -1 and 2^64, one more than the
  // builder's base. The number 1.0 is refused although its value is whole. The row with version 2
  // and pulls 5 has two faults and must report the version.
  struct Row {
    const char* data;
    std::string prefix;
  } rows[] = {
      {R"({"v":1,"base":-1})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"base":18446744073709551616})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"pulls":[{"number":1.0}]})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"pulls":[{"number":"7"}]})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"pulls":{}})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"pulls":[{"fps":{"web":{"fp2":1}}}]})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"pulls":[{"modules":[1]}]})", "delivery: value does not fit its shape: "},
      {R"({"v":2,"pulls":5})", "delivery: unknown value version: the value is version 2, this reader reads 1"},
      {R"({"pulls":[]})", "delivery: unknown value version: no version in the value, this reader reads 1"},
  };
  for (const auto& r : rows) {
    auto c = DecodeCandidate(r.data);
    ASSERT_FALSE(c) << r.data;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with the prefix.
    EXPECT_EQ(c.error().text().rfind(r.prefix, 0), 0u) << r.data << " -> " << c.error().text();
  }
  // Keys in other letter case bind to their fields, also inside pulls.
  auto c = DecodeCandidate(
      R"({"V":1,"Heads":"796fe86e566e","PULLS":[{"Repository":"acme/web","NUMBER":7,"Head":"aaa"},)"
      R"({"repository":"acme/web","number":12,"head":"bbb","Modules":["m"],"Fps":{"m":{"None2":"x"}}}],"FPSet":")" +
      FingerprintSet({[] {
        // Rebuilds the one fingerprint entry of the JSON above, because decoding compares the
        // fpset with it; the first pull has no fps and adds nothing.
        CandidatePull p;
        p.Fps = {{"m", {"", "x", ""}}};
        return p;
      }()}) +
      R"("})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Pulls.size(), 2u);
  EXPECT_EQ(c->Pulls[1].Fps.at("m").None2, "x");
}

TEST(Source, decodes_and_checks) {
  // An empty group is accepted, and missing heads are reported just like empty ones.
  struct Row {
    const char* data;
    std::string want;
  } rows[] = {
      {R"({"v":1,"group":"","heads":{"acme/api":"9b1d0733"}})", kOK},
      {R"({"v":1,"group":"main","heads":{}})", "delivery: a source names no repository"},
      {R"({"v":1,"group":"main"})", "delivery: a source names no repository"},
      {R"({"v":1,"heads":{"":"abc"}})", "delivery: a source names a repository with no name"},
      {R"({"v":1,"heads":{"acme/api":"x","acme/web":""}})", "delivery: the source's head of acme/web is empty"},
      {R"({"v":2,"heads":{}})", "delivery: unknown value version: the value is version 2, this reader reads 1"},
  };
  for (const auto& r : rows) EXPECT_EQ(Outcome(DecodeSource(r.data)), r.want) << r.data;

  // Field names bind in other letter case, but repository names are data: acme/api and Acme/Api
  // stay two entries.
  auto s = DecodeSource(R"({"v":1,"Group":"main","HEADS":{"acme/api":"9b1d0733","Acme/Api":"x"}})");
  ASSERT_TRUE(s) << s.error().text();
  // Capitals sort before small letters, so Acme/Api comes first here and in the stored form.
  EXPECT_EQ(*s, (Source{1, "main", {{"Acme/Api", "x"}, {"acme/api", "9b1d0733"}}}));
  EXPECT_EQ(json::Encode(*s), R"({"v":1,"group":"main","heads":{"Acme/Api":"x","acme/api":"9b1d0733"}})");
  auto bad = DecodeSource(R"({"v":1,"heads":{"acme/api":7}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("delivery: value does not fit its shape: ", 0), 0u);
}

}  // namespace
}  // namespace wirl::delivery
