// Arbitrary bytes into the escaping and every record decoder: nothing may crash, the escaping
// must give every name back, a record that decodes must come back unchanged from its own
// stored form (so the writer and the reader agree on every field), and a value parsed where it
// stands in a reply line must decode exactly as its bytes do (the same record or the same
// error).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/held.h"
#include "json/json.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view data) {
  std::fprintf(stderr, "%s (%zu bytes)\n", what, data.size());
  std::abort();
}

template <class T, class Decode>
void roundTrip(std::string_view data, Decode decode, const char* what) {
  auto first = decode(data);
  if (!first) return;
  std::string stored = json::Encode(*first);
  auto again = decode(stored);
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().text().c_str());
    fail(what, data);
  }
  if (!(*again == *first)) fail(what, data);
}

// The outcome of a decode as one text: the record's stored form, or the error.
template <class R>
std::string outcome(const R& r) {
  return r ? "ok " + json::Encode(*r) : "error " + r.error().text();
}

template <class Decode>
void sameFromValue(std::string_view data, json::Value stored, Decode decode, const char* what) {
  if (outcome(decode(data)) != outcome(decode(stored))) fail(what, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  auto back = wirl::delivery::UnescapeName(wirl::delivery::EscapeName(data));
  if (!back || *back != data) fail("UnescapeName(EscapeName(x)) != x", data);
  if (auto name = wirl::delivery::UnescapeName(data)) {
    auto again = wirl::delivery::UnescapeName(wirl::delivery::EscapeName(*name));
    if (!again || *again != *name) fail("an unescaped name does not survive escaping", data);
  }

  namespace dl = wirl::delivery;
  roundTrip<dl::Verdict>(
      data, [](std::string_view in) { return dl::DecodeVerdict(in); }, "verdict changed through its stored form");
  roundTrip<dl::Candidate>(
      data, [](std::string_view in) { return dl::DecodeCandidate(in); }, "candidate changed through its stored form");
  roundTrip<dl::Source>(
      data, [](std::string_view in) { return dl::DecodeSource(in); }, "source changed through its stored form");
  roundTrip<dl::Step>(
      data, [](std::string_view in) { return dl::DecodeStep(in); }, "step changed through its stored form");

  // A step's result is not parsed again by its decoder: what decodes must pass that rule too.
  if (auto step = dl::DecodeStep(data); step && !step->Result.empty() && !json::Parse(step->Result.bytes))
    fail("a decoded step's result is not JSON", data);

  if (!json::Parse(std::string(data))) return 0;
  auto line = json::Hold("{\"id\":\"bundle-1\",\"result\":{\"v\":1,\"key\":\"k\",\"value\":" + std::string(data) +
                         ",\"revision\":1}}");
  if (!line) return 0;  // nested at the reader's bound, the two levels around it are too many
  json::Held stored = json::Held::In(line->document());
  if (!json::ReadObject(*(*line)->find("result"), {json::F("value", stored)}) || stored.empty())
    fail("a reply line's value is not held", data);
  sameFromValue(
      data, *stored, [](auto in) { return dl::DecodeVerdict(in); }, "verdict from its value");
  sameFromValue(
      data, *stored, [](auto in) { return dl::DecodeCandidate(in); }, "candidate from its value");
  sameFromValue(
      data, *stored, [](auto in) { return dl::DecodeSource(in); }, "source from its value");
  sameFromValue(
      data, *stored, [](auto in) { return dl::DecodeStep(in); }, "step from its value");
  return 0;
}
