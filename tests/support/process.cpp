/*
 * Starts a child program for a test and bounds its reads and waits. Both constructors end in the
 * one that takes options, which fills in the state folder and starts the child; if the start
 * fails, child_ stays null and the calls here return none or an empty text.
 */
#include "support/process.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

namespace testsupport {

const std::string& TestStateHome() {
  struct Home {
    std::string path;
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    Home() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "wirl-test-state-XXXXXX").string();
      // mkdtemp replaces the X characters in tmpl itself, so afterwards tmpl holds the real path.
      path = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "/nonexistent-test-state";
    }
    ~Home() {
      // With an error code, a failed removal does not throw out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Home home;
  return home.path;
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env)
    : Process([&] {
        base::ChildOptions options;
        options.argv = std::move(argv);
        options.env = std::move(env);
        return options;
      }()) {}

Process::Process(base::ChildOptions options) {
  // A test writes to a program that may have gone: the write fails instead of killing the test.
  ::signal(SIGPIPE, SIG_IGN);
  bool stateHome = false;
  for (const auto& e : options.env) stateHome = stateHome || e.starts_with("XDG_STATE_HOME=");
  if (!stateHome) options.env.push_back("XDG_STATE_HOME=" + TestStateHome());
  options.pipeStderr = true;
  auto c = base::Child::Start(options);
  if (c) child_ = std::move(*c);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds bound) {
  std::string line;
  if (!child_ || !child_->readLine(line, base::After(bound))) return std::nullopt;
  return line;
}

std::string Process::readAll(std::chrono::milliseconds bound) {
  std::string all, line;
  // One deadline covers the whole read, so a program that keeps printing cannot extend it line by
  // line.
  auto deadline = base::After(bound);
  while (child_ && child_->readLine(line, deadline)) all += line;
  return all;
}

std::optional<int> Process::wait(std::chrono::milliseconds bound) {
  if (!child_) return std::nullopt;
  return child_->wait(base::After(bound));
}

Ran RunToEnd(std::vector<std::string> argv, std::vector<std::string> env) {
  Process p(std::move(argv), std::move(env));
  p.closeInput();
  Ran r;
  // Drained before the wait, since a child blocked on a full output pipe would never exit.
  r.out = p.readAll();
  r.status = p.wait();
  r.err = p.stderrText();
  return r;
}

}  // namespace testsupport
