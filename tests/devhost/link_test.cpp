// The one-shot link over the built program: several tool calls in one launch, each answer in
// order with whether it failed, the program's kept-state requests answered by the caller's own
// Answerer.
#include <gtest/gtest.h>

#include "common/installed.h"
#include "link/link.h"
#include "state/store.h"

namespace devhost::testing {
namespace {

TEST(DevHostLink, several_calls_in_one_launch_answer_in_order) {
  auto store = Store::Open("");
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->Seed(R"({"kept":{"unit.0a1b2c3d":{"package":"p"}},"tries":{}})", false));
  int requests = 0;
  AnswerOptions options;
  options.observe = [&](const Answered&) { ++requests; };
  Answerer answerer(std::move(*store), std::move(options));
  std::string program = DefaultProgram();
  ASSERT_FALSE(program.empty());
  auto answers = CallTools(answerer, {program},
                           {
                               ToolCall{"checker_kept", json::Raw{R"({"level":"unit"})"}},
                               ToolCall{"checker_kept", json::Raw{R"({"level":"unit","digest":"ffff"})"}},
                               ToolCall{"checker_try_read", json::Raw{}},
                           });
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ((*answers)[0].text, R"({"kept":{"unit.0a1b2c3d":{"package":"p"}}})");
  EXPECT_FALSE((*answers)[0].failed);
  EXPECT_EQ((*answers)[1].text, "no kept verdict unit.ffff");
  EXPECT_TRUE((*answers)[1].failed);
  EXPECT_EQ((*answers)[2].text, R"("" is not a try's id, try-<digits>)");
  EXPECT_TRUE((*answers)[2].failed);
  EXPECT_GT(requests, 0);

  // A call the program refuses (no such tool) ends the link with its refusal and code; a program
  // that cannot start says so.
  auto refused = CallTools(answerer, {program}, {ToolCall{"checker_nothing", json::Raw{}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), -32602);
  EXPECT_EQ(refused.error().text(), "the program refused: bundle has no tool checker_nothing (code -32602)");
  auto absent = CallTools(answerer, {"/nonexistent/program"}, {ToolCall{"checker_kept", json::Raw{}}});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().text().starts_with("cannot start \"/nonexistent/program\"")) << absent.error().text();
}

// Many calls go side by side, each answer still in the order of its call, and progress is told
// once for each answer, counting up to all of them.
TEST(DevHostLink, many_calls_side_by_side_keep_their_order_and_tell_progress) {
  auto store = Store::Open("");
  ASSERT_TRUE(store) << store.error().text();
  std::string tries = "{";
  for (int i = 0; i < 300; ++i) {
    tries += (i == 0 ? "" : ",") + std::string(R"("try-)") + std::to_string(1000 + i) + R"(":{"v":1,"id":"try-)" +
             std::to_string(1000 + i) +
             R"(","repository":"acme/api","head":"c0ffee00112233445566778899aabbccddeeff00",)" +
             R"("state":"queued","asked":"2025-03-26T09:00:00Z"})";
  }
  ASSERT_TRUE(store->Seed(R"({"tries":)" + tries + "}}", false));
  Answerer answerer(std::move(*store));
  std::vector<ToolCall> calls;
  for (int i = 0; i < 300; ++i) {
    // Every third asks for a try that is not there, so that answers differ call by call.
    int n = i % 3 == 0 ? 5000 + i : 1000 + i;
    calls.push_back({"checker_try_read", json::Raw{R"({"id":"try-)" + std::to_string(n) + R"("})"}});
  }
  std::vector<std::pair<size_t, size_t>> told;
  auto answers = CallTools(answerer, {DefaultProgram()}, calls,
                           [&](size_t done, size_t total) { told.emplace_back(done, total); });
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_EQ(answers->size(), calls.size());
  for (int i = 0; i < 300; ++i) {
    const ToolAnswer& a = (*answers)[static_cast<size_t>(i)];
    if (i % 3 == 0) {
      EXPECT_TRUE(a.failed) << i << ": " << a.text;
    } else {
      EXPECT_FALSE(a.failed) << i << ": " << a.text;
      EXPECT_NE(a.text.find("\"try-" + std::to_string(1000 + i) + "\""), std::string::npos) << i << ": " << a.text;
    }
  }
  ASSERT_EQ(told.size(), calls.size());
  for (size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i], std::make_pair(i + 1, calls.size()));
}

}  // namespace
}  // namespace devhost::testing
