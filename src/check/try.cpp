#include "check/try.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "check/ahead.h"
#include "check/case.h"
#include "wirl-sdk/delivery/delivery.h"

namespace check {

// FullMatch anchors at both ends of the whole text, so "$" cannot match before a final "\n".
const RE2 tryKeyOK("^try-[0-9]{1,20}$");
const RE2 tryHeadOK("^([0-9a-f]{40}|[0-9a-f]{64})$");
const RE2 tryTestsOK(R"(^[A-Za-z0-9_^$|().*+?/\[\]-]+$)");
const RE2 tryRepoOK("^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$");
const RE2 tryTrunkOK("^[A-Za-z0-9][A-Za-z0-9._/-]*$");

namespace {

// Tries that ended longer ago than this are removed from the bucket by the platform.
constexpr int64_t kRemovedAfter = int64_t{168} * 3600 * 1000000000;
constexpr size_t kMostOpen = 4;

bool matches(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The first n code points of s, as a %.12s precision counts them (an invalid byte is one). The
// report lines cut at 12 bytes instead (first12): the tries' message counts characters.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s, at).width;
  return s.substr(0, at);
}

std::string normalRepository(std::string_view given) {
  std::string_view r = base::TrimSpace(given);
  if (r.size() >= 4 && r.substr(r.size() - 4) == ".git") r.remove_suffix(4);
  return base::ToLower(r);
}

// The trunk head the gate names for repo, its name compared without regard to case; an exact
// name wins over one that differs in case.
std::string trunkHeadOf(const TrunkHeads& trunks, std::string_view repo) {
  if (auto it = trunks.find(std::string(repo)); it != trunks.end()) return it->second;
  for (const auto& [name, head] : trunks) {
    if (json::EqualFold(name, repo)) return head;
  }
  return {};
}

bool sameAsk(const Try& a, const Try& b) {
  return a.Repository == b.Repository && a.Head == b.Head && a.Trunk == b.Trunk && a.Tests == b.Tests &&
         a.Level == b.Level;
}

// Calls visit with each try of the store that waits or runs, in byte order of the keys, until
// visit answers false. A value that cannot be got, is empty or is not a try is passed over:
// the bucket is shared, and one bad record must not stop every ask. The gets read ahead, so
// that an ask over many tries waits for a few round trips rather than one per try; visit sees
// them in key order all the same.
base::Status eachOpenTry(const TryStore& store, size_t window, const std::function<bool(const Try&)>& visit) {
  auto keys = store.Keys();
  if (!keys) return base::Fail(base::Errorf("the tries cannot be listed: %w", {keys.error()}));
  std::sort(keys->begin(), keys->end());
  ReadAhead(
      keys->size(), window, [&](size_t i) { return store.Ask((*keys)[i]); },
      [&](size_t, base::Result<json::Held>&& value) {
        if (!value || value->empty()) return true;
        auto t = DecodeTry(**value);
        if (!t || Over(*t)) return true;
        return visit(*t);
      });
  return {};
}

}  // namespace

base::Result<Try> DecodeTry(json::Value value) {
  Try t;
  if (auto st = Read(value, t); !st) return base::Fail(base::Errorf("not a try: %w", {st.error()}));
  if (!matches(t.ID, tryKeyOK)) return base::Fail(std::string(kNotATry));
  if (auto st = json::CheckRequired(t); !st) return base::Fail(st.error());
  return t;
}

base::Result<Try> DecodeTry(const json::Raw& raw) {
  auto doc = json::Parse(raw.bytes);
  if (!doc) return base::Fail(base::Errorf("not a try: %w", {doc.error()}));
  return DecodeTry(doc->root());
}

std::string encodeTry(const Try& t) {
  Try copy = t;
  copy.V = 1;
  json::Writer w;
  Write(w, copy);
  return w.take();
}

bool Over(const Try& t) { return t.State == "pass" || t.State == "fail" || t.State == "error"; }

base::Error NotChecked(std::string_view repository) {
  return base::Error(base::Sprintf("no level of %s is checked by the checker", {repository}));
}

base::Status AskWithinBounds(const TryAsk& ask) {
  if (ask.Repository.size() > kMostAskText) {
    return base::Fail(
        base::Sprintf("a repository of %d bytes is not a repository, <owner>/<name>: the most is %d bytes",
                      {ask.Repository.size(), kMostAskText}));
  }
  if (ask.Tests.size() > kMostAskText) {
    return base::Fail(base::Sprintf("the tests of %d bytes are not a go test -run pattern: the most is %d bytes",
                                    {ask.Tests.size(), kMostAskText}));
  }
  if (ask.Trunk.size() > kMostAskText) {
    return base::Fail(base::Sprintf("the trunk of %d bytes is neither a full commit nor a branch: the most is %d bytes",
                                    {ask.Trunk.size(), kMostAskText}));
  }
  return {};
}

namespace {

// The shape of an ask's repository, head, level and tests, after repo and head were normalised.
base::Status askShapeOK(const TryAsk& ask, const std::string& repo, const std::string& head) {
  if (!matches(repo, tryRepoOK) || contains(repo, "..")) {
    return base::Fail(base::Sprintf("%q is not a repository, <owner>/<name>", {ask.Repository}));
  }
  if (!matches(head, tryHeadOK)) {
    return base::Fail(base::Sprintf("the head %q is not a full commit, 40 or 64 hex digits", {ask.Head}));
  }
  if (!ask.Level.empty() && !wirl::delivery::IsLevel(ask.Level)) {
    return base::Fail(base::Sprintf("the level %q is neither unit nor integration", {ask.Level}));
  }
  if (!ask.Tests.empty() && !matches(ask.Tests, tryTestsOK)) {
    return base::Fail(base::Sprintf("the tests %q are not a go test -run pattern", {ask.Tests}));
  }
  return {};
}

// Sets t's trunk (and branch) from the ask's trunk: none is the gate's head, a full commit is
// taken as given, and a branch is recorded against the gate's head.
base::Status settleTrunk(Try& t, const TryAsk& ask, const std::string& trunkHead) {
  std::string_view trunkArg = base::TrimSpace(ask.Trunk);
  std::string lowered = base::ToLower(trunkArg);
  if (trunkArg.empty()) {
    t.Trunk = trunkHead;
  } else if (matches(lowered, tryHeadOK)) {
    t.Trunk = lowered;
  } else if (matches(trunkArg, tryTrunkOK) && !contains(trunkArg, "..")) {
    // A branch is recorded, not looked up: the gate names only each trunk's head.
    t.Trunk = trunkHead;
    t.Branch = std::string(trunkArg);
  } else {
    return base::Fail(base::Sprintf("the trunk %q is neither a full commit nor a branch", {ask.Trunk}));
  }

  // Past this point only the settled trunk can be long: the gate's head is taken as it names it.
  if (t.Trunk.size() > kMostAskText) {
    return base::Fail(
        base::Sprintf("the trunk head the gate names for %s is %d bytes, not a commit: the most is %d bytes",
                      {t.Repository, t.Trunk.size(), kMostAskText}));
  }
  return {};
}

// The queued try an ask describes, not yet named nor stored.
base::Result<Try> tryOfAsk(const TrunkHeads& trunks, const TryAsk& ask, base::Time now) {
  if (auto st = AskWithinBounds(ask); !st) return base::Fail(st.error());
  std::string repo = normalRepository(ask.Repository);
  std::string head = base::ToLower(base::TrimSpace(ask.Head));
  if (auto st = askShapeOK(ask, repo, head); !st) return base::Fail(st.error());
  std::string trunkHead = trunkHeadOf(trunks, repo);
  // The checker judges nothing of the platform's own repository.
  if (repo == kHQ || trunkHead.empty()) return base::Fail(NotChecked(repo));

  Try t;
  t.State = "queued";
  t.Repository = repo;
  t.Head = head;
  t.Tests = ask.Tests;
  t.Level = ask.Level;
  t.Asked = now;
  if (auto st = settleTrunk(t, ask, trunkHead); !st) return base::Fail(st.error());
  return t;
}

// Names and stores t unless an open try asks the same (its id is the answer) or too many are open.
// The caller holds admission, so that no other ask lists and creates in between.
base::Result<std::string> createUnlessOpen(const TryStore& store, Try& t, base::Time now, size_t window) {
  std::vector<std::string> open;
  std::optional<std::string> same;
  auto listed = eachOpenTry(store, window, [&](const Try& other) {
    if (sameAsk(other, t)) {
      same = other.ID;
      return false;
    }
    open.push_back(
        base::Sprintf("%s (%s@%s, %s)", {other.ID, other.Repository, firstRunes(other.Head, 12), other.State}));
    return true;
  });
  if (!listed) return base::Fail(listed.error());
  if (same) return *same;
  if (open.size() >= kMostOpen) {
    std::string list;
    for (const std::string& o : open) {
      if (!list.empty()) list += ", ";
      list += o;
    }
    return base::Fail(base::Sprintf("%d tries wait or run, the most at once: %s; ask again when one ends",
                                    {open.size(), base::Composed{list}}));
  }

  t.ID = "try-" + std::to_string(now.UnixNanos());
  if (auto st = store.Create(t.ID, encodeTry(t)); !st) {
    return base::Fail(base::Errorf("the try %s cannot be written: %w", {t.ID, st.error()}));
  }
  return t.ID;
}

// Leaves the admission, entered before its construction, when it goes out of scope.
class AdmissionGuard {
 public:
  explicit AdmissionGuard(Admission& a) : a_(a) {}
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  ~AdmissionGuard() { a_.leave(); }

 private:
  Admission& a_;
};

}  // namespace

bool Admission::enter(std::chrono::nanoseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!free_.wait_for(lk, wait, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void Admission::leave() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = false;
  }
  free_.notify_one();
}

base::Result<std::string> AskTry(const TryStore& store, const TrunkHeads& trunks, const TryAsk& ask, base::Time now,
                                 const Admitting& admitting) {
  auto t = tryOfAsk(trunks, ask, now);
  if (!t) return base::Fail(t.error());

  if (!admitting.Asks.enter(admitting.Wait)) {
    return base::Fail(base::Sprintf("other asks kept the tries busy for %s; ask again when they end",
                                    {base::FormatDuration(std::chrono::nanoseconds(admitting.Wait).count())}));
  }
  AdmissionGuard held(admitting.Asks);
  return createUnlessOpen(store, *t, now, admitting.Window);
}

base::Result<json::Held> ReadTry(const TryStore& store, std::string_view id) {
  if (!matches(id, tryKeyOK)) return base::Fail(base::Sprintf("%q is not a try's id, try-<digits>", {id}));
  auto value = store.Get(id);
  if (!value) return base::Fail(value.error());
  if (value->empty()) {
    return base::Fail(base::Sprintf("no try %s: it was never asked, or it ended more than %s ago and was removed",
                                    {id, base::FormatDuration(kRemovedAfter)}));
  }
  return *value;
}

}  // namespace check
