// A child process driven over pipes, for the host-level tests: write its input, read its output
// line by line, close its input, collect its exit status and standard error. Every wait is
// bounded, so that a hung host fails the test instead of hanging the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"

extern char** environ;

namespace devhost::testing {

// The state folder every launched process gets unless a test gives one: a temporary folder of
// this test run, so that no test writes to the user's own state.
inline const std::string& TestStateHome() {
  struct Home {
    std::string path;
    Home() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "devhost-state-XXXXXX").string();
      path = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "/nonexistent-test-state";
    }
    ~Home() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Home home;
  return home.path;
}

class Process {
 public:
  // Starts argv with the environment of the test plus `env` ("NAME=VALUE" items); XDG_STATE_HOME
  // is the test run's own folder unless env names one.
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    bool stateHome = false;
    for (const auto& e : env) stateHome = stateHome || e.starts_with("XDG_STATE_HOME=");
    if (!stateHome) env.push_back("XDG_STATE_HOME=" + TestStateHome());
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // A name given in env replaces the inherited one (getenv would find the first).
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view item(*e);
      bool replaced = false;
      for (const auto& given : env) {
        replaced = replaced || item.substr(0, item.find('=') + 1) == given.substr(0, given.find('=') + 1);
      }
      if (!replaced) envs.emplace_back(item);
    }
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> a, ev;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    started_ = posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), ev.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    closeInput();
    if (started_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return started_; }

  // Ends the process at once (its pipes then fail any writer still blocked on them).
  void kill() {
    if (started_ && !reaped_) ::kill(pid_, SIGKILL);
  }

  bool send(std::string_view s) { return base::WriteAll(in_, s); }

  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output with its line end (or the last bytes before the end);
  // none at the end of output or when nothing comes within the bound.
  std::optional<std::string> readLine(std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      size_t nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl + 1);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (outEOF_) {
        if (outBuf_.empty()) return std::nullopt;
        return std::exchange(outBuf_, std::string());
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Everything left on standard output until it ends.
  std::string readAll(std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!outEOF_ && pump(deadline)) {
    }
    return std::exchange(outBuf_, std::string());
  }

  // The exit status (128 + the signal for a signalled end); none when the process does not
  // end within the bound.
  std::optional<int> wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        drainErr();
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      drainErr();
      ::usleep(2000);
    }
  }

  const std::string& stderrText() {
    drainErr();
    return errBuf_;
  }

 private:
  // Reads what standard output has, waiting until the deadline; false when nothing more can
  // come in time.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n > 0) {
        outBuf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) {
        outEOF_ = true;
        return true;
      }
      if (errno != EAGAIN && errno != EINTR) {
        outEOF_ = true;
        return true;
      }
      drainErr();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    }
  }
  void drainErr() {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) errBuf_.append(chunk, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  bool started_ = false, reaped_ = false, outEOF_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

}  // namespace devhost::testing
