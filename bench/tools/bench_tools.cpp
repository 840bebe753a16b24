// The tools' own work, without the host (Google Benchmark): rendering report lines, decoding
// stored verdicts and candidates, and the whole row of one verdict (decode, join, reports) over
// buckets in memory. Each benchmark runs over 10,000 distinct records made beforehand, and
// reports the time per record.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "check/case.h"
#include "check/line.h"
#include "check/read.h"
#include "e2e/fixture.h"
#include "json/held.h"
#include "json/json.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/source.h"

namespace {

constexpr int kRecords = 10000;

const std::vector<benchfix::Group>& groups() {
  static const std::vector<benchfix::Group> all = [] {
    std::vector<benchfix::Group> out;
    out.reserve(kRecords);
    for (int i = 0; i < kRecords; i++) out.push_back(benchfix::MakeGroup(i, 1 + i % 3));
    return out;
  }();
  return all;
}

// Every pull request of every group with its case, so that each report line is one of its own.
struct Line {
  const wirl::delivery::Verdict* verdict;
  const check::Case* kase;
  const check::Pull* pull;
};

void BM_Report(benchmark::State& state) {
  static const std::vector<check::Case> cases = [] {
    std::vector<check::Case> out;
    for (const auto& g : groups()) out.push_back(*check::CaseOf(g.candidate, g.verdict.Trunk));
    return out;
  }();
  std::vector<Line> lines;
  for (size_t i = 0; lines.size() < size_t(kRecords); i++) {
    for (const auto& p : cases[i].Pulls) {
      if (lines.size() < size_t(kRecords)) lines.push_back({&groups()[i].verdict, &cases[i], &p});
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    (void)_;  // the loop only counts iterations
    for (const Line& l : lines) {
      std::string r = check::Report(*l.verdict, l.kase, *l.pull);
      bytes += r.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["bytes_per_line"] = double(bytes) / double(state.iterations() * kRecords);
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond);

void BM_DecodeVerdict(benchmark::State& state) {
  size_t bytes = 0;
  for (const auto& g : groups()) bytes += g.verdictJSON.size();
  for (auto _ : state) {
    (void)_;  // the loop only counts iterations
    for (const auto& g : groups()) {
      auto v = wirl::delivery::DecodeVerdict(g.verdictJSON);
      if (!v) state.SkipWithError(v.error().text().c_str());
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}
BENCHMARK(BM_DecodeVerdict)->Unit(benchmark::kMillisecond);

void BM_DecodeCandidate(benchmark::State& state) {
  for (auto _ : state) {
    (void)_;  // the loop only counts iterations
    for (const auto& g : groups()) {
      auto c = wirl::delivery::DecodeCandidate(g.candidateJSON);
      if (!c) state.SkipWithError(c.error().text().c_str());
      benchmark::DoNotOptimize(c);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeCandidate)->Unit(benchmark::kMillisecond);

// The reading of one host reply line as the serve loop gets it: the line parsed, then the
// stored value's written form taken out of it.
void BM_ReplyLine(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const auto& g : groups()) {
    lines.push_back("{\"id\":\"bundle-7\",\"jsonrpc\":\"2.0\",\"result\":{\"key\":\"" + g.verdictKey +
                    "\",\"revision\":1,\"value\":" + g.verdictJSON + "}}");
  }
  for (auto _ : state) {
    (void)_;  // the loop only counts iterations
    for (const auto& l : lines) {
      auto doc = json::Parse(l);
      auto value = doc->root().find("result")->find("value");
      benchmark::DoNotOptimize(value->raw());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReplyLine)->Unit(benchmark::kMillisecond);

// One row of checker_verdicts: the stored verdict decoded, its group's candidate read and
// decoded, the case made and a report rendered per pull request.
void BM_VerdictRow(benchmark::State& state) {
  static const std::map<std::string, std::string> candidates = [] {
    std::map<std::string, std::string> out;
    for (const auto& g : groups()) out[g.candidateKey] = g.candidateJSON;
    return out;
  }();
  check::Reader reader;
  // Each value parsed beforehand, as the link hands it over parsed in its reply.
  static const std::map<std::string, json::Held> held = [] {
    std::map<std::string, json::Held> out;
    for (const auto& [k, v] : candidates) out[k] = *json::Hold(v);
    return out;
  }();
  reader.CandidateState.Get = [](std::string_view key) -> base::Result<json::Held> {
    auto it = held.find(std::string(key));
    if (it == held.end()) return json::Held{};
    return it->second;
  };
  std::vector<json::Held> stored;
  for (const auto& g : groups()) stored.push_back(*json::Hold(g.verdictJSON));
  for (auto _ : state) {
    (void)_;  // the loop only counts iterations
    for (size_t i = 0; i < stored.size(); i++) {
      auto row = reader.read(groups()[i].verdictKey, stored[i]);
      if (!row || row->Reports.empty()) state.SkipWithError("a row without reports");
      benchmark::DoNotOptimize(row);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_VerdictRow)->Unit(benchmark::kMillisecond);

// The decoders from values already parsed (as the link hands out a stored value where it
// stands in its reply line), beside BM_DecodeVerdict and BM_DecodeCandidate from bytes.
template <bool Verdicts>
void BM_DecodeFromValue(benchmark::State& state) {
  static const std::vector<json::Document> docs = [] {
    std::vector<json::Document> out;
    out.reserve(kRecords);
    for (const auto& g : groups()) out.push_back(*json::Parse(Verdicts ? g.verdictJSON : g.candidateJSON));
    return out;
  }();
  for (auto _ : state) {
    (void)_;  // the loop only counts iterations
    for (const auto& d : docs) {
      if constexpr (Verdicts) {
        auto v = wirl::delivery::DecodeVerdict(d.root());
        if (!v) state.SkipWithError(v.error().text().c_str());
        benchmark::DoNotOptimize(v);
      } else {
        auto c = wirl::delivery::DecodeCandidate(d.root());
        if (!c) state.SkipWithError(c.error().text().c_str());
        benchmark::DoNotOptimize(c);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeFromValue<true>)->Name("BM_DecodeVerdictValue")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFromValue<false>)->Name("BM_DecodeCandidateValue")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
