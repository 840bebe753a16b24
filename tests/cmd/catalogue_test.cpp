// The catalogue as a caller sees it: names, descriptions and input schemas to the byte, in the
// order tools/list gives them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "wirl-sdk/stdio/transport.h"

namespace {

// Pins the catalogue from two sides. One test compares what Catalogue() returns with a table
// written out by hand; the other serves a single catalogue from two threads and plays the host of
// each. There the test sends a tool call, reads the request that the tool makes back to its host,
// replies to it, and reads the tool's final answer.
struct Entry {
  std::string name, description, input;
};

TEST(Catalogue, lists_every_tool_with_its_exact_words_in_order) {
  const Entry want[] = {
      {"checker_verdicts",
       R"-(The verdicts the checker holds, each as stored under verdicts.<group>.<heads>: its state, what failed first, the tests run, kept and skipped per level, the time of each part, the trunk heads it judged against and the composition, with the full report of the status each pull request carries (the line the forge shows is cut at 140 characters, this is not). With a group, that group's only. Read-only.)-",
       R"-({"properties":{"group":{"description":"the delivery group's branch name","type":"string"}},"type":"object"})-"},
      {"checker_pull",
       R"-(The verdict that judges one pull request and the full report of its status wirl/check; for an hq pull request, that hq is judged by merge-check until issue 1296. Read-only.)-",
       R"-({"properties":{"number":{"description":"the pull request's number","type":"integer"},"repository":{"description":"\u003cowner\u003e/\u003cname\u003e","type":"string"}},"required":["repository","number"],"type":"object"})-"},
      {"checker_kept",
       R"-(The kept verdicts of passing packages, each as stored under kept.<level>.<digest>: the package, its tests, the time they took, the toolchain and when it was kept. With a level, that level's; with a level and a digest, that one. Read-only.)-",
       R"-({"properties":{"digest":{"description":"the package's digest, with a level","type":"string"},"level":{"description":"the level","enum":["unit","integration"],"type":"string"}},"type":"object"})-"},
      {"checker_previews",
       R"-(The merge previews the checker holds, each as stored under previews.<repository>.<head>.<trunk>: the merge commit, per module directory its tree, manifest digest and lock hashes, or the files in conflict. With a repository, that repository's; with a head (7 or more characters) only that head's. Keys that are no preview key are listed as unreadable. Read-only.)-",
       R"-({"properties":{"head":{"description":"a pull request head commit, or a prefix of at least 7 characters","type":"string"},"repository":{"description":"\u003cowner\u003e/\u003cname\u003e","type":"string"}},"type":"object"})-"},
      {"checker_status",
       R"-(What holds the checker back and what runs: the capacity per node (the setting, the default one step per node), whether the controller's delivery plans in their build phase hold a key (no new check starts while one does), the steps in flight on the build modules by node, and the candidates without a verdict for their heads. The steps the checker holds waiting for a place are in its process, not in a bucket, and the answer says so. Read-only.)-",
       R"-({"properties":{},"type":"object"})-"},
      {"checker_try",
       R"-(Try a pushed head before its pull request is opened: the checker judges it as it judges a pull request's head, merged onto its trunk's head, its unit and integration levels through the build modules, and owes the forge nothing. Answers the try's id at once; checker_try_read reads where it stands. A try of the same head that waits or runs is the answer to a second ask; at most 4 wait or run at once, wirl-wide. A repository the checker checks no level of (hq, one whose trunk the gate does not name) is refused.)-",
       R"-({"properties":{"head":{"description":"the full commit to try, 40 or 64 hex digits","type":"string"},"level":{"description":"only this level; both when absent","enum":["unit","integration"],"type":"string"},"repository":{"description":"\u003cowner\u003e/\u003cname\u003e","type":"string"},"tests":{"description":"a go test -run pattern: only those tests run, and nothing is kept","type":"string"},"trunk":{"description":"the trunk commit to merge it onto, or the trunk's branch for its head now; the trunk's head when absent","type":"string"}},"required":["repository","head"],"type":"object"})-"},
      {"checker_try_read",
       R"-(Where a try stands, as stored: queued, running, or its end (pass, fail, or error when it could not run), with what was said of it, the head and the trunk commit it was merged onto, the time it took and what failed first. Read-only.)-",
       R"-({"properties":{"id":{"description":"the try's id, try-\u003cdigits\u003e","type":"string"}},"required":["id"],"type":"object"})-"},
  };
  std::vector<wirl::stdio::Tool> tools = Catalogue();
  // Must stop the test on a mismatch: the loop below runs to tools.size() and indexes want with
  // it, so an eighth tool would read past the seven entries.
  ASSERT_EQ(tools.size(), std::size(want));
  // Entries pair up by position, so a tool inserted in the catalogue needs its row at the same
  // place here, or each row after it fails too.
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].Name, want[i].name);
    EXPECT_EQ(tools[i].Description, want[i].description) << want[i].name;
    // Compares bytes, not parsed JSON: a reordered key or an added space fails even where the
    // schema means the same.
    EXPECT_EQ(tools[i].Input.bytes, want[i].input) << want[i].name;
  }
}

TEST(Catalogue, each_loop_that_serves_it_reads_through_its_own_session) {
  // One catalogue, two loops at once: while the first loop's call waits for its host, the
  // second loop's call must ask its own host, not the session the first call is wired to.
  std::vector<wirl::stdio::Tool> tools = Catalogue();
  struct Served {
    std::shared_ptr<wirl::stdio::MemoryTransport> host = std::make_shared<wirl::stdio::MemoryTransport>();
    std::thread loop;
    // The loop ends at the end of its input, whatever the checks found.
    ~Served() {
      host->CloseInput();
      if (loop.joinable()) loop.join();
    }
  } served[2];
  for (Served& s : served) {
    // Both threads refer to the same tools, which is the sharing under test. The vector is
    // declared before served, so it is destroyed only after both destructors have joined their
    // threads.
    s.loop = std::thread([&tools, host = s.host] { (void)wirl::stdio::ServeOver("test", tools, host); });
    s.host->Send(R"({"id":1,"method":"tools/call","params":{"name":"checker_kept","arguments":{}}})");
    auto request = s.host->Next();
    ASSERT_TRUE(request.has_value());
    // The call is left unanswered here, so the second pass starts while the first tool still
    // waits. Both hosts expect bundle-1: request ids numbered across the loops would fail on the
    // second.
    EXPECT_EQ(*request, R"({"id":"bundle-1","jsonrpc":"2.0","method":"wirl/state.keys","params":{"state":"kept"}})");
  }
  // Replies start only once both requests have been read, so the two calls overlap.
  for (Served& s : served) {
    s.host->Send(R"({"id":"bundle-1","result":[]})");
    auto answer = s.host->Next();
    ASSERT_TRUE(answer.has_value());
    // An empty key list leads straight to the answer, with no further request. It bears id 1, that
    // of the host's call, not bundle-1; the result is JSON inside a text string, hence the escaped
    // quotes.
    EXPECT_EQ(*answer, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"kept\":{}}","type":"text"}]}})");
  }
}

}  // namespace
