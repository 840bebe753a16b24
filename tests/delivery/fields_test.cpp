// Each record's field table drives its reading and its writing: round trips made from the tables.
#include <gtest/gtest.h>

#include "json/round_trip.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace wirl::delivery {
namespace {

using json::testing::ExpectRoundTrips;

TEST(FieldTables, every_record_writes_each_key_once_and_reads_it_back) {
  ExpectRoundTrips<FailedFirst>("failed first");
  ExpectRoundTrips<LevelResult>("level result");
  ExpectRoundTrips<Took>("took");
  ExpectRoundTrips<Composition>("composition");
  ExpectRoundTrips<Verdict>("verdict");
  ExpectRoundTrips<Source>("source");
  ExpectRoundTrips<Head>("head");
  ExpectRoundTrips<CandidateModule>("candidate module");
  ExpectRoundTrips<CandidatePull>("candidate pull");
  ExpectRoundTrips<Candidate>("candidate");
  ExpectRoundTrips<Step>("step");
}

}  // namespace
}  // namespace wirl::delivery
