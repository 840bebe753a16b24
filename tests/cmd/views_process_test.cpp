// The five view tools in the built program, under a host that answers from buckets named as
// the platform names them: a wrong bucket name, a missing sort or a wrong member order shows
// in the exact answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "catalogue.h"
#include "settings.h"
#include "support/host.h"
#include "support/memory.h"

namespace {

using memory::CandidateJSON;
using memory::HashOf;
using memory::PR;
using testhost::ParseToolReply;
using testhost::TestHost;

// Runs the view tools in the real program against one small made-up platform state and compares
// their answers as text. World fills the buckets, hostBuckets hands them to a TestHost, and
// toolText turns each reply into one string that also shows whether the call failed. One test
// reads the healthy state with each tool; others make chosen reads fail, or change the settings
// file between calls, and check how far the effect spreads. The last test needs no buckets and
// compares the served tool list with Catalogue.
const std::string kHead = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
// Its first 12 digits, like those of kHead, appear in the expected report line, so the two must
// differ early.
const std::string kTrunk = "0f1e2d3c4b5a69788796a5b4c3d2e1f001234567";
// The note that checker_status gives about held steps, which its answer cannot show as data. It
// must match the program's wording exactly.
const std::string kHeld = "the steps the checker holds waiting for a place are in its process and in no bucket: a "
                          "candidate without a verdict while a plan key exists, or while its node runs as many steps "
                          "as its capacity, is held";

// A platform state with one judged candidate, main, and one without a verdict, waiting. Members
// are initialised in the order they are declared, so mainPulls must stay above verdictKey and
// verdict, which are both computed from it.
struct World {
  memory::Memory mem;
  std::vector<PR> mainPulls = {{"acme/api", 17, kHead}};
  // A verdict is filed under its group and the hash of the candidate's heads, so a candidate whose
  // heads change no longer meets its old verdict.
  std::string verdictKey = "main." + HashOf(mainPulls);
  std::string verdict = memory::VerdictJSON("main", HashOf(mainPulls), {{"acme/api", kTrunk}}, "pass",
                                            memory::kBothLevels);
  World() {
    mem[memory::kCandidates].values["main"] = CandidateJSON("main", mainPulls);
    // No verdict is stored for these heads, which makes this the one candidate that checker_status
    // lists as unjudged.
    mem[memory::kCandidates].values["waiting"] = CandidateJSON("waiting", {{"acme/web", 4, "cccc"}});
    mem[memory::kVerdicts].values[verdictKey] = verdict;
    mem[memory::kKept].values["unit.0a1b"] = R"({"package":"acme/api/svc","tests":3})";
    // An array, and a number with a trailing zero: the answer must show [1,2.50] as stored, so a
    // value that was read and rewritten as 2.5 would fail.
    mem[memory::kKept].values["integration.ff"] = R"([1,2.50])";
    mem[memory::kPreviews].values["acme/api.4f2a9c01.9b1d0733"] = R"({"merge":"c0ffee"})";
    // Has no dots, so it cannot be split into repository, head and trunk. The tool must name it
    // under "unreadable" and still list the good key.
    mem[memory::kPreviews].values["no-preview-key"] = "1";
    // Stored ahead of p1, while the answer must list p1 first.
    mem[memory::kPlans].values["p2"] = "{}";
    mem[memory::kPlans].values["p1"] = "{}";
    // The fraction of the start time is cut, not rounded: 09:05:07.9 is shown as 09:05:07.
    mem[memory::kGoSteps].values["s1"] =
        R"({"v":1,"id":"s1","tool":"go-test","node":"n1","state":"running","started":"2025-03-26T09:05:07.9Z"})";
    // The zero time means that no start is known, so the answer leaves out "since" for this step.
    mem[memory::kNodeSteps].values["s9"] =
        R"({"v":1,"id":"s9","tool":"tsc","node":"n1","state":"running","started":"0001-01-01T00:00:00Z"})";
  }
  // The verdict as it appears inside an answer, after the JSON encoder has written it.
  std::string stored() const { return json::Encode(testhost::RawOf(verdict)); }
};

// The "failed: " prefix lets a single comparison check both the text and the error flag; an answer
// that turned into a failure with the same words would still differ.
std::string toolText(TestHost& host, int id, const std::string& tool, const std::string& args) {
  auto reply = ParseToolReply(host.call(id, tool, args));
  return (reply.isError ? "failed: " : "") + reply.text;
}

TEST(ViewsProcess, each_tool_answers_from_the_platform_buckets) {
  World w;
  // n2=0 must be reported as 0 and not be replaced by the default of 1 per node.
  TestHost host(WIRL_PROGRAM, w.mem.hostBuckets(), {"WIRL_CHECKER_CAPACITY=n1=2,n2=0"});
  // Built from the verdict: head and trunk are cut to 12 digits, and a level that the verdict does
  // not hold is told as not yet run.
  const std::string report = "pass a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 3 run, 3 kept | integration 1 run, 1 kept | "
                             "composition not yet run";
  const std::string row = R"({"key":")" + w.verdictKey + R"(","verdict":)" + w.stored() +
                          R"(,"reports":{"acme/api#17":")" + report + R"("}})";
  EXPECT_EQ(toolText(host, 1, "checker_verdicts", "{}"), R"({"verdicts":[)" + row + "]}");
  // One pull gives the same row as the list of verdicts, without the list around it.
  EXPECT_EQ(toolText(host, 2, "checker_pull", R"({"repository":"acme/api","number":17})"), row);
  EXPECT_EQ(toolText(host, 3, "checker_kept", "{}"),
            R"({"kept":{"integration.ff":[1,2.50],"unit.0a1b":{"package":"acme/api/svc","tests":3}}})");
  EXPECT_EQ(
      toolText(host, 4, "checker_previews", R"({"repository":"acme/api"})"),
      R"({"previews":[{"key":"acme/api.4f2a9c01.9b1d0733","repository":"acme/api","head":"4f2a9c01","trunk":"9b1d0733","preview":{"merge":"c0ffee"}}],"unreadable":["no-preview-key"]})");
  // The two running steps come from different modules but share n1, so running_by_node adds them
  // up to 2. main is missing from the unjudged because its verdict was found.
  EXPECT_EQ(
      toolText(host, 5, "checker_status", "{}"),
      R"({"capacity":{"n1":2,"n2":0},"default_per_node":1,"plans_building":{"readable":true,"keys":["p1","p2"],"holds":true},)"
      R"("running_steps":[{"module":"wirl-build-go","node":"n1","id":"s1","tool":"go-test","since":"2025-03-26T09:05:07Z"},{"module":"wirl-build-node","node":"n1","id":"s9","tool":"tsc"}],)"
      R"("running_by_node":{"n1":2},"unjudged_candidates":["waiting"],"notes":[")" +
          kHeld + R"("]})");

  // Every read went to a bucket by its platform name.
  std::set<std::string> buckets;
  for (const auto& r : host.requests()) {
    auto doc = json::Parse(r.params);
    ASSERT_TRUE(doc) << r.params;
    buckets.insert(doc->root().find("state")->str());
  }
  // Equality of the sets catches a read of an extra bucket as well as a missing one. The checker's
  // own buckets go by bare names, those of other modules carry the module's name in front.
  EXPECT_EQ(buckets,
            (std::set<std::string>{"kept", "previews", "verdicts", "wirl-build-go.steps", "wirl-build-node.steps",
                                   "wirl-controller.plans-building", "wirl-delivery-indexer.candidates"}));
  EXPECT_EQ(host.closeAndWait(), 0);
  EXPECT_EQ(host.stderrText(), "");
}

// Compares the raw reply line, which toolText would unpack. The tool's JSON travels as an escaped
// string inside "content", and a failed tool is still a JSON-RPC result, marked with isError, not
// a JSON-RPC error.
TEST(ViewsProcess, wraps_answers_and_failures_as_tool_results) {
  World w;
  TestHost host(WIRL_PROGRAM, w.mem.hostBuckets());
  EXPECT_EQ(
      host.call(7, "checker_kept", R"({"level":"unit"})"),
      R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"kept\":{\"unit.0a1b\":{\"package\":\"acme/api/svc\",\"tests\":3}}}","type":"text"}]}})");
  EXPECT_EQ(
      host.call(8, "checker_pull", R"({"repository":"acme/api","number":18})"),
      R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"no candidate holds acme/api#18","type":"text"}],"isError":true}})");
}

TEST(ViewsProcess, a_host_failure_reaches_only_the_call_that_met_it) {
  World w;
  TestHost host(WIRL_PROGRAM, w.mem.hostBuckets());
  host.fail("wirl/state.get", -32004, "verdicts: the store is <away>", "verdicts");
  host.fail("wirl/state.keys", -32005, "previews cannot be listed", "previews");
  EXPECT_EQ(toolText(host, 1, "checker_verdicts", "{}"), "failed: verdicts: the store is <away>");
  EXPECT_EQ(toolText(host, 2, "checker_pull", R"({"repository":"acme/api","number":17})"),
            "failed: verdicts: the store is <away>");
  EXPECT_EQ(toolText(host, 3, "checker_previews", "{}"), "failed: previews cannot be listed");
  // Its bucket was given no failure, so the same process still answers in full after three failed
  // calls.
  EXPECT_EQ(toolText(host, 4, "checker_kept", R"({"level":"integration"})"), R"({"kept":{"integration.ff":[1,2.50]}})");
  // An unreadable verdict leaves its candidate out of the unjudged, and says so.
  auto status = toolText(host, 5, "checker_status", "{}");
  EXPECT_NE(status.find(R"("unjudged_candidates":[])"), std::string::npos) << status;
  EXPECT_NE(
      status.find(
          R"("the verdict waiting.)" + HashOf({{"acme/web", 4, "cccc"}}) +
          R"( of the candidate waiting cannot be read, so the candidate is not listed: verdicts: the store is \u003caway\u003e")"),
      std::string::npos)
      << status;
}

// A candidate the host refuses to give is told in the row and in the search, never taken for one
// that holds other heads or none.
TEST(ViewsProcess, a_refused_candidate_is_told_not_taken_for_absent) {
  World w;
  TestHost host(WIRL_PROGRAM, w.mem.hostBuckets());
  // The last argument narrows the failure to the key main, so the candidate waiting stays
  // readable.
  host.fail("wirl/state.get", -32004, "the candidates are away", "wirl-delivery-indexer.candidates", "main");
  // The stored verdict is still shown, but with a note in place of the reports, which need the
  // candidate's pulls.
  EXPECT_EQ(toolText(host, 1, "checker_verdicts", "{}"),
            R"({"verdicts":[{"key":")" + w.verdictKey + R"(","verdict":)" + w.stored() +
                R"(,"note":"the candidate of \"main\" cannot be read: the candidates are away"}]})");
  EXPECT_EQ(toolText(host, 2, "checker_pull", R"({"repository":"acme/api","number":17})"),
            "failed: no candidate that could be read holds acme/api#17, and the candidate main cannot be read: the "
            "candidates are away");
  auto status = toolText(host, 3, "checker_status", "{}");
  EXPECT_NE(
      status.find(
          R"("unjudged_candidates":["waiting"],"notes":["the candidate main cannot be read, so it is not listed: the candidates are away",)"),
      std::string::npos)
      << status;
}

TEST(ViewsProcess, status_reads_the_settings_file_anew) {
  SettingsDir files;
  const std::string path = files.write("settings.json", R"({"capacity":"n1=4"})");
  World w;
  // When a settings file is named, the capacity in the environment must have no effect: "ignored"
  // may not appear in the answer.
  TestHost host(WIRL_PROGRAM, w.mem.hostBuckets(),
                {"WIRL_CHECKER_SETTINGS=" + path, "WIRL_CHECKER_CAPACITY=ignored=1"});
  auto first = toolText(host, 1, "checker_status", "{}");
  // rfind with position 0 tests whether the text starts with the pattern, so the rest of the
  // status does not matter here.
  EXPECT_EQ(first.rfind(R"({"capacity":{"n1":4},"default_per_node":1,)", 0), 0u) << first;
  // Rewritten while the program runs. Naming n1 twice makes the whole setting invalid, so the
  // capacity becomes empty and neither 4 nor 5 is kept.
  files.write("settings.json", R"({"capacity":"n1=4,n1=5"})");
  auto second = toolText(host, 2, "checker_status", "{}");
  EXPECT_EQ(
      second.rfind(
          R"({"capacity":{},"capacity_note":"the capacity setting is not valid: the capacity names n1 twice",)", 0),
      0u)
      << second;
  // A file that has gone must not leave the earlier capacity in force either.
  std::filesystem::remove(path);
  auto third = toolText(host, 3, "checker_status", "{}");
  EXPECT_EQ(third.rfind(R"({"capacity":{},"capacity_note":"the capacity setting cannot be read: open )" + path +
                            R"(: no such file or directory",)",
                        0),
            0u)
      << third;
}

// A settings file that names a FIFO or a device is refused by the status call at once, which
// answers with the reason in its capacity note.
TEST(ViewsProcess, status_refuses_a_settings_file_that_is_no_regular_file) {
  SettingsDir files;
  // Opening a FIFO for reading can block until a writer comes, and /dev/zero never ends, so a
  // program that simply read the file would hang here.
  for (const std::string& path : {files.fifo("fifo"), std::string("/dev/zero")}) {
    World w;
    TestHost host(WIRL_PROGRAM, w.mem.hostBuckets(), {"WIRL_CHECKER_SETTINGS=" + path});
    auto status = toolText(host, 1, "checker_status", "{}");
    EXPECT_EQ(status.rfind(R"({"capacity":{},"capacity_note":"the capacity setting cannot be read: )" + path +
                               R"( is not a regular file",)",
                           0),
              0u)
        << status;
    EXPECT_EQ(host.closeAndWait(), 0);
  }
}

// What tools/list shows is the catalogue itself, entry for entry: its words are asserted where
// the catalogue is made, and here only that the program serves those and no others.
TEST(ViewsProcess, lists_the_catalogue_as_it_is_made) {
  TestHost host(WIRL_PROGRAM);
  host.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  auto line = host.replyTo("1");
  ASSERT_TRUE(line);
  auto doc = json::Parse(*line);
  ASSERT_TRUE(doc) << *line;
  using Entry = std::tuple<std::string, std::string, std::string>;
  std::vector<Entry> listed, made;
  for (json::Value t : doc->root().find("result")->find("tools")->elements())
    listed.emplace_back(t.find("name")->str(), t.find("description")->str(),
                        std::string(t.find("inputSchema")->source()));
  for (const auto& t : Catalogue()) made.emplace_back(t.Name, t.Description, t.Input.bytes);
  // Both lists keep their order, so a missing, extra or moved entry fails, and the schema is
  // compared as source text, not by meaning.
  EXPECT_EQ(listed, made);
}

}  // namespace
