/*
 * Looks up one object member by key, and TextMember filters FindMember's result down to strings.
 */
#include "json/member.h"

namespace json {

std::optional<Value> FindMember(Value obj, std::string_view key, KeyMatch match) {
  if (match == KeyMatch::Exact) return obj.find(key);
  std::optional<Value> found;
  for (Value k : obj.keys()) {
    // No early exit, so a later duplicate wins: folding "a" over {"a":1,"A":2} yields 2.
    if (EqualFold(k.str(), key)) found = k.memberValue();
  }
  return found;
}

std::optional<std::string> TextMember(Value obj, std::string_view key, KeyMatch match) {
  auto v = FindMember(obj, key, match);
  if (!v || !v->isString()) return std::nullopt;
  return v->str();
}

}  // namespace json
