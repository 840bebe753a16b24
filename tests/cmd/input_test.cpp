// The tools' inputs: schemas in the one member order whatever order the tool names them in, and
// arguments that read as empty or 0, never as a failure, when they are not what they should be.
#include "input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(Schema, orders_properties_by_name_and_leaves_out_what_is_empty) {
  struct {
    const char* name;
    json::Raw got;
    std::string want;
  } rows[] = {
      {"nothing", Schema({}), R"({"properties":{},"type":"object"})"},
      {"properties given out of order, required kept as given",
       Schema({{"zeta", "string", "z"}, {"Beta", "integer", "B"}, {"alpha", "string", "a", {"x", "w"}}},
              {"zeta", "alpha"}),
       R"({"properties":{"Beta":{"description":"B","type":"integer"},)"
       R"("alpha":{"description":"a","enum":["x","w"],"type":"string"},)"
       R"("zeta":{"description":"z","type":"string"}},"required":["zeta","alpha"],"type":"object"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got.bytes, row.want) << row.name;
}

TEST(Args, read_what_is_not_of_their_type_as_empty_or_zero) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    std::string args;
    std::string text;
    int64_t number;
  } rows[] = {
      {R"({"a":"x\u0041y","n":17.9})", "xAy", 17},
      {R"({"a":"plain","n":-17.9})", "plain", -17},
      {R"({"A":"other case","N":3})", "", 0},
      {R"({"a":1,"n":"17"})", "", 0},
      {R"({"a":null,"n":null})", "", 0},
      {R"(["a","n"])", "", 0},
      {R"("a")", "", 0},
      // 2^63 is one past the top, the first double that cannot be cast.
      {R"({"n":9223372036854775808})", "", kMax},
      {R"({"n":9223372036854774784})", "", 9223372036854774784},
      {R"({"n":-9223372036854775808})", "", kMin},
      {R"({"n":1e400})", "", kMax},
      {R"({"n":-1e400})", "", kMin},
  };
  for (const auto& row : rows) {
    auto doc = json::Parse(row.args);
    ASSERT_TRUE(doc) << row.args;
    std::string scratch;
    EXPECT_EQ(TextArg(doc->root(), "a", scratch), row.text) << row.args;
    EXPECT_EQ(TextArg(doc->root(), "a"), row.text) << row.args;
    EXPECT_EQ(IntegerArg(doc->root(), "n"), row.number) << row.args;
  }
}

}  // namespace
