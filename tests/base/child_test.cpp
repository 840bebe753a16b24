// The one launcher: what reaches the child's environment, how its output splits into lines,
// what its end reports, and that no wait outlasts its deadline.
#include "base/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>

namespace base {
namespace {

using namespace std::chrono_literals;

// The script's argv and pipeStderr overwrite whatever the caller put there, and the other options
// pass through. A failed start is recorded as a test failure and comes back as null, so a test
// must check the pointer before using it.
std::unique_ptr<Child> sh(const std::string& script, ChildOptions options = {}) {
  options.argv = {"/bin/sh", "-c", script};
  options.pipeStderr = true;
  auto c = Child::Start(options);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

// The brackets make line ends visible: "a\nlast" becomes "[a\n][last]". The 10 s deadline starts
// anew for each line, and a timeout ends the loop just as the end of output does, so a stuck child
// gives short text instead of a hang.
std::string allOf(Child& c) {
  std::string all, line;
  while (c.readLine(line, After(10s))) all += "[" + line + "]";
  return all;
}

TEST(Child, given_entries_replace_inherited_ones_and_wirl_variables_can_be_dropped) {
  ::setenv("WIRL_CHILD_TEST", "inherited", 1);
  ::setenv("CHILD_TEST_KEPT", "inherited", 1);
  // The script prints "-" for an unset WIRL_CHILD_TEST. In the last row an entry without "="
  // removes the variable of exactly that name: WIRL_CHILD_TEST goes, while CHILD_TEST, a mere
  // prefix of CHILD_TEST_KEPT, removes nothing.
  struct Case {
    bool clearWirl;
    std::vector<std::string> env;
    const char* want;
  } cases[] = {
      {false, {}, "[inherited inherited\n]"},
      {true, {}, "[- inherited\n]"},
      {false, {"CHILD_TEST_KEPT=given"}, "[inherited given\n]"},
      {true, {"WIRL_CHILD_TEST=given"}, "[given inherited\n]"},
      {false, {"WIRL_CHILD_TEST", "CHILD_TEST"}, "[- inherited\n]"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.clearWirl = c.clearWirl;
    options.env = c.env;
    // Only one entry per name: `env` lists each once.
    auto child = sh("echo ${WIRL_CHILD_TEST:--} $CHILD_TEST_KEPT; env | grep -c '^CHILD_TEST_KEPT=' >&2", options);
    ASSERT_TRUE(child);
    EXPECT_EQ(allOf(*child), c.want);
    EXPECT_EQ(child->wait(After(10s)), 0);
    EXPECT_EQ(child->stderrText(), "1\n");
  }
  ::unsetenv("WIRL_CHILD_TEST");
  ::unsetenv("CHILD_TEST_KEPT");
}

TEST(Child, output_splits_into_lines_with_their_ends_and_a_last_piece_is_a_line) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"printf 'a\\nb\\n'", "[a\n][b\n]"},
      {"printf 'a\\n\\nlast'", "[a\n][\n][last]"},
      {"printf ''", ""},
      // A line written in pieces comes whole.
      {"printf 'par'; sleep 0.05; printf 'ts\\n'", "[parts\n]"},
  };
  for (const auto& c : cases) {
    auto child = sh(c.script);
    ASSERT_TRUE(child);
    EXPECT_EQ(allOf(*child), c.want) << c.script;
    // Tells the real end of output from a timeout, which would also have stopped allOf.
    EXPECT_TRUE(child->output().ended());
  }
}

TEST(Child, many_lines_in_one_read_come_each_once_in_order) {
  // This is 108,894 bytes, more than the 64 KiB a Linux pipe holds by default, so the child can
  // finish only while the test is reading.
  auto child = sh("seq 1 20000");
  ASSERT_TRUE(child);
  std::string want;
  for (int i = 1; i <= 20000; ++i) want += "[" + std::to_string(i) + "\n]";
  EXPECT_EQ(allOf(*child), want);
}

TEST(Child, input_reaches_the_child_and_its_end_ends_the_child) {
  auto child = sh("cat; echo done >&2; exit 3");
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->write("one\ntwo\n"));
  // cat runs until its input ends. Without this close the shell would never reach its echo and
  // exit, and the reads below would run into their deadline.
  child->closeInput();
  EXPECT_FALSE(child->write("late\n"));
  EXPECT_EQ(allOf(*child), "[one\n][two\n]");
  EXPECT_EQ(child->wait(After(10s)), 3);
  EXPECT_FALSE(child->signalled());
  EXPECT_EQ(child->stderrText(), "done\n");
}

TEST(Child, a_closed_output_reads_as_ended_at_once) {
  auto child = sh("sleep 30");
  ASSERT_TRUE(child);
  child->closeOutput();
  std::string line;
  EXPECT_FALSE(child->readLine(line));  // no deadline: it must not wait
  EXPECT_TRUE(child->output().ended());
}

TEST(Child, waits_end_at_their_deadline_and_a_killed_child_reports_its_signal) {
  auto child = sh("sleep 30");
  ASSERT_TRUE(child);
  std::string line;
  EXPECT_FALSE(child->readLine(line, After(50ms)));
  // A false readLine with the output not ended means the deadline passed.
  EXPECT_FALSE(child->output().ended());
  EXPECT_EQ(child->wait(After(50ms)), std::nullopt);
  child->kill();
  // A death by signal is given in the shell's form, 128 plus the number, here 137. A program may
  // also exit with 137 itself, so signalled() is what tells the two apart.
  EXPECT_EQ(child->wait(After(10s)), 128 + 9);
  EXPECT_TRUE(child->signalled());
}

TEST(Child, sigpipe_is_at_its_default_in_the_child_whatever_we_do_with_it) {
  ::signal(SIGPIPE, SIG_IGN);
  for (size_t addressSpace : {size_t(0), size_t(1) << 34}) {
    ChildOptions options;
    options.addressSpace = addressSpace;  // a bound takes the other way of starting
    auto child = sh("grep SigIgn /proc/$$/status | cut -f2", options);
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->readLine(line, After(10s)));
    // SigIgn is a hexadecimal mask in which signal n has bit n-1. SIGPIPE is 13 on Linux, so bit
    // 12 (0x1000) must be clear.
    EXPECT_EQ(std::stoull(line, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << addressSpace << ": " << line;
    EXPECT_EQ(child->wait(After(10s)), 0);
  }
}

// Under a bound the program is looked up before fork, as posix_spawnp looks it up without one:
// each folder of our PATH in turn, a name with a slash as it stands.
TEST(Child, a_bare_name_is_found_on_our_path_either_way_of_starting) {
  const char* saved = std::getenv("PATH");
  std::string kept = saved != nullptr ? saved : "";
  ::setenv("PATH", "/nonexistent:/bin:/usr/bin", 1);
  for (size_t addressSpace : {size_t(0), size_t(1) << 34}) {
    ChildOptions options;
    options.addressSpace = addressSpace;
    options.argv = {"sh", "-c", "echo found"};
    auto child = Child::Start(options);
    ASSERT_TRUE(child) << addressSpace << ": " << child.error().text();
    std::string line;
    ASSERT_TRUE((*child)->readLine(line, After(10s))) << addressSpace;
    EXPECT_EQ(line, "found\n") << addressSpace;
    EXPECT_EQ((*child)->wait(After(10s)), 0) << addressSpace;
  }
  // Under a bound a program found nowhere ends with 127, as a shell reports it.
  ChildOptions missing;
  missing.addressSpace = size_t(1) << 34;
  missing.argv = {"no-such-program-anywhere"};
  auto child = Child::Start(missing);
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)->wait(After(10s)), 127);
  ::setenv("PATH", kept.c_str(), 1);
}

TEST(Child, a_program_that_cannot_start_is_an_error) {
  ChildOptions options;
  options.argv = {"/nonexistent/program"};
  auto c = Child::Start(options);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "no such file or directory");
  EXPECT_FALSE(Child::Start(ChildOptions{}));
}

}  // namespace
}  // namespace base
