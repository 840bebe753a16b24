// In-memory buckets for tests of the checker views: a Reader whose StateReads read maps, with
// failures that a test can set per listing or per key, a log of the reads, and builders of
// valid candidate and verdict records. Buckets go by the names the program binds, so the same
// fixture can seed the process-level host.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/read.h"
#include "json/held.h"
#include "json/json.h"
#include "support/host.h"
#include "wirl-sdk/delivery/source.h"

namespace memory {

// A stored text as a get hands it to the views: parsed once, in a document of its own; "" is an
// empty value. A fixture that is no JSON is a fault of the test, thrown.
inline json::Held HeldOf(std::string_view text) {
  if (text.empty()) return {};
  auto held = json::Hold(std::string(text));
  if (!held) throw std::invalid_argument("fixture is not JSON: " + std::string(text));
  return std::move(*held);
}

struct Bucket {
  std::map<std::string, std::string> values;     // key -> stored JSON text ("" is an empty value)
  std::optional<std::string> keysError;          // Keys fails with this text
  std::map<std::string, std::string> getErrors;  // Get of the key fails with this text
  std::vector<std::string> calls;                // "keys" and "get <key>", in order
};
using BucketPtr = std::shared_ptr<Bucket>;

inline check::StateRead ReadOf(const BucketPtr& b) {
  return check::StateRead{
      [b]() -> base::Result<std::vector<std::string>> {
        b->calls.emplace_back("keys");
        if (b->keysError) return base::Fail(*b->keysError);
        std::vector<std::string> keys;
        // Descending, as a host may give them: the views must sort.
        for (const auto& [k, v] : b->values) keys.push_back(k);
        std::reverse(keys.begin(), keys.end());
        return keys;
      },
      [b](std::string_view key) -> base::Result<json::Held> {
        b->calls.push_back("get " + std::string(key));
        if (auto e = b->getErrors.find(std::string(key)); e != b->getErrors.end()) return base::Fail(e->second);
        auto v = b->values.find(std::string(key));
        if (v == b->values.end()) return json::Held{};
        return HeldOf(v->second);
      },
  };
}

inline constexpr const char* kVerdicts = "verdicts";
inline constexpr const char* kKept = "kept";
inline constexpr const char* kCandidates = "wirl-delivery-indexer.candidates";
inline constexpr const char* kPreviews = "previews";
inline constexpr const char* kPlans = "wirl-controller.plans-building";
inline constexpr const char* kGoSteps = "wirl-build-go.steps";
inline constexpr const char* kNodeSteps = "wirl-build-node.steps";

struct Memory {
  std::map<std::string, BucketPtr> buckets;
  std::optional<base::Result<std::string>> capacity;  // unset: Capacity is unset

  Bucket& operator[](const std::string& name) {
    auto& b = buckets[name];
    if (!b) b = std::make_shared<Bucket>();
    return *b;
  }
  check::Reader reader() {
    check::Reader r;
    r.VerdictState = ReadOf(ptr(kVerdicts));
    r.KeptState = ReadOf(ptr(kKept));
    r.CandidateState = ReadOf(ptr(kCandidates));
    r.PreviewState = ReadOf(ptr(kPreviews));
    r.PlansState = ReadOf(ptr(kPlans));
    r.StepStates = {{"wirl-build-go", ReadOf(ptr(kGoSteps))}, {"wirl-build-node", ReadOf(ptr(kNodeSteps))}};
    if (capacity) r.Capacity = [c = *capacity] { return c; };
    return r;
  }
  // The same values for the process-level host.
  testhost::Buckets hostBuckets() const {
    testhost::Buckets out;
    for (const auto& [name, b] : buckets)
      for (const auto& [k, v] : b->values)
        if (!v.empty()) out[name][k] = testhost::RawOf(v);
    return out;
  }

 private:
  BucketPtr ptr(const std::string& name) {
    (*this)[name];
    return buckets[name];
  }
};

struct PR {
  std::string repository;
  int64_t number;
  std::string head;
  std::vector<std::string> modules = {};
};

inline std::string HashOf(const std::vector<PR>& pulls) {
  std::vector<wirl::delivery::Head> heads;
  heads.reserve(pulls.size());
  for (const auto& p : pulls) heads.push_back({p.repository, p.number, p.head});
  auto h = wirl::delivery::HeadsHash(heads);
  return h ? *h : "";
}

// A valid candidate of the group and pull requests (heads hash computed, no fingerprints).
inline std::string CandidateJSON(const std::string& group, const std::vector<PR>& pulls) {
  json::Writer w;
  w.beginObject().key("v").integer(1).key("group").str(group).key("base").integer(7);
  w.key("heads").str(HashOf(pulls)).key("pulls").beginArray();
  for (const auto& p : pulls) {
    w.beginObject().key("repository").str(p.repository).key("number").integer(p.number);
    w.key("head").str(p.head).key("modules");
    json::Write(w, p.modules);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

// A verdict record; `more` holds further members, each with a leading comma.
inline std::string VerdictJSON(const std::string& group, const std::string& heads,
                               const std::map<std::string, std::string>& trunk, const std::string& state,
                               const std::string& more = "") {
  json::Writer w;
  w.beginObject().key("v").integer(1).key("group").str(group).key("heads").str(heads);
  w.key("trunk");
  json::Write(w, trunk);
  w.key("state").str(state);
  std::string s = w.take();
  return s + more + "}";
}

inline const std::string kBothLevels = R"(,"levels":{"unit":{"run":3,"kept":3},"integration":{"run":1,"kept":1}})";

}  // namespace memory
