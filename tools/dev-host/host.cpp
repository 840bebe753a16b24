#include "host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "answer.h"
#include "base/io.h"
#include "base/text.h"
#include "store.h"

extern char** environ;

namespace devhost {

const char* const kUsage =
    "usage: wirl-dev-host [--state FILE] [--load SNAPSHOT.json]... [--dump] [--program PATH] [-- PROGRAM [ARGS...]]\n"
    "  --state FILE     keep the buckets in this SQLite file (default: in memory, gone at exit)\n"
    "  --load SNAPSHOT  load a snapshot {bucket: {key: value}} into the state before starting\n"
    "  --dump           write the state as a snapshot to standard output and exit\n"
    "  --program PATH   the program to launch (default: the built wirl-delivery-checker-tools)\n"
    "  -- PROGRAM ARGS  the program to launch, with its arguments\n";

namespace {

bool writeAll(int fd, std::string_view s) { return base::WriteAll(fd, s); }

void complain(std::string_view text) { writeAll(2, "wirl-dev-host: " + std::string(text) + "\n"); }

// Splits what a descriptor gives into lines, each with its "\n"; a last piece without one is a
// line too.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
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
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// The program's standard input, written by the relay and by the answering thread: the lock
// keeps each line whole. After a failed write nothing more is written.
class ProgramInput {
 public:
  explicit ProgramInput(int fd) : fd_(fd) {}
  void write(std::string_view line) {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0) return;
    if (!writeAll(fd_, line)) closeLocked();
  }
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closeLocked();
  }

 private:
  void closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::mutex mu_;
  int fd_;
};

class Queue {
 public:
  void push(StateRequest r) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  // The next request; none once the queue is closed.
  std::optional<StateRequest> pop() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    StateRequest r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StateRequest> items_;
  bool closed_ = false;
};

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(std::strerror(errno));
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return base::Fail(std::strerror(errno));
  return s.str();
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Launches the program on two new pipes; its standard error is ours.
base::Result<pid_t> launch(const std::vector<std::string>& program, int& toProgram, int& fromProgram) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(std::strerror(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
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
    return base::Fail(std::strerror(rc));
  }
  toProgram = in[1];
  fromProgram = out[0];
  return pid;
}

int serve(Store store, const std::vector<std::string>& program) {
  int toProgram = -1, fromProgram = -1;
  auto pid = launch(program, toProgram, fromProgram);
  if (!pid) {
    complain(base::Sprintf("cannot start %q: %s", {program[0], pid.error().text()}));
    return 127;
  }

  auto input = std::make_shared<ProgramInput>(toProgram);
  auto queue = std::make_shared<Queue>();

  // Answers run on their own thread so that a slow database never holds up the relay.
  std::thread answering([input, queue, store = std::move(store)]() mutable {
    while (auto req = queue->pop()) {
      std::string reply = Answer(store, *req);
      if (!reply.empty()) input->write(reply);
    }
  });

  // Our input to the program. The thread is left behind when the program ends first: it may
  // sit in read(2) for good, and everything it touches lives as long as it does.
  std::thread([input] {
    LineReader in(0);
    std::string line;
    while (in.next(line)) input->write(line);
    input->close();
  }).detach();

  // When nobody reads us any more, the program is still drained, so that it never sticks on
  // a full pipe, until it ends.
  LineReader out(fromProgram);
  std::string line;
  bool outputOK = true;
  while (out.next(line)) {
    if (auto req = ReadStateRequest(line)) {
      queue->push(std::move(*req));
    } else if (outputOK) {
      outputOK = writeAll(1, line);
    }
  }
  ::close(fromProgram);

  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  queue->close();
  answering.join();
  return exitStatus(status);
}

}  // namespace

base::Result<Options> ParseArgs(const std::vector<std::string>& args, const std::string& defaultProgram) {
  Options o;
  bool programFlag = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) -> base::Status {
      if (i + 1 >= args.size()) return base::Fail(base::Sprintf("%s needs a value", {a}));
      into = args[++i];
      return {};
    };
    if (a == "--") {
      if (programFlag) return base::Fail("give the program either with --program or after --, not both");
      o.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (o.program.empty()) return base::Fail("-- names no program");
      break;
    } else if (a == "--state") {
      if (auto st = value(o.state); !st) return base::Fail(st.error());
    } else if (a == "--load") {
      std::string path;
      if (auto st = value(path); !st) return base::Fail(st.error());
      o.loads.push_back(std::move(path));
    } else if (a == "--program") {
      std::string path;
      if (auto st = value(path); !st) return base::Fail(st.error());
      o.program = {std::move(path)};
      programFlag = true;
    } else if (a == "--dump") {
      o.dump = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else {
      return base::Fail(base::Sprintf("unknown option %q", {a}));
    }
  }
  if (o.program.empty() && !defaultProgram.empty()) o.program = {defaultProgram};
  return o;
}

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
#ifdef WIRL_DEVHOST_PROGRAM
  const std::string defaultProgram = WIRL_DEVHOST_PROGRAM;
#else
  const std::string defaultProgram;
#endif
  auto opts = ParseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), defaultProgram);
  if (!opts) {
    complain(opts.error().text());
    writeAll(2, kUsage);
    return 2;
  }
  if (opts->help) {
    writeAll(1, kUsage);
    return 0;
  }

  auto store = Store::Open(opts->state);
  if (!store) {
    complain(base::Sprintf("the state %q cannot be opened: %s", {opts->state, store.error().text()}));
    return 2;
  }
  for (const auto& path : opts->loads) {
    auto text = readFile(path);
    if (!text) {
      complain(base::Sprintf("snapshot %q cannot be read: %s", {path, text.error().text()}));
      return 2;
    }
    if (auto st = store->Load(*text); !st) {
      complain(base::Sprintf("snapshot %q: %s", {path, st.error().text()}));
      return 2;
    }
  }
  if (opts->dump) {
    auto snapshot = store->Dump();
    if (!snapshot) {
      complain(snapshot.error().text());
      return 1;
    }
    return writeAll(1, *snapshot + "\n") ? 0 : 1;
  }
  if (opts->program.empty()) {
    complain("no program to launch: give --program PATH or -- PROGRAM [ARGS...]");
    return 2;
  }
  return serve(std::move(*store), opts->program);
}

}  // namespace devhost
