#include "wirl-sdk/delivery/checker.h"

#include <set>

#include "base/text.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

// An absent composition is valid. Otherwise the state decides which fields must be filled: a
// failure needs words, a pass needs the wirl-sdk commit, and a composition that was not run must
// carry neither, nor machines.
base::Status check(const std::optional<Composition>& c) {
  if (!c) return {};
  if (c->State == "fail") {
    if (c->Words.empty()) return base::Fail("delivery: the verdict's composition failed and gives no words");
    return {};
  }
  if (c->State == "pass") {
    if (c->SDK.empty()) return base::Fail("delivery: the verdict's composition passed and names no wirl-sdk commit");
    return {};
  }
  if (c->State == "not-run") {
    if (!c->Words.empty() || !c->SDK.empty() || !c->Machines.empty())
      return base::Fail(
          "delivery: the verdict's composition is not run and says nothing of words, the wirl-sdk commit or "
          "machines");
    return {};
  }
  return base::Fail(base::Errorf("delivery: the verdict's composition state %q is not %s, %s or %s",
                                 {c->State, "not-run", "pass", "fail"}));
}

base::Status check(const Verdict& v) {
  if (auto st = json::CheckRequired(v); !st) return st;
  if (!isHex12(v.Heads))
    return base::Fail(base::Errorf("delivery: the verdict's heads hash %q is not 12 lowercase hex digits", {v.Heads}));
  for (const auto& [repo, head] : v.Trunk)
    if (head.empty()) return base::Fail(base::Errorf("delivery: the verdict's trunk head of %s is empty", {repo}));
  for (const auto& [level, r] : v.Levels) {
    if (auto st = checkLevel(level); !st) return st;
    if (r.Run < 0 || r.Kept < 0 || r.Skipped < 0)
      return base::Fail(base::Errorf("delivery: the verdict's %s level counts a negative number of tests", {level}));
  }
  if (auto st = check(v.Composition); !st) return st;
  std::set<std::string_view> seen;
  for (const auto& level : v.OverBound) {
    if (auto st = checkLevel(level); !st)
      return base::Fail(base::Errorf("delivery: the verdict's over-bound names: %w", {st.error()}));
    if (!seen.insert(level).second)
      return base::Fail(base::Errorf("delivery: the verdict's over-bound names the level %s twice", {level}));
  }
  const std::pair<const char*, int64_t> parts[] = {
      {"queue", v.Took.Queue},
      {"clone", v.Took.Clone},
      {"unit", v.Took.Unit},
      {"integration-setup", v.Took.IntegrationSetup},
      {"integration-run", v.Took.IntegrationRun},
      {"composition", v.Took.Composition},
  };
  for (const auto& [part, ms] : parts)
    if (ms < 0) return base::Fail(base::Errorf("delivery: the verdict's time of the part %s is negative", {part}));
  if (v.State == "fail") {
    if (v.Failed.Test.empty() && v.Failed.Machine.empty())
      return base::Fail("delivery: a fail names neither a test nor a machine");
    return {};
  }
  if (v.State == "pass") {
    if (!v.Failed.IsZero()) return base::Fail("delivery: a pass names no failure");
    for (const char* level : {"unit", "integration"})
      if (!v.Levels.contains(level))
        return base::Fail(base::Errorf("delivery: a pass says nothing of the %s level", {level}));
    return {};
  }
  if (v.State == "running") {
    if (!v.Failed.IsZero()) return base::Fail("delivery: a running verdict names no failure");
    return {};
  }
  return base::Fail(base::Errorf("delivery: the verdict state %q is not running, pass or fail", {v.State}));
}

base::Result<Verdict> DecodeVerdict(json::Value value) { return decodeChecked<Verdict>(value, check); }

base::Result<Verdict> DecodeVerdict(std::string_view data) { return decodeStored<Verdict>(data, DecodeVerdict); }

// Escaping turns a dot in the group into "=2e", so the dot added here is the only one in the key.
// Group "a.b" with hash "0123456789ab" gives "a=2eb.0123456789ab".
base::Result<std::string> CheckerVerdictKey(std::string_view group, std::string_view headsHash) {
  auto g = groupKey(group);
  if (!g) return g;
  if (!isHex12(headsHash))
    return base::Fail(base::Errorf("delivery: %q is not a heads hash, 12 lowercase hex digits", {headsHash}));
  return *g + "." + std::string(headsHash);
}

base::Result<VerdictKey> ParseCheckerVerdictKey(std::string_view key) {
  // A valid hash holds no dot, so the last dot is the separator. An earlier dot stays in the group
  // part, where parseGroupKey refuses it as an unescaped character.
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos)
    return base::Fail(base::Errorf("delivery: %q is not a verdict key, <group>.<heads hash>", {key}));
  std::string_view hash = key.substr(dot + 1);
  if (!isHex12(hash))
    return base::Fail(base::Errorf("delivery: %q is not a verdict key: %q is not a heads hash, 12 lowercase hex digits",
                                   {key, hash}));
  auto group = parseGroupKey(key.substr(0, dot));
  if (!group) return base::Fail(base::Errorf("delivery: %q is not a verdict key: %w", {key, group.error()}));
  return VerdictKey{std::move(*group), std::string(hash)};
}

base::Result<std::string> KeptKey(std::string_view level, std::string_view digest) {
  if (auto st = checkLevel(level); !st) return base::Fail(st.error());
  // Starts false for an empty digest, since the loop below would not run and could not reject it.
  bool hex = !digest.empty();
  for (char c : digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return base::Fail(base::Errorf("delivery: %q is not a digest, lowercase hex", {digest}));
  return std::string(level) + "." + std::string(digest);
}

base::Result<KeptKeyParts> ParseKeptKey(std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos)
    return base::Fail(base::Errorf("delivery: %q is not a kept key, <level>.<digest>", {key}));
  std::string_view level = key.substr(0, dot), digest = key.substr(dot + 1);
  // KeptKey is called only for its checks and the key it builds is dropped. With "unit.ab.cd" the
  // digest becomes "ab.cd", and its dot is refused as not hex.
  if (auto k = KeptKey(level, digest); !k)
    return base::Fail(base::Errorf("delivery: %q is not a kept key: %w", {key, k.error()}));
  return KeptKeyParts{std::string(level), std::string(digest)};
}

}  // namespace wirl::delivery
