/*
 * Checks how a verdict is written as JSON, read back and held to its rules. The cases build their
 * verdicts afresh, several from passing(), or decode hand-written JSON, so they share no state.
 * Decoding runs in stages: the version is read, then the whole record is fitted to its shape, then
 * the rules of check() apply. Each stage words its errors differently, so the text a row expects
 * also tells which stage stopped the value. Outcome turns a result into that text, or into kOK on
 * success, which lets one table compare passes and failures alike.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "outcome.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {
namespace {

using testing::kOK;
using testing::Outcome;

// A passing verdict that every check accepts; rows change one thing of it.
Verdict passing() {
  // The six times all differ, so two swapped members would show in the encoded text. A level's
  // counts are run, kept and skipped, in that order, and a composition holds state, words,
  // wirl-sdk commit and machines. The rows of check_messages lean on these values: changing one
  // here can make a row fail at an earlier rule than the one it names.
  Verdict v;
  v.V = 1;
  v.Group = "release 2.4";
  v.Heads = "3f9a0c12b7de";
  v.Trunk = {{"acme/api", "9b1d0733"}};
  v.State = "pass";
  v.Levels = {{"unit", {10, 9, 1}}, {"integration", {3, 3, 0}}};
  v.Took = {1, 2, 3, 4, 5, 6};
  v.Machines = {"m1"};
  v.SDK = "0a1b";
  v.Composition = Composition{"pass", "", "0a1b", {"m2"}};
  v.OverBound = {"integration"};
  return v;
}

// Goes through the stored form, so a rule that holds only for a verdict in memory, or a member
// lost in writing, shows up as a different text from that of check() alone.
std::string decodeOutcome(const Verdict& v) { return Outcome(DecodeVerdict(json::Encode(v))); }

TEST(Verdict, writes_members_in_order_and_leaves_out_empty_ones) {
  // The levels come out sorted by name, integration before unit, although passing() gives unit
  // first. A zero skipped count is left out, as in integration, while run and kept are written.
  EXPECT_EQ(json::Encode(passing()),
            R"({"v":1,"group":"release 2.4","heads":"3f9a0c12b7de","trunk":{"acme/api":"9b1d0733"},"state":"pass",)"
            R"("levels":{"integration":{"run":3,"kept":3},"unit":{"run":10,"kept":9,"skipped":1}},)"
            R"("took":{"queue":1,"clone":2,"unit":3,"integration-setup":4,"integration-run":5,"composition":6},)"
            R"("machines":["m1"],"sdk":"0a1b","composition":{"state":"pass","sdk":"0a1b","machines":["m2"]},)"
            R"("over-bound":["integration"]})");
  // Group and heads are written even when empty; the other empty members disappear altogether. A
  // reader of the stored form can therefore count on "v", "group", "heads" and "state" being
  // there.
  Verdict bare;
  bare.V = 1;
  bare.State = "running";
  EXPECT_EQ(json::Encode(bare), R"({"v":1,"group":"","heads":"","state":"running"})");
  // One part of a time or of a failure is enough for the whole record to be written.
  bare.Took.Composition = 7;
  // The two records differ here: failed writes only the parts it has, so just words appears, while
  // took writes all six parts as soon as one is set, the other five as 0.
  bare.Failed.Words = "w";
  EXPECT_EQ(json::Encode(bare),
            R"({"v":1,"group":"","heads":"","state":"running","failed":{"words":"w"},)"
            R"("took":{"queue":0,"clone":0,"unit":0,"integration-setup":0,"integration-run":0,"composition":7}})");
}

TEST(Verdict, round_trips_through_its_stored_form) {
  // The state has to change together with the failure: a pass that names a failure is refused by
  // the checks that decoding runs, and the round trip would end in an error.
  Verdict v = passing();
  v.State = "fail";
  v.Failed = {"TestLogin", "m1", "timeout"};
  auto back = DecodeVerdict(json::Encode(v));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
}

TEST(Verdict, reads_keys_in_other_letter_case_and_ignores_unknown_members) {
  // The record is in the running state because it gives no integration level, which a pass must
  // have. A null sdk reads as the empty string, and the unknown member is skipped with all its
  // nested content.
  auto v = DecodeVerdict(R"({"V":1,"GROUP":"g","Heads":"0123456789ab","State":"running","Over-Bound":["unit"],)"
                         R"("Took":{"Integration-Setup":4},"extra":{"deep":[1,{"x":null}]},"sdk":null})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Group, "g");
  EXPECT_EQ(v->Heads, "0123456789ab");
  EXPECT_EQ(v->OverBound, std::vector<std::string>{"unit"});
  EXPECT_EQ(v->Took.IntegrationSetup, 4);
  EXPECT_EQ(v->SDK, "");
}

// The version is settled first and alone: a record of another version never reaches the shape
// or the checks, whatever else it holds.
TEST(Verdict, version_before_shape) {
  // A missing version, a null one and a bare null value all count as no version. When "v" is given
  // twice the last one counts, so 1 followed by 2 is version 2. The row with a numeric group and a
  // list for heads would also fail on its shape, yet only its version is reported.
  struct Row {
    const char* data;
    std::string want;
  } rows[] = {
      {R"({"group":"g"})", "delivery: unknown value version: no version in the value, this reader reads 1"},
      {R"({"v":null,"group":"g"})", "delivery: unknown value version: no version in the value, this reader reads 1"},
      {"null", "delivery: unknown value version: no version in the value, this reader reads 1"},
      {" {} ", "delivery: unknown value version: no version in the value, this reader reads 1"},
      {R"({"v":2})", "delivery: unknown value version: the value is version 2, this reader reads 1"},
      {R"({"v":0,"group":"g"})", "delivery: unknown value version: the value is version 0, this reader reads 1"},
      {R"({"v":-1})", "delivery: unknown value version: the value is version -1, this reader reads 1"},
      {R"({"V":2,"group":5,"heads":[]})",
       "delivery: unknown value version: the value is version 2, this reader reads 1"},
      {R"({"v":1,"v":2})", "delivery: unknown value version: the value is version 2, this reader reads 1"},
  };
  for (const auto& r : rows) {
    auto v = DecodeVerdict(r.data);
    ASSERT_FALSE(v) << r.data;
    EXPECT_EQ(v.error().text(), r.want) << r.data;
    EXPECT_TRUE(base::Is(v.error(), ErrUnknownVersion)) << r.data;
    // checkVersion alone gives the same text as the full decoding, so DecodeVerdict passes its
    // error on without adding words of its own.
    EXPECT_EQ(Outcome(checkVersion(r.data)), r.want) << r.data;
  }
}

// Bytes whose version cannot be read fail as not JSON, wrapping the reader's own error; bytes
// of version 1 that do not fit the record fail with the shape message. Neither is a version error.
TEST(Verdict, unreadable_values_fail_with_the_readers_error) {
  // Integers are judged by their spelling: 1.0 and 1e0 equal 1 and are still refused as a version,
  // as 1e2 is for a count. 9223372036854775808 is one more than a signed 64-bit integer can hold.
  // The same kind of mistake gets the first prefix when it sits in "v" and the second when it sits
  // in another member.
  struct Row {
    std::string data;
    std::string prefix;
  } rows[] = {
      {"", "delivery: value is not JSON: "},
      {R"({"v":1} {"v":1})", "delivery: value is not JSON: "},
      {R"({"v":1)", "delivery: value is not JSON: "},
      {R"({"v":"1"})", "delivery: value is not JSON: "},
      {R"({"v":1.5})", "delivery: value is not JSON: "},
      {R"({"v":1.0})", "delivery: value is not JSON: "},
      {R"({"v":1e0})", "delivery: value is not JSON: "},
      {R"({"v":9223372036854775808})", "delivery: value is not JSON: "},
      {R"({"v":true})", "delivery: value is not JSON: "},
      {"[1]", "delivery: value is not JSON: "},
      {R"("v")", "delivery: value is not JSON: "},
      {"1", "delivery: value is not JSON: "},
      {R"({"v":1,"group":5})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"heads":["0123456789ab"]})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"trunk":[]})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"trunk":{"a/b":1}})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"machines":"m1"})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"failed":"x"})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"composition":"pass"})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"levels":{"unit":{"run":1.5}}})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"levels":{"unit":{"run":1e2}}})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"levels":{"unit":{"kept":9223372036854775808}}})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"took":{"queue":"5"}})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"Took":{"Queue":-1.0}})", "delivery: value does not fit its shape: "},
  };
  for (const auto& r : rows) {
    auto v = DecodeVerdict(r.data);
    ASSERT_FALSE(v) << r.data;
    const base::Error& e = v.error();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // a match elsewhere in the text gives npos and fails.
    EXPECT_EQ(e.text().rfind(r.prefix, 0), 0u) << r.data << " -> " << e.text();
    // Has to stop the test here, because the next check reads through the pointer.
    ASSERT_NE(e.cause(), nullptr) << r.data;
    EXPECT_EQ(e.text(), r.prefix + e.cause()->text()) << r.data;
    EXPECT_FALSE(base::Is(e, ErrUnknownVersion)) << r.data;
  }
}

TEST(Verdict, decodes_the_extreme_integers) {
  // 9223372036854775807 is INT64_MAX. A reader that went through a double would round it to
  // 9223372036854775808 and lose the exact value, so this row and the overflowing one above mark
  // both sides of the limit.
  auto v = DecodeVerdict(
      R"({"v":1,"group":"g","heads":"0123456789ab","state":"running",)"
      R"("levels":{"unit":{"run":9223372036854775807,"kept":0}},"took":{"queue":9223372036854775807}})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Levels.at("unit").Run, INT64_MAX);
  EXPECT_EQ(v->Took.Queue, INT64_MAX);
}

// One row per check rule, in the rules' order; each row breaks one thing of a passing verdict.
TEST(Verdict, check_messages) {
  // Where a row breaks two rules, the expected text fixes which one is reported: with an empty
  // group and a bad heads hash, only the group is named.
  struct Row {
    const char* what;
    std::function<void(Verdict&)> change;
    std::string want;
  } rows[] = {
      {"passing", [](Verdict&) {}, kOK},
      {"group before heads hash", [](Verdict& v) { v.Group = "", v.Heads = "nothex"; },
       "delivery: a verdict names no group"},
      {"heads hash in capitals", [](Verdict& v) { v.Heads = "3F9A0C12B7DE"; },
       R"(delivery: the verdict's heads hash "3F9A0C12B7DE" is not 12 lowercase hex digits)"},
      {"empty trunk head", [](Verdict& v) { v.Trunk["acme/web"] = ""; },
       "delivery: the verdict's trunk head of acme/web is empty"},
      {"trunk repository not tested", [](Verdict& v) { v.Trunk["not a repository"] = "x"; }, kOK},
      {"level in capitals", [](Verdict& v) { v.Levels["Unit"] = {}; },
       R"(delivery: the level "Unit" is not unit or integration)"},
      {"negative run", [](Verdict& v) { v.Levels["unit"].Run = -1; },
       "delivery: the verdict's unit level counts a negative number of tests"},
      {"negative skipped", [](Verdict& v) { v.Levels["integration"].Skipped = -1; },
       "delivery: the verdict's integration level counts a negative number of tests"},
      {"composition fail without words",
       [](Verdict& v) {
         v.Composition = Composition{"fail", "", "x", {"m"}};
       },
       "delivery: the verdict's composition failed and gives no words"},
      {"composition fail with words",
       [](Verdict& v) {
         // The verdict itself still says pass: a failed composition that gives its words does not
         // by itself make a passing verdict wrong.
         v.Composition = Composition{"fail", "w", "x", {"m"}};
       },
       kOK},
      {"composition pass without sdk",
       [](Verdict& v) {
         // Words are no obstacle for a composition that passed; the missing commit alone is
         // reported.
         v.Composition = Composition{"pass", "w", "", {}};
       },
       "delivery: the verdict's composition passed and names no wirl-sdk commit"},
      {"composition not-run with machines",
       [](Verdict& v) {
         // One filled member is enough for the refusal. This row fills the machines and the next
         // one the words, both with the same message.
         v.Composition = Composition{"not-run", "", "", {"m"}};
       },
       "delivery: the verdict's composition is not run and says nothing of words, the wirl-sdk commit or machines"},
      {"composition not-run with words",
       [](Verdict& v) {
         v.Composition = Composition{"not-run", "w", "", {}};
       },
       "delivery: the verdict's composition is not run and says nothing of words, the wirl-sdk commit or machines"},
      {"composition skipped",
       [](Verdict& v) {
         v.Composition = Composition{"skipped", "", "", {}};
       },
       R"(delivery: the verdict's composition state "skipped" is not not-run, pass or fail)"},
      {"no composition", [](Verdict& v) { v.Composition.reset(); }, kOK},
      {"composition before over-bound",
       [](Verdict& v) {
         // Both the composition state and the level name are wrong here, and the composition is
         // reported because its rule runs first.
         v.Composition = Composition{"x", "", "", {}}, v.OverBound = {"smoke"};
       },
       R"(delivery: the verdict's composition state "x" is not not-run, pass or fail)"},
      {"over-bound twice",
       [](Verdict& v) {
         // The two units are not neighbours, so comparing each name only with the one before it
         // would miss the repeat.
         v.OverBound = {"unit", "integration", "unit"};
       },
       "delivery: the verdict's over-bound names the level unit twice"},
      {"over-bound smoke",
       [](Verdict& v) {
         // The message for a bad level name is wrapped by the one for the member, which is why
         // "delivery:" appears twice.
         v.OverBound = {"unit", "smoke"};
       },
       R"(delivery: the verdict's over-bound names: delivery: the level "smoke" is not unit or integration)"},
      {"over-bound empty", [](Verdict& v) { v.OverBound.clear(); }, kOK},
      {"negative queue", [](Verdict& v) { v.Took.Queue = -1; },
       "delivery: the verdict's time of the part queue is negative"},
      {"negative integration-setup", [](Verdict& v) { v.Took.IntegrationSetup = -1; },
       "delivery: the verdict's time of the part integration-setup is negative"},
      {"negative composition time", [](Verdict& v) { v.Took.Composition = -1; },
       "delivery: the verdict's time of the part composition is negative"},
      {"all times zero", [](Verdict& v) { v.Took = {}; }, kOK},
      {"fail with words only", [](Verdict& v) { v.State = "fail", v.Failed.Words = "w"; },
       "delivery: a fail names neither a test nor a machine"},
      {"fail with a machine", [](Verdict& v) { v.State = "fail", v.Failed.Machine = "m1", v.Levels.clear(); }, kOK},
      {"pass with words only", [](Verdict& v) { v.Failed.Words = "w"; }, "delivery: a pass names no failure"},
      {"pass without integration", [](Verdict& v) { v.Levels.erase("integration"); },
       "delivery: a pass says nothing of the integration level"},
      {"pass without levels", [](Verdict& v) { v.Levels.clear(); }, "delivery: a pass says nothing of the unit level"},
      {"running with a failure", [](Verdict& v) { v.State = "running", v.Failed.Test = "T"; },
       "delivery: a running verdict names no failure"},
      {"running with levels, times and a composition not run",
       [](Verdict& v) {
         v.State = "running", v.Composition = Composition{"not-run", "", "", {}};
       },
       kOK},
      {"state in capitals", [](Verdict& v) { v.State = "PASS"; },
       R"(delivery: the verdict state "PASS" is not running, pass or fail)"},
      {"empty state", [](Verdict& v) { v.State = ""; },
       R"(delivery: the verdict state "" is not running, pass or fail)"},
  };
  for (const auto& r : rows) {
    // Each row needs a fresh verdict; otherwise the changes of earlier rows would pile up and an
    // earlier rule would answer first.
    Verdict v = passing();
    r.change(v);
    EXPECT_EQ(Outcome(check(v)), r.want) << r.what;
    // The same verdict, stored and decoded, gives the same answer.
    EXPECT_EQ(decodeOutcome(v), r.want) << r.what << " (decoded)";
  }
}

}  // namespace
}  // namespace wirl::delivery
