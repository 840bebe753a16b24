// The views over in-memory buckets: rows, reports, notes and failures of each operation, their
// written form byte for byte, and that a host failure comes back unchanged.
#include "check/read.h"

#include <gtest/gtest.h>

#include "support/memory.h"
#include "wirl-sdk/delivery/checker.h"

namespace check {
namespace {

namespace dl = wirl::delivery;
using memory::CandidateJSON;
using memory::HashOf;
using memory::kBothLevels;
using memory::PR;
using memory::VerdictJSON;

// Full-length heads, so that the expected report lines also show the cut to twelve characters.
const std::string kHeadA = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
const std::string kTrunkA = "0f1e2d3c4b5a69788796a5b4c3d2e1f001234567";

// Gives a success and a failure one comparable form: the JSON of the value, or "error: " and the
// text. A table can then hold both kinds of outcome in one column.
template <class T>
std::string text(const base::Result<T>& r) {
  return r ? json::Encode(*r) : "error: " + r.error().text();
}

// Verdicts of every kind of join, and the candidates they join to.
struct World {
  memory::Memory mem;
  std::vector<PR> mainPulls = {{"acme/api", 17, kHeadA}};
  // The verdict stored for these two pulls has a trunk head for acme/api only, so acme/web gets a
  // reason where its report line would be. The pulls are also given out of repository order.
  std::vector<PR> relPulls = {{"acme/web", 5, "cccc"}, {"acme/api", 20, "bbbb"}};
  // Upper-case letters in both repository and head make the candidate's own hash differ from the
  // gate's form.
  std::vector<PR> upperPulls = {{"Acme/Web", 4, "ABCDEF0123"}};
  std::vector<PR> hqPulls = {{"brimble/hq", 3, "dddd"}};
  // Each is a verdict key: the escaped group, a dot, and the hash of the heads.
  std::string mainKey, relKey, upperKey, hqKey, goneKey, movedKey;

  World() {
    auto& c = mem[memory::kCandidates];
    auto& v = mem[memory::kVerdicts];
    c.values["main"] = CandidateJSON("main", mainPulls);
    // The dot separates group and hash in a verdict key, so a dot inside a group has to be
    // escaped. Here " " is =20 and "." is =2e.
    c.values["release=202=2e4"] = CandidateJSON("release 2.4", relPulls);
    c.values["upper"] = CandidateJSON("upper", upperPulls);
    c.values["hqonly"] = CandidateJSON("hqonly", hqPulls);
    // This candidate has moved on to the head "new", while its verdict further down is stored for
    // the head "old".
    c.values["moved"] = CandidateJSON("moved", {{"acme/api", 9, "new"}});

    mainKey = "main." + HashOf(mainPulls);
    v.values[mainKey] = VerdictJSON("main", HashOf(mainPulls), {{"acme/api", kTrunkA}}, "pass", kBothLevels);
    relKey = "release=202=2e4." + HashOf(relPulls);
    v.values[relKey] = VerdictJSON("release 2.4", HashOf(relPulls), {{"acme/api", "t1"}}, "running");
    // Stored under the hash of the lower-case pulls, as the gate writes it. Hashing upperPulls as
    // they stand would give another key, and the join would not be tested through the second form.
    upperKey = "upper." + HashOf({{"acme/web", 4, "abcdef0123"}});
    v.values[upperKey] = VerdictJSON("upper", HashOf({{"acme/web", 4, "abcdef0123"}}), {{"Acme/Web", "t2"}}, "running");
    hqKey = "hqonly." + HashOf(hqPulls);
    v.values[hqKey] = VerdictJSON("hqonly", HashOf(hqPulls), {{"brimble/hq", "t3"}}, "running");
    // No candidate is stored for this group at all.
    goneKey = "gone." + HashOf({{"x/y", 1, "e"}});
    v.values[goneKey] = VerdictJSON("gone", HashOf({{"x/y", 1, "e"}}), {}, "running");
    movedKey = "moved." + HashOf({{"acme/api", 9, "old"}});
    v.values[movedKey] = VerdictJSON("moved", HashOf({{"acme/api", 9, "old"}}), {}, "running");
  }
  // Encodes the stored verdict again, so the expected rows compare in the form the reader writes
  // and do not depend on the spacing of the stored text. The key must be one that the constructor
  // stored.
  std::string stored(const std::string& key) {
    return json::Encode(testhost::RawOf(mem[memory::kVerdicts].values[key]));
  }
};

TEST(Verdicts, joins_each_verdict_to_its_candidate) {
  World w;
  auto r = w.mem.reader();
  auto rows = r.Verdicts("");
  ASSERT_TRUE(rows) << rows.error().text();
  // Rows are compared one by one through this map, while the vector below keeps the order in which
  // they were listed.
  std::map<std::string, std::string> got;
  std::vector<std::string> order;
  for (const auto& row : *rows) {
    got[row.Key] = json::Encode(row);
    order.push_back(row.Key);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // One row for each verdict of the world: main, release, upper, hqonly, gone and moved. A verdict
  // whose candidate is missing or changed is still listed.
  EXPECT_EQ(order.size(), 6u);

  EXPECT_EQ(
      got[w.mainKey],
      R"({"key":")" + w.mainKey + R"(","verdict":)" + w.stored(w.mainKey) +
          R"(,"reports":{"acme/api#17":"pass a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 3 run, 3 kept | integration 1 run, 1 kept | composition not yet run"}})");
  // One pull request without a trunk head in the verdict: its reason beside the other's line.
  EXPECT_EQ(
      got[w.relKey],
      R"({"key":")" + w.relKey + R"(","verdict":)" + w.stored(w.relKey) +
          R"(,"reports":{"acme/api#20":"checking bbbb on t1","acme/web#5":"the trunk head of acme/web is not known"}})");
  // Matched through the gate's form of the heads hash.
  EXPECT_EQ(got[w.upperKey], R"({"key":")" + w.upperKey + R"(","verdict":)" + w.stored(w.upperKey) +
                                 R"(,"reports":{"Acme/Web#4":"checking ABCDEF0123 on t2"}})");
  // Every pull request left out: no case, so neither reports nor note.
  EXPECT_EQ(got[w.hqKey], R"({"key":")" + w.hqKey + R"(","verdict":)" + w.stored(w.hqKey) + "}");
  // A missing candidate and one with newer heads are told in the same words, because in both cases
  // nothing current matches the verdict.
  for (const auto& key : {w.goneKey, w.movedKey})
    EXPECT_EQ(got[key], R"({"key":")" + key + R"(","verdict":)" + w.stored(key) +
                            R"(,"note":"the candidate no longer holds these heads"})");
}

TEST(Verdicts, filters_by_unescaped_group) {
  World w;
  auto& v = w.mem[memory::kVerdicts];
  v.values["nodot"] = "";  // not a verdict key: skipped with a group, never read
  // This value decodes to no verdict, so reading it would make a listing fail. That shows whether
  // a filter is applied before the get or after it.
  v.values["junk"] = R"({"v":1})";
  auto r = w.mem.reader();
  struct {
    // Callers give the group as people write it. The escaped spelling release=202=2e4 is taken as
    // another group's name and finds nothing.
    std::string group;
    std::vector<std::string> keys;
  } rows[] = {
      {"release 2.4", {w.relKey}},
      {"release=202=2e4", {}},
      {"main", {w.mainKey}},
      {"nobody", {}},
  };
  for (const auto& row : rows) {
    // Each row is judged by its own gets, so the calls of the previous one are dropped.
    v.calls.clear();
    auto got = r.Verdicts(row.group);
    ASSERT_TRUE(got) << row.group << ": " << got.error().text();
    std::vector<std::string> keys;
    for (const auto& x : *got) keys.push_back(x.Key);
    EXPECT_EQ(keys, row.keys) << row.group;
    for (const auto& call : v.calls) EXPECT_NE(call, "get junk") << row.group;
  }
  // Without a group every key is read, and one that holds no verdict fails the listing.
  auto all = r.Verdicts("");
  ASSERT_FALSE(all);
  // The expected reason is taken from the decoder itself, so this test fixes only the words placed
  // before it.
  auto decoded = dl::DecodeVerdict(R"({"v":1})");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(all.error().text(), "junk holds what is not a verdict: " + decoded.error().text());
  // The decoder's error stays reachable as the cause, besides being part of the text.
  ASSERT_NE(all.error().cause(), nullptr);
}

TEST(Verdicts, fails_on_unset_state_and_host_errors) {
  World w;
  auto r = w.mem.reader();
  // Changes are made on a copy, because r is needed intact further down.
  auto unset = r;
  unset.VerdictState.Keys = nullptr;
  EXPECT_EQ(text(unset.Verdicts("")), "error: the verdicts state cannot be read here");
  // Starting again from r brings Keys back, so this failure is due to Get alone.
  unset = r;
  unset.VerdictState.Get = nullptr;
  EXPECT_EQ(text(unset.Verdicts("main")), "error: the verdicts state cannot be read here");

  // The reader sees changes made to the buckets after it was created; the tests here rely on this
  // to break one read at a time.
  w.mem[memory::kVerdicts].getErrors[w.mainKey] = "the runtime did not answer wirl/state.get in 30s";
  EXPECT_EQ(text(r.Verdicts("")), "error: the runtime did not answer wirl/state.get in 30s");
  EXPECT_TRUE(r.Verdicts("release 2.4"));  // another group's key is not read
  // The failing get from above is still in place. The listing of keys comes first, so its error is
  // the one returned.
  w.mem[memory::kVerdicts].keysError = "keys refused";
  EXPECT_EQ(text(r.Verdicts("")), "error: keys refused");

  memory::Memory empty;
  auto none = empty.reader().Verdicts("");
  ASSERT_TRUE(none);
  // A bucket with nothing in it is a success with no rows, not a failure.
  EXPECT_TRUE(none->empty());
}

TEST(Pull, finds_the_verdict_through_the_candidates) {
  World w;
  auto& c = w.mem[memory::kCandidates];
  // An hq pull next to another one: asking for the hq pull still gives the hq note, although the
  // rest of the candidate could be judged.
  c.values["hqmix"] = CandidateJSON("hqmix", {{"acme/x", 1, "h"}, {"brimble/hq", 8, "h"}});
  // Holds the same pull and head as the release candidate. Its key "aaa-first" sorts before
  // "release=202=2e4", so it is the one that answers. The key differs from the group on purpose:
  // the verdict key is built from the group "first".
  c.values["aaa-first"] = CandidateJSON("first", {{"acme/api", 20, "bbbb"}});
  c.values["empty"] = "";
  // A list without pulls does not decode, so this candidate is passed over, as is the empty value
  // above.
  c.values["broken"] = R"({"v":1,"group":"broken","pulls":[]})";
  // Decodes well and holds a pull, but no verdict key can be made from an empty group. Asking for
  // that pull therefore gives the error of the key, not "no candidate".
  c.values["nogroup"] = CandidateJSON("", {{"acme/ng", 1, "h"}});
  auto r = w.mem.reader();
  std::string firstKey = "first." + HashOf({{"acme/api", 20, "bbbb"}});
  // Repositories are matched with their letter case, so Acme/Api does not find acme/api. For an hq
  // pull the row carries the candidate's key instead of a verdict key, because no verdict is
  // looked up for it.
  struct {
    std::string repository;
    int64_t number;
    std::string want;
  } rows[] = {
      {"acme/api", 17,
       R"({"key":")" + w.mainKey + R"(","verdict":)" + w.stored(w.mainKey) +
           R"(,"reports":{"acme/api#17":"pass a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 3 run, 3 kept | integration 1 run, 1 kept | composition not yet run"}})"},
      // Held by two candidates: the one whose key sorts first answers, and has no verdict yet.
      {"acme/api", 20,
       R"({"key":")" + firstKey + R"(","verdict":null,"note":"no verdict yet for the heads of its candidate"})"},
      {"brimble/hq", 8, R"({"key":"hqmix","verdict":null,"note":"hq: judged by merge-check until issue 1296"})"},
      {"brimble/hq", 3, R"({"key":"hqonly","verdict":null,"note":"hq: judged by merge-check until issue 1296"})"},
      {"acme/api", 9,
       R"({"key":"moved.)" + HashOf({{"acme/api", 9, "new"}}) +
           R"(","verdict":null,"note":"no verdict yet for the heads of its candidate"})"},
      {"Acme/Api", 17, "error: no candidate holds Acme/Api#17"},
      {"brimble/hq", 99, "error: no candidate holds brimble/hq#99"},
      {"acme/api", 0, "error: no candidate holds acme/api#0"},
      {"acme/ng", 1, "error: " + dl::CheckerVerdictKey("", HashOf({{"acme/ng", 1, "h"}})).error().text()},
  };
  for (const auto& row : rows)
    EXPECT_EQ(text(r.Pull(row.repository, row.number)), row.want) << row.repository << "#" << row.number;
}

TEST(Pull, fails_on_unset_state_and_host_errors) {
  World w;
  auto r = w.mem.reader();
  auto unset = r;
  // The search begins with the candidates, so their state is needed before any verdict is read.
  unset.CandidateState.Get = nullptr;
  EXPECT_EQ(text(unset.Pull("acme/api", 17)), "error: the candidates state cannot be read here");
  unset = r;
  unset.VerdictState.Get = nullptr;
  EXPECT_FALSE(unset.Pull("acme/api", 17));

  w.mem[memory::kVerdicts].getErrors[w.mainKey] = "verdict read refused";
  EXPECT_EQ(text(r.Pull("acme/api", 17)), "error: verdict read refused");
  // The group and state are fine, but the heads are not hexadecimal, so the decoder refuses the
  // value.
  w.mem[memory::kVerdicts].values[w.mainKey] = R"({"v":1,"group":"main","heads":"nothex","state":"pass"})";
  // Without this the get would go on failing, and the value just stored would never be decoded.
  w.mem[memory::kVerdicts].getErrors.clear();
  auto bad = r.Pull("acme/api", 17);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests the beginning of the text only. The details the decoder adds after
  // its prefix are left open.
  EXPECT_EQ(bad.error().text().rfind(w.mainKey + " holds what is not a verdict: delivery: ", 0), 0u)
      << bad.error().text();
  w.mem[memory::kCandidates].keysError = "list refused";
  EXPECT_EQ(text(r.Pull("acme/api", 17)), "error: list refused");
}

// A StateRead whose get of one key fails on its nth call (counting from 1) and reads through
// otherwise, to fail a later read of a key that an earlier one of the same call read well.
StateRead failingOn(const StateRead& base, const std::string& key, int nth, const std::string& text) {
  // The counter is shared, because copying the StateRead copies the function too, and every copy
  // has to count the same reads.
  auto seen = std::make_shared<int>(0);
  // The lambda keeps its own copy of base. A caller can thus assign the result over the very
  // StateRead it passed in, and reads still reach the original functions.
  return {base.Keys, [=](std::string_view k) -> base::Result<json::Held> {
            // Only reads of the chosen key are counted. With nth = 2, the first read of "main"
            // succeeds, the second fails, and any later one succeeds again.
            if (k == key && ++*seen == nth) return base::Fail(text);
            return base.Get(k);
          }};
}

// Each kind of failed read (an error reply, the time-out, no link: all the link's error texts) is
// told where it hid something the answer depends on; an empty or undecodable value is passed over
// as before.
TEST(FailedReads, are_told_while_empty_and_undecodable_values_pass_over) {
  const std::vector<std::string> failures = {
      "verdicts: the store is away",
      "the runtime did not answer wirl/state.get in 30s",
      "before Serve: a bundle reaches the bus through the runtime that launched it",
  };
  for (const auto& why : failures) {
    World w;
    // The row each answer about main starts with. It is built from a world of its own, which has
    // the same contents as the one each row sets up below.
    const std::string mainRow = R"({"key":")" + w.mainKey + R"(","verdict":)" + w.stored(w.mainKey);
    struct Row {
      const char* name;
      // Breaks either the buckets or the reader, and runs after the reader was made. The lambdas
      // hold `why` by reference, so they must be called within this turn of the loop.
      std::function<void(World&, Reader&)> setup;
      // Verdicts and Pull report a failed candidate differently. A verdict that was found is still
      // returned, with a note. A search that found no holder is an error, since the failed
      // candidate might have been the holder.
      std::function<std::string(const Reader&)> call;
      std::string want;
    } rows[] = {
        {"verdicts: the verdict's candidate fails",
         [&](World& x, Reader&) { x.mem[memory::kCandidates].getErrors["main"] = why; },
         [](const Reader& r) { return text(r.Verdicts("main")); },
         "[" + mainRow + R"(,"note":"the candidate of \"main\" cannot be read: )" + why + R"("}])"},
        {"verdicts: the verdict's candidate is empty",
         [&](World& x, Reader&) { x.mem[memory::kCandidates].values["main"] = ""; },
         [](const Reader& r) { return text(r.Verdicts("main")); },
         "[" + mainRow + R"(,"note":"the candidate no longer holds these heads"}])"},
        {"verdicts: the verdict's candidate is no candidate",
         [&](World& x, Reader&) { x.mem[memory::kCandidates].values["main"] = R"({"v":1})"; },
         [](const Reader& r) { return text(r.Verdicts("main")); },
         "[" + mainRow + R"(,"note":"the candidate no longer holds these heads"}])"},
        {"pull: the verdict's candidate fails after the search read it",
         [&](World&, Reader& r) { r.CandidateState = failingOn(r.CandidateState, "main", 2, why); },
         [](const Reader& r) { return text(r.Pull("acme/api", 17)); },
         mainRow + R"(,"note":"the candidate of \"main\" cannot be read: )" + why + R"("})"},
        {"pull: the only holder fails", [&](World& x, Reader&) { x.mem[memory::kCandidates].getErrors["main"] = why; },
         [](const Reader& r) { return text(r.Pull("acme/api", 17)); },
         "error: no candidate that could be read holds acme/api#17, and the candidate main cannot be read: " + why},
        {"pull: two fail, another holds it",
         [&](World& x, Reader&) {
           // In key order hqonly comes before main and upper after it, so one failure precedes the
           // holder and the other follows it. Since a holder was found, neither is mentioned in
           // the answer.
           x.mem[memory::kCandidates].getErrors["hqonly"] = "first " + why;
           x.mem[memory::kCandidates].getErrors["upper"] = why;
         },
         [](const Reader& r) { return text(r.Pull("acme/api", 17)); },
         mainRow +
             R"(,"reports":{"acme/api#17":"pass a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 3 run, 3 kept | integration 1 run, 1 kept | composition not yet run"}})"},
        {"pull: none holds it, and the first failure is named",
         [&](World& x, Reader&) {
           // Set first here but second in key order: hqonly sorts before upper, so it is the
           // failure that the error names.
           x.mem[memory::kCandidates].getErrors["upper"] = "second";
           x.mem[memory::kCandidates].getErrors["hqonly"] = why;
         },
         [](const Reader& r) { return text(r.Pull("acme/api", 99)); },
         "error: no candidate that could be read holds acme/api#99, and the candidate hqonly cannot be read: " + why},
        {"pull: empty and undecodable candidates only",
         [&](World& x, Reader&) {
           // Both values are read without a failure, so the plain "no candidate holds" is the
           // right answer, and no unreadable candidate is named.
           x.mem[memory::kCandidates].values["main"] = "";
           x.mem[memory::kCandidates].values["moved"] = R"({"v":1})";
         },
         [](const Reader& r) { return text(r.Pull("acme/api", 17)); }, "error: no candidate holds acme/api#17"},
    };
    for (const auto& row : rows) {
      // A fresh world for each row, so that what one setup breaks does not reach the next.
      World x;
      auto r = x.mem.reader();
      row.setup(x, r);
      EXPECT_EQ(row.call(r), row.want) << row.name << " / " << why;
    }
  }
}

TEST(Kept, lists_filters_and_finds_one) {
  memory::Memory mem;
  auto& k = mem[memory::kKept];
  // The odd spacing and the trailing zero are deliberate. The answer drops the spaces but writes
  // 1.50 as stored, which a trip through a floating-point number would turn into 1.5.
  k.values["unit.0a1b"] = R"({"pkg":"a", "n": 1.50})";
  k.values["integration.ff"] = R"({"pkg":"b"})";
  // An empty value counts as no kept verdict: it is left out of the listings, and asking for it by
  // digest is an error.
  k.values["unit.00"] = "";
  k.values["notakey"] = R"(1)";
  // Begins with "unit" but belongs to no known level, so the level has to be compared up to the
  // dot.
  k.values["unitx.0a"] = R"(2)";
  auto r = mem.reader();
  struct {
    // Without a digest the level is a filter, and an unknown one just finds nothing. With a digest
    // the two form a key, so an unknown or empty level is an error. The digest must match whole:
    // 0a1b2c3d does not find 0a1b.
    std::string level, digest, want;
  } rows[] = {
      {"", "", R"({"integration.ff":{"pkg":"b"},"unit.0a1b":{"pkg":"a","n":1.50}})"},
      {"unit", "", R"({"unit.0a1b":{"pkg":"a","n":1.50}})"},
      {"system", "", "{}"},
      {"Unit", "", "{}"},
      {"unit", "0a1b", R"({"unit.0a1b":{"pkg":"a","n":1.50}})"},
      {"unit", "0a1b2c3d", "error: no kept verdict unit.0a1b2c3d"},
      {"unit", "00", "error: no kept verdict unit.00"},
      {"system", "0a1b", "error: delivery: the level \"system\" is not unit or integration"},
      {"", "0a1b", "error: delivery: the level \"\" is not unit or integration"},
      {"unit", "0A1B", "error: " + dl::KeptKey("unit", "0A1B").error().text()},
  };
  for (const auto& row : rows)
    EXPECT_EQ(text(r.Kept(row.level, row.digest)), row.want) << row.level << "/" << row.digest;

  auto unset = r;
  // Even the lookup of a single key is refused when the state cannot be listed.
  unset.KeptState.Keys = nullptr;
  EXPECT_EQ(text(unset.Kept("unit", "0a1b")), "error: the kept state cannot be read here");
  k.getErrors["unit.0a1b"] = "get refused";
  EXPECT_EQ(text(r.Kept("", "")), "error: get refused");
  EXPECT_EQ(text(r.Kept("unit", "0a1b")), "error: get refused");
  // The filter works on the keys, so the failing unit entry is not read here.
  EXPECT_EQ(text(r.Kept("integration", "")), R"({"integration.ff":{"pkg":"b"}})");
  k.keysError = "keys refused";
  EXPECT_EQ(text(r.Kept("", "")), "error: keys refused");
}

TEST(Previews, lists_filters_and_names_unreadable_keys) {
  memory::Memory mem;
  auto& p = mem[memory::kPreviews];
  // A key has three parts, split at the dots: the escaped repository, the head and the trunk. This
  // one decodes to acme.io/web_app, 4f2a9c01 and 9b1d0733.
  p.values["acme=2eio/web_app.4f2a9c01.9b1d0733"] = R"({"merge":"m1"})";
  p.values["acme/api.4f2a9c0f.9b1d0733"] = R"({"merge":"m2"})";
  p.values["acme/api.ABCDEF01.9b1d0733"] = R"({"merge":"m3"})";
  // The key is well formed, but the value is empty, so it appears neither among the previews nor
  // among the unreadable keys.
  p.values["acme/api.0000000.1111111"] = "";
  // Too many dots here and no slash in the repository below: neither key can be split into its
  // parts, so both are named as unreadable.
  p.values["acme/api.a.b.c.d"] = R"(1)";
  p.values["noslash.4f2a9c01.9b1d0733"] = R"(2)";
  auto r = mem.reader();
  // Expected in every row, whatever the filters are: a key that cannot be split cannot be said to
  // belong to another repository.
  const std::string bad = R"("unreadable":["acme/api.a.b.c.d","noslash.4f2a9c01.9b1d0733"])";
  const std::string api =
      R"({"key":"acme/api.4f2a9c0f.9b1d0733","repository":"acme/api","head":"4f2a9c0f","trunk":"9b1d0733","preview":{"merge":"m2"}})";
  const std::string upper =
      R"({"key":"acme/api.ABCDEF01.9b1d0733","repository":"acme/api","head":"ABCDEF01","trunk":"9b1d0733","preview":{"merge":"m3"}})";
  const std::string dotted =
      R"({"key":"acme=2eio/web_app.4f2a9c01.9b1d0733","repository":"acme.io/web_app","head":"4f2a9c01","trunk":"9b1d0733","preview":{"merge":"m1"}})";
  struct {
    // The repository must match whole and unescaped, while the head is matched as a prefix with
    // its letter case: 4f2a9c0 finds both 4f2a9c0f and 4f2a9c01, and 4F2A9C0 finds neither. Rows
    // come in the byte order of their keys, where "/" sorts before "=", so acme/api precedes
    // acme=2eio.
    std::string repository, head, want;
  } rows[] = {
      {"", "", R"({"previews":[)" + api + "," + upper + "," + dotted + "]," + bad + "}"},
      {"acme.io/web_app", "", R"({"previews":[)" + dotted + "]," + bad + "}"},
      {"acme=2eio/web_app", "", R"({"previews":[],)" + bad + "}"},
      {"", "4f2a9c0", R"({"previews":[)" + api + "," + dotted + "]," + bad + "}"},
      {"", "4F2A9C0", R"({"previews":[],)" + bad + "}"},
      {"acme/api", "ABCDEF0", R"({"previews":[)" + upper + "]," + bad + "}"},
      {"other/x", "", R"({"previews":[],)" + bad + "}"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(text(r.Previews(row.repository, row.head)), row.want) << row.repository << "/" << row.head;

  memory::Memory empty;
  // With nothing unreadable the list is written as null, whereas an empty list of previews is
  // written as [].
  EXPECT_EQ(text(empty.reader().Previews("", "")), R"({"previews":[],"unreadable":null})");
  auto unset = r;
  unset.PreviewState.Get = nullptr;
  EXPECT_EQ(text(unset.Previews("", "")), "error: the previews state cannot be read here");
  p.getErrors["acme/api.4f2a9c0f.9b1d0733"] = "get refused";
  EXPECT_EQ(text(r.Previews("", "")), "error: get refused");
  EXPECT_TRUE(r.Previews("acme.io/web_app", ""));  // the failing key is filtered out first
  p.keysError = "keys refused";
  EXPECT_EQ(text(r.Previews("", "")), "error: keys refused");
}

// Writes a step with the fields the status depends on. The tool is the same throughout, since no
// test here varies it.
std::string step(const std::string& id, const std::string& node, const std::string& state, const std::string& started) {
  return R"({"v":1,"id":")" + id + R"(","tool":"go-test","node":")" + node + R"(","state":")" + state +
         R"(","started":")" + started + R"("})";
}

// This note closes the notes of every status expected below, even when nothing else is worth
// noting. It tells the reader what the buckets cannot show.
const std::string kHeld = "the steps the checker holds waiting for a place are in its process and in no bucket: a "
                          "candidate without a verdict while a plan key exists, or while its node runs as many steps "
                          "as its capacity, is held";

TEST(Status, answers_what_holds_the_checker) {
  World w;
  // Spaces around names and numbers are accepted, and zero is a valid capacity that must stay in
  // the answer.
  w.mem.capacity = base::Result<std::string>("n1=2, n2 = 0");
  // Given out of order; the answer lists a before b. Any key at all makes "holds" true.
  w.mem[memory::kPlans].values = {{"b", "1"}, {"a", "1"}};
  auto& go = w.mem[memory::kGoSteps];
  // The fraction is cut off, not rounded: 07.9 seconds is written as 07.
  go.values["s2"] = step("s2", "n1", "running", "2025-03-26T09:05:07.9Z");
  // This step and the two after it have ended, in three different ways. None of them may appear as
  // running or be counted for its node.
  go.values["s1"] = step("s1", "n2", "passed", "2025-03-26T09:00:00Z");
  go.values["s3"] = step("s3", "n1", "failed", "2025-03-26T09:00:00Z");
  go.values["s4"] = step("s4", "n1", "refused", "2025-03-26T09:00:00Z");
  // Neither this undecodable step nor the empty one below leaves a note. Only s7, whose read
  // fails, gets one.
  go.values["s5"] = R"({"v":1,"id":"BAD"})";
  go.values["s6"] = "";
  go.getErrors["s7"] = "get refused";
  // The failing key needs a value as well, since an error on its own does not put it in the list
  // of keys.
  go.values["s7"] = "";
  auto& node = w.mem[memory::kNodeSteps];
  // This is the zero time, so the row has no "since". The step still counts, which brings n1 to
  // two across both modules.
  node.values["a1"] = step("a1", "n1", "running", "0001-01-01T00:00:00Z");
  // Unjudged: moved (its verdict is of older heads) and upper (its verdict is stored under the
  // gate's form, not the candidate's). Broken candidates are passed over; a verdict that cannot be
  // read leaves its candidate out, with a note.
  auto& c = w.mem[memory::kCandidates];
  c.values["zz-broken"] = R"({"v":1})";
  // Key and group differ, so the expected note can show which is used where: the verdict key
  // begins with zzv, while the candidate is named by its own key.
  c.values["zz-unreadable-verdict"] = CandidateJSON("zzv", {{"q/q", 1, "h"}});
  w.mem[memory::kVerdicts].getErrors["zzv." + HashOf({{"q/q", 1, "h"}})] = "verdict refused";
  auto st = w.mem.reader().Status();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(
      json::Encode(*st),
      R"({"capacity":{"n1":2,"n2":0},"default_per_node":1,)"
      R"("plans_building":{"readable":true,"keys":["a","b"],"holds":true},)"
      R"("running_steps":[{"module":"wirl-build-go","node":"n1","id":"s2","tool":"go-test","since":"2025-03-26T09:05:07Z"},)"
      R"({"module":"wirl-build-node","node":"n1","id":"a1","tool":"go-test"}],)"
      R"("running_by_node":{"n1":2},"unjudged_candidates":["moved","upper"],"notes":[)"
      R"("the step s7 of wirl-build-go cannot be read, so it is not counted: get refused",)"
      R"("the verdict zzv.)" +
          HashOf({{"q/q", 1, "h"}}) +
          R"( of the candidate zz-unreadable-verdict cannot be read, so the candidate is not listed: verdict refused",")" +
          kHeld + R"("]})");
}

TEST(Status, turns_unreadable_parts_into_notes) {
  const std::string plansAbsent =
      "wirl-controller_plans-building is not readable here (absent), so it is read as empty: no "
      "delivery holds the checker";
  struct Row {
    const char* name;
    // Receives both the buckets and the reader, because some failures come from the store and
    // others from a reader that lacks an access altogether.
    std::function<void(memory::Memory&, Reader&)> setup;
    std::string want;
  } rows[] = {
      {"nothing at all", [](memory::Memory&, Reader&) {},
       R"({"capacity":{},"capacity_note":"the capacity setting cannot be read from here","default_per_node":1,"plans_building":{"readable":true,"keys":[],"holds":false},"running_steps":[],"running_by_node":{},"unjudged_candidates":[],"notes":[")" +
           kHeld + R"("]})"},
      {"an empty setting",
       [](memory::Memory&, Reader& r) { r.Capacity = [] { return base::Result<std::string>(""); }; },
       R"({"capacity":{},"default_per_node":1,"plans_building":{"readable":true,"keys":[],"holds":false},"running_steps":[],"running_by_node":{},"unjudged_candidates":[],"notes":[")" +
           kHeld + R"("]})"},
      {"a failing setting, unlisted plans and steps",
       [](memory::Memory& m, Reader& r) {
         // A setting that fails, one that is absent and one that is not valid each have their own
         // capacity_note. An empty setting is valid and gets none.
         r.Capacity = [] { return base::Result<std::string>(base::Fail("open /x: no such file or directory")); };
         // Plans that cannot be listed give readable false and keys null. A readable bucket
         // without plans gives an empty list instead, so the two cases stay apart.
         m[memory::kPlans].keysError = "plans refused";
         // One module failing to list costs only its own steps; the step of the other module is
         // still counted.
         m[memory::kGoSteps].keysError = "go refused";
         m[memory::kNodeSteps].values["a1"] = step("a1", "n9", "running", "2025-01-02T03:04:05Z");
       },
       R"({"capacity":{},"capacity_note":"the capacity setting cannot be read: open /x: no such file or directory","default_per_node":1,"plans_building":{"readable":false,"keys":null,"holds":false},"running_steps":[{"module":"wirl-build-node","node":"n9","id":"a1","tool":"go-test","since":"2025-01-02T03:04:05Z"}],"running_by_node":{"n9":1},"unjudged_candidates":[],"notes":["wirl-controller_plans-building cannot be listed, so it is read as empty: plans refused","the steps of wirl-build-go cannot be listed: go refused",")" +
           kHeld + R"("]})"},
      {"a setting naming a node twice, plans absent, modules without Get",
       [](memory::Memory& m, Reader& r) {
         // A node named twice makes the whole setting invalid: the capacity comes out empty
         // instead of taking either number.
         r.Capacity = [] { return base::Result<std::string>("n1=1,n1=2"); };
         r.PlansState.Keys = nullptr;
         // A module that cannot be read is left out without a note. The error set on its keys
         // below would show up in the notes if it were listed after all.
         r.StepStates["wirl-build-go"].Get = nullptr;
         m[memory::kGoSteps].keysError = "never listed";
       },
       R"({"capacity":{},"capacity_note":"the capacity setting is not valid: the capacity names n1 twice","default_per_node":1,"plans_building":{"readable":false,"keys":null,"holds":false},"running_steps":[],"running_by_node":{},"unjudged_candidates":[],"notes":[")" +
           plansAbsent + R"(",")" + kHeld + R"("]})"},
      {"candidates unread without verdict access",
       [](memory::Memory& m, Reader& r) {
         m[memory::kCandidates].values["c"] = CandidateJSON("c", {{"a/b", 1, "h"}});
         // Without verdicts nobody can say whether candidate c was judged, so the list stays
         // empty; naming c as unjudged would be a guess.
         r.VerdictState.Get = nullptr;
       },
       R"({"capacity":{},"capacity_note":"the capacity setting cannot be read from here","default_per_node":1,"plans_building":{"readable":true,"keys":[],"holds":false},"running_steps":[],"running_by_node":{},"unjudged_candidates":[],"notes":[")" +
           kHeld + R"("]})"},
  };
  for (const auto& row : rows) {
    memory::Memory mem;
    auto r = mem.reader();
    row.setup(mem, r);
    EXPECT_EQ(text(r.Status()), row.want) << row.name;
  }
}

TEST(Status, fails_only_when_the_candidates_cannot_be_listed) {
  memory::Memory mem;
  mem[memory::kCandidates].keysError = "candidates refused";
  // On their own, failing plans are just a note. They are broken here too, to show that the
  // candidates' error is returned alone.
  mem[memory::kPlans].keysError = "plans refused";
  EXPECT_EQ(text(mem.reader().Status()), "error: candidates refused");
}

TEST(FailedReads, are_noted_by_the_status_among_its_notes) {
  const std::string why = "the runtime did not answer wirl/state.get in 30s";
  memory::Memory mem;
  auto& go = mem[memory::kGoSteps];
  auto& node = mem[memory::kNodeSteps];
  auto& c = mem[memory::kCandidates];
  // The buckets below mix readable, empty, undecodable and failing entries, so the answer has to
  // sort them apart: two running steps, two unjudged candidates and a note for every failed read.
  go.values["s1"] = step("s1", "n1", "running", "2025-03-26T09:05:07Z");
  go.values["s2"] = "";            // empty: passed over
  go.values["s3"] = R"({"v":1})";  // no step: passed over
  // A failing key is listed like any other (its value is never reached).
  go.values["s4"] = go.values["s0"] = node.values["a1"] = c.values["c2"] = "";
  go.getErrors["s4"] = why;
  // s0 is set after s4, yet its note comes first, because notes within a module follow the order
  // of the keys.
  go.getErrors["s0"] = "refused";
  node.getErrors["a1"] = why;
  node.values["a2"] = step("a2", "n1", "running", "2025-03-26T09:05:07Z");
  c.values["c1"] = CandidateJSON("c1", {{"a/b", 1, "h"}});
  c.getErrors["c2"] = why;
  c.values["c3"] = "";
  c.values["c4"] = R"({"v":1})";
  c.values["c5"] = CandidateJSON("c5", {{"a/b", 2, "h"}});
  c.values["c6"] = CandidateJSON("c6", {{"a/b", 3, "h"}});
  // It is unknown whether c5 was judged, so it is left out of the list and explained in a note.
  mem[memory::kVerdicts].getErrors["c5." + HashOf({{"a/b", 2, "h"}})] = why;
  // An empty verdict counts as none, so c6 is listed as unjudged, just like c1, which has no entry
  // at all.
  mem[memory::kVerdicts].values["c6." + HashOf({{"a/b", 3, "h"}})] = "";
  mem[memory::kPlans].keysError = "plans refused";
  auto st = mem.reader().Status();
  ASSERT_TRUE(st) << st.error().text();
  // The notes follow the order of the work: the plans, the steps of each module, then the
  // candidates with their verdicts, and last the fixed note on held steps.
  EXPECT_EQ(
      json::Encode(*st),
      R"({"capacity":{},"capacity_note":"the capacity setting cannot be read from here","default_per_node":1,)"
      R"("plans_building":{"readable":false,"keys":null,"holds":false},)"
      R"("running_steps":[{"module":"wirl-build-go","node":"n1","id":"s1","tool":"go-test","since":"2025-03-26T09:05:07Z"},)"
      R"({"module":"wirl-build-node","node":"n1","id":"a2","tool":"go-test","since":"2025-03-26T09:05:07Z"}],)"
      R"("running_by_node":{"n1":2},"unjudged_candidates":["c1","c6"],"notes":[)"
      R"("wirl-controller_plans-building cannot be listed, so it is read as empty: plans refused",)"
      R"("the step s0 of wirl-build-go cannot be read, so it is not counted: refused",)"
      R"("the step s4 of wirl-build-go cannot be read, so it is not counted: )" +
          why +
          R"(",)"
          R"("the step a1 of wirl-build-node cannot be read, so it is not counted: )" +
          why +
          R"(",)"
          R"("the candidate c2 cannot be read, so it is not listed: )" +
          why +
          R"(",)"
          R"("the verdict c5.)" +
          HashOf({{"a/b", 2, "h"}}) + R"( of the candidate c5 cannot be read, so the candidate is not listed: )" + why +
          R"(",")" + kHeld + R"("]})");
}

}  // namespace
}  // namespace check
