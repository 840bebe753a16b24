// Feeds arbitrary bytes to the JSON reader and holds its verdict on validity against simdjson's
// DOM parser; what it accepts must compact to a fixed point and decode to valid UTF-8.
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "json/json.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_json: %s\n", what);
    std::abort();
  }
}

void walk(json::Value v) {
  switch (v.kind()) {
    case json::Kind::String:
      check(base::ValidUTF8(v.str()), "a decoded string is not UTF-8");
      break;
    case json::Kind::Array:
      for (json::Value e : v.elements()) walk(e);
      break;
    case json::Kind::Object:
      for (json::Value k : v.keys()) {
        check(base::ValidUTF8(k.str()), "a decoded key is not UTF-8");
        walk(k.memberValue());
      }
      break;
    default:
      break;
  }
}

// A \u escape of a surrogate: read as U+FFFD when lone, where simdjson refuses the string.
bool hasSurrogateEscape(const std::string& s) {
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto ours = json::Parse(bytes);

  static simdjson::dom::parser parser;
  static bool allocated = (parser.allocate(1 << 20, json::kMaxDepth + 2) == simdjson::SUCCESS);
  check(allocated, "simdjson could not allocate");
  simdjson::padded_string padded(bytes);
  auto theirs = parser.parse(padded);
  auto err = theirs.error();
  // Differences that the reader's contract allows: invalid UTF-8 inside strings is read, numbers
  // beyond a double's range are kept as written, and depth is bounded at our own limit.
  bool comparable = err != simdjson::UTF8_ERROR && err != simdjson::NUMBER_ERROR &&
                    err != simdjson::DEPTH_ERROR && err != simdjson::CAPACITY && err != simdjson::MEMALLOC &&
                    !(err == simdjson::STRING_ERROR && hasSurrogateEscape(bytes));
  if (comparable && (bool(ours) != (err == simdjson::SUCCESS))) {
    std::fprintf(stderr, "ours: %s, simdjson: %s\n", ours ? "valid" : ours.error().text().c_str(),
                 simdjson::error_message(err));
    std::abort();
  }
  if (!ours) return 0;
  walk(ours->root());
  json::Raw once = ours->root().raw();
  auto again = json::Compact(once.bytes);
  check(bool(again), "the compact form does not parse");
  check(again->bytes == once.bytes, "compacting is not a fixed point");
  return 0;
}
