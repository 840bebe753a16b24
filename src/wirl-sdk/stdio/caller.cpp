#include "wirl-sdk/stdio/caller.h"

#include <re2/re2.h>

namespace wirl::stdio::detail {
namespace {

// One or more words of ASCII letters, digits, "_" and "-" joined by single dots.
const RE2& busUser() {
  static const RE2 pattern("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$");
  return pattern;
}

}  // namespace

std::string callerIn(std::optional<json::Value> meta) {
  if (meta && meta->isObject()) {
    if (auto who = meta->find("wirl/caller"); who && who->isString()) {
      std::string name = who->str();
      if (RE2::FullMatch(name, busUser())) return name;
    }
  }
  return "unproven";
}

}  // namespace wirl::stdio::detail
