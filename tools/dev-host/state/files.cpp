/*
 * Checks, reads and writes files by path, and works out where the state file lives. Reading and
 * writing both open without blocking and then ask fstat about the open descriptor, so the decision
 * holds for the very file in use even if the path is repointed meanwhile. Failures come back as
 * errors for the caller to tell; nothing is printed here.
 */
#include "state/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/io.h"
#include "base/text.h"

namespace devhost {
namespace {

// stat and fstat follow symbolic links, so a link is judged by its target and needs no case here.
const char* kindOf(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "no regular file";
}

base::Error notRegular(std::string_view what, const std::string& path, mode_t m) {
  return base::Error(base::Sprintf("%s %q is not a regular file: it is %s", {what, path, kindOf(m)}));
}

base::Error failed(std::string_view what, const std::string& path, std::string_view doing, int err) {
  return base::Error(base::Sprintf("%s %q cannot be %s: %s", {what, path, doing, base::ErrnoText(err)}));
}

// Owns one descriptor and closes it on every return; uncopyable, so that it is not closed twice. A
// failed open leaves -1, which is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// mkdir makes one level only, so each leading folder is made in turn: "/a/b" gives "/a", then
// "/a/b". EEXIST is passed over, which also covers another process making the folder first.
base::Status makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Sprintf("the state folder %q cannot be made: %s", {part, base::ErrnoText(errno)}));
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> ReadSnapshot(const std::string& path, std::string_view what) {
  // Non-blocking, so that a FIFO does not hold the open; fstat decides before any read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(failed(what, path, "read", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(failed(what, path, "read", errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(notRegular(what, path, st.st_mode));
  auto tooLarge = [&](unsigned long long n) {
    return base::Error(base::Sprintf("%s %q holds %d bytes, more than the %d a snapshot may hold",
                                     {what, path, n, static_cast<unsigned long long>(kMaxSnapshotBytes)}));
  };
  // Refuses by the reported size before anything is read; exactly kMaxSnapshotBytes (67108864)
  // still passes.
  if (static_cast<unsigned long long>(st.st_size) > kMaxSnapshotBytes) {
    return base::Fail(tooLarge(static_cast<unsigned long long>(st.st_size)));
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  // Reads to the end of the file rather than to st_size, which may be outdated by then; a growing
  // file is refused at most one chunk past the limit.
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(failed(what, path, "read", errno));
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (text.size() > kMaxSnapshotBytes) return base::Fail(tooLarge(text.size()));
  }
  return text;
}

base::Status CheckOutputPath(const std::string& path, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is fine, since WriteFileWhole creates it. A missing parent folder gives
    // ENOENT as well and shows only when the file is opened.
    if (errno == ENOENT) return {};
    return base::Fail(failed(what, path, "opened", errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(notRegular(what, path, st.st_mode));
  return {};
}

base::Status WriteFileWhole(const std::string& path, std::string_view what, std::string_view bytes) {
  if (auto st = CheckOutputPath(path, what); !st) return st;
  // Opened without O_TRUNC: the old contents go only at ftruncate, once fstat has shown a regular
  // file. Writing in place keeps an existing file's mode and hard links; 0666, less the umask, is
  // for a new one.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::Fail(failed(what, path, "written", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(failed(what, path, "written", errno));
  // What the path names may have changed since the check.
  if (!S_ISREG(st.st_mode)) return base::Fail(notRegular(what, path, st.st_mode));
  if (::ftruncate(fd.get(), 0) != 0 || !base::WriteAll(fd.get(), bytes)) {
    return base::Fail(failed(what, path, "written", errno));
  }
  return {};
}

base::Status MakeFolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "state.db" names no folder and "/state.db" only the root; "/x/y/state.db" goes on with "/x/y".
  if (slash == std::string::npos || slash == 0) return {};
  return makeDirs(path.substr(0, slash));
}

base::Result<std::string> UserStatePath() {
  std::string base;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative value is passed over without an error: XDG_STATE_HOME=state with HOME=/home/u gives
  // /home/u/.local/state.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return base::Fail(
        "no state folder: neither XDG_STATE_HOME nor HOME is an absolute path; give --state FILE or --memory");
  }
  std::string dir = base + "/wirl-delivery-checker-tools";
  if (auto st = makeDirs(dir); !st) return base::Fail(st.error());
  return dir + "/state.db";
}

}  // namespace devhost

namespace devhost {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must agree.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

base::Status NotTheState(const std::string& file, std::string_view what, const std::string& state,
                         std::string_view otherwise) {
  // The texts are compared as well because SameFile is false for a state file that does not exist
  // yet.
  if (state.empty() || (file != state && !SameFile(file, state))) return {};
  return base::Fail(
      base::Sprintf("%s %q is the state file %q itself: give another file, or %s", {what, file, state, otherwise}));
}

}  // namespace devhost
