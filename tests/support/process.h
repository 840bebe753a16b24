// A child program driven over pipes by a test: started at construction, its input written, its
// output read line by line, its exit status and standard error collected. Every wait is bounded,
// so that a hung program fails its test instead of hanging the run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"

namespace testsupport {

// Far above what any case needs: reaching it means a hang.
inline constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(20);

// The state folder every launched process gets unless a test gives one: a temporary folder of
// this test run, so that no test writes to the user's own state.
const std::string& TestStateHome();

class Process {
 public:
  // Starts argv with the environment of the test plus `env` ("NAME=value" entries that add or
  // replace); XDG_STATE_HOME is the test run's own folder unless env names one.
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  // Starts as its options say, standard error captured, with the same XDG_STATE_HOME rule.
  explicit Process(base::ChildOptions options);

  // Whether the program started; every other call is harmless when it did not.
  bool started() const { return child_ != nullptr; }
  base::Child& child() { return *child_; }

  bool send(std::string_view bytes) { return child_ && child_->write(bytes); }
  void closeInput() {
    if (child_) child_->closeInput();
  }
  // Ends the program at once (its pipes then fail any writer still blocked on them).
  void kill() {
    if (child_) child_->kill();
  }

  // The next line of output with its line end (or the last bytes before the end); none at the
  // end of output or when nothing comes within the bound.
  std::optional<std::string> readLine(std::chrono::milliseconds bound = kGuard);
  // Everything left on the output until it ends (or the bound passes).
  std::string readAll(std::chrono::milliseconds bound = kGuard);
  // The exit status (128 + the signal for a signalled end); none when the program does not end
  // within the bound.
  std::optional<int> wait(std::chrono::milliseconds bound = kGuard);
  std::string stderrText() { return child_ ? child_->stderrText() : std::string(); }

 private:
  std::unique_ptr<base::Child> child_;
};

// A program run to its end with its input closed: its exit status (none when it did not end
// within the guard), its output and its standard error.
struct Ran {
  std::optional<int> status;
  std::string out, err;
};
Ran RunToEnd(std::vector<std::string> argv, std::vector<std::string> env = {});

}  // namespace testsupport
