#include "catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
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

// The read access to one bucket; its gets may be sent ahead, each awaited later. The bucket is
// held by address, so that the closures need no allocation of their own: whoever holds the
// StateRead keeps the bucket.
check::StateRead stateRead(const wirl::stdio::KeptState* handle) {
  return check::StateRead{
      [handle]() { return handle->Keys(); },
      [handle](std::string_view key) { return valueOf(handle->Get(key)); },
      [handle](std::string_view key) -> check::GetLater {
        // Shared, since a std::function is copied: the get is awaited once all the same.
        auto pending = std::make_shared<wirl::stdio::PendingGet>(handle->StartGet(key));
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

}  // namespace

// Read anew at every call so that a changed file shows at once.
base::Result<std::string> Capacity() {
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

namespace {

// The buckets of the views over one session, beside the Reader that holds them by address.
struct ViewBuckets {
  explicit ViewBuckets(const wirl::stdio::Call& call)
      : session(call.session()),
        verdicts(call, "verdicts"),
        kept(call, "kept"),
        candidates(call, "wirl-delivery-indexer.candidates"),
        previews(call, "previews"),
        plans(call, "wirl-controller.plans-building"),
        goSteps(call, "wirl-build-go.steps"),
        nodeSteps(call, "wirl-build-node.steps") {}
  std::shared_ptr<wirl::stdio::detail::Session> session;
  wirl::stdio::KeptState verdicts, kept, candidates, previews, plans, goSteps, nodeSteps;
  check::Reader reader;
};

// The buckets of the try tools over one session, beside the wiring that holds them.
struct TryBuckets {
  explicit TryBuckets(const wirl::stdio::Call& call)
      : session(call.session()), tries(call, "tries"), source(call, "wirl-delivery-gate.source") {}
  std::shared_ptr<wirl::stdio::detail::Session> session;
  wirl::stdio::KeptState tries, source;
  check::Trying trying;
};

// The wiring of the session a call runs in, made for a call and shared by the calls of that
// session that run beside it, so that many calls at once cost one wiring. It is held weakly:
// the wiring holds its session, and the session the catalogue. A call of another session gets
// a wiring of its own.
template <class Wired>
class PerSession {
 public:
  explicit PerSession(std::function<std::shared_ptr<Wired>(const wirl::stdio::Call&)> make) : make_(std::move(make)) {}

  std::shared_ptr<const Wired> of(const wirl::stdio::Call& call) {
    std::lock_guard lock(m_);
    std::shared_ptr<Wired> made = made_.lock();
    if (!made || made->session != call.session()) {
      made = make_(call);
      made_ = made;
    }
    return made;
  }

 private:
  std::function<std::shared_ptr<Wired>(const wirl::stdio::Call&)> make_;
  std::mutex m_;
  std::weak_ptr<Wired> made_;
};

std::shared_ptr<ViewBuckets> viewsOf(const wirl::stdio::Call& call) {
  auto b = std::make_shared<ViewBuckets>(call);
  check::Reader& r = b->reader;
  r.VerdictState = stateRead(&b->verdicts);
  r.KeptState = stateRead(&b->kept);
  r.CandidateState = stateRead(&b->candidates);
  r.PreviewState = stateRead(&b->previews);
  r.PlansState = stateRead(&b->plans);
  r.StepStates = {
      {"wirl-build-go", stateRead(&b->goSteps)},
      {"wirl-build-node", stateRead(&b->nodeSteps)},
  };
  r.Capacity = Capacity;
  return b;
}

}  // namespace

std::shared_ptr<check::Reader> MakeReader(const wirl::stdio::Call& call) {
  auto b = viewsOf(call);
  return {b, &b->reader};
}

std::vector<wirl::stdio::Tool> Catalogue() {
  auto views = std::make_shared<PerSession<ViewBuckets>>(viewsOf);
  std::vector<wirl::stdio::Tool> tools = Tools([views](const wirl::stdio::Call& call) {
    auto b = views->of(call);
    return std::shared_ptr<const check::Reader>(b, &b->reader);
  });
  // One admission for the tries of this catalogue, whatever session wires them.
  auto asks = std::make_shared<check::Admission>();
  auto tries = std::make_shared<PerSession<TryBuckets>>([asks](const wirl::stdio::Call& call) {
    auto b = std::make_shared<TryBuckets>(call);
    b->trying = MakeTrying(b->tries, stateRead(&b->tries), stateRead(&b->source));
    b->trying.Asks = asks;
    return b;
  });
  auto tryingOf = [tries](const wirl::stdio::Call& call) {
    auto b = tries->of(call);
    return std::shared_ptr<const check::Trying>(b, &b->trying);
  };
  // The try tools come last, after the five views.
  for (auto& tool : TryTools(tryingOf)) tools.push_back(std::move(tool));
  return tools;
}
