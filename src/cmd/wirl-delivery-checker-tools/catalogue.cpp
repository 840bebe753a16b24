#include "catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "check/ahead.h"
#include "tools.h"
#include "trytools.h"
#include "wirl-sdk/stdio/state.h"

namespace {

// A get's entry as the views read it: an absent key as an empty value, a stored value where it
// stands in its reply, parsed once.
base::Result<json::Held> valueOf(base::Result<std::optional<wirl::stdio::StateEntry>> entry) {
  if (!entry) return base::Fail(entry.error());
  if (!*entry) return json::Held{};
  return std::move((*entry)->Value);
}

// The read access to one bucket; its gets may be sent ahead, each awaited later.
check::StateRead stateRead(std::string bucket) {
  wirl::stdio::KeptState handle(std::move(bucket));
  return check::StateRead{
      [handle]() { return handle.Keys(); },
      [handle](std::string_view key) { return valueOf(handle.Get(key)); },
      [handle](std::string_view key) -> check::GetLater {
        // Shared, since a std::function is copied: the get is awaited once all the same.
        auto pending = std::make_shared<wirl::stdio::PendingGet>(handle.StartGet(key));
        return [pending] { return valueOf(pending->Wait()); };
      },
  };
}

// The largest settings file read: a capacity table of a few hundred nodes is a few kilobytes.
constexpr size_t kSettingsBound = 1 << 20;

// The settings file open as fd, read only when it is a regular file within the bound.
base::Result<std::string> readOpenSettings(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Sprintf("stat %s: %s", {path, base::ErrnoText(errno)}));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Sprintf("%s is not a regular file", {path}));
  auto tooLarge = [&] { return base::Fail(base::Sprintf("%s is larger than %d bytes", {path, kSettingsBound})); };
  if (static_cast<uint64_t>(st.st_size) > kSettingsBound) return tooLarge();
  // One byte past the bound shows a file that grew since fstat.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > kSettingsBound) return tooLarge();
      out.resize(std::min(out.size() * 2, kSettingsBound + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Sprintf("read %s: %s", {path, base::ErrnoText(errno)}));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Opened without blocking, so that a FIFO or a device named by mistake is refused at once instead
// of holding the call in open(2) or feeding it without end.
base::Result<std::string> readSettings(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Sprintf("open %s: %s", {path, base::ErrnoText(errno)}));
  auto out = readOpenSettings(fd, path);
  ::close(fd);
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The capacity setting: the "capacity" of the settings file when one is named, read anew at
// every call so that a changed file shows at once; else WIRL_CHECKER_CAPACITY.
base::Result<std::string> capacity() {
  std::string path = env("WIRL_CHECKER_SETTINGS");
  if (path.empty()) return env("WIRL_CHECKER_CAPACITY");
  auto content = readSettings(path);
  if (!content) return base::Fail(content.error());
  auto doc = json::Parse(std::move(*content));
  if (!doc) return base::Fail(doc.error());
  std::string cap;
  if (auto st = json::ReadObject(doc->root(), {json::F("capacity", cap)}); !st) return base::Fail(st.error());
  return cap;
}

}  // namespace

check::Reader MakeReader() {
  check::Reader r;
  r.VerdictState = stateRead("verdicts");
  r.KeptState = stateRead("kept");
  r.CandidateState = stateRead("wirl-delivery-indexer.candidates");
  r.PreviewState = stateRead("previews");
  r.PlansState = stateRead("wirl-controller.plans-building");
  r.StepStates = {
      {"wirl-build-go", stateRead("wirl-build-go.steps")},
      {"wirl-build-node", stateRead("wirl-build-node.steps")},
  };
  r.Capacity = capacity;
  r.ReadWindow = check::kReadAhead;
  return r;
}

std::vector<wirl::stdio::Tool> Catalogue() {
  std::vector<wirl::stdio::Tool> tools = Tools(MakeReader());
  // The try tools come last, after the five views.
  for (auto& tool : TryTools(MakeTrying(stateRead("tries"), stateRead("wirl-delivery-gate.source"))))
    tools.push_back(std::move(tool));
  return tools;
}
