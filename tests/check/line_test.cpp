// The report line: the worked lines byte for byte, the number formats at their edges, and each
// piece's presence rules.
#include "check/line.h"

#include <gtest/gtest.h>

namespace check {
namespace {

namespace dl = wirl::delivery;

// Heads have the full 40 digits, while report lines show the first twelve, here a1b2c3d4e5f6.
const std::string kApiHead = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
const std::string kApiTrunk = "0f1e2d3c4b5a69788796a5b4c3d2e1f001234567";
const std::string kWebHead = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807";
const std::string kWebTrunk = "77aa88bb99cc00dd11ee22ff33aa44bb55cc66dd";

Pull api() { return Pull{"acme/api", 17, kApiHead, kApiTrunk, {}, {}}; }
Pull web() { return Pull{"acme/web", 4, kWebHead, kWebTrunk, {}, {}}; }

// Sets only the group and the pulls, which are what the group piece of a line shows. The other
// members keep their defaults.
Case caseOf(std::vector<Pull> pulls) {
  Case c;
  c.Group = "main";
  c.Pulls = std::move(pulls);
  return c;
}

dl::Verdict passing() {
  dl::Verdict v;
  v.State = "pass";
  // The three numbers are run, kept and skipped. Skipped is written only when it is not zero, so
  // unit shows two numbers and integration three.
  v.Levels = {{"unit", {412, 380, 0}}, {"integration", {37, 0, 2}}};
  // Milliseconds in the order queue, clone, unit, integration setup, integration run and
  // composition. A zero is left out of the line, so no composition time appears.
  v.Took = {2340, 850, 95400, 12000, 61500, 0};
  v.Composition = dl::Composition{"pass", "", "3f9a0c1d2e4b5a6978", {}};
  return v;
}

TEST(Report, worked_lines) {
  dl::Verdict failing;
  failing.State = "fail";
  // The middle member names a machine and is used only when the first one, the test, is empty.
  failing.Failed = {"TestMergeQueue/rebase", "", "timeout after 30s"};
  failing.Levels = {{"unit", {120, 118, 0}}};
  // 9999 and 10000 sit on either side of a change of format: the first is written "10.0s", the
  // second "10s".
  failing.Took = {0, 9999, 10000, 0, 0, 0};
  failing.OverBound = {"integration"};
  failing.Composition = dl::Composition{"not-run", "", "", {}};

  dl::Verdict running;
  running.State = "running";
  running.Levels = {{"unit", {40, 12, 0}}};
  // A queue time is set so that the expected line proves that a running verdict leaves its times
  // out.
  running.Took.Queue = 1200;

  Case one = caseOf({api()}), two = caseOf({api(), web()});
  EXPECT_EQ(Report(passing(), &one, api()),
            "pass a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 412 run, 380 kept | integration 37 run, 0 "
            "kept, 2 skipped | queue 2.3s, clone 850ms, unit 95s, int setup 12s, int run 62s | "
            "composition passed with 3f9a0c1d2e4b");
  EXPECT_EQ(Report(passing(), &two, api()),
            "pass a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 412 run, 380 kept | integration 37 run, 0 "
            "kept, 2 skipped | queue 2.3s, clone 850ms, unit 95s, int setup 12s, int run 62s | "
            "group main of 2 pull requests | composition passed with 3f9a0c1d2e4b");
  // On a failure the line names this pull in its group, while on a pass it gives the size of the
  // group.
  EXPECT_EQ(Report(failing, &two, web()),
            "failed: TestMergeQueue/rebase: timeout after 30s | 9e8d7c6b5a4f on 77aa88bb99cc | "
            "unit 120 run, 118 kept | clone 10.0s, unit 10s | over bound: integration | "
            "acme/web#4 in group main | composition not yet run");
  EXPECT_EQ(Report(running, &two, api()),
            "checking a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 40 run, 12 kept | acme/api#17 in group "
            "main");
}

// Below 1000 the value stays in milliseconds, below 10000 it has one decimal, and from there on
// whole seconds.
TEST(Seconds, formats_at_the_edges) {
  // One decimal follows the nearest double: 1.05 lies just above its tie and gives 1.1, 1.25 is an
  // exact tie and goes to the even 1.2, and 9.95 lies just below and gives 9.9. Whole seconds
  // round a half up, so 10500 gives 11s. The largest value guards against overflow, which adding
  // 500 before dividing would cause.
  struct {
    int64_t ms;
    const char* want;
  } rows[] = {
      {0, "0ms"},       {850, "850ms"},
      {999, "999ms"},   {1000, "1.0s"},
      {1050, "1.1s"},   {1250, "1.2s"},
      {9950, "9.9s"},   {9951, "10.0s"},
      {9999, "10.0s"},  {10000, "10s"},
      {10499, "10s"},   {10500, "11s"},
      {600000, "600s"}, {INT64_MAX, "9223372036854776s"},
  };
  for (const auto& r : rows) EXPECT_EQ(seconds(r.ms), r.want) << r.ms;
}

TEST(Pieces, words_of_each_piece) {
  EXPECT_EQ(short12("0123456789ab"), "0123456789ab");
  EXPECT_EQ(short12("0123456789abc"), "0123456789ab");
  EXPECT_EQ(short12("abc"), "abc");
  EXPECT_EQ(levelWords("unit", {412, 380, 0}), "unit 412 run, 380 kept");
  EXPECT_EQ(levelWords("integration", {37, 0, 2}), "integration 37 run, 0 kept, 2 skipped");

  // The test name wins over the machine name, and the reason follows after a colon. With neither
  // name the reason stands alone, without a colon.
  struct {
    dl::FailedFirst failed;
    const char* want = nullptr;
  } firsts[] = {
      {{"T", "m", "w"}, "T: w"}, {{"T", "m", ""}, "T"}, {{"", "m", "w"}, "m: w"},
      {{"", "m", ""}, "m"},      {{"", "", "w"}, "w"},  {{"", "", ""}, ""},
  };
  for (const auto& f : firsts) {
    dl::Verdict v;
    v.Failed = f.failed;
    EXPECT_EQ(firstFailed(v), f.want);
  }

  EXPECT_EQ(compositionWords(std::nullopt), "composition not yet run");
  EXPECT_EQ(compositionWords(dl::Composition{"not-run", "", "", {}}), "composition not yet run");
  EXPECT_EQ(compositionWords(dl::Composition{"pass", "", std::string(40, 'f'), {}}),
            "composition passed with ffffffffffff");
  // The colon and space stay even when a failure gives no reason.
  EXPECT_EQ(compositionWords(dl::Composition{"fail", "", "", {}}), "composition failed: ");
  EXPECT_EQ(compositionWords(dl::Composition{"fail", "it broke", "", {}}), "composition failed: it broke");
}

TEST(Report, shows_pieces_only_when_they_apply) {
  // Heads shorter than twelve characters are shown whole.
  Pull shortPull{"a/b", 1, "abc", "def", {}, {}};
  dl::Verdict bare;
  bare.State = "pass";
  // No levels, no times, no composition: only the head and the composition's absence.
  EXPECT_EQ(Report(bare, nullptr, shortPull), "pass abc on def | composition not yet run");

  dl::Verdict onlyIntegration = bare;
  onlyIntegration.Levels = {{"integration", {5, 5, 0}}};
  EXPECT_EQ(Report(onlyIntegration, nullptr, shortPull),
            "pass abc on def | integration 5 run, 5 kept | composition not yet run");

  dl::Verdict machine;
  machine.State = "fail";
  machine.Failed = {"", "node-7", ""};
  // The time of a composition and its outcome are separate pieces: this verdict has a time of 20ms
  // and yet no outcome.
  machine.Took.Composition = 20;
  EXPECT_EQ(Report(machine, nullptr, shortPull),
            "failed: node-7 | abc on def | composition 20ms | composition not yet run");

  // A running verdict shows neither times nor composition.
  dl::Verdict running = passing();
  // The copied times and composition stay set, so it is the state alone that empties both pieces.
  running.State = "running";
  EXPECT_EQ(parts(running, nullptr, api()).times, "");
  EXPECT_EQ(parts(running, nullptr, api()).composition, "");

  // One pull request: no group piece; three: the same for each on a pass, its own on a fail.
  Pull third{"acme/zzz", 9, "h", "t", {}, {}};
  Case one = caseOf({api()}), three = caseOf({api(), web(), third});
  EXPECT_EQ(parts(passing(), &one, api()).group, "");
  // On a pass the group piece does not depend on which pull is asked about.
  for (const auto& p : three.Pulls) EXPECT_EQ(parts(passing(), &three, p).group, "group main of 3 pull requests");
  EXPECT_EQ(parts(machine, &three, third).group, "acme/zzz#9 in group main");
}

TEST(Report, is_never_cut) {
  dl::Verdict v;
  v.State = "fail";
  // Both texts go far beyond any usual line length, and every character must still be in the
  // result.
  v.Failed = {std::string(600, 'T'), "", std::string(300, 'w')};
  std::string line = Report(v, nullptr, api());
  EXPECT_EQ(line, "failed: " + std::string(600, 'T') + ": " + std::string(300, 'w') +
                      " | a1b2c3d4e5f6 on 0f1e2d3c4b5a | composition not yet run");
}

}  // namespace
}  // namespace check
