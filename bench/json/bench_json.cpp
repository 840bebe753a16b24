// Reading speed of the JSON reader beside simdjson's DOM parser on the same bytes, in one run:
// a 16 MiB line that is mostly one string (a tool argument), and 16 MiB of small records.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

using Clock = std::chrono::steady_clock;

// The best of `rounds` timings of f; a line arrives as a buffer of its own, so each round
// hands f a fresh copy of the bytes, made before the clock starts.
template <class F>
double bestMillis(int rounds, const std::string& bytes, F f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    std::string copy = bytes;
    auto t0 = Clock::now();
    f(std::move(copy));
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void compare(const char* name, const std::string& bytes) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(bytes);
  size_t sink = 0;
  // Taken by value as ours takes it, so that both free the line inside the timing.
  double theirs = bestMillis(15, bytes, [&](std::string) {  // NOLINT(performance-unnecessary-value-param)
    auto doc = parser.parse(padded);
    if (doc.error()) std::abort();
    sink += doc.is_object();
  });
  double ours = bestMillis(15, bytes, [&](std::string line) {
    auto doc = json::Parse(std::move(line));
    if (!doc) std::abort();
    sink += doc->root().size();
  });
  // Reading includes decoding the strings a caller reads; decode every string once.
  double decoded = bestMillis(15, bytes, [&](std::string line) {
    auto doc = json::Parse(std::move(line));
    if (!doc) std::abort();
    std::vector<json::Value> stack{doc->root()};
    while (!stack.empty()) {
      json::Value v = stack.back();
      stack.pop_back();
      if (v.isString()) sink += v.str().size();
      else if (v.isArray())
        for (json::Value e : v.elements()) stack.push_back(e);
      else if (v.isObject())
        for (json::Value k : v.keys()) stack.push_back(k.memberValue());
    }
  });
  std::printf("%-28s %6.1f MiB  simdjson %7.2f ms  ours %7.2f ms (%.2fx)  ours+decode %7.2f ms (%.2fx)\n", name,
              bytes.size() / 1048576.0, theirs, ours, ours / theirs, decoded, decoded / theirs);
  if (sink == 42) std::puts("");
}

}  // namespace

int main() {
  std::string big = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":")";
  big.append(16 * 1024 * 1024 - 200, 'x');
  big += R"("}}})";
  compare("one 16 MiB string", big);

  std::string records = "[";
  std::string one =
      R"({"v":1,"group":"release 2.4","heads":"3f9a0c12b7de","trunk":{"acme/api":"0f1e2d3c4b5a69788796a5b4c3d2e1f001234567"},)"
      R"("state":"pass","levels":{"integration":{"run":37,"kept":0,"skipped":2},"unit":{"run":412,"kept":380}},)"
      R"("took":{"queue":2340,"clone":850,"unit":95400,"integration-setup":12000,"integration-run":61500,"composition":0},)"
      R"("composition":{"state":"pass","sdk":"3f9a0c1d2e4b5a6978"},"machines":["m1","m2"],"note":"caf\u00e9 <ok>"})";
  while (records.size() + one.size() + 2 < size_t{16} * 1024 * 1024) {
    if (records.size() > 1) records += ',';
    records += one;
  }
  records += "]";
  compare("16 MiB of verdict records", records);
}
