// Every record decoder reads a value already parsed where it stands, as the link hands out the
// stored value of a host reply, exactly as it reads the stored bytes: the same record, or the
// same error in the same order of version, shape and checks.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/held.h"
#include "json/json.h"
#include "outcome.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace wirl::delivery {
namespace {

using testing::kOK;

enum class Record { Verdict, Source, Candidate, Step };

// kOK and the record's stored form, or the error.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string(kOK) + json::Encode(*r) : r.error().text();
}

template <class In>
std::string decodeAs(Record rec, In in) {
  switch (rec) {
    case Record::Verdict:
      return outcome(DecodeVerdict(in));
    case Record::Source:
      return outcome(DecodeSource(in));
    case Record::Candidate:
      return outcome(DecodeCandidate(in));
    case Record::Step:
      return outcome(DecodeStep(in));
  }
  return "";
}

std::string candidateJSON() {
  Candidate c;
  c.V = 1;
  c.Group = "g";
  CandidatePull p;
  p.Repository = "acme/api";
  p.Number = 7;
  p.Commit = "9b1d0733";
  p.Modules = {"web"};
  c.Pulls = {p};
  const Head& head = p;  // the hash reads only the head of each pull
  c.HeadsHash = *HeadsHash({head});
  return json::Encode(c);
}

TEST(DecodeValue, reads_a_value_in_its_reply_line_as_its_bytes) {
  struct Row {
    Record rec;
    std::string stored;
    std::string want;  // the outcome's beginning
  } rows[] = {
      {Record::Verdict, R"({"v":1,"group":"g","heads":"0123456789ab","state":"running"})", kOK},
      {Record::Verdict, R"({ "V" : 1, "Group":"g","heads":"0123456789ab","state":"fail","failed":{"test":"T"} })", kOK},
      {Record::Verdict, R"({"group":"g"})", "delivery: unknown value version: no version in the value"},
      {Record::Verdict, "null", "delivery: unknown value version: no version in the value"},
      {Record::Verdict, R"({"v":2,"group":5})", "delivery: unknown value version: the value is version 2"},
      {Record::Verdict, "[1]", "delivery: value is not JSON: "},
      {Record::Verdict, R"({"v":1.5})", "delivery: value is not JSON: "},
      {Record::Verdict, R"({"v":1,"group":5})", "delivery: value does not fit its shape: "},
      {Record::Verdict, R"({"v":1,"group":"g","heads":"0123456789ab","state":"pass"})",
       "delivery: a pass says nothing of the unit level"},
      {Record::Source, R"({"v":1,"group":"main","heads":{"acme/api":"9b1d0733"}})", kOK},
      {Record::Source, R"({"v":1,"heads":{}})", "delivery: a source names no repository"},
      {Record::Candidate, candidateJSON(), kOK},
      {Record::Candidate, R"({"v":1,"group":"g"})", "delivery: a candidate names no pull request"},
      {Record::Candidate, R"({"v":1,"pulls":{}})", "delivery: value does not fit its shape: "},
      {Record::Step, R"({"v":1,"id":"a","tool":"t","node":"n","state":"passed","result":[1, 2 ,{"a" : "\u003c"}]})",
       std::string(kOK) + R"({"v":1,"id":"a","tool":"t","node":"n","state":"passed","started":"0001-01-01T00:00:00Z",)"
                          R"("result":[1,2,{"a":"\u003c"}]})"},
      {Record::Step, R"({"v":1,"id":"A","tool":"t","node":"n","state":"passed"})",
       R"(delivery: the step id "A" is not lower-case letters and digits)"},
      {Record::Step, R"({"v":1,"id":"a","tool":"t","node":"n","state":"passed","started":"today"})",
       "delivery: value does not fit its shape: "},
  };
  for (const auto& r : rows) {
    // The reply's own members around the value hold a version and a group of their own: a
    // decoder that read past its value would see them.
    auto line = json::Hold(R"({"id":"bundle-1","jsonrpc":"2.0","result":{"v":1,"group":"x","key":"k",)"
                           R"("revision":3,"value": )" +
                           r.stored + R"( ,"state":"s"}})");
    ASSERT_TRUE(line) << r.stored;
    json::Held stored = json::Held::In(line->document());
    ASSERT_TRUE(json::ReadObject(*(*line)->find("result"), {json::F("value", stored)})) << r.stored;
    ASSERT_FALSE(stored.empty()) << r.stored;

    std::string fromBytes = decodeAs(r.rec, std::string_view(r.stored));
    EXPECT_EQ(fromBytes.rfind(r.want, 0), 0u) << r.stored << " -> " << fromBytes;
    EXPECT_EQ(decodeAs(r.rec, *stored), fromBytes) << r.stored;
  }
}

}  // namespace
}  // namespace wirl::delivery
