/*
 * Pins the stored form, the checks and the decoding of a step, and the parsing of the capacity
 * setting. One builder gives a valid running step, which the tests of the stored form and of the
 * check messages modify. Steps are checked directly in one table and through the decoder in
 * another, which also shows that version and shape errors come before the checks. Capacity rows
 * compare either the parsed table as JSON or the whole error text.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "json/json.h"
#include "outcome.h"
#include "wirl-sdk/delivery/buildrun/places.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/detail.h"
#include "wirl-sdk/delivery/steps.h"

namespace wirl::delivery {
namespace {

using testing::kOK;
using testing::Outcome;

// A step that passes the check with its end time, reason and result still unset; tests add or
// spoil single members.
Step running() {
  Step s;
  s.V = 1;
  s.ID = "s1a";
  s.Tool = "go-test";
  s.Node = "node-1";
  s.State = "running";
  // The parse result is dereferenced untested, so the literal must be valid RFC 3339. The fraction
  // shows that parts of a second are kept.
  s.Started = *base::ParseRFC3339("2024-05-01T10:00:00.25Z");
  return s;
}

TEST(Step, writes_and_reads_its_stored_form) {
  Step s = running();
  // The unset end, reason and result are left out, and the fraction is written as .25 without
  // padding zeros.
  EXPECT_EQ(
      json::Encode(s),
      R"({"v":1,"id":"s1a","tool":"go-test","node":"node-1","state":"running","started":"2024-05-01T10:00:00.25Z"})");
  s.State = "failed";
  // The stored time is in UTC: 12:00:01 at +02:00 is written as 10:00:01Z.
  s.Ended = *base::ParseRFC3339("2024-05-01T12:00:01+02:00");
  s.Reason = "exit 1";
  s.Result = json::Raw{R"({"n":1.50,"s":"\u003c"})"};
  std::string stored = json::Encode(s);
  EXPECT_EQ(
      stored,
      R"({"v":1,"id":"s1a","tool":"go-test","node":"node-1","state":"failed","started":"2024-05-01T10:00:00.25Z",)"
      R"("ended":"2024-05-01T10:00:01Z","reason":"exit 1","result":{"n":1.50,"s":"\u003c"}})");
  auto back = DecodeStep(stored);
  ASSERT_TRUE(back) << back.error().text();
  // Equality has to hold although one end time was parsed with an offset and the other from its
  // UTC form.
  EXPECT_EQ(*back, s);
}

TEST(Step, absent_and_null_members_stay_empty) {
  // This also passes the checks: a step that has passed needs neither a start nor an end time.
  auto s = DecodeStep(R"({"v":1,"ID":"a","Tool":"t","NODE":"n","state":"passed","ended":null,"result":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->Started.IsZero());
  EXPECT_TRUE(s->Ended.IsZero());
  // A null result reads as no result, not as the four characters of null.
  EXPECT_TRUE(s->Result.empty());
  EXPECT_EQ(s->ID, "a");
  EXPECT_EQ(s->Node, "n");
  auto r = DecodeStep(R"({"v":1,"id":"a","tool":"t","node":"n","state":"passed","result":[1, 2 ,{"a" : null}]})");
  ASSERT_TRUE(r) << r.error().text();
  // Whitespace between the tokens is dropped on decoding, while a null inside the result stays.
  EXPECT_EQ(r->Result.bytes, R"([1,2,{"a":null}])");
}

// Rows with two faults fix the order: the id and the node are each reported before a missing tool.
// The check does not tie times to states, so a running step may have an end time. A raw null
// counts as JSON, but two values in a row do not.
TEST(Step, check_messages) {
  struct Row {
    const char* what;
    std::function<void(Step&)> change;
    std::string want;
  } rows[] = {
      {"running", [](Step&) {}, kOK},
      {"refused", [](Step& s) { s.State = "refused"; }, kOK},
      {"id before tool", [](Step& s) { s.ID = "", s.Tool = ""; },
       R"(delivery: the step id "" is not lower-case letters and digits)"},
      {"id in capitals", [](Step& s) { s.ID = "Step1"; },
       R"(delivery: the step id "Step1" is not lower-case letters and digits)"},
      {"id with a hyphen", [](Step& s) { s.ID = "a-b"; },
       R"(delivery: the step id "a-b" is not lower-case letters and digits)"},
      {"id with a final line break", [](Step& s) { s.ID = "ab\n"; },
       R"(delivery: the step id "ab\n" is not lower-case letters and digits)"},
      {"node before tool", [](Step& s) { s.Node = "", s.Tool = ""; }, "delivery: the node name is empty"},
      {"dotted node", [](Step& s) { s.Node = "n.1"; },
       R"(delivery: the node name "n.1" holds a dot, a wildcard, whitespace or a character a key refuses)"},
      {"no tool", [](Step& s) { s.Tool = ""; }, "delivery: a step needs its tool"},
      {"state in capitals", [](Step& s) { s.State = "Running"; },
       R"(delivery: the step state "Running" is not running, passed, failed or refused)"},
      {"state succeeded", [](Step& s) { s.State = "succeeded"; },
       R"(delivery: the step state "succeeded" is not running, passed, failed or refused)"},
      {"result not JSON", [](Step& s) { s.Result = json::Raw{"{bad"}; }, "delivery: the step's result is not JSON"},
      {"result of two values", [](Step& s) { s.Result = json::Raw{"1 2"}; }, "delivery: the step's result is not JSON"},
      {"result null", [](Step& s) { s.Result = json::Raw{"null"}; }, kOK},
      {"ended without ending", [](Step& s) { s.Ended = s.Started; }, kOK},
  };
  for (const auto& r : rows) {
    // A fresh step per row keeps one row's fault out of the next.
    Step s = running();
    r.change(s);
    EXPECT_EQ(Outcome(check(s)), r.want) << r.what;
  }
}

TEST(Step, decode_refuses_what_does_not_fit) {
  // The first row has a wrong version, id and start time and must report the version. The rows
  // holding little more than a bad time also lack an id and a tool, yet report the shape, so the
  // checks come last. The final row fits the shape and gets as far as the check.
  struct Row {
    const char* data;
    std::string prefix;
  } rows[] = {
      {R"({"v":2,"id":5,"started":"yesterday"})",
       "delivery: unknown value version: the value is version 2, this reader reads 1"},
      {R"({"v":1,"id":"a","tool":"t","node":"n","state":"running","started":"2024-05-01 10:00:00"})",
       "delivery: value does not fit its shape: "},
      {R"({"v":1,"started":"2024-05-01T10:00:00"})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"started":1714557600})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"ended":"2024-13-01T10:00:00Z"})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"id":["a"]})", "delivery: value does not fit its shape: "},
      {R"({"v":1,"id":"A","tool":"t","node":"n","state":"running"})",
       R"(delivery: the step id "A" is not lower-case letters and digits)"},
  };
  for (const auto& r : rows) {
    auto s = DecodeStep(r.data);
    ASSERT_FALSE(s) << r.data;
    // A match at position 0 means that the text begins with the expected prefix; the detail after
    // a shape error is left open.
    EXPECT_EQ(s.error().text().rfind(r.prefix, 0), 0u) << r.data << " -> " << s.error().text();
  }
}

// Entries are split at commas and trimmed, Unicode spaces included, and blank ones are skipped. An
// error quotes the trimmed entry but keeps its inner spaces, as in "a =x". The largest count is
// 9223372036854775807, and one more is refused. A repeated node is reported only if its count is
// valid: "a=1, a=2" names a twice, but "a=1, a=-1" complains of the count. Names differing in case
// are separate nodes.
TEST(Capacity, parses_settings) {
  struct Row {
    std::string setting;
    std::string want;  // the table as JSON, or the message
  } rows[] = {
      {"", "{}"},
      {" , ,\t,", "{}"},
      {" a = 2 , b=0 ", R"({"a":2,"b":0})"},
      {"a=1,,b=2", R"({"a":1,"b":2})"},
      {"a=+3", R"({"a":3})"},
      {"a=-0", R"({"a":0})"},
      {"a=1, A=2", R"({"A":2,"a":1})"},
      {"\u3000n.1\u00a0=\u20039223372036854775807", R"({"n.1":9223372036854775807})"},
      {"a", R"(the capacity "a" is not <node>=<steps at once, 0 or more>)"},
      {"=3", R"(the capacity "=3" is not <node>=<steps at once, 0 or more>)"},
      {" = 3 ", R"(the capacity "= 3" is not <node>=<steps at once, 0 or more>)"},
      {"a=", R"(the capacity "a=" is not <node>=<steps at once, 0 or more>)"},
      {"a=-1", R"(the capacity "a=-1" is not <node>=<steps at once, 0 or more>)"},
      {"a=1.5", R"(the capacity "a=1.5" is not <node>=<steps at once, 0 or more>)"},
      {"a=x", R"(the capacity "a=x" is not <node>=<steps at once, 0 or more>)"},
      {"a=1=2", R"(the capacity "a=1=2" is not <node>=<steps at once, 0 or more>)"},
      {"a=+", R"(the capacity "a=+" is not <node>=<steps at once, 0 or more>)"},
      {"a=+-1", R"(the capacity "a=+-1" is not <node>=<steps at once, 0 or more>)"},
      {"a=0x10", R"(the capacity "a=0x10" is not <node>=<steps at once, 0 or more>)"},
      {"a=1 2", R"(the capacity "a=1 2" is not <node>=<steps at once, 0 or more>)"},
      {"a=9223372036854775808", R"(the capacity "a=9223372036854775808" is not <node>=<steps at once, 0 or more>)"},
      {"a=-9223372036854775809", R"(the capacity "a=-9223372036854775809" is not <node>=<steps at once, 0 or more>)"},
      {"a=12345678901234567890", R"(the capacity "a=12345678901234567890" is not <node>=<steps at once, 0 or more>)"},
      {"b=1, a=x\n", R"(the capacity "a=x" is not <node>=<steps at once, 0 or more>)"},
      {"a=1, a=2", "the capacity names a twice"},
      {"a=1, a =x", R"(the capacity "a =x" is not <node>=<steps at once, 0 or more>)"},
      {"a=1, a=-1", R"(the capacity "a=-1" is not <node>=<steps at once, 0 or more>)"},
  };
  for (const auto& r : rows) {
    auto c = ParseCapacity(r.setting);
    // Both outcomes become one text, so a row cannot pass with a table where an error is wanted.
    // The JSON lists nodes in sorted order, A before a, whatever their order in the setting.
    std::string got = c ? json::Encode(*c) : c.error().text();
    EXPECT_EQ(got, r.want) << r.setting;
  }
}

TEST(Capacity, languages_of_the_build_modules) {
  // The whole map is compared, so adding a build module or changing its language needs an edit
  // here too.
  EXPECT_EQ(LanguageOf(),
            (std::map<std::string, std::string>{{"wirl-build-go", "go"}, {"wirl-build-node", "typescript"}}));
}

}  // namespace
}  // namespace wirl::delivery
