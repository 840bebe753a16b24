// Every delivery record written with each member set, and with only what is always written,
// held to bytes spelled out from the records' definitions rather than from the writer: a key
// misspelled, reordered, or left out when it should be written fails here.
#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "json/json.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace wirl::delivery {
namespace {

// Turns a written time into a Time for the records below. Text that does not parse fails the test
// but still returns the zero time, as a function with a result cannot use gtest's fatal
// assertions.
base::Time at(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time{};
}

const std::string kFP2 = "src2:00000000000000000000000000000000000000000000000000000000a1b2c3d4";
const std::string kManifest = "0000000000000000000000000000000000000000000000000000000000000001";

// A verdict with every member set. Values of the same kind that stand side by side differ, such as
// the six times in Took or the counts 3, 2, 1, so that two members swapped by the writer change
// the bytes.
Verdict fullVerdict() {
  Verdict v;
  v.V = 1;
  v.Group = "main";
  v.Heads = "3f9a0c12b7de";
  v.Trunk = {{"acme/api", "t1"}};
  v.State = "fail";
  v.Failed = {"TestA", "m1", "boom"};
  v.Levels = {{"unit", {3, 2, 1}}};
  v.Took = {1, 2, 3, 4, 5, 6};
  v.Machines = {"m1"};
  v.SDK = "s1";
  // Set as a whole object because the member can also be absent: an untouched Verdict writes no
  // "composition" key.
  v.Composition = Composition{"fail", "w", "s2", {"m2"}};
  v.OverBound = {"unit"};
  return v;
}

// A candidate of one pull with everything set. The values are given by position, so a member moved
// in the struct has to be moved here as well.
Candidate fullCandidate() {
  CandidatePull p;
  p.Repository = "acme/api";
  p.Number = 17;
  p.Commit = "h1";
  p.Modules = {"web"};
  // Keyed by the module's name, the same "web" that stands in Modules; the three values are fp2,
  // none2 and manifest in that order.
  p.Fps = {{"web", {kFP2, "nosrc", kManifest}}};
  return Candidate{1, "main", 7, "f38d68bdc4dd", {p}, "b55451c5158c"};
}

// started has a fraction and ended has none, which covers both written forms: "07.25Z" keeps just
// the digits it needs, and "00Z" has no point at all. The result is raw JSON and must appear as an
// object, not as a quoted string.
Step fullStep() {
  return Step{1,
              "s1",
              "go-test",
              "n1",
              "failed",
              at("2025-03-26T09:05:07.25Z"),
              at("2025-03-26T09:06:00Z"),
              "why",
              json::Raw{R"({"ok":false})"}};
}

TEST(RecordBytes, each_key_as_the_record_defines_it) {
  // Each record stands here full and, for those with members that can be left out, also bare. The
  // bare rows show which empty members are still written: "skipped" goes at zero while "run" and
  // "kept" stay; a source keeps "heads" as {}, and a candidate "pulls" and its pull "modules" as
  // []. A step always writes "started", even as the zero time of year 1, but leaves out "ended".
  struct Row {
    const char* record;
    std::string written;
    std::string want;
  } rows[] = {
      {"failed first", json::Encode(FailedFirst{"TestA", "m1", "boom"}),
       R"({"test":"TestA","machine":"m1","words":"boom"})"},
      {"failed first, empty", json::Encode(FailedFirst{}), "{}"},
      {"level result", json::Encode(LevelResult{3, 2, 1}), R"({"run":3,"kept":2,"skipped":1})"},
      {"level result, zero", json::Encode(LevelResult{}), R"({"run":0,"kept":0})"},
      {"took", json::Encode(Took{1, 2, 3, 4, 5, 6}),
       R"({"queue":1,"clone":2,"unit":3,"integration-setup":4,"integration-run":5,"composition":6})"},
      {"composition", json::Encode(Composition{"fail", "w", "s2", {"m2"}}),
       R"({"state":"fail","words":"w","sdk":"s2","machines":["m2"]})"},
      {"composition, state only", json::Encode(Composition{"not-run", "", "", {}}), R"({"state":"not-run"})"},
      {"verdict", json::Encode(fullVerdict()),
       R"({"v":1,"group":"main","heads":"3f9a0c12b7de","trunk":{"acme/api":"t1"},"state":"fail",)"
       R"("failed":{"test":"TestA","machine":"m1","words":"boom"},"levels":{"unit":{"run":3,"kept":2,"skipped":1}},)"
       R"("took":{"queue":1,"clone":2,"unit":3,"integration-setup":4,"integration-run":5,"composition":6},)"
       R"("machines":["m1"],"sdk":"s1","composition":{"state":"fail","words":"w","sdk":"s2","machines":["m2"]},)"
       R"("over-bound":["unit"]})"},
      {"verdict, always written only", json::Encode(Verdict{}), R"({"v":0,"group":"","heads":"","state":""})"},
      {"source", json::Encode(Source{1, "main", {{"acme/api", "t1"}}}),
       R"({"v":1,"group":"main","heads":{"acme/api":"t1"}})"},
      {"source, empty", json::Encode(Source{}), R"({"v":0,"group":"","heads":{}})"},
      {"head", json::Encode(Head{"acme/api", 17, "h1"}), R"({"repository":"acme/api","number":17,"head":"h1"})"},
      {"candidate module", json::Encode(CandidateModule{kFP2, "nosrc", kManifest}),
       R"({"fp2":")" + kFP2 + R"(","none2":"nosrc","manifest":")" + kManifest + R"("})"},
      {"candidate module, empty", json::Encode(CandidateModule{}), "{}"},
      {"candidate", json::Encode(fullCandidate()),
       R"({"v":1,"group":"main","base":7,"heads":"f38d68bdc4dd","pulls":[{"repository":"acme/api","number":17,)"
       R"("head":"h1","modules":["web"],"fps":{"web":{"fp2":")" +
           kFP2 + R"(","none2":"nosrc","manifest":")" + kManifest + R"("}}}],"fpset":"b55451c5158c"})"},
      {"candidate, always written only", json::Encode(Candidate{}),
       R"({"v":0,"group":"","base":0,"heads":"","pulls":[]})"},
      {"candidate pull, always written only", json::Encode(CandidatePull{}),
       R"({"repository":"","number":0,"head":"","modules":[]})"},
      {"step", json::Encode(fullStep()),
       R"({"v":1,"id":"s1","tool":"go-test","node":"n1","state":"failed","started":"2025-03-26T09:05:07.25Z",)"
       R"("ended":"2025-03-26T09:06:00Z","reason":"why","result":{"ok":false}})"},
      {"step, always written only", json::Encode(Step{}),
       R"({"v":0,"id":"","tool":"","node":"","state":"","started":"0001-01-01T00:00:00Z"})"},
  };
  // Compared as text and not as parsed JSON, since parsed objects could be equal with their keys
  // in another order.
  for (const auto& row : rows) EXPECT_EQ(row.written, row.want) << row.record;
}

}  // namespace
}  // namespace wirl::delivery
