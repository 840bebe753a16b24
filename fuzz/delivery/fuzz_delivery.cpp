// Arbitrary bytes into the escaping and every record decoder: nothing may crash, the escaping
// must give every name back, and a record that decodes must come back unchanged from its own
// stored form (so the writer and the reader agree on every field).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  auto back = wirl::delivery::UnescapeName(wirl::delivery::EscapeName(data));
  if (!back || *back != data) fail("UnescapeName(EscapeName(x)) != x", data);
  if (auto name = wirl::delivery::UnescapeName(data)) {
    auto again = wirl::delivery::UnescapeName(wirl::delivery::EscapeName(*name));
    if (!again || *again != *name) fail("an unescaped name does not survive escaping", data);
  }

  roundTrip<wirl::delivery::Verdict>(data, wirl::delivery::DecodeVerdict, "verdict changed through its stored form");
  roundTrip<wirl::delivery::Candidate>(data, wirl::delivery::DecodeCandidate,
                                       "candidate changed through its stored form");
  roundTrip<wirl::delivery::Source>(data, wirl::delivery::DecodeSource, "source changed through its stored form");
  roundTrip<wirl::delivery::Step>(data, wirl::delivery::DecodeStep, "step changed through its stored form");
  return 0;
}
