// The report verb of the built local host over the built tool server: the page is made from the
// tools' answers (the tries from checker_try_read for each id of the host's tries bucket), a
// tool's failure stands in its part, and where the page went is said.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace devhost::testing {
namespace {

namespace fs = std::filesystem;

testsupport::Ran run(std::vector<std::string> args) {
  std::vector<std::string> argv = {WIRL_DEVHOST_BIN, "--memory", "--seed", WIRL_SAMPLE_STATE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunToEnd(std::move(argv), {"WIRL_CHECKER_CAPACITY=ci-1=2,ci-2=2,ci-3=0"});
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& page, const std::string& what) {
  size_t n = 0;
  for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
  return n;
}

struct Folder {
  fs::path path = fs::temp_directory_path() / ("devhost-report-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

TEST(DevHostReport, the_sample_state_makes_a_page_of_every_part) {
  Folder dir;
  fs::path file = dir.path / "state.html";
  auto r = run({"report", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("wrote the page of the checker's state to " + file.string() +
                       " (5 verdicts, 3 kept, 3 previews, 3 running steps, 4 tries); the tools answered in "),
            std::string::npos)
      << r.err;
  std::string page = slurp(file);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 100);
  EXPECT_EQ(count(page, "<tr class=\"verdict\""), 5u);
  EXPECT_EQ(count(page, "<tr class=\"try\">"), 4u);
  EXPECT_EQ(count(page, "<tr class=\"node"), 3u);
  EXPECT_EQ(count(page, "class=\"failure\""), 0u);
  EXPECT_NE(page.find("state <code class=\"state-file\">in memory</code>"), std::string::npos);
  // What a try said comes from checker_try_read's answer, as stored.
  EXPECT_NE(page.find("1 test failed"), std::string::npos);
  EXPECT_NE(page.find("TestCart/empty: want 0 items, got 1"), std::string::npos);

  // "-" is standard output, byte for byte the page a file gets but for the time it was made.
  auto out = run({"report", "-"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.out.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(out.err.find("to standard output"), std::string::npos) << out.err;
  EXPECT_EQ(count(out.out, "<tr class=\"try\">"), 4u);
}

TEST(DevHostReport, the_page_names_the_state_file_it_was_made_from) {
  Folder dir;
  fs::path state = dir.path / "state.db";
  fs::path file = dir.path / "state.html";
  auto r = testsupport::RunToEnd(
      {WIRL_DEVHOST_BIN, "--state", state.string(), "--seed", WIRL_SAMPLE_STATE, "report", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // By its file name: a page passed around does not carry the folders of whoever made it.
  std::string page = slurp(file);
  EXPECT_NE(page.find("state <code class=\"state-file\">state.db</code>"), std::string::npos);
  EXPECT_EQ(page.find(dir.path.string()), std::string::npos);
}

// The page written over the state file, by whatever path names either, would leave a state that
// no host can open: it is refused before anything is written, and the state stays whole.
TEST(DevHostReport, a_page_onto_the_state_is_refused) {
  Folder dir;
  fs::path state = dir.path / "state.db";
  auto seeded = testsupport::RunToEnd({WIRL_DEVHOST_BIN, "--state", state.string(), "--seed", WIRL_SAMPLE_STATE,
                                       "--dump=" + (dir.path / "before.json").string()});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  fs::path sym = dir.path / "sym.db", hard = dir.path / "hard.db";
  fs::create_symlink(state, sym);
  fs::create_hard_link(state, hard);
  fs::path fresh = dir.path / "fresh.db";
  struct Case {
    fs::path state, page;
  } cases[] = {
      {state, state},
      {state, dir.path / "." / "state.db"},
      {state, sym},
      {state, hard},
      {sym, state},
      {hard, state},
      // A state file made by this very run.
      {fresh, fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.string());
    auto r = testsupport::RunToEnd({WIRL_DEVHOST_BIN, "--state", c.state.string(), "report", c.page.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "wirl-dev-host: the page \"" + c.page.string() + "\" is the state file \"" + c.state.string() +
                         "\" itself: give another file, or - for standard output\n");
    auto after = testsupport::RunToEnd({WIRL_DEVHOST_BIN, "--state", state.string(), "--dump"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, slurp(dir.path / "before.json"));
  }
}

TEST(DevHostReport, a_failing_tool_shows_its_message_and_the_rest_is_written) {
  Folder dir;
  fs::path snapshot = dir.path / "bad.json";
  std::ofstream(snapshot) << R"({"verdicts":{"main.0123456789ab":{"v":2}},"tries":{"junk":{"v":1}}})";
  fs::path file = dir.path / "state.html";
  auto r = run({"--load", snapshot.string(), "report", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("(0 verdicts, 3 kept, 3 previews, 3 running steps, 5 tries; failures shown in their parts: 2)"),
            std::string::npos)
      << r.err;
  std::string page = slurp(file);
  EXPECT_NE(page.find("<b>checker_verdicts</b> failed: main.0123456789ab holds what is not a verdict: delivery: "),
            std::string::npos);
  EXPECT_NE(page.find("<b>checker_try_read</b> failed: &quot;junk&quot; is not a try&#39;s id, try-&lt;digits&gt;"),
            std::string::npos);
  EXPECT_EQ(count(page, "<tr class=\"try\">"), 5u);
  EXPECT_EQ(count(page, "<tr class=\"node"), 3u);
}

TEST(DevHostReport, a_program_that_cannot_start_is_told_in_every_part) {
  Folder dir;
  fs::path file = dir.path / "state.html";
  auto r = run({"--program", (dir.path / "no-such-program").string(), "report", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("failures shown in their parts: 8)"), std::string::npos) << r.err;
  std::string page = slurp(file);
  // The four tools' parts and the four tries of the sample.
  EXPECT_EQ(count(page, "failed: cannot start &quot;" + (dir.path / "no-such-program").string()), 8u);
}

TEST(DevHostReport, a_page_that_cannot_be_written_is_said_so) {
  Folder dir;
  auto r = run({"report", dir.path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the page"), std::string::npos) << r.err;
  auto empty = run({"report", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("report names no file"), std::string::npos) << empty.err;
}

}  // namespace
}  // namespace devhost::testing
