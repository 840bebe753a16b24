// Decoding stored records (Google Benchmark), with the heap allocations of each decode counted
// by a replaced operator new: from the stored bytes, from a value parsed beforehand, and from
// the host's reply line as the link reads it (the line parsed once, then the stored value
// either copied out as bytes and decoded, or held where it stands and decoded from there).
// Each run goes over 10,000 distinct records made beforehand; "allocs" is per record.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "decode/count.h"
#include "e2e/fixture.h"
#include "json/held.h"
#include "json/json.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace {

namespace dl = wirl::delivery;

constexpr int kRecords = 10000;

struct Stored {
  std::string key;
  std::string value;  // as stored
  std::string line;   // the host's reply line to a get of it
};

std::string replyLine(const std::string& key, const std::string& value) {
  return "{\"id\":\"bundle-7\",\"jsonrpc\":\"2.0\",\"result\":{\"key\":\"" + key +
         "\",\"revision\":1,\"value\":" + value + "}}";
}

std::string stepJSON(int i) {
  dl::Step s;
  s.V = 1;
  s.ID = "s" + benchfix::Hex(uint64_t(i), 10);
  s.Tool = "go-test";
  s.Node = "node-" + std::to_string(i % 8);
  s.State = i % 3 ? "passed" : "running";
  s.Started = *base::ParseRFC3339("2024-05-01T10:00:00.25Z");
  if (i % 3) s.Ended = *base::ParseRFC3339("2024-05-01T10:04:10Z");
  s.Result = json::Raw{"{\"tests\":" + std::to_string(400 + i % 50) + ",\"failed\":[],\"log\":\"ok\"}"};
  return json::Encode(s);
}

enum class Rec { Verdict, Candidate, Step };

const std::vector<Stored>& records(Rec r) {
  static const std::array<std::vector<Stored>, 3> all = [] {
    std::array<std::vector<Stored>, 3> out;
    for (int i = 0; i < kRecords; i++) {
      benchfix::Group g = benchfix::MakeGroup(i, 1 + i % 3);
      out[0].push_back({g.verdictKey, g.verdictJSON, replyLine(g.verdictKey, g.verdictJSON)});
      out[1].push_back({g.candidateKey, g.candidateJSON, replyLine(g.candidateKey, g.candidateJSON)});
      std::string step = stepJSON(i);
      out[2].push_back({"s" + std::to_string(i), step, replyLine("s" + std::to_string(i), step)});
    }
    return out;
  }();
  return all[int(r)];
}

template <class R>
void keep(benchmark::State& state, const R& r) {
  if (!r) state.SkipWithError(r.error().text().c_str());
  benchmark::DoNotOptimize(r);
}

template <class Each>
void run(benchmark::State& state, Rec r, Each each) {
  const auto& all = records(r);
  long long before = benchcount::Allocations();
  for (auto _ : state)
    for (const Stored& s : all) each(s);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["allocs"] = double(benchcount::Allocations() - before) / double(state.iterations() * kRecords);
}

// From the stored bytes.
template <Rec R>
void BM_Bytes(benchmark::State& state) {
  run(state, R, [&](const Stored& s) {
    if constexpr (R == Rec::Verdict) keep(state, dl::DecodeVerdict(s.value));
    if constexpr (R == Rec::Candidate) keep(state, dl::DecodeCandidate(s.value));
    if constexpr (R == Rec::Step) keep(state, dl::DecodeStep(s.value));
  });
}

// The reply line parsed where it was read and kept alive as the link keeps it, the stored value
// copied out in its written form, then decoded from those bytes.
template <Rec R>
void BM_LineViaBytes(benchmark::State& state) {
  run(state, R, [&](const Stored& s) {
    auto doc = std::make_shared<const json::Document>(*json::ParseBorrowed(s.line));
    json::Raw value = doc->root().find("result")->find("value")->raw();
    if constexpr (R == Rec::Verdict) keep(state, dl::DecodeVerdict(value.bytes));
    if constexpr (R == Rec::Candidate) keep(state, dl::DecodeCandidate(value.bytes));
    if constexpr (R == Rec::Step) keep(state, dl::DecodeStep(value.bytes));
  });
}

// From the value already parsed: the decoder's own work alone.
template <Rec R>
void BM_Value(benchmark::State& state) {
  static const std::vector<json::Document> docs = [] {
    std::vector<json::Document> out;
    for (const Stored& s : records(R)) out.push_back(*json::Parse(s.value));
    return out;
  }();
  size_t i = 0;
  run(state, R, [&](const Stored&) {
    json::Value v = docs[i++ % docs.size()].root();
    if constexpr (R == Rec::Verdict) keep(state, dl::DecodeVerdict(v));
    if constexpr (R == Rec::Candidate) keep(state, dl::DecodeCandidate(v));
    if constexpr (R == Rec::Step) keep(state, dl::DecodeStep(v));
  });
}

// The reply line parsed and kept as the link keeps it, the stored value held where it stands
// and decoded from there: one parse, no copy of the value.
template <Rec R>
void BM_LineHeld(benchmark::State& state) {
  run(state, R, [&](const Stored& s) {
    auto doc = std::make_shared<const json::Document>(*json::ParseBorrowed(s.line));
    json::Held value = json::Held::In(doc);
    if (!json::ReadObject(*doc->root().find("result"), {json::F("value", value)}) || value.empty())
      state.SkipWithError("no value held");
    if constexpr (R == Rec::Verdict) keep(state, dl::DecodeVerdict(*value));
    if constexpr (R == Rec::Candidate) keep(state, dl::DecodeCandidate(*value));
    if constexpr (R == Rec::Step) keep(state, dl::DecodeStep(*value));
  });
}

BENCHMARK(BM_Bytes<Rec::Verdict>)->Name("verdict/bytes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Value<Rec::Verdict>)->Name("verdict/value")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineViaBytes<Rec::Verdict>)->Name("verdict/line_via_bytes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineHeld<Rec::Verdict>)->Name("verdict/line_held")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes<Rec::Candidate>)->Name("candidate/bytes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Value<Rec::Candidate>)->Name("candidate/value")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineViaBytes<Rec::Candidate>)->Name("candidate/line_via_bytes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineHeld<Rec::Candidate>)->Name("candidate/line_held")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes<Rec::Step>)->Name("step/bytes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Value<Rec::Step>)->Name("step/value")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineViaBytes<Rec::Step>)->Name("step/line_via_bytes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineHeld<Rec::Step>)->Name("step/line_held")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
