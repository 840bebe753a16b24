/*
 * Turns a line from the program into a StateRequest, and a StateRequest into its reply line.
 * Answer takes the mutex, has the private answer do the work, then tells the observer. The private
 * one weighs a request in a fixed order (delay, id, method, params, bucket, faults, key), which
 * decides the error that a doubly wrong request gets. The store is reached last, so a request
 * refused by a fault leaves it untouched.
 */
#include "state/answer.h"

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "json/member.h"
#include "wirl-sdk/stdio/codes.h"
#include "wirl-sdk/stdio/message.h"
#include "wirl-sdk/stdio/rpc.h"

namespace devhost {
namespace {

using wirl::stdio::codes::kBadParams, wirl::stdio::codes::kInternal, wirl::stdio::codes::kNoMethod;

// The params' members as every record's fields read: without regard to letter case.
std::optional<std::string> text(json::Value obj, std::string_view name) {
  return json::TextMember(obj, name, json::KeyMatch::Fold);
}

// The program's own reply lines, with the line end the relay writes.
std::string resultLine(const json::Raw& id, auto&& writeResult) {
  json::Writer w;
  writeResult(w);
  return wirl::stdio::ResultLine(id, w.text()) + "\n";
}

std::string errorLine(const json::Raw& id, long long code, std::string_view message) {
  return wirl::stdio::ErrorLine(id, code, message) + "\n";
}

// What a reply line says, in a few words.
std::string outcomeOf(std::string_view reply) {
  if (reply.empty()) return "no reply";
  auto doc = json::ParseBorrowed(reply);
  wirl::stdio::Message m;
  if (!doc || !wirl::stdio::ReadMessage(doc->root(), m)) return "an unreadable reply";
  if (m.error) return base::Sprintf("error %d: %s", {m.error->code, m.error->message});
  if (!m.result || m.result->isNull()) return "nothing";
  if (m.result->isArray()) {
    unsigned long n = 0;
    for ([[maybe_unused]] json::Value k : m.result->elements()) ++n;
    return base::Sprintf(n == 1 ? "%d key" : "%d keys", {n});
  }
  // The replies to get and create both hold a revision: {"revision":4} is told as "revision 4".
  if (auto r = m.result->find("revision"); r && r->isNumber()) return "revision " + std::string(r->raw().bytes);
  return "a result";
}

}  // namespace

std::optional<StateRequest> ReadStateRequest(std::string_view line) {
  auto doc = json::ParseBorrowed(line);
  if (!doc) return std::nullopt;
  wirl::stdio::Message m;
  // A line without a method fails the prefix test too, and so is relayed.
  if (!wirl::stdio::ReadMessage(doc->root(), m) || !m.method.starts_with(kStatePrefix)) return std::nullopt;
  StateRequest req;
  if (m.id) req.id = m.id->raw();
  req.method = std::move(m.method);
  if (m.params) req.params = m.params->raw();
  return req;
}

// The lock is held through the delay and the observer, so an observer that calls Answer or
// WithStore on this object would deadlock. seen.method is a view into req: an observer that keeps
// it must copy it.
std::string Answerer::Answer(const StateRequest& req) {
  std::lock_guard<std::mutex> g(mu_);
  auto start = std::chrono::steady_clock::now();
  Answered seen;
  seen.method = req.method;
  seen.during = req.during;
  std::string reply = answer(req, seen);
  if (opts_.observe) {
    seen.took = std::chrono::steady_clock::now() - start;
    seen.outcome = outcomeOf(reply);
    opts_.observe(seen);
  }
  return reply;
}

std::string Answerer::answer(const StateRequest& req, Answered& seen) {
  if (opts_.delay.count() > 0) std::this_thread::sleep_for(opts_.delay);
  // A notification ends here, before its method is looked at: a create without an id stores
  // nothing.
  if (!req.id) return {};
  const json::Raw& id = *req.id;
  // Needs a method that begins with the prefix, as ReadStateRequest ensures: "wirl/state.get"
  // leaves "get".
  std::string_view word = std::string_view(req.method).substr(kStatePrefix.size());
  if (word != "get" && word != "keys" && word != "create") {
    return errorLine(id, kNoMethod, base::Sprintf("no %s", {req.method}));
  }

  // Missing params become null, which parses but is no object, and so get the bad-params reply.
  auto doc = json::Parse(req.params.empty() ? std::string("null") : req.params.bytes);
  if (!doc || !doc->root().isObject()) {
    return errorLine(id, kBadParams, base::Sprintf("the params of %s are not an object", {req.method}));
  }
  json::Value params = doc->root();
  auto bucket = text(params, "state");
  if (!bucket || bucket->empty()) {
    return errorLine(id, kBadParams, base::Sprintf("%s names no state", {req.method}));
  }
  auto key = text(params, "key");
  seen.bucket = *bucket;
  if (key) seen.key = *key;

  // An empty bucket or key in a fault matches whatever the request names: a fault for
  // "wirl/state.get" with bucket "tries" and no key stops each get in that bucket. A fault with a
  // key passes over a request without one.
  for (const Fault& f : opts_.faults) {
    if (f.method != req.method || (!f.bucket.empty() && f.bucket != *bucket) ||
        (!f.key.empty() && (!key || f.key != *key))) {
      continue;
    }
    return f.code == 0 ? std::string() : errorLine(id, f.code, f.message);
  }

  if (word == "keys") {
    auto keys = store_.Keys(*bucket);
    if (!keys) return errorLine(id, kInternal, keys.error().text());
    // rng_ runs on from one listing to the next, so a seed repeats its orders only for the same
    // sequence of listings.
    if (opts_.shuffleSeed != 0) std::shuffle(keys->begin(), keys->end(), rng_);
    else if (opts_.descendingKeys) std::reverse(keys->begin(), keys->end());
    return resultLine(id, [&](json::Writer& w) { json::Write(w, *keys); });
  }

  // An empty key is refused for create alone; get looks it up and answers null when nothing is
  // there.
  if (!key || (word == "create" && key->empty())) {
    return errorLine(id, kBadParams, base::Sprintf("%s names no key", {req.method}));
  }

  if (word == "get") {
    auto entry = store_.Get(*bucket, *key);
    if (!entry) return errorLine(id, kInternal, entry.error().text());
    return resultLine(id, [&](json::Writer& w) {
      if (!*entry) {
        w.null();
        return;
      }
      w.beginObject().key("key").str((*entry)->key).key("revision").uinteger((*entry)->revision);
      w.key("value").raw((*entry)->value).endObject();
    });
  }

  auto value = json::FindMember(params, "value", json::KeyMatch::Fold);
  if (!value) return errorLine(id, kBadParams, base::Sprintf("%s gives no value", {req.method}));
  auto revision = store_.Create(*bucket, *key, value->raw());
  if (!revision) {
    // A key already taken keeps its own code, so the program can tell a lost race from a failing
    // database.
    long long code = revision.error().code() == kCodeExists ? kCodeExists : kInternal;
    return errorLine(id, code, revision.error().text());
  }
  return resultLine(id, [&](json::Writer& w) { w.beginObject().key("revision").uinteger(*revision).endObject(); });
}

}  // namespace devhost
