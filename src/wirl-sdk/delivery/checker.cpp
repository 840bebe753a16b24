/*
 * Moves the checker's records between JSON and structs, enforces the rules that tie a verdict's
 * fields together, and builds and splits the bucket keys. A stored verdict is first decoded field
 * by field and then passed to check, and it reaches the caller only if both succeed. The writers
 * run no checks and emit what they are given. Each key parser applies the same rules to the parts
 * as the function that builds the key, so a key with a bad part is refused in both directions.
 */
#include "wirl-sdk/delivery/checker.h"

#include <set>

#include "base/text.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

using json::F;

base::Status Read(json::Value v, FailedFirst& out) {
  return json::ReadObject(v, {F("test", out.Test), F("machine", out.Machine), F("words", out.Words)});
}

base::Status Read(json::Value v, LevelResult& out) {
  return json::ReadObject(v, {F("run", out.Run), F("kept", out.Kept), F("skipped", out.Skipped)});
}

base::Status Read(json::Value v, Took& out) {
  return json::ReadObject(v, {F("queue", out.Queue), F("clone", out.Clone), F("unit", out.Unit),
                              F("integration-setup", out.IntegrationSetup), F("integration-run", out.IntegrationRun),
                              F("composition", out.Composition)});
}

base::Status Read(json::Value v, Composition& out) {
  return json::ReadObject(
      v, {F("state", out.State), F("words", out.Words), F("sdk", out.SDK), F("machines", out.Machines)});
}

base::Status Read(json::Value v, Verdict& out) {
  return json::ReadObject(v, {F("v", out.V), F("group", out.Group), F("heads", out.Heads), F("trunk", out.Trunk),
                              F("state", out.State), F("failed", out.Failed), F("levels", out.Levels),
                              F("took", out.Took), F("machines", out.Machines), F("sdk", out.SDK),
                              F("composition", out.Composition), F("over-bound", out.OverBound)});
}

namespace {
void optText(json::Writer& w, std::string_view key, const std::string& s) {
  // The key is written only together with its value, so an empty text leaves no trace in the
  // object.
  if (!s.empty()) w.key(key).str(s);
}
}  // namespace

void Write(json::Writer& w, const FailedFirst& v) {
  w.beginObject();
  optText(w, "test", v.Test);
  optText(w, "machine", v.Machine);
  optText(w, "words", v.Words);
  w.endObject();
}

void Write(json::Writer& w, const LevelResult& v) {
  w.beginObject();
  w.key("run").integer(v.Run);
  w.key("kept").integer(v.Kept);
  // Run and Kept are written even at 0, so a level without tests still gives {"run":0,"kept":0}.
  if (v.Skipped != 0) w.key("skipped").integer(v.Skipped);
  w.endObject();
}

void Write(json::Writer& w, const Took& v) {
  w.beginObject();
  w.key("queue").integer(v.Queue);
  w.key("clone").integer(v.Clone);
  w.key("unit").integer(v.Unit);
  w.key("integration-setup").integer(v.IntegrationSetup);
  w.key("integration-run").integer(v.IntegrationRun);
  w.key("composition").integer(v.Composition);
  w.endObject();
}

void Write(json::Writer& w, const Composition& v) {
  w.beginObject();
  w.key("state").str(v.State);
  optText(w, "words", v.Words);
  optText(w, "sdk", v.SDK);
  // key() hands back the writer, so the value lands right after its name. The emptiness test has
  // to come first, because a key once written needs a value.
  if (!v.Machines.empty()) json::Write(w.key("machines"), v.Machines);
  w.endObject();
}

void Write(json::Writer& w, const Verdict& v) {
  w.beginObject();
  w.key("v").integer(v.V);
  w.key("group").str(v.Group);
  w.key("heads").str(v.Heads);
  if (!v.Trunk.empty()) json::Write(w.key("trunk"), v.Trunk);
  w.key("state").str(v.State);
  if (!v.Failed.IsZero()) Write(w.key("failed"), v.Failed);
  if (!v.Levels.empty()) json::Write(w.key("levels"), v.Levels);
  if (!v.Took.IsZero()) Write(w.key("took"), v.Took);
  if (!v.Machines.empty()) json::Write(w.key("machines"), v.Machines);
  optText(w, "sdk", v.SDK);
  // Presence decides here, not content: a composition that is set is written even if its fields
  // are empty, and its state always appears.
  if (v.Composition) Write(w.key("composition"), *v.Composition);
  if (!v.OverBound.empty()) json::Write(w.key("over-bound"), v.OverBound);
  w.endObject();
}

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

// Rules that hold in every state come first, then those of the one state the verdict is in. The
// first broken rule gives the error, so later ones go unreported.
base::Status check(const Verdict& v) {
  if (v.Group.empty()) return base::Fail("delivery: a verdict names no group");
  if (!isHex12(v.Heads))
    return base::Fail(base::Errorf("delivery: the verdict's heads hash %q is not 12 lowercase hex digits", {v.Heads}));
  for (const auto& [repo, head] : v.Trunk)
    if (head.empty()) return base::Fail(base::Errorf("delivery: the verdict's trunk head of %s is empty", {repo}));
  // The map keys are checked too, so a level other than unit or integration fails the whole
  // verdict, even with valid counts.
  for (const auto& [level, r] : v.Levels) {
    if (auto st = checkLevel(level); !st) return st;
    if (r.Run < 0 || r.Kept < 0 || r.Skipped < 0)
      return base::Fail(base::Errorf("delivery: the verdict's %s level counts a negative number of tests", {level}));
  }
  if (auto st = check(v.Composition); !st) return st;
  // The set holds views into the strings of v.OverBound, which stay in place for as long as the
  // set lives.
  std::set<std::string_view> seen;
  for (const auto& level : v.OverBound) {
    if (auto st = checkLevel(level); !st)
      return base::Fail(base::Errorf("delivery: the verdict's over-bound names: %w", {st.error()}));
    if (!seen.insert(level).second)
      return base::Fail(base::Errorf("delivery: the verdict's over-bound names the level %s twice", {level}));
  }
  // Pairs each time with its JSON member name, so the error names the part as it is spelled in the
  // stored value. A new part of Took must be added here to be checked.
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
  // Words alone do not make a fail valid: it must name a test or a machine. Levels are not
  // required, unlike for a pass.
  if (v.State == "fail") {
    if (v.Failed.Test.empty() && v.Failed.Machine.empty())
      return base::Fail("delivery: a fail names neither a test nor a machine");
    return {};
  }
  if (v.State == "pass") {
    if (!v.Failed.IsZero()) return base::Fail("delivery: a pass names no failure");
    // Both levels must be present, though their counts may be 0: a map with only "unit" is
    // refused, while an "integration" entry of all zeros is accepted.
    for (const char* level : {"unit", "integration"})
      if (!v.Levels.contains(level))
        return base::Fail(base::Errorf("delivery: a pass says nothing of the %s level", {level}));
    return {};
  }
  // A running verdict may lack levels and times, but a recorded failure contradicts the state.
  if (v.State == "running") {
    if (!v.Failed.IsZero()) return base::Fail("delivery: a running verdict names no failure");
    return {};
  }
  return base::Fail(base::Errorf("delivery: the verdict state %q is not running, pass or fail", {v.State}));
}

// Both error paths return before v does, so a partly filled or inconsistent verdict never leaves
// this function.
base::Result<Verdict> DecodeVerdict(json::Value value) {
  Verdict v;
  if (auto st = decode(value, v); !st) return base::Fail(st.error());
  if (auto st = check(v); !st) return base::Fail(st.error());
  return v;
}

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
