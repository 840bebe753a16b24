/*
 * Turns the text of a capacity setting into a table, and holds the fixed table of build modules.
 * ParseCapacity cuts the text at commas, trims each piece and passes what follows the equals sign
 * to a strict integer reader. The first bad piece ends the parse with an error, so a caller gets
 * the whole table or none.
 */
#include "wirl-sdk/delivery/buildrun/places.h"

#include <limits>

#include "base/text.h"

namespace wirl::delivery {

namespace {

// An optional sign and one or more decimal digits within the 64-bit signed range, nothing else.
bool parseInt64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  // The magnitude bound is one larger for negatives, since the lowest int64_t is
  // -9223372036854775808.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = uint64_t(s[i] - '0');
    // Tested before multiplying, so acc never passes limit: at 922337203685477580 a next digit 7
    // fits the positive limit and an 8 is refused.
    if (acc > (limit - d) / 10) return false;
    acc = acc * 10 + d;
  }
  out = negative ? int64_t(0 - acc) : int64_t(acc);
  return true;
}

}  // namespace

base::Result<Capacity> ParseCapacity(std::string_view s) {
  Capacity out;
  // The last piece sets from to size + 1, which ends the loop.
  for (size_t from = 0; from <= s.size();) {
    size_t comma = s.find(',', from);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view piece = base::TrimSpace(s.substr(from, comma - from));
    from = comma + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    int64_t n = 0;
    std::string_view node = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(piece.substr(0, eq));
    // The split is at the first equals sign, so "a=b=1" fails because "b=1" is not a number.
    if (eq == std::string_view::npos || node.empty() || !parseInt64(base::TrimSpace(piece.substr(eq + 1)), n) || n < 0)
      return base::Fail(base::Errorf("the capacity %q is not <node>=<steps at once, 0 or more>", {piece}));
    if (!out.emplace(std::string(node), n).second)
      return base::Fail(base::Errorf("the capacity names %s twice", {node}));
  }
  return out;
}

const std::map<std::string, std::string>& LanguageOf() {
  static const std::map<std::string, std::string> table = {
      {"wirl-build-go", "go"},
      {"wirl-build-node", "typescript"},
  };
  return table;
}

}  // namespace wirl::delivery
