/*
 * Builds a case by sorting a candidate's pull requests into judged ones and left-out ones with a
 * reason, and reads stored candidates. Both public CaseOf forms run one template, which differs
 * only in copying or moving the modules and fingerprints. The lookups by group and by key both end
 * in candidateIn, which also serves callers that already hold the value.
 */
#include "check/case.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "base/text.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"

namespace check {

namespace dl = wirl::delivery;

std::string PullName(std::string_view repository, int64_t number) {
  char digits[24];
  // An int64_t takes at most 20 characters, sign included, so to_chars cannot run out of room and
  // its ptr is the end of the digits.
  std::string out(repository);
  out.push_back('#');
  return out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

std::string GateHeads(const dl::Candidate& c) {
  std::vector<dl::Head> heads;
  heads.reserve(c.Pulls.size());
  for (const auto& p : c.Pulls) heads.push_back({base::ToLower(p.Repository), p.Number, base::ToLower(p.Commit)});
  auto h = dl::HeadsHash(heads);
  return h ? *h : std::string();
}

namespace {

// CaseOf over a candidate that is copied from (Candidate const&) or taken apart (Candidate&&).
template <class C>
std::optional<Case> caseOf(C&& c, const std::map<std::string, std::string>& trunk) {
  // An lvalue argument deduces C as a reference, so C&& collapses to an lvalue reference and take
  // is false.
  constexpr bool take = std::is_rvalue_reference_v<C&&>;
  auto key = dl::CheckerVerdictKey(c.Group, c.HeadsHash);
  if (!key) return std::nullopt;
  Case out;
  out.Key = std::move(*key);
  out.Group = c.Group;
  out.HeadsHash = c.HeadsHash;
  out.Heads = GateHeads(c);
  for (auto& p : c.Pulls) {
    if (p.Repository == kHQ) {
      out.Left.push_back(PullName(p.Repository, p.Number).append(": ").append(kHQReason));
      continue;
    }
    auto t = trunk.find(p.Repository);
    // An empty trunk head counts as unknown, like a missing one.
    if (t != trunk.end() && !t->second.empty()) {
      if constexpr (take) {
        // Repository is copied, not moved, because the Trunk entry below still reads it.
        out.Pulls.push_back({p.Repository, p.Number, p.Commit, t->second, std::move(p.Modules), std::move(p.Fps)});
      } else {
        out.Pulls.push_back({p.Repository, p.Number, p.Commit, t->second, p.Modules, p.Fps});
      }
      out.Trunk[p.Repository] = t->second;
      continue;
    }
    out.Left.push_back(
        PullName(p.Repository, p.Number).append(": the trunk head of ").append(p.Repository).append(" is not known"));
  }
  if (out.Pulls.empty()) return std::nullopt;
  // Numbers compare as integers: b#2, a#10, a#9 become a#9, a#10, b#2.
  std::stable_sort(out.Pulls.begin(), out.Pulls.end(), [](const Pull& a, const Pull& b) {
    if (a.Repository != b.Repository) return a.Repository < b.Repository;
    return a.Number < b.Number;
  });
  return out;
}

}  // namespace

std::optional<Case> CaseOf(const dl::Candidate& c, const std::map<std::string, std::string>& trunk) {
  return caseOf(c, trunk);
}

std::optional<Case> CaseOf(dl::Candidate&& c, const std::map<std::string, std::string>& trunk) {
  // Without std::move the named parameter is an lvalue and would be copied from.
  return caseOf(std::move(c), trunk);
}

base::Result<std::optional<dl::Candidate>> storedCandidate(const StateRead& candidates, std::string_view key) {
  return candidateIn(candidates.Get(key));
}

base::Result<std::optional<dl::Candidate>> candidateIn(base::Result<json::Held> held) {
  if (!held) return base::Fail(std::move(held.error()));
  if (held->empty()) return std::nullopt;
  auto c = dl::DecodeCandidate(**held);
  if (!c) return std::nullopt;
  return std::optional<dl::Candidate>(std::move(*c));
}

base::Result<std::optional<dl::Candidate>> candidate(const Reader& r, std::string_view group) {
  auto key = dl::CandidatesKey(group);
  // Calling an unset Get would throw std::bad_function_call.
  if (!key || !r.CandidateState.Get) return std::nullopt;
  return storedCandidate(r.CandidateState, *key);
}

}  // namespace check
