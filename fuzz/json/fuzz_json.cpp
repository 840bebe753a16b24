// Feeds arbitrary bytes to the JSON reader and holds its verdict on validity against simdjson's
// DOM parser; what it accepts must compact and sort to fixed points and decode to valid UTF-8.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "json/json.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_json: %s\n", what);
    std::abort();
  }
}

// Every string and key decodes to valid UTF-8; a stack of its own, since inputs nest deep.
void walk(json::Value root) {
  std::vector<json::Value> stack{root};
  while (!stack.empty()) {
    json::Value v = stack.back();
    stack.pop_back();
    if (v.isString()) {
      check(base::ValidUTF8(v.str()), "a decoded string is not UTF-8");
    } else if (v.isArray()) {
      for (json::Value e : v.elements()) stack.push_back(e);
    } else if (v.isObject()) {
      for (json::Value k : v.keys()) {
        check(base::ValidUTF8(k.str()), "a decoded key is not UTF-8");
        stack.push_back(k.memberValue());
      }
    }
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

  // Our reader takes any depth; simdjson's bound is raised past any depth the input can hold
  // (one byte per level), so that its depth error would be a disagreement like any other.
  static simdjson::dom::parser parser;
  if (parser.max_depth() < size + 2) {
    size_t depth = std::max<size_t>(size + 2, 2 * parser.max_depth());
    check(parser.allocate(std::max<size_t>(size, 1 << 16), depth) == simdjson::SUCCESS, "simdjson could not allocate");
  }
  simdjson::padded_string padded(bytes);
  auto theirs = parser.parse(padded);
  auto err = theirs.error();
  // Differences that the reader's contract allows: invalid UTF-8 inside strings is read, and
  // numbers beyond a double's range are kept as written.
  bool comparable = err != simdjson::UTF8_ERROR && err != simdjson::NUMBER_ERROR && err != simdjson::CAPACITY &&
                    err != simdjson::MEMALLOC && !(err == simdjson::STRING_ERROR && hasSurrogateEscape(bytes));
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
  // Sorting leaves a value without objects as it is written; any other sorted form is a written
  // form too, and sorting it again changes nothing.
  json::Raw sorted = json::Sorted(ours->root());
  if (bytes.find('{') == std::string::npos) {
    check(sorted == once, "sorting changed a value that holds no object");
  } else {
    auto reread = json::Parse(sorted.bytes);
    check(bool(reread), "the sorted form does not parse");
    check(json::Sorted(reread->root()) == sorted, "sorting is not a fixed point");
  }
  return 0;
}
