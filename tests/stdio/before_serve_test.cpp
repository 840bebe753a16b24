// A context without a session (as before any serve loop) reaches no host: the kept-state client
// and the registrations fail at once.
#include <gtest/gtest.h>

#include "wirl-sdk/stdio/notify.h"
#include "wirl-sdk/stdio/session.h"
#include "wirl-sdk/stdio/state.h"

namespace {

// Both tests compare the whole message for equality, so any rewording in the library has to be
// repeated here.
constexpr const char* kNoLink = "before Serve: a bundle reaches the bus through the runtime that launched it";

TEST(BeforeServe, every_operation_fails_with_the_no_link_error) {
  wirl::stdio::Call none;
  wirl::stdio::KeptState bucket(none, "b");
  auto get = bucket.Get("k");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().text(), kNoLink);
  auto keys = bucket.Keys();
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().text(), kNoLink);
  auto created = bucket.Create("k", json::Raw{"1"});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), kNoLink);
  // A missing link must stay distinguishable from ErrChanged, or callers that branch on that error
  // would take it for a changed key.
  EXPECT_FALSE(base::Is(created.error(), wirl::stdio::ErrChanged));

  // The variadic generic lambda accepts whatever arguments a registration passes, so one handler
  // serves four rows; Prove's handler must return a json::Raw result and gets its own.
  auto nothing = [](auto&&...) { return base::Status{}; };
  struct Case {
    const char* name;
    // Filled while the array is initialised, so all five registrations have already run before the
    // loop checks the first.
    base::Status st;
  } cases[] = {
      {"OnEvent", wirl::stdio::OnEvent(none, "a.*", nothing)},
      {"Watch", wirl::stdio::Watch(none, "w", nothing)},
      {"Provision", wirl::stdio::Provision(none, "w", nothing)},
      {"Take", wirl::stdio::Take(none, "w", nothing)},
      {"Prove", wirl::stdio::Prove(none, ">",
                                   [](const wirl::stdio::Call&, const std::string&,
                                      const json::Raw&) -> base::Result<json::Raw> { return json::Raw{"{}"}; })},
  };
  for (const Case& c : cases) {
    // ASSERT leaves the test at the first row that succeeded, because error() may only be read
    // when there is no value; the name tells which row it was.
    ASSERT_FALSE(c.st.has_value()) << c.name;
    EXPECT_EQ(c.st.error().text(), kNoLink) << c.name;
  }
}

TEST(BeforeServe, a_request_waits_30_seconds_unless_its_loop_is_told_otherwise) {
  wirl::stdio::Options options;
  EXPECT_EQ(options.RequestTimeout, std::chrono::seconds(30));
  // Calling the formatter directly checks the wording, with 30 seconds rendered as "30s", without
  // waiting out the timeout.
  EXPECT_EQ(wirl::stdio::detail::timedOut("wirl/state.get", options.RequestTimeout).text(),
            "the runtime did not answer wirl/state.get in 30s");
  // A get started before any loop fails when awaited, with the same words.
  auto pending = wirl::stdio::KeptState(wirl::stdio::Call{}, "b").StartGet("k");
  // The KeptState and its Call were temporaries destroyed at the end of the previous statement, so
  // Wait has to work without them.
  auto got = pending.Wait();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), kNoLink);
}

}  // namespace
