// A member looked up by hand: the last that matches wins, folding only when asked, and a member
// that is no text is none rather than empty.
#include "json/member.h"

#include <gtest/gtest.h>

namespace {

TEST(TextMember, matches_the_last_member_exactly_or_folded) {
  struct Case {
    const char* object = nullptr;
    json::KeyMatch match = json::KeyMatch::Exact;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"state":"a"})", json::KeyMatch::Exact, "a"},
      {R"({"state":"a","state":"b"})", json::KeyMatch::Exact, "b"},
      {R"({"State":"a"})", json::KeyMatch::Exact, std::nullopt},
      {R"({"State":"a"})", json::KeyMatch::Fold, "a"},
      {R"({"state":"a","STATE":"b"})", json::KeyMatch::Fold, "b"},
      {R"({"STATE":"b","state":"a"})", json::KeyMatch::Exact, "a"},
      {R"({"state":""})", json::KeyMatch::Exact, ""},
      {R"({"state":5})", json::KeyMatch::Exact, std::nullopt},
      {R"({"state":"a","state":null})", json::KeyMatch::Exact, std::nullopt},
      {R"({"state":"a\u003c\ud800"})", json::KeyMatch::Exact, "a<\xef\xbf\xbd"},
      {R"(["state","a"])", json::KeyMatch::Fold, std::nullopt},
      {R"("state")", json::KeyMatch::Exact, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto doc = json::Parse(c.object);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::TextMember(doc->root(), "state", c.match), c.want);
  }
  // Simple folding beyond ASCII: the Kelvin sign folds to k.
  auto doc = json::Parse("{\"\u212a\":[1]}");
  ASSERT_TRUE(doc);
  auto folded = json::FindMember(doc->root(), "k", json::KeyMatch::Fold);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->raw().bytes, "[1]");
  EXPECT_FALSE(json::FindMember(doc->root(), "k"));
}

}  // namespace
