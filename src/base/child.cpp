#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/io.h"
#include "base/text.h"

namespace base {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds for poll(2) until the deadline: -1 without one, 0 once it passed.
int pollWait(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> environmentFor(const ChildOptions& options) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view item(*e);
    if (options.clearWirl && item.starts_with("WIRL_")) continue;
    // A name given replaces the inherited one (getenv would find the first of two).
    bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                [&](const std::string& given) { return nameOf(given) == nameOf(item); });
    if (!replaced) vars.emplace_back(item);
  }
  for (const auto& given : options.env)
    if (given.find('=') != std::string::npos) vars.push_back(given);
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The paths at which a program is looked for, as execvp looks: the name itself when it holds a
// slash, else the name in each folder of our PATH (an empty entry is the current folder).
std::vector<std::string> candidatesFor(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// Starts argv with its input, output and (when not -1) standard error on fds, and SIGPIPE at
// its default: 0, or the errno value of the failure.
int spawn(pid_t& pid, std::vector<char*>& argv, std::vector<char*>& envp, const int fds[3]) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd)
    if (fds[fd] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[fd], fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The same under a bound on the address space. posix_spawn sets no resource limits: the bound
// is set between fork and exec, where only async-signal-safe calls may run in a process with
// threads. So the program is looked up before fork, and the child only tries each candidate
// with execve. A program that cannot be executed ends with status 127.
int forkBounded(pid_t& pid, size_t addressSpace, std::vector<char*>& argv, std::vector<char*>& envp, const int fds[3]) {
  std::vector<std::string> candidates = candidatesFor(argv[0]);
  rlimit bound{addressSpace, addressSpace};
  pid = ::fork();
  if (pid == 0) {
    ::setrlimit(RLIMIT_AS, &bound);
    ::signal(SIGPIPE, SIG_DFL);
    for (int fd = 0; fd < 3; ++fd)
      if (fds[fd] >= 0) ::dup2(fds[fd], fd);
    for (const std::string& path : candidates) ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid < 0 ? errno : 0;
}

}  // namespace

Deadline After(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

bool LineSplitter::take(std::string& line) {
  size_t nl = buf_.find('\n', std::max(start_, scanned_));
  if (nl == std::string::npos) {
    scanned_ = buf_.size();
    if (!eof_ || start_ == buf_.size()) return false;
    nl = buf_.size() - 1;  // the last piece, without a line end
  }
  line.assign(buf_, start_, nl + 1 - start_);
  start_ = nl + 1;
  // The buffer is compacted only once most of it is handed out, so many short lines in one
  // read cost one move.
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = scanned_ = 0;
  } else if (start_ > buf_.size() / 2) {
    buf_.erase(0, start_);
    scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
    start_ = 0;
  }
  return true;
}

bool LineSplitter::next(std::string& line, Deadline deadline) {
  for (;;) {
    if (take(line)) return true;
    if (eof_) return false;
    // With nothing else to wait for, a read blocks (or says EAGAIN) by itself: poll(2) only when
    // it has to, which halves the calls of a reader that keeps up with its input.
    if (!deadline && sideFd_ < 0 && readChunk()) continue;
    pollfd p[2] = {{fd_, POLLIN, 0}, {sideFd_, POLLIN, 0}};
    int r = ::poll(p, sideFd_ >= 0 ? 2 : 1, pollWait(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      eof_ = true;
      continue;
    }
    if (r == 0) return false;  // the deadline passed
    if (sideFd_ >= 0 && p[1].revents != 0 && !sideReady_()) sideFd_ = -1;
    if (p[0].revents == 0) continue;
    readChunk();
  }
}

bool LineSplitter::readChunk() {
  char chunk[65536];
  ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n < 0 && errno == EAGAIN) return false;
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) eof_ = true;
  else buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& options) {
  if (options.argv.empty()) return Fail("no program to start");
  std::unique_ptr<Child> c(new Child());
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (options.pipeStderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Fail(ErrnoText(e));
  }
  if (options.nonBlocking) {
    ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  }
  std::vector<std::string> args = options.argv, vars = environmentFor(options);
  std::vector<char*> argv = pointers(args), envp = pointers(vars);

  const int fds[3] = {in[0], out[1], err[1]};
  int rc = options.addressSpace == 0 ? spawn(c->pid_, argv, envp, fds)
                                     : forkBounded(c->pid_, options.addressSpace, argv, envp, fds);
  if (rc != 0) {
    c->pid_ = -1;
    closeAll();
    return Fail(ErrnoText(rc));
  }
  closeFd(in[0]);
  closeFd(err[1]);
  if (options.keepOutputWriter) {
    c->outWriter_ = out[1];
    out[1] = -1;
  }
  closeFd(out[1]);
  c->in_ = in[1];
  c->out_ = out[0];
  c->err_ = err[0];
  c->lines_ = LineSplitter(c->out_);
  if (c->err_ >= 0) {
    ::fcntl(c->err_, F_SETFL, O_NONBLOCK);
    // Standard error is read while we wait for output, so that a child never sticks on it.
    c->lines_.watch(c->err_, [raw = c.get()] { return raw->drainErr(); });
  }
  return c;
}

Child::~Child() {
  closeInput();
  closeOutputWriter();
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  closeFd(out_);
  closeFd(err_);
}

bool Child::write(std::string_view bytes) {
  if (in_ < 0) return false;
  if (WriteAll(in_, bytes)) return true;
  closeInput();
  return false;
}

void Child::closeInput() { closeFd(in_); }
void Child::closeOutput() {
  closeFd(out_);
  lines_ = LineSplitter(-1);
  closeOutputWriter();
}
void Child::closeOutputWriter() { closeFd(outWriter_); }

bool Child::drainErr() {
  std::lock_guard<std::mutex> g(errMu_);
  while (!errEOF_ && err_ >= 0) {
    char chunk[4096];
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n > 0) {
      errText_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    errEOF_ = true;
  }
  return false;
}

std::string Child::stderrText() {
  drainErr();
  std::lock_guard<std::mutex> g(errMu_);
  return errText_;
}

std::optional<int> Child::wait(Deadline deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  int st = 0;
  pid_t r = 0;
  for (;;) {
    // Without a deadline and with nothing to drain, waitpid blocks; else it is polled.
    bool block = !deadline && err_ < 0;
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_ || r < 0) break;
    drainErr();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
  drainErr();
  signalled_ = r == pid_ && WIFSIGNALED(st);
  status_ = r != pid_ ? 1 : WIFEXITED(st) ? WEXITSTATUS(st) : signalled_ ? 128 + WTERMSIG(st) : 1;
  return status_;
}

void Child::kill() {  // NOLINT(readability-make-member-function-const): it ends the child
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace base
