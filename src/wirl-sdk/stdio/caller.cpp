#include "wirl-sdk/stdio/caller.h"

#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "base/text.h"

namespace wirl::stdio {
namespace {

// One or more words of ASCII letters, digits, "_" and "-" joined by single dots.
const RE2& busUser() {
  static const RE2 pattern("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$");
  return pattern;
}

// The callers of the running calls, by the identity of their arguments objects. Each call has
// an arguments object of its own, so entries of calls side by side never meet; one lock is
// enough for a table touched twice per call.
struct Calls {
  std::mutex m;
  std::unordered_map<const void*, std::string> byArgs;
};

Calls& calls() {
  // Never destroyed: detached calls may still run while the process exits.
  static Calls* table = new Calls;
  return *table;
}

}  // namespace

std::optional<std::string> CallerOf(json::Value args) {
  Calls& c = calls();
  std::lock_guard lock(c.m);
  auto it = c.byArgs.find(args.identity());
  if (it == c.byArgs.end()) return std::nullopt;
  return it->second;
}

namespace detail {

std::string callerIn(std::optional<json::Value> meta) {
  if (meta && meta->isObject()) {
    if (auto who = meta->find("wirl/caller"); who && who->isString()) {
      std::string name = who->str();
      if (RE2::FullMatch(name, busUser())) return name;
    }
  }
  return "unproven";
}

namespace {

// The caller recorded for the arguments' identity while a tool runs; the entry goes also when
// the tool throws (an allocation that failed).
class Recorded {
 public:
  Recorded(const std::string& caller, json::Value args) : c_(calls()), id_(args.identity()) {
    std::lock_guard lock(c_.m);
    c_.byArgs[id_] = caller;
  }
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;
  ~Recorded() {
    std::lock_guard lock(c_.m);
    c_.byArgs.erase(id_);
  }

 private:
  Calls& c_;
  const void* id_;
};

base::Error cannotRun(const Tool& tool) { return base::Error(base::Sprintf("%s cannot run", {tool.Name})); }

}  // namespace

base::Result<std::string> runAs(const Tool& tool, const std::string& caller, json::Value args) {
  Recorded recorded(caller, args);
  // A record without an operation answers as a failed call rather than ending the process.
  return tool.Run ? tool.Run(args) : base::Result<std::string>(base::Fail(cannotRun(tool)));
}

base::Status streamAs(const Tool& tool, const std::string& caller, json::Value args, Answer& out) {
  Recorded recorded(caller, args);
  return tool.Stream(args, out);
}

}  // namespace detail
}  // namespace wirl::stdio
