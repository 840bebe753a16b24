// Arbitrary bytes into the capacity setting. A table that parses must come back as itself from
// its own written form, plain or padded with white space and empty items; a setting that does
// not parse must fail with one of the two messages of the setting and nothing else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "wirl-sdk/delivery/buildrun/places.h"

namespace {

using wirl::delivery::Capacity;
using wirl::delivery::ParseCapacity;

[[noreturn]] void fail(const char* what, std::string_view data) {
  std::fprintf(stderr, "fuzz_capacity: %s, setting %s\n", what, base::Quote(data).c_str());
  std::abort();
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Whether text ends with `end` right after a quoted text: its closing quote, or the mark of a
// quoted text that a message cuts ("... (N bytes)").
bool quotedBefore(std::string_view text, std::string_view end) {
  if (!endsWith(text, end)) return false;
  std::string_view head = text.substr(0, text.size() - end.size());
  if (endsWith(head, "\"")) return true;
  if (!endsWith(head, " bytes)")) return false;
  size_t mark = head.rfind("\"... (");
  if (mark == std::string_view::npos) return false;
  std::string_view digits = head.substr(mark + 6, head.size() - mark - 6 - 7);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string written(const Capacity& table, bool padded) {
  std::string out = padded ? " ,\t" : "";
  for (const auto& [node, n] : table) {
    if (!out.empty() && !padded) out += ",";
    if (padded) out += "\u3000 ";  // an ideographic space is Unicode white space too
    out += node;
    out += padded ? " =\t+" : "=";
    out += std::to_string(n);
    if (padded) out += " ,, ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto table = ParseCapacity(data);
  if (!table) {
    const std::string& text = table.error().text();
    bool form = text.rfind("the capacity \"", 0) == 0 &&
                quotedBefore(text, " is not <node>=<steps at once, 0 or more>");
    bool twice = text.rfind("the capacity names ", 0) == 0 && endsWith(text, " twice");
    if (!form && !twice) fail(("an unknown message: " + text).c_str(), data);
    return 0;
  }
  for (const auto& [node, n] : *table) {
    if (node.empty() || n < 0) fail("an empty node or a negative count was taken", data);
    if (node.find_first_of(",=") != std::string::npos) fail("a node holds a comma or an equals sign", data);
    if (base::TrimSpace(node) != node) fail("a node was not trimmed", data);
  }
  for (bool padded : {false, true}) {
    std::string again = written(*table, padded);
    auto back = ParseCapacity(again);
    if (!back) fail(("the written table does not parse: " + back.error().text()).c_str(), again);
    if (*back != *table) fail("the written table parses to another table", again);
  }
  return 0;
}
