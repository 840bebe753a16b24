#include "catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "tools.h"
#include "trytools.h"
#include "wirl-sdk/stdio/state.h"

namespace {

// The read access to one bucket: an absent key reads as an empty value.
check::StateRead stateRead(std::string bucket) {
  wirl::stdio::KeptState handle(std::move(bucket));
  return check::StateRead{
      [handle]() { return handle.Keys(); },
      [handle](std::string_view key) -> base::Result<json::Raw> {
        auto entry = handle.Get(key);
        if (!entry) return base::Fail(entry.error());
        if (!*entry) return json::Raw{};
        return std::move((*entry)->Value);
      },
  };
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + base::ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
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
  auto content = readFile(path);
  if (!content) return base::Fail(content.error());
  auto doc = json::Parse(std::move(*content));
  if (!doc) return base::Fail(doc.error());
  std::string cap;
  if (auto st = json::ReadObject(doc->root(), {json::F("capacity", cap)}); !st)
    return base::Fail(st.error());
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
  return r;
}

std::vector<wirl::stdio::Tool> Catalogue() {
  std::vector<wirl::stdio::Tool> tools = Tools(MakeReader());
  // The try tools come last, after the five views.
  for (auto& tool : TryTools(MakeTrying(stateRead("tries")))) tools.push_back(std::move(tool));
  return tools;
}
