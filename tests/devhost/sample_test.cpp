// The bundled sample state stays valid: every record decodes with the program's own decoders
// under a key of its bucket's form, the host loads it keeping every value as written, and it
// still holds the cases that the README and the client test show.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "check/try.h"
#include "json/json.h"
#include "support/process.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/preview.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace devhost::testing {

using testsupport::Process;
namespace {

namespace delivery = wirl::delivery;

// Checks a sample state file bucket by bucket: the file is parsed once for the suite into a shared
// document, and the tests read it through bucket(), which turns one top-level object into key and
// value pairs. Most tests decode the records and compare them with what their keys say, then check
// that the sample still covers certain cases. The last test instead starts the host on the same
// file and compares its dump with the shared document.
class SampleState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream f(WIRL_SAMPLE_STATE, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    auto d = json::Parse(s.str());
    ASSERT_TRUE(d) << d.error().text();
    doc_ = new json::Document(std::move(*d));
  }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }

  // The bucket's members as key -> value; fails the test when the bucket is missing.
  static std::vector<std::pair<std::string, json::Value>> bucket(std::string_view name) {
    std::vector<std::pair<std::string, json::Value>> out;
    auto b = doc_->root().find(name);
    // EXPECT is used because an ASSERT needs a function returning void; hence the explicit return
    // of an empty list below.
    EXPECT_TRUE(b && b->isObject()) << "no bucket " << name;
    if (!b) return out;
    for (json::Value k : b->keys()) out.emplace_back(k.str(), k.memberValue());
    // An empty bucket has to fail here, since a loop over no records would pass without checking
    // anything.
    EXPECT_FALSE(out.empty()) << "empty bucket " << name;
    return out;
  }

  // Owned by the suite: allocated in SetUpTestSuite, deleted and set back to null in
  // TearDownTestSuite.
  static json::Document* doc_;
};
json::Document* SampleState::doc_ = nullptr;

TEST_F(SampleState, verdicts_decode_under_their_keys_and_cover_every_state) {
  std::set<std::string> states;
  std::set<size_t> sizes;
  for (const auto& [key, value] : bucket("verdicts")) {
    SCOPED_TRACE(key);
    auto v = delivery::DecodeVerdict(value.source());
    ASSERT_TRUE(v) << v.error().text();
    auto k = delivery::ParseCheckerVerdictKey(key);
    ASSERT_TRUE(k) << k.error().text();
    // Group and heads stand both in the key and in the record, so the two copies must agree.
    EXPECT_EQ(k->Group, v->Group);
    EXPECT_EQ(k->HeadsHash, v->Heads);
    states.insert(v->State);
  }
  // Exact equality: a missing state fails, and so does a fourth one.
  EXPECT_EQ(states, (std::set<std::string>{"fail", "pass", "running"}));
}

TEST_F(SampleState, candidates_decode_and_join_their_verdicts) {
  std::set<std::string> verdictKeys;
  for (const auto& [key, value] : bucket("verdicts")) verdictKeys.insert(key);
  std::set<std::string> repositories;
  int unjudged = 0, judged = 0, several = 0;
  for (const auto& [key, value] : bucket("wirl-delivery-indexer.candidates")) {
    SCOPED_TRACE(key);
    auto c = delivery::DecodeCandidate(value.source());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(delivery::CandidatesKey(c->Group), key);
    // The verdict key is rebuilt from the candidate's own group and heads hash, so a candidate
    // counts as judged only if the verdicts bucket holds exactly that key.
    auto vk = delivery::CheckerVerdictKey(c->Group, c->HeadsHash);
    ASSERT_TRUE(vk) << vk.error().text();
    (verdictKeys.contains(*vk) ? judged : unjudged)++;
    if (c->Pulls.size() > 1) ++several;
    for (const auto& p : c->Pulls) repositories.insert(p.Repository);
  }
  // Lower bounds, so candidates can be added to the sample without touching the test.
  EXPECT_GE(judged, 3);
  EXPECT_GE(unjudged, 1);
  EXPECT_GE(several, 2);
  EXPECT_TRUE(repositories.count("brimble/hq"));
}

TEST_F(SampleState, kept_previews_and_plans_have_keys_of_their_form) {
  std::set<std::string> levels;
  for (const auto& [key, value] : bucket("kept")) {
    auto k = delivery::ParseKeptKey(key);
    ASSERT_TRUE(k) << key << ": " << k.error().text();
    levels.insert(k->Level);
  }
  EXPECT_EQ(levels, (std::set<std::string>{"integration", "unit"}));

  // All but one: the sample shows how a key that is no preview key is listed.
  std::vector<std::string> unreadable;
  for (const auto& [key, value] : bucket("previews")) {
    if (!delivery::ParsePreviewKey(key)) unreadable.push_back(key);
  }
  // Comparing the whole list catches both a second unreadable key and the loss of the intended
  // one.
  EXPECT_EQ(unreadable, std::vector<std::string>{"acme/api.stale"});

  EXPECT_FALSE(bucket("wirl-controller.plans-building").empty());
}

TEST_F(SampleState, steps_decode_and_both_modules_run_and_end_steps) {
  for (const char* module : {"wirl-build-go.steps", "wirl-build-node.steps"}) {
    std::set<std::string> states;
    for (const auto& [key, value] : bucket(module)) {
      SCOPED_TRACE(key);
      auto s = delivery::DecodeStep(value.source());
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->ID, key);
      states.insert(s->State);
    }
    EXPECT_TRUE(states.count("running")) << module;
    // With "running" among them, two states mean that at least one step is in another state.
    EXPECT_GE(states.size(), 2u) << module;
  }
}

TEST_F(SampleState, the_gate_source_decodes_under_main) {
  auto source = bucket("wirl-delivery-gate.source");
  // Stops the test before source[0] is read from an empty list.
  ASSERT_EQ(source.size(), 1u);
  EXPECT_EQ(source[0].first, "main");
  auto s = delivery::DecodeSource(source[0].second.source());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->Heads.count("brimble/hq"));
}

TEST_F(SampleState, tries_decode_under_their_ids_with_room_for_one_more) {
  int open = 0;
  for (const auto& [key, value] : bucket("tries")) {
    SCOPED_TRACE(key);
    auto t = check::DecodeTry(value.raw());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->ID, key);
    // The id is the moment of the ask in nanoseconds.
    EXPECT_EQ(key, "try-" + std::to_string(t->Asked.UnixNanos()));
    if (!check::Over(*t)) ++open;
  }
  EXPECT_GE(open, 1);
  // Three open tries still pass; a fourth fails.
  EXPECT_LT(open, 4);  // so that an ask on the sample is admitted
}

TEST_F(SampleState, the_host_loads_every_value_as_written) {
  Process host({WIRL_DEVHOST_BIN, "--memory", "--load", WIRL_SAMPLE_STATE, "--dump"});
  host.closeInput();
  // Output is read to its end before wait(), which drains only standard error: a dump larger than
  // the pipe would block the host until wait() gave up.
  std::string dump = host.readAll();
  // wait() gives no value on a timeout, which also differs from 0 and fails here.
  ASSERT_EQ(host.wait(), 0) << host.stderrText();
  auto d = json::Parse(dump);
  ASSERT_TRUE(d) << d.error().text();
  size_t buckets = 0;
  for (json::Value b : doc_->root().keys()) {
    ++buckets;
    auto got = d->root().find(b.str());
    ASSERT_TRUE(got) << b.str();
    // Equal sizes, with every sample key found below, rule out extra members in the dump.
    EXPECT_EQ(got->size(), b.memberValue().size()) << b.str();
    for (json::Value k : b.memberValue().keys()) {
      auto v = got->find(k.str());
      ASSERT_TRUE(v) << b.str() << " " << k.str();
      EXPECT_EQ(v->raw(), k.memberValue().raw()) << b.str() << " " << k.str();
    }
  }
  // The loop looks up only the sample's buckets, so this count catches one that only the dump has.
  EXPECT_EQ(d->root().size(), buckets);
}

}  // namespace
}  // namespace devhost::testing
