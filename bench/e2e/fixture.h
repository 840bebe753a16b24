// Realistic delivery records for the benchmarks: the candidate of group i (one or more pull
// requests over a few repositories, with module fingerprints) and the checker's verdict on it
// (mostly passes, some failures and running checks), as the indexer and the checker store them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/fingerprint2.h"
#include "wirl-sdk/delivery/source.h"

namespace benchfix {

namespace dl = wirl::delivery;

inline const char* const kRepositories[] = {"acme/api", "acme/web", "acme/tools", "acme/billing-service"};

// Deterministic lowercase hex of any length.
inline std::string Hex(uint64_t seed, size_t len) {
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  while (out.size() < len) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x));
    out += buf;
  }
  out.resize(len);
  return out;
}

// The trunk head of every repository, as the gate names them.
inline std::map<std::string, std::string> Trunks() {
  std::map<std::string, std::string> out;
  uint64_t n = 1;
  for (const char* r : kRepositories) out[r] = Hex(n++ * 7919, 40);
  return out;
}

struct Group {
  std::string name;
  std::vector<std::pair<std::string, int64_t>> pulls;  // repository, number
  dl::Candidate candidate;
  dl::Verdict verdict;
  std::string candidateKey, verdictKey;
  std::string candidateJSON, verdictJSON;  // as stored
};

// Group i with `pulls` pull requests; pull request numbers are i * 100 + 1, + 2, ...
inline Group MakeGroup(int i, int pulls) {
  Group g;
  char name[64];
  std::snprintf(name, sizeof name, "feature/change-%05d", i);
  g.name = name;
  auto trunks = Trunks();

  dl::Candidate& c = g.candidate;
  c.V = 1;
  c.Group = g.name;
  c.Base = 4800 + uint64_t(i);
  std::vector<dl::Head> heads;
  for (int k = 0; k < pulls; ++k) {
    dl::CandidatePull p;
    p.Repository = kRepositories[(i + k) % 4];
    p.Number = int64_t(i) * 100 + k + 1;
    p.Commit = Hex(uint64_t(i) * 131 + uint64_t(k), 40);
    // Pull requests of a group that touch the same module give it the same fingerprint.
    std::string module = k % 2 ? "web/app" : "services/auth";
    p.Modules = {module};
    p.Fps[module] = dl::CandidateModule{"src2:" + Hex(uint64_t(i) * 17 + uint64_t(k % 2), 64), "",
                                        Hex(uint64_t(i) * 23 + uint64_t(k % 2), 64)};
    heads.push_back(p);
    g.pulls.emplace_back(p.Repository, p.Number);
    c.Pulls.push_back(std::move(p));
  }
  c.HeadsHash = *dl::HeadsHash(heads);
  c.FPSet = dl::FingerprintSet(c.Pulls);

  dl::Verdict& v = g.verdict;
  v.V = 1;
  v.Group = g.name;
  v.Heads = c.HeadsHash;
  for (const auto& p : c.Pulls) v.Trunk[p.Repository] = trunks[p.Repository];
  v.Levels["unit"] = {412 + i % 50, 380, 0};
  v.Levels["integration"] = {37, 0, i % 3};
  v.Machines = {"ci-1", "ci-2"};
  v.SDK = Hex(uint64_t(i) + 99, 40);
  switch (i % 10) {
    case 0:
      v.State = "fail";
      v.Failed = {"TestCheckout/empty_cart", "", "want 0 items, got 1 <see log>"};
      v.Took = {2340, 850, 95400, 12000, 0, 0};
      v.Composition = dl::Composition{"not-run", "", "", {}};
      break;
    case 1:
      v.State = "running";
      v.Took = {};
      break;
    default:
      v.State = "pass";
      v.Took = {2340, 850, 95400 + i, 12000, 61500, 22300};
      v.Composition = dl::Composition{"pass", "", v.SDK, {"ci-2"}};
      if (i % 7 == 0) v.OverBound = {"integration"};
  }

  g.candidateKey = *dl::CandidatesKey(g.name);
  g.verdictKey = *dl::CheckerVerdictKey(g.name, c.HeadsHash);
  json::Writer cw;
  Write(cw, c);
  g.candidateJSON = cw.take();
  json::Writer vw;
  Write(vw, v);
  g.verdictJSON = vw.take();
  // A fixture the program would refuse measures nothing.
  if (auto d = dl::DecodeCandidate(g.candidateJSON); !d) {
    std::fprintf(stderr, "fixture candidate: %s\n", d.error().text().c_str());
    std::abort();
  }
  if (auto d = dl::DecodeVerdict(g.verdictJSON); !d) {
    std::fprintf(stderr, "fixture verdict: %s\n", d.error().text().c_str());
    std::abort();
  }
  return g;
}

// bucket -> key -> stored value
using Buckets = std::map<std::string, std::map<std::string, std::string>>;

// The verdicts and candidates buckets of groups 0 to n - 1, each with 1 to 3 pull requests.
inline Buckets MakeBuckets(int n) {
  Buckets b;
  for (int i = 0; i < n; i++) {
    auto g = MakeGroup(i, 1 + i % 3);
    b["verdicts"][g.verdictKey] = g.verdictJSON;
    b["wirl-delivery-indexer.candidates"][g.candidateKey] = g.candidateJSON;
  }
  return b;
}

}  // namespace benchfix
