/*
 * Cuts dotted names into tokens that view the caller's text, which must outlive them, and compares
 * a pattern with a subject token by token.
 */
#include "wirl-sdk/stdio/match.h"

namespace wirl::stdio {
namespace detail {

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t dot = s.find('.', from);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, dot - from));
    from = dot + 1;
  }
}

}  // namespace detail

bool subjectMatches(std::string_view pattern, std::string_view subject) {
  auto p = detail::splitDots(pattern), s = detail::splitDots(subject);
  for (size_t i = 0; i < p.size(); i++) {
    // At least one token must be left for ">": "a.>" matches "a.b.c" but not "a"; pattern tokens
    // after it are not looked at.
    if (p[i] == ">") return i < s.size();
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return p.size() == s.size();
}

}  // namespace wirl::stdio
