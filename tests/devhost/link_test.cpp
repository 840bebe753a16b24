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

}  // namespace
}  // namespace devhost::testing
