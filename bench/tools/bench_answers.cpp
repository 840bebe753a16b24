// Whole answers of the read tools over 10,000 stored verdicts (with their candidates), kept
// verdicts and previews (Google Benchmark), with the heap allocations counted by a replaced
// operator new. Each get hands the tools the stored value as the host link does: its reply line
// read into a buffer of its own and parsed there. "allocs_per_get" divides every allocation of
// the call (gets, decoding, rows, the answer) by the gets it made; "answer_bytes" is the answer's
// length, "peak_per_answer" the most heap held above rest during a call over that length
// (operator new's share; malloc's own overhead aside). Read-ahead is off (a window of 1), so
// that no thread's allocations are counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "decode/count.h"
#include "e2e/fixture.h"
#include "json/held.h"
#include "json/json.h"
#include "tools.h"

namespace {

constexpr int kRecords = 10000;

struct Bucket {
  std::map<std::string, std::string> lines;  // key -> the host's reply line to a get of it
  std::atomic<long long>* gets = nullptr;
};

std::string replyLine(const std::string& key, const std::string& value) {
  return "{\"id\":\"bundle-7\",\"jsonrpc\":\"2.0\",\"result\":{\"key\":\"" + key +
         "\",\"revision\":1,\"value\":" + value + "}}";
}

std::atomic<long long> gets{0};

check::StateRead over(const Bucket& b) {
  return {[&b]() -> base::Result<std::vector<std::string>> {
            std::vector<std::string> keys;
            for (const auto& [k, v] : b.lines) keys.push_back(k);
            return keys;
          },
          [&b](std::string_view key) -> base::Result<json::Held> {
            gets.fetch_add(1, std::memory_order_relaxed);
            auto it = b.lines.find(std::string(key));
            if (it == b.lines.end()) return json::Held{};
            // The line as the link reads it: in a buffer of its own, parsed there.
            auto doc = json::Parse(std::string(it->second));
            auto shared = std::make_shared<const json::Document>(std::move(*doc));
            json::Held value = json::Held::In(shared);
            if (!json::ReadObject(*shared->root().find("result"), {json::F("value", value)})) return json::Held{};
            return value;
          }};
}

struct State {
  Bucket verdicts, candidates, kept, previews;
  check::Reader reader;
  std::vector<wirl::stdio::Tool> tools;
  State() {
    for (int i = 0; i < kRecords; i++) {
      benchfix::Group g = benchfix::MakeGroup(i, 1 + i % 3);
      verdicts.lines[g.verdictKey] = replyLine(g.verdictKey, g.verdictJSON);
      candidates.lines[g.candidateKey] = replyLine(g.candidateKey, g.candidateJSON);
      // The verdict records stand in for kept verdicts and previews: the tools copy them as stored.
      std::string kkey = (i % 2 ? "unit." : "integration.") + benchfix::Hex(uint64_t(i), 64);
      kept.lines[kkey] = replyLine(kkey, g.verdictJSON);
      std::string pkey = "acme/api." + benchfix::Hex(uint64_t(i) + 7, 40) + "." + benchfix::Hex(uint64_t(i), 40);
      previews.lines[pkey] = replyLine(pkey, g.verdictJSON);
    }
    reader.VerdictState = over(verdicts);
    reader.CandidateState = over(candidates);
    reader.KeptState = over(kept);
    reader.PreviewState = over(previews);
    reader.ReadWindow = 1;
    tools = Tools(reader);
  }
};

State& state() {
  static State s;
  return s;
}

void call(benchmark::State& st, std::string_view name) {
  auto& s = state();
  const wirl::stdio::Tool* tool = nullptr;
  for (const auto& t : s.tools)
    if (t.Name == name) tool = &t;
  auto args = json::Parse("{}");
  size_t bytes = 0;
  long long allocs = 0, got = 0, above = 0;
  for (auto _ : st) {
    (void)_;  // the loop only counts iterations
    long long a0 = benchcount::Allocations(), g0 = gets.load(), rest = benchcount::Live();
    benchcount::ResetPeak();
    auto answer = tool->Run(wirl::stdio::Call{}, args->root());
    allocs += benchcount::Allocations() - a0;
    above = std::max(above, benchcount::Peak() - rest);
    got += gets.load() - g0;
    if (!answer) {
      st.SkipWithError(answer.error().text().c_str());
      return;
    }
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  st.counters["gets"] = double(got) / double(st.iterations());
  st.counters["allocs_per_get"] = double(allocs) / double(got);
  st.counters["us_per_get"] = benchmark::Counter(double(got),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["answer_bytes"] = double(bytes);
  // The most heap held above rest during a call, beside the answer's length.
  st.counters["peak_per_answer"] = double(above) / double(bytes);
}

void BM_Verdicts(benchmark::State& st) { call(st, "checker_verdicts"); }
void BM_Kept(benchmark::State& st) { call(st, "checker_kept"); }
void BM_Previews(benchmark::State& st) { call(st, "checker_previews"); }

BENCHMARK(BM_Verdicts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Previews)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
