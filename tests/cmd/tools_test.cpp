// The five view tools through their entries: lenient arguments, the shapes of their answers,
// and the capacity setting as the program wires it.
#include "tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "catalogue.h"
#include "settings.h"
#include "support/memory.h"

namespace {

using memory::CandidateJSON;
using memory::HashOf;

// What one tool call or one capacity read came to: the answer, or the error's text with failed
// set. Comparing both members together means a refusal that happens to carry the wanted words does
// not pass for an answer, nor the reverse.
struct Outcome {
  std::string text;
  bool failed;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
// Lets gtest print an Outcome in a failed comparison. The prefix is what tells apart two outcomes
// of the same text that differ only in the flag.
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << (o.failed ? "failed: " : "") << o.text; }

// Builds the tool list afresh from reader, picks the tool by its exact name and calls its entry
// with an empty Call, so no host or process takes part. args must be valid JSON, because the
// parsed document is used whatever the expectation on it found.
Outcome run(const check::Reader& reader, const std::string& tool, const std::string& args) {
  for (const auto& t : Tools(reader)) {
    if (t.Name != tool) continue;
    auto doc = json::Parse(args);
    // EXPECT and not ASSERT: gtest's fatal assertions return void and cannot stand in a function
    // that returns a value.
    EXPECT_TRUE(doc) << args;
    auto r = t.Run(wirl::stdio::Call{}, doc->root());
    return r ? Outcome{*r, false} : Outcome{r.error().text(), true};
  }
  // A misspelled tool name comes back as a failure with words of its own, so a test that compares
  // the text points at the name.
  return {"no tool " + tool, true};
}

TEST(Tools, read_arguments_leniently) {
  memory::Memory mem;
  auto& c = mem[memory::kCandidates];
  std::vector<memory::PR> pulls = {{"acme/api", 17, "aaaa"}, {"acme/api", -3, "bbbb"}};
  c.values["main"] = CandidateJSON("main", pulls);
  // The tail of an answer whose start is key: it begins with the quote that closes the key's
  // string, so key + none is one whole JSON object.
  const std::string none = R"(","verdict":null,"note":"no verdict yet for the heads of its candidate"})";
  // Left open after the hash on purpose. The hash is taken from the same pulls as the stored
  // candidate, so the wanted key follows any change to them.
  const std::string key = R"({"key":"main.)" + HashOf(pulls);
  auto r = mem.reader();
  // The number echoed in a refusal shows how the argument was read: text or a missing member gives
  // #0, and 1e300 stops at the largest int64. A filter of the wrong type reads as empty and so
  // filters nothing: the head 1234567 given as a number is not refused for its length or form. The
  // level "system" is refused only when a digest comes with it.
  struct {
    const char* tool;
    std::string args;
    Outcome want;
  } rows[] = {
      {"checker_pull", R"({"repository":"acme/api","number":17.9})", {key + none, false}},
      {"checker_pull", R"({"repository":"acme/api","number":-3.5})", {key + none, false}},
      {"checker_pull", R"({"repository":"acme/api","number":"17"})", {"no candidate holds acme/api#0", true}},
      {"checker_pull", R"({"repository":"acme/api"})", {"no candidate holds acme/api#0", true}},
      {"checker_pull",
       R"({"repository":"acme/api","number":1e300})",
       {"no candidate holds acme/api#9223372036854775807", true}},
      {"checker_pull",
       R"({"repository":"acme/api","number":-1e300})",
       {"no candidate holds acme/api#-9223372036854775808", true}},
      {"checker_pull", R"({"repository":["acme/api"],"number":17})", {"no candidate holds #17", true}},
      {"checker_pull", R"({"Repository":"acme/api","number":17})", {"no candidate holds #17", true}},
      {"checker_verdicts", R"({"group":7})", {R"({"verdicts":null})", false}},
      {"checker_verdicts", "{}", {R"({"verdicts":null})", false}},
      {"checker_kept", R"({"level":"system"})", {R"({"kept":{}})", false}},
      {"checker_kept",
       R"({"level":"system","digest":"0a"})",
       {R"(delivery: the level "system" is not unit or integration)", true}},
      {"checker_kept", R"({"level":1,"digest":"0a"})", {R"(delivery: the level "" is not unit or integration)", true}},
      {"checker_kept", R"({"digest":"0a"})", {R"(delivery: the level "" is not unit or integration)", true}},
      {"checker_previews", "{}", {R"({"previews":[],"unreadable":null})", false}},
      {"checker_previews", R"({"head":1234567})", {R"({"previews":[],"unreadable":null})", false}},
      {"checker_previews",
       R"({"head":"4f2a9c"})",
       {R"(the head "4f2a9c" is too short: give at least 7 characters)", true}},
      {"checker_previews",
       R"({"head":"a\"\\\u0007"})",
       {R"(the head "a\"\\\a" is too short: give at least 7 characters)", true}},
      {"checker_status",
       R"({"anything":[1,2]})",
       {R"({"capacity":{},"capacity_note":"the capacity setting cannot be read from here","default_per_node":1,"plans_building":{"readable":true,"keys":[],"holds":false},"running_steps":[],"running_by_node":{},"unjudged_candidates":["main"],"notes":["the steps the checker holds waiting for a place are in its process and in no bucket: a candidate without a verdict while a plan key exists, or while its node runs as many steps as its capacity, is held"]})",
        false}},
  };
  for (const auto& row : rows) EXPECT_EQ(run(r, row.tool, row.args), row.want) << row.tool << " " << row.args;
}

// Seven characters is the least a head may have. "4f2a9c" has six and is refused; "4f2a9c0" has
// seven and finds the stored head 4f2a9c01 by its start.
TEST(Tools, previews_refuse_a_short_head_before_reading) {
  memory::Memory mem;
  mem[memory::kPreviews].values["acme/api.4f2a9c01.9b1d0733"] = "{}";
  auto r = mem.reader();
  EXPECT_TRUE(run(r, "checker_previews", R"({"head":"4f2a9c"})").failed);
  // Has to stand before the second call, which does read the bucket and would leave its calls
  // there.
  EXPECT_TRUE(mem[memory::kPreviews].calls.empty());
  EXPECT_EQ(
      run(r, "checker_previews", R"({"head":"4f2a9c0"})").text,
      R"({"previews":[{"key":"acme/api.4f2a9c01.9b1d0733","repository":"acme/api","head":"4f2a9c01","trunk":"9b1d0733","preview":{}}],"unreadable":null})");
}

// The words of the bucket's error must reach the caller with nothing put before or after them.
TEST(Tools, pass_read_failures_on_unchanged) {
  memory::Memory mem;
  // All four listings refuse at once, so the answers below also show which bucket's failure a tool
  // reports when it could meet more than one.
  for (const char* b : {memory::kVerdicts, memory::kKept, memory::kCandidates, memory::kPreviews})
    mem[b].keysError = std::string("listing ") + b + " refused";
  auto r = mem.reader();
  EXPECT_EQ(run(r, "checker_verdicts", "{}"), (Outcome{"listing verdicts refused", true}));
  // Without arguments the pull would be "#0", which no candidate holds; the listing's failure is
  // reported instead of that refusal.
  EXPECT_EQ(run(r, "checker_pull", "{}"), (Outcome{"listing wirl-delivery-indexer.candidates refused", true}));
  EXPECT_EQ(run(r, "checker_kept", "{}"), (Outcome{"listing kept refused", true}));
  EXPECT_EQ(run(r, "checker_previews", "{}"), (Outcome{"listing previews refused", true}));
  // The verdicts' listing refuses too, but the status answers with the failure of the candidates'
  // listing.
  EXPECT_EQ(run(r, "checker_status", "{}"), (Outcome{"listing wirl-delivery-indexer.candidates refused", true}));
}

// The answers written row by row as the rows are read are the rows' own written form, wrapped;
// a read that fails after rows were written fails the whole answer.
TEST(Tools, write_rows_as_read_in_the_rows_written_form) {
  // Each bucket mixes rows that are answered with rows that are not: an empty value, or a key
  // without the parts its bucket's keys have. Spaces inside the values show that a row is written
  // anew and not copied.
  memory::Memory mem;
  const std::vector<memory::PR> pulls = {{"acme/api", 3, "h3"}};
  mem[memory::kCandidates].values["g"] = CandidateJSON("g", pulls);
  auto& verdicts = mem[memory::kVerdicts].values;
  verdicts["g." + HashOf(pulls)] = memory::VerdictJSON("g", HashOf(pulls), {{"acme/api", "t"}}, "pass",
                                                       memory::kBothLevels);
  // The loose spaces and the "<&>" are there so that a difference in spacing or escaping between
  // the tool's writer and json::Encode shows.
  verdicts["h." + HashOf(pulls)] = R"( {"v":1, "group":"h", "heads":"0123456789ab", "state":"running", "said":"<&>"} )";
  verdicts["i.empty"] = "";
  auto& kept = mem[memory::kKept].values;
  // 2.50 must keep its last zero: the spaces go, but a number's own digits stay as they were
  // stored.
  kept["unit.0a"] = R"({ "package" : "p", "tests": [1, 2.50] })";
  // A stored null is a value and is answered as null, while the empty value of unit.0c below is
  // left out.
  kept["integration.0b"] = "null";
  kept["unit.0c"] = "";
  kept["junk"] = "1";
  auto& previews = mem[memory::kPreviews].values;
  previews["acme/api.4f2a9c0d.t1"] = R"({"merge": "m1"})";
  previews["acme/web.4f2a9c0e.t2"] = R"([ "conflict" ])";
  // A key that does not split into repository, head and trunk is not dropped: it is named under
  // "unreadable".
  previews["nokey"] = "2";
  auto r = mem.reader();

  auto rows = r.Verdicts("");
  ASSERT_TRUE(rows) << rows.error().text();
  // Two of the three stored: i.empty is left out. Without this count, the comparison below would
  // also pass if the reader and the tool both lost a row.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(run(r, "checker_verdicts", "{}"), (Outcome{R"({"verdicts":)" + json::Encode(*rows) + "}", false}));
  auto keptRows = r.Kept("", "");
  ASSERT_TRUE(keptRows) << keptRows.error().text();
  // Spelled out in full, so that the bytes do not rest on the encoder alone. The rows come in key
  // order, integration.0b before unit.0a, though they were stored the other way round; unit.0c and
  // junk are missing.
  EXPECT_EQ(run(r, "checker_kept", "{}"),
            (Outcome{R"({"kept":{"integration.0b":null,"unit.0a":{"package":"p","tests":[1,2.50]}}})", false}));
  EXPECT_EQ(run(r, "checker_kept", "{}").text, R"({"kept":)" + json::Encode(*keptRows) + "}");
  auto found = r.Previews("", "");
  ASSERT_TRUE(found) << found.error().text();
  // No wrapping here: what the reader returns for previews already encodes to the whole object,
  // with both "previews" and "unreadable".
  EXPECT_EQ(run(r, "checker_previews", "{}"), (Outcome{json::Encode(*found), false}));
  EXPECT_NE(json::Encode(*found).find(R"("preview":["conflict"]}],"unreadable":["nokey"]})"), std::string::npos);

  // The same reader r is used on, so these errors must take effect after it was made. Each failing
  // key comes after a good row in name order, which puts the failure behind rows already written.
  // i.empty and unit.0c were passed over while merely empty; a refused read of them must fail the
  // answer instead.
  mem[memory::kVerdicts].getErrors["i.empty"] = "verdict refused";
  mem[memory::kKept].getErrors["unit.0c"] = "kept refused";
  mem[memory::kPreviews].getErrors["acme/web.4f2a9c0e.t2"] = "preview refused";
  EXPECT_EQ(run(r, "checker_verdicts", "{}"), (Outcome{"verdict refused", true}));
  EXPECT_EQ(run(r, "checker_kept", "{}"), (Outcome{"kept refused", true}));
  EXPECT_EQ(run(r, "checker_previews", "{}"), (Outcome{"preview refused", true}));
}

// A caller's text echoed in a failure is cut, so that a 16 MiB argument gives a small answer; a
// text within the bound is echoed whole.
TEST(Tools, cut_a_long_argument_in_their_failures) {
  memory::Memory mem;
  auto r = mem.reader();
  // 16 << 20 is 16777216, the count the cut texts below must give.
  const std::string huge(16 << 20, '<');
  const std::string cut = std::string(1024, '<') + "... (16777216 bytes)";
  // Exactly 1024 bytes, the longest text that is echoed without a cut or a count.
  const std::string within(1024, '<');
  // Where the message quotes the text, the closing quote comes right after the 1024 bytes and the
  // dots and count stand outside it.
  struct {
    const char* tool;
    std::string args;
    std::string want;
  } rows[] = {
      {"checker_pull", R"({"repository":")" + huge + R"(","number":3})", "no candidate holds " + cut + "#3"},
      {"checker_pull", R"({"repository":")" + within + R"(","number":3})", "no candidate holds " + within + "#3"},
      {"checker_kept", R"({"level":")" + huge + R"(","digest":"0a"})",
       "delivery: the level \"" + std::string(1024, '<') + "\"... (16777216 bytes) is not unit or integration"},
      {"checker_kept", R"({"level":"unit","digest":")" + huge + R"("})",
       "delivery: \"" + std::string(1024, '<') + "\"... (16777216 bytes) is not a digest, lowercase hex"},
  };
  for (const auto& row : rows) {
    auto got = run(r, row.tool, row.args);
    EXPECT_TRUE(got.failed) << row.tool;
    EXPECT_EQ(got.text, row.want) << row.tool;
    // The longest of these is about 1100 bytes: 1024 kept, 20 for the dots and the count, and the
    // words around them.
    EXPECT_LT(got.text.size(), 2048u) << row.tool;
  }
}

// The capacity setting of one case: the variables cleared before and after, and a folder for its
// settings files.
class CapacitySetting : public ::testing::Test {
 protected:
  // Clears what the test run itself may have inherited from its environment.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run after this one.
  static void clear() {
    unsetenv("WIRL_CHECKER_SETTINGS");
    unsetenv("WIRL_CHECKER_CAPACITY");
  }
  // Calls Capacity anew each time and keeps nothing, so a test can change a variable or the file
  // between two calls and see the effect.
  static Outcome capacity() {
    auto c = Capacity();
    return c ? Outcome{*c, false} : Outcome{c.error().text(), true};
  }
  // gtest makes a new fixture object for each test, so each test has an empty folder, removed when
  // the fixture is destroyed after TearDown.
  SettingsDir files_;
};

TEST_F(CapacitySetting, comes_from_the_variables_without_a_settings_file) {
  // With neither variable set the setting is empty text, not a failure.
  EXPECT_EQ(capacity(), (Outcome{"", false}));
  setenv("WIRL_CHECKER_CAPACITY", "n1=2", 1);
  EXPECT_EQ(capacity(), (Outcome{"n1=2", false}));
  // A settings variable that is set but empty counts as not set, and the capacity variable still
  // answers.
  setenv("WIRL_CHECKER_SETTINGS", "", 1);
  EXPECT_EQ(capacity(), (Outcome{"n1=2", false}));
}

TEST_F(CapacitySetting, comes_from_the_settings_file_read_at_every_call) {
  const std::string path = files_.path("settings.json");
  // Must never be seen below: once a settings file is named, the variable is not a fallback, not
  // even when the file leaves the capacity out.
  setenv("WIRL_CHECKER_CAPACITY", "never=1", 1);
  setenv("WIRL_CHECKER_SETTINGS", path.c_str(), 1);
  // The text is passed on as written, spaces and stray commas included. The member's name matches
  // in any case, unlike a tool's argument, and other members are passed over.
  struct {
    std::string content;
    Outcome want;
  } rows[] = {
      {R"({"capacity":" n1 = 3,, "})", {" n1 = 3,, ", false}},
      {R"({"CAPACITY":"n2=1","other":[1]})", {"n2=1", false}},
      {"{}", {"", false}},
      {R"({"capacity":null})", {"", false}},
  };
  // The variable keeps the same path throughout while the file behind it changes, so a value kept
  // from an earlier call would fail the next row.
  for (const auto& row : rows) {
    files_.write("settings.json", row.content);
    EXPECT_EQ(capacity(), row.want) << row.content;
  }
  // null reads as empty above, but a number is refused here. So are an empty file and a second
  // value after the first.
  for (const char* bad : {R"({"capacity":3})", "not json", "", R"({"capacity":"a"} {})"}) {
    files_.write("settings.json", bad);
    EXPECT_TRUE(capacity().failed) << bad;
  }
  // A named file that is gone is a failure as well, rather than an empty setting.
  std::filesystem::remove(path);
  EXPECT_EQ(capacity(), (Outcome{"open " + path + ": no such file or directory", true}));
}

// Only a regular file within the bound is read; anything else is refused at once, without
// blocking in open(2) or reading without end.
TEST_F(CapacitySetting, reads_only_a_regular_file_within_the_bound) {
  const std::string fifo = files_.fifo("fifo");
  const std::string padded = R"({"capacity":"n1=1"})";
  // Padded with spaces, which JSON allows after a value, to exactly 1048576 bytes: the 19 bytes of
  // the object and 1048557 spaces. big has one space more, so only the size can be what refuses
  // it.
  const std::string bound = files_.write("bound", padded + std::string((1 << 20) - padded.size(), ' '));
  const std::string big = files_.write("big", padded + std::string((1 << 20) + 1 - padded.size(), ' '));
  // /dev/zero never ends, opening a FIFO to read would by default wait for a writer, and a
  // directory can be opened but is no file to read.
  struct {
    std::string path;
    Outcome want;
  } rows[] = {
      {"/dev/zero", {"/dev/zero is not a regular file", true}},
      {fifo, {fifo + " is not a regular file", true}},
      {files_.dir(), {files_.dir() + " is not a regular file", true}},
      {big, {big + " is larger than 1048576 bytes", true}},
      {bound, {"n1=1", false}},
  };
  for (const auto& row : rows) {
    setenv("WIRL_CHECKER_SETTINGS", row.path.c_str(), 1);
    EXPECT_EQ(capacity(), row.want) << row.path;
  }
}

}  // namespace
