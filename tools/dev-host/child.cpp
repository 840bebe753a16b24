/*
 * Starts a program on two pipes, cuts its output into lines and collects its exit status. Launch
 * hands the parent's pipe ends to its caller, who must close them. LineReader reads a descriptor
 * without ever closing it.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace devhost {

base::Result<Child> Launch(const std::vector<std::string>& program) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(std::strerror(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made as 0 and 1 stay open in the program, while O_CLOEXEC closes the original pipe
  // ends. Holding the write end of its own input, it would never see that input end.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The host ignores SIGPIPE for itself; the program starts with the default, as under the
  // platform.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // posix_spawnp returns its error number instead of setting errno.
    return base::Fail(std::strerror(rc));
  }
  return Child{pid, in[1], out[0]};
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

bool LineReader::next(std::string& line) {
  for (;;) {
    // The search resumes where the last one stopped, so a long line is not scanned again after
    // each read.
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      line.assign(buf_, 0, nl + 1);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return true;
    }
    scanned_ = buf_.size();
    if (eof_) {
      if (buf_.empty()) return false;
      line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      return true;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Go round once more to hand out an unfinished last line.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace devhost
