// The try tools' arguments: an ask made of arbitrary and near-valid texts against an in-memory
// store of tries (valid records, foreign bytes, empty values, values that cannot be got) and a
// table of trunk heads, at an arbitrary instant. An ask writes at most one record; an ask with a
// text over the bound reads and writes nothing; a written record is small, decodes and holds the
// ask's normalised values; an ask answered without writing names a stored try of the same ask
// that waits or runs. Whatever decodes as a try survives its own stored form.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "check/try.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_try: %s\n", what.c_str());
  std::abort();
}

void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

class MemStore final : public check::TryStore {
 public:
  std::map<std::string, std::string> values;
  std::set<std::string> unreadable;
  bool keysFail = false, createFail = false;
  mutable std::vector<std::pair<std::string, std::string>> created;
  mutable int createCalls = 0;
  mutable std::atomic<int> reads = 0;  // the gets of a listing run at once

  base::Status Create(std::string_view key, std::string_view value) const override {
    ++createCalls;
    if (createFail) return base::Fail("the key exists");
    created.emplace_back(std::string(key), std::string(value));
    return {};
  }
  // A stored text that is no JSON cannot come in a reply the link reads: a failed get.
  base::Result<json::Held> Get(std::string_view key) const override {
    ++reads;
    if (unreadable.contains(std::string(key))) return base::Fail("the host is away");
    auto it = values.find(std::string(key));
    if (it == values.end() || it->second.empty()) return json::Held{};
    return json::Hold(it->second);
  }
  base::Result<std::vector<std::string>> Keys() const override {
    ++reads;
    if (keysFail) return base::Fail("the host is away");
    std::vector<std::string> keys;
    for (const auto& [k, v] : values) keys.push_back(k);
    for (const auto& k : unreadable) keys.push_back(k);
    // The host's order is not the byte order.
    std::reverse(keys.begin(), keys.end());
    return keys;
  }
};

const std::vector<std::string> kRepos = {"acme/api",       " Acme/API.git ", "owner/repo.git.git", "brimble/hq",
                                         "Owner/Repo.GIT", "a..b/c",         "acme/web",           ""};
const std::vector<std::string> kHeads = {
    "a69e4aa9d902fc4e1b311dcaedc104155ebea2cf", " A69E4AA9D902FC4E1B311DCAEDC104155EBEA2CF\n",
    "4b72b0f1bc57264d1b844735c7a35ba67cc8eaf8a1fa2e080c04eabb83dffad4", "a69e4aa9d902fc4e1b311dcaedc104155ebea2cf0",
    "g69e4aa9d902fc4e1b311dcaedc104155ebea2cf"};
const std::vector<std::string> kTrunks = {
    "", "main", " release/2.x ", "-main", "a..b", "0F1E2D3C4B5A69788796A5B4C3D2E1F001234567", "abc1234"};
const std::vector<std::string> kTests = {"", "TestA|TestB/sub", "Test A", "^TestCart$"};
const std::vector<std::string> kLevels = {"", "unit", "integration", "Unit"};
const std::vector<std::string> kStates = {"queued", "running", "pass", "fail", "error", "PASS", ""};
const std::vector<std::string> kTrunkHeads = {"0f1e2d3c4b5a69788796a5b4c3d2e1f001234567",
                                              "77aa88bb99cc00dd11ee22ff33aa44bb55cc66dd", ""};

std::string pick(FuzzedDataProvider& in, const std::vector<std::string>& pool) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return in.ConsumeRandomLengthString(48);
    case 1: {
      // Repeated to about the bound of an ask's texts, either side of it.
      std::string unit = pool[in.ConsumeIntegralInRange<size_t>(0, pool.size() - 1)];
      if (unit.empty()) unit = "a";
      size_t want = in.ConsumeIntegralInRange<size_t>(check::kMostAskText - 8, check::kMostAskText + 8);
      std::string out;
      while (out.size() < want) out += unit;
      return out.substr(0, want);
    }
    default:
      return pool[in.ConsumeIntegralInRange<size_t>(0, pool.size() - 1)];
  }
}

// A text as the tools receive it: decoded from JSON, so invalid UTF-8 has become U+FFFD. The
// arguments and the gate's trunk heads both come this way.
std::string decoded(std::string_view s) {
  std::string text;
  json::AppendString(text, s);
  auto doc = json::Parse(text);
  return doc ? doc->root().str() : std::string();
}

std::string pickDecoded(FuzzedDataProvider& in, const std::vector<std::string>& pool) {
  return decoded(pick(in, pool));
}

std::string normalRepository(std::string_view given) {
  std::string_view r = base::TrimSpace(given);
  if (r.size() >= 4 && r.substr(r.size() - 4) == ".git") r.remove_suffix(4);
  return base::ToLower(r);
}

bool isCommit(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The trunk heads that may stand for repo: its name compared without regard to case.
std::set<std::string> trunkHeadsOf(const check::TrunkHeads& trunks, std::string_view repo) {
  std::set<std::string> out;
  for (const auto& [name, head] : trunks)
    if (json::EqualFold(name, repo) && !head.empty()) out.insert(head);
  return out;
}

check::Try storedTry(FuzzedDataProvider& in, const std::string& key) {
  check::Try t;
  t.ID = in.ConsumeBool() ? key : pick(in, {"try-1", "try-123456789012345678901"});
  t.Repository = normalRepository(pick(in, kRepos));
  t.Head = base::ToLower(base::TrimSpace(pick(in, kHeads)));
  t.Trunk = pick(in, kTrunkHeads);
  t.Tests = pick(in, kTests);
  t.Level = pick(in, kLevels);
  t.State = pick(in, kStates);
  t.Asked = base::Time::FromUnixNanos(in.ConsumeIntegral<int32_t>());
  return t;
}

// Up to eight records under fuzzed keys: tries, other bytes, empty values and keys that cannot be
// read; now and then a listing or a write that fails.
void fillStore(FuzzedDataProvider& in, MemStore& store) {
  store.keysFail = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  store.createFail = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < n; ++i) {
    std::string key = in.ConsumeBool() ? "try-" + std::to_string(in.ConsumeIntegral<uint32_t>())
                                       : in.ConsumeRandomLengthString(24);
    // A key holds what it was given last: a value, or no readable value at all. Kept as both, the
    // host would list it twice and the check below would count a try the program cannot get.
    int kind = in.ConsumeIntegralInRange<int>(0, 3);
    if (kind == 3) store.values.erase(key);
    else store.unreadable.erase(key);
    switch (kind) {
      case 0:
        store.values[key] = check::encodeTry(storedTry(in, key));
        break;
      case 1:
        store.values[key] = in.ConsumeRandomLengthString(96);
        break;
      case 2:
        store.values[key] = "";
        break;
      default:
        store.unreadable.insert(key);
    }
  }
}

// An ask with a text over the bound is refused with its length and the bound, before the store
// is read or written.
void checkOverLong(const base::Result<std::string>& got, const MemStore& store) {
  const std::string_view bound = ": the most is 1024 bytes";
  std::string text = got ? std::string() : got.error().text();
  require(text.find(" bytes ") != std::string::npos && text.size() > bound.size() &&
              std::string_view(text).substr(text.size() - bound.size()) == bound,
          "an over-long ask was not refused with its length and the bound: " + text.substr(0, 200));
  require(store.reads == 0 && store.createCalls == 0, "an over-long ask read or wrote the store");
}

// The gate's trunk heads: up to four, under names that differ in case or not at all.
check::TrunkHeads fuzzedTrunks(FuzzedDataProvider& in) {
  check::TrunkHeads trunks;
  size_t t = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < t; ++i)
    trunks[pickDecoded(in, {"acme/api", "Acme/API", "owner/repo", "brimble/hq", "acme/web"})] = pickDecoded(
        in, kTrunkHeads);
  return trunks;
}

// The stored tries that still wait or run.
std::vector<check::Try> openTries(const MemStore& store) {
  std::vector<check::Try> out;
  for (const auto& [k, v] : store.values) {
    if (v.empty()) continue;
    auto t = check::DecodeTry(json::Raw{v});
    if (t && !check::Over(*t)) out.push_back(std::move(*t));
  }
  return out;
}

void checkAsk(FuzzedDataProvider& in) {
  MemStore store;
  fillStore(in, store);
  check::TrunkHeads trunks = fuzzedTrunks(in);
  check::TryAsk ask{pickDecoded(in, kRepos), pickDecoded(in, kHeads), pickDecoded(in, kTrunks), pickDecoded(in, kTests),
                    pickDecoded(in, kLevels)};
  base::Time now = base::Time::FromUnixNanos(in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX));

  check::Admission admission;
  auto got = check::AskTry(store, trunks, ask, now, admission);

  require(store.createCalls <= 1, "an ask wrote more than one record");
  if (ask.Repository.size() > check::kMostAskText || ask.Tests.size() > check::kMostAskText ||
      ask.Trunk.size() > check::kMostAskText) {
    checkOverLong(got, store);
    return;
  }
  std::string repo = normalRepository(ask.Repository);
  std::string head = base::ToLower(base::TrimSpace(ask.Head));
  std::string_view trunkArg = base::TrimSpace(ask.Trunk);
  std::set<std::string> heads = trunkHeadsOf(trunks, repo);

  // The trunk commit the ask stands for, given the trunk head that was taken, and the branch it
  // records. A waiting try answers the ask whatever branch it names.
  std::string lowered = base::ToLower(trunkArg);
  auto trunkOf = [&](const check::Try& r) { return isCommit(lowered) ? r.Trunk == lowered : heads.contains(r.Trunk); };
  auto settles = [&](const check::Try& r) {
    if (!trunkOf(r)) return false;
    return trunkArg.empty() || isCommit(lowered) ? r.Branch.empty() : r.Branch == trunkArg;
  };
  auto sameAsk = [&](const check::Try& r) {
    return r.Repository == repo && r.Head == head && r.Tests == ask.Tests && r.Level == ask.Level;
  };

  if (store.createCalls == 1) {
    require(repo != "brimble/hq", "a try of the platform's own repository was written");
    std::string id = "try-" + std::to_string(now.UnixNanos());
    if (store.createFail) {
      require(!got && got.error().text().rfind("the try " + id + " cannot be written: ", 0) == 0,
              "a refused write is not told as such");
      return;
    }
    const auto& [key, value] = store.created.front();
    // Whatever the host wraps it in, the record comes back inside one line.
    require(value.size() < 8 * check::kMostAskText, "a record of " + std::to_string(value.size()) + " bytes");
    require(got && *got == key && key == id, "the answer is not the id written");
    auto written = check::DecodeTry(json::Raw{value});
    require(written.has_value(),
            "the written record does not decode: " + (written ? std::string() : written.error().text()));
    const check::Try& r = *written;
    require(r.V == 1 && r.ID == id && r.State == "queued" && r.Asked == now, "id, state or time is wrong");
    require(sameAsk(r), "the written record does not hold the normalised ask");
    require(settles(r), "the written trunk " + base::Quote(r.Trunk) + " or branch " + base::Quote(r.Branch) +
                            " does not follow the trunk argument " + base::Quote(ask.Trunk) + " of " +
                            base::Quote(repo));
    require(r.Said.empty() && r.Took.empty() && r.Failed.empty() && r.Levels.empty() && r.Machines.empty() &&
                r.Started.IsZero() && r.Ended.IsZero(),
            "an ask wrote what only the running checker writes");
    // Admitted on its listing: fewer than four others open, none of the same ask.
    std::vector<check::Try> open = openTries(store);
    for (const check::Try& other : open)
      require(!(sameAsk(other) && other.Trunk == r.Trunk), "admitted beside a waiting try of the same ask");
    require(open.size() < 4, "admitted while four tries wait or run");
    return;
  }
  if (got) {
    // Answered by a stored try of the same ask that waits or runs.
    std::vector<check::Try> open = openTries(store);
    bool found = std::any_of(open.begin(), open.end(), [&](const check::Try& other) {
      return other.ID == *got && sameAsk(other) && trunkOf(other);
    });
    require(found, "answered " + *got + " without a waiting try of the same ask");
  } else {
    require(!got.error().text().empty(), "a refusal without words");
  }
}

void checkRead(FuzzedDataProvider& in) {
  MemStore store;
  std::string key = in.ConsumeRandomLengthString(24);
  store.values[key] = in.ConsumeRandomLengthString(64);
  std::string id = in.ConsumeBool() ? key : in.ConsumeRandomLengthString(24);
  auto got = check::ReadTry(store, id);
  if (got) {
    auto stored = json::Compact(store.values[key]);
    require(id == key && !got->empty() && stored && json::Encode(*got) == stored->bytes, "read what is not stored");
  }
}

void checkDecode(std::string_view data) {
  auto first = check::DecodeTry(json::Raw{std::string(data)});
  if (!first) {
    require(first.error().text().rfind("not a try: ", 0) == 0, "a decoding error without its prefix");
    return;
  }
  std::string stored = check::encodeTry(*first);
  auto again = check::DecodeTry(json::Raw{stored});
  require(again.has_value(), "a try does not decode from its own stored form");
  check::Try want = *first;
  want.V = 1;
  require(*again == want, "a try changed through its stored form: " + stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
      checkAsk(in);
      break;
    case 2:
      checkRead(in);
      break;
    default: {
      std::string rest = in.ConsumeRemainingBytesAsString();
      checkDecode(rest);
    }
  }
  return 0;
}
