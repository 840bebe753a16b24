// The messages of bad records, pinned byte for byte: the decoders may change how they bind
// members, never what a refusal says.
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "outcome.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace wirl::delivery {
namespace {

using testing::Outcome;

// The outcome of a record's decoder over data, without the record.
base::Status decodedAs(std::string_view record, std::string_view data) {
  // Takes whatever record a decoder yields and returns nothing, so that four results of different
  // record types all become one base::Status. A success keeps no value and a failure keeps its
  // error whole, which the path test below reads from.
  auto drop = [](auto&&) {};
  // The names are compared exactly, letter case included; they are the first column of the tables
  // below.
  if (record == "verdict") return DecodeVerdict(data).map(drop);
  if (record == "source") return DecodeSource(data).map(drop);
  if (record == "candidate") return DecodeCandidate(data).map(drop);
  // "step" has no test of its own: a name that is none of the three above lands here. A further
  // record therefore needs its line before this one, or its rows would be judged by the step
  // decoder.
  return DecodeStep(data).map(drop);
}

// A value that decodes gives "<ok>" instead of a message, so a row whose data is unexpectedly
// accepted fails its comparison and shows that it was accepted.
std::string decoded(std::string_view record, std::string_view data) { return Outcome(decodedAs(record, data)); }

// The rows go record by record and cover the wrong JSON kind for a member, numbers that do not
// fit, other spellings of a name, and the order of the stages. "GROUP" is matched to its member
// and reported as "group". A wrong entry of a map or list is told under the member that holds it:
// {"trunk":{"a":1}} names "trunk", not "a". A record inside a map names its own member: levels,
// unit, run gives "run". A second "group" of 7 is refused although the first one was good.
TEST(RecordMessages, every_bad_member_is_refused_in_the_same_words) {
  // The common start of refusals that come after the version was accepted and while members are
  // bound. Rows refused elsewhere spell out their whole text: bad syntax, a version that is no
  // integer or is not 1, and the checks on a record already bound. A run of -1 is such a case: it
  // fits a 64-bit integer, so only the later check of the unit level refuses it.
  const std::string shape = "delivery: value does not fit its shape: json: the member ";
  struct Row {
    // Selects the decoder in decodedAs: verdict, source, candidate or step.
    const char* record;
    // The whole stored value. Most rows leave out members that a good record has, which is enough
    // because shape is judged before content: {"v":1,"group":1} lacks heads and state, yet the
    // refusal is about group. They do carry "v":1, since {"v":2} is refused for its version before
    // anything else is read.
    const char* data;
    // The complete message, compared for equality and not as a beginning. Offsets in it count
    // bytes from 0: {"v":1 is six bytes long, so its end is met at offset 6. The limits sit at the
    // edge of the type: 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit
    // integer holds. An integer must also be written as one, so 1.0 and 1e3 are refused although
    // their values are whole.
    std::string want;
  } rows[] = {
      {"verdict", R"({"v":1,"group":1})", shape + "\"group\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"heads":[]})", shape + "\"heads\": cannot read an array as a string"},
      {"verdict", R"({"v":1,"trunk":[]})", shape + "\"trunk\": cannot read an array as an object"},
      {"verdict", R"({"v":1,"trunk":{"a":1}})", shape + "\"trunk\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"state":true})", shape + "\"state\": cannot read a boolean as a string"},
      {"verdict", R"({"v":1,"failed":[]})", shape + "\"failed\": cannot read an array as an object"},
      {"verdict", R"({"v":1,"failed":{"test":1}})", shape + "\"test\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"failed":{"machine":{}}})", shape + "\"machine\": cannot read an object as a string"},
      {"verdict", R"({"v":1,"failed":{"words":false}})", shape + "\"words\": cannot read a boolean as a string"},
      {"verdict", R"({"v":1,"levels":[]})", shape + "\"levels\": cannot read an array as an object"},
      {"verdict", R"({"v":1,"levels":{"unit":[]}})", shape + "\"levels\": cannot read an array as an object"},
      {"verdict", R"({"v":1,"levels":{"unit":{"run":"1"}}})",
       shape + "\"run\": cannot read a string as a 64-bit integer"},
      {"verdict", R"({"v":1,"levels":{"unit":{"kept":1.5}}})",
       shape + "\"kept\": cannot read the number 1.5 as a 64-bit integer"},
      {"verdict", R"({"v":1,"levels":{"unit":{"skipped":1e3}}})",
       shape + "\"skipped\": cannot read the number 1e3 as a 64-bit integer"},
      {"verdict", R"({"v":1,"levels":{"unit":{"run":99999999999999999999}}})",
       shape + "\"run\": the number 99999999999999999999 is out of the range of a 64-bit integer"},
      {"verdict", R"({"v":1,"took":1})", shape + "\"took\": cannot read a number as an object"},
      {"verdict", R"({"v":1,"took":{"queue":"x"}})", shape + "\"queue\": cannot read a string as a 64-bit integer"},
      {"verdict", R"({"v":1,"took":{"clone":[]}})", shape + "\"clone\": cannot read an array as a 64-bit integer"},
      {"verdict", R"({"v":1,"took":{"unit":0.5}})", shape + "\"unit\": cannot read the number 0.5 as a 64-bit integer"},
      {"verdict", R"({"v":1,"took":{"integration-setup":true}})",
       shape + "\"integration-setup\": cannot read a boolean as a 64-bit integer"},
      {"verdict", R"({"v":1,"took":{"integration-run":{}}})",
       shape + "\"integration-run\": cannot read an object as a 64-bit integer"},
      {"verdict", R"({"v":1,"took":{"composition":"1"}})",
       shape + "\"composition\": cannot read a string as a 64-bit integer"},
      {"verdict", R"({"v":1,"machines":"m"})", shape + "\"machines\": cannot read a string as an array"},
      {"verdict", R"({"v":1,"machines":[1]})", shape + "\"machines\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"sdk":2})", shape + "\"sdk\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"composition":[]})", shape + "\"composition\": cannot read an array as an object"},
      {"verdict", R"({"v":1,"composition":{"state":1}})", shape + "\"state\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"composition":{"words":1}})", shape + "\"words\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"composition":{"sdk":[]}})", shape + "\"sdk\": cannot read an array as a string"},
      {"verdict", R"({"v":1,"composition":{"machines":{}}})",
       shape + "\"machines\": cannot read an object as an array"},
      {"verdict", R"({"v":1,"composition":{"machines":[null,2]}})",
       shape + "\"machines\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"over-bound":"unit"})", shape + "\"over-bound\": cannot read a string as an array"},
      {"verdict", R"({"v":1,"over-bound":[1]})", shape + "\"over-bound\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"Over-Bound":[1]})", shape + "\"over-bound\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"GROUP":1})", shape + "\"group\": cannot read a number as a string"},
      {"verdict", R"({"v":1,"heads":-0.0e1})", shape + "\"heads\": cannot read a number as a string"},
      {"verdict", R"({"v":1.0})",
       "delivery: value is not JSON: json: the member \"v\": cannot read the number 1.0 as a 64-bit integer"},
      {"verdict", R"({"v":"1"})",
       "delivery: value is not JSON: json: the member \"v\": cannot read a string as a 64-bit integer"},
      {"verdict", R"({"v":2})", "delivery: unknown value version: the value is version 2, this reader reads 1"},
      {"verdict", R"([])", "delivery: value is not JSON: json: cannot read an array as an object"},
      {"verdict", R"({"v":1)", "delivery: value is not JSON: json: unexpected end of input at offset 6"},
      {"verdict", R"({"v":1,"group":"g","heads":"0123456789ab","state":"running","group":7})",
       shape + "\"group\": cannot read a number as a string"},
      {"verdict",
       R"({"v":1,"group":"g","heads":"0123456789ab","state":"running","levels":{"unit":{"run":-1,"kept":0}}})",
       "delivery: the verdict's unit level counts a negative number of tests"},
      {"source", R"({"v":1,"group":1})", shape + "\"group\": cannot read a number as a string"},
      {"source", R"({"v":1,"heads":[]})", shape + "\"heads\": cannot read an array as an object"},
      {"source", R"({"v":1,"heads":{"a/b":1}})", shape + "\"heads\": cannot read a number as a string"},
      {"source", R"({"v":1,"Heads":true})", shape + "\"heads\": cannot read a boolean as an object"},
      {"candidate", R"({"v":1,"group":{}})", shape + "\"group\": cannot read an object as a string"},
      {"candidate", R"({"v":1,"base":-1})",
       shape + "\"base\": the number -1 is out of the range of an unsigned 64-bit integer"},
      {"candidate", R"({"v":1,"base":"1"})", shape + "\"base\": cannot read a string as an unsigned 64-bit integer"},
      {"candidate", R"({"v":1,"base":1.5})",
       shape + "\"base\": cannot read the number 1.5 as an unsigned 64-bit integer"},
      {"candidate", R"({"v":1,"base":18446744073709551616})",
       shape + "\"base\": the number 18446744073709551616 is out of the range of an unsigned 64-bit integer"},
      {"candidate", R"({"v":1,"heads":1})", shape + "\"heads\": cannot read a number as a string"},
      {"candidate", R"({"v":1,"pulls":{}})", shape + "\"pulls\": cannot read an object as an array"},
      {"candidate", R"({"v":1,"pulls":[1]})", shape + "\"pulls\": cannot read a number as an object"},
      {"candidate", R"({"v":1,"pulls":[{"repository":1}]})",
       shape + "\"repository\": cannot read a number as a string"},
      {"candidate", R"({"v":1,"pulls":[{"number":"1"}]})",
       shape + "\"number\": cannot read a string as a 64-bit integer"},
      {"candidate", R"({"v":1,"pulls":[{"number":2147483648}]})",
       "delivery: the candidate's heads hash \"\" is not the hash \"12f8a5f95325\" of its pull requests' heads"},
      {"candidate", R"({"v":1,"pulls":[{"number":1.0}]})",
       shape + "\"number\": cannot read the number 1.0 as a 64-bit integer"},
      {"candidate", R"({"v":1,"pulls":[{"head":[]}]})", shape + "\"head\": cannot read an array as a string"},
      {"candidate", R"({"v":1,"pulls":[{"modules":"m"}]})", shape + "\"modules\": cannot read a string as an array"},
      {"candidate", R"({"v":1,"pulls":[{"modules":[1]}]})", shape + "\"modules\": cannot read a number as a string"},
      {"candidate", R"({"v":1,"pulls":[{"fps":[]}]})", shape + "\"fps\": cannot read an array as an object"},
      {"candidate", R"({"v":1,"pulls":[{"fps":{"m":1}}]})", shape + "\"fps\": cannot read a number as an object"},
      {"candidate", R"({"v":1,"pulls":[{"fps":{"m":{"fp2":1}}}]})",
       shape + "\"fp2\": cannot read a number as a string"},
      {"candidate", R"({"v":1,"pulls":[{"fps":{"m":{"none2":[]}}}]})",
       shape + "\"none2\": cannot read an array as a string"},
      {"candidate", R"({"v":1,"pulls":[{"fps":{"m":{"manifest":{}}}}]})",
       shape + "\"manifest\": cannot read an object as a string"},
      {"candidate", R"({"v":1,"fpset":1})", shape + "\"fpset\": cannot read a number as a string"},
      {"candidate", R"({"v":1,"FPSET":true})", shape + "\"fpset\": cannot read a boolean as a string"},
      {"step", R"({"v":1,"id":1})", shape + "\"id\": cannot read a number as a string"},
      {"step", R"({"v":1,"tool":[]})", shape + "\"tool\": cannot read an array as a string"},
      {"step", R"({"v":1,"node":{}})", shape + "\"node\": cannot read an object as a string"},
      {"step", R"({"v":1,"state":false})", shape + "\"state\": cannot read a boolean as a string"},
      {"step", R"({"v":1,"started":1})", shape + "\"started\": cannot read a number as an RFC 3339 time"},
      {"step", R"({"v":1,"started":"noon"})", shape + "\"started\": the time noon is not RFC 3339"},
      {"step", R"({"v":1,"started":"2024-13-01T00:00:00Z"})",
       shape + "\"started\": the time 2024-13-01T00:00:00Z is not RFC 3339"},
      {"step", R"({"v":1,"ended":[]})", shape + "\"ended\": cannot read an array as an RFC 3339 time"},
      {"step", R"({"v":1,"ended":"2024-05-01T10:00:00"})",
       shape + "\"ended\": the time 2024-05-01T10:00:00 is not RFC 3339"},
      {"step", R"({"v":1,"reason":1})", shape + "\"reason\": cannot read a number as a string"},
      {"step", R"({"v":1,"ID":2})", shape + "\"id\": cannot read a number as a string"},
      {"step", R"({"v":1,"Started":"x"})", shape + "\"started\": the time x is not RFC 3339"},
      {"step", R"({"v":1,"id":"a","tool":"t","node":"n","state":"passed","result":[1,})",
       "delivery: value is not JSON: json: invalid character '}' looking for the beginning of a value at offset 67"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the record and data printed with it
  // tell which row failed.
  for (const Row& r : rows) EXPECT_EQ(decoded(r.record, r.data), r.want) << r.record << " " << r.data;
}

// Where a refusal arose, for tests and debugging: the members, indices and keys from the record
// down, though the message names the innermost member alone.
TEST(RecordMessages, the_path_of_a_refusal_leads_from_the_record_to_its_innermost_member) {
  struct Row {
    const char* record;
    const char* data;
    // The steps joined by dots, with list indices counted from 0: in [null,2] the null is accepted
    // and the 2 is refused, hence "composition.machines.1". A map key stands as written, so the
    // slash of "acme/api" separates nothing. Members appear in the table's spelling, "group" for
    // "GROUP". The path is empty when the text itself breaks off, as no member is to blame.
    const char* path;
  } rows[] = {
      {"verdict", R"({"v":1,"levels":{"unit":{"run":"1"}}})", "levels.unit.run"},
      {"verdict", R"({"v":1,"trunk":{"acme/api":1}})", "trunk.acme/api"},
      {"verdict", R"({"v":1,"composition":{"machines":[null,2]}})", "composition.machines.1"},
      {"verdict", R"({"v":1,"GROUP":1})", "group"},
      {"verdict", R"({"v":"1"})", "v"},
      {"verdict", R"({"v":1)", ""},
      {"source", R"({"v":1,"heads":{"acme/api":1}})", "heads.acme/api"},
      {"candidate", R"({"v":1,"pulls":[{},{"fps":{"m":{"fp2":1}}}]})", "pulls.1.fps.m.fp2"},
      {"step", R"({"v":1,"started":"noon"})", "started"},
  };
  for (const Row& r : rows) {
    // Kept as a status and not turned into text by decoded, because the path is read from the
    // error object and the message does not hold it.
    base::Status st = decodedAs(r.record, r.data);
    // Stops the test here if the value was accepted, as the next line needs an error to read.
    ASSERT_FALSE(st) << r.data;
    EXPECT_EQ(json::PathOf(st.error()), r.path) << r.data << ": " << st.error().text();
  }
}

// A number or a time of a record that a refusal quotes is cut as every echoed text is.
TEST(RecordMessages, a_long_number_or_time_is_cut_on_its_own) {
  const std::string shape = "delivery: value does not fit its shape: json: the member ";
  // 1100 digits are 76 over the 1024 that are kept; the count in brackets is the length before the
  // cut.
  const std::string digits(1100, '9'), cutDigits = std::string(1024, '9') + "... (1100 bytes)";
  // Only the quoted number is shortened: the words after it, which say why it was refused, still
  // stand in full. Plain digits make this an integer that is too large.
  EXPECT_EQ(decoded("verdict", R"({"v":1,"levels":{"unit":{"run":)" + digits + "}}}"),
            shape + "\"run\": the number " + cutDigits + " is out of the range of a 64-bit integer");
  // The added ".5" changes the reason from range to form, and the count to 1100 + 2 = 1102. The
  // part that is kept is still 1024 nines, since the fraction lies beyond the cut.
  EXPECT_EQ(decoded("verdict", R"({"v":1,"levels":{"unit":{"run":)" + digits + ".5}}}"),
            shape + "\"run\": cannot read the number " + std::string(1024, '9') +
                "... (1102 bytes) as a 64-bit integer");
  // Only 6 bytes over the limit, and cut all the same, although the 16 bytes of "... (1030 bytes)"
  // make the result longer than the text was.
  const std::string noon(1030, 'n');
  // The count is of the time's own text, without the JSON quotes around it.
  EXPECT_EQ(decoded("step", R"({"v":1,"started":")" + noon + R"("})"),
            shape + "\"started\": the time " + std::string(1024, 'n') + "... (1030 bytes) is not RFC 3339");
}

}  // namespace
}  // namespace wirl::delivery
