/*
 * Checks that a held JSON value shares ownership of the parsed document it points into. json::Hold
 * parses a text and holds its root, while json::Held::In starts empty but tied to a document, so
 * that json::ReadObject can then bind a member of that same document to it.
 */
#include "json/held.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Held, keeps_its_document_alive_after_every_other_owner_is_gone) {
  json::Held value;
  {
    auto line = json::Hold(R"({"id":7,"result":{"value":{"a":[1, 2.50],"s":"x"}}})");
    ASSERT_TRUE(line) << line.error().text();
    // When this block ends, line is gone and value alone keeps the document alive.
    value = json::Held(line->document(), *(*line)->find("result")->find("value"));
  }
  ASSERT_FALSE(value.empty());
  json::Held copy = value;
  // Emptying the first holder leaves copy as the last owner, so the reads below fail if copying
  // does not share ownership.
  value = json::Held();
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(copy->find("s")->str(), "x");
  EXPECT_EQ(copy.raw().bytes, R"({"a":[1,2.50],"s":"x"})");
}

TEST(Held, writes_as_its_value_and_empty_as_null) {
  auto held = json::Hold(R"( { "a" : "<" , "n" : null } )");
  ASSERT_TRUE(held) << held.error().text();
  json::Held null = json::Held(held->document(), *(*held)->find("n"));
  // A held JSON null and a holder with no value differ in empty() but are both written as null.
  EXPECT_EQ(json::Encode(std::vector<json::Held>{*held, null, json::Held()}), R"([{"a":"\u003c","n":null},null,null])");
}

TEST(Held, binds_a_member_where_it_stands_without_a_copy) {
  const std::string text = R"({"KEY":"k","Value":{"v":1},"revision":2,"value":[ 1 ]})";
  auto reply = json::Hold(text);
  ASSERT_TRUE(reply) << reply.error().text();
  std::string_view line = reply->document()->text();

  // Matched by key without regard to case, a later duplicate replacing an earlier one.
  json::Held stored = json::Held::In(reply->document());
  EXPECT_TRUE(stored.empty());
  ASSERT_TRUE(json::ReadObject(**reply, {json::F("value", stored)}));
  ASSERT_FALSE(stored.empty());
  // Equal addresses prove that nothing was copied; "Value" matches too, but the later "value"
  // wins.
  EXPECT_EQ(stored->source().data(), line.data() + line.find("[ 1 ]"));
  EXPECT_EQ(stored.raw().bytes, "[1]");

  json::Held absent = json::Held::In(reply->document());
  ASSERT_TRUE(json::ReadObject(**reply, {json::F("missing", absent)}));
  EXPECT_TRUE(absent.empty());
  EXPECT_TRUE(absent.raw().empty());

  // A stored null is a value, as a raw null is.
  auto withNull = json::Hold(R"({"value":null})");
  ASSERT_TRUE(withNull);
  json::Held null = json::Held::In(withNull->document());
  ASSERT_TRUE(json::ReadObject(**withNull, {json::F("value", null)}));
  ASSERT_FALSE(null.empty());
  EXPECT_EQ(null.raw().bytes, "null");
}

TEST(Held, refuses_a_value_of_another_text) {
  auto one = json::Hold(R"({"value":1})");
  auto other = json::Hold(R"({"value":2})");
  ASSERT_TRUE(one && other);
  // One target is tied to a different document and one to none; both must be refused and stay
  // empty.
  for (json::Held target : {json::Held::In(one->document()), json::Held()}) {
    auto st = json::ReadObject(**other, {json::F("value", target)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), R"(json: the member "value": the value does not stand in the document that holds it)");
    EXPECT_TRUE(target.empty());
  }
}

TEST(Held, hold_fails_with_the_readers_error) {
  for (const char* bad : {"", "[1,]", "{} {}"}) {
    auto held = json::Hold(bad);
    ASSERT_FALSE(held) << bad;
    EXPECT_EQ(held.error().text(), json::Parse(bad).error().text()) << bad;
  }
}

}  // namespace
