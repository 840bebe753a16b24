/*
 * Recognises kept-state requests among a program's lines and turns each into one reply line from
 * the store. A line is first reduced to its id, method and raw params; the answering step then
 * checks the method, the params, the bucket, the key and the value in that order, so the first
 * fault found decides the error. Nothing is kept here between requests: all state lives in the
 * store passed in.
 */
#include "answer.h"

#include "base/text.h"

namespace devhost {
namespace {

// The JSON-RPC codes for method not found, invalid params and internal error.
constexpr long long kNoMethod = -32601, kBadParams = -32602, kInternal = -32603;

// The member of obj named name, by the reading rules of every record: the last member whose key
// matches without regard to letter case (an exact match is one).
std::optional<json::Value> member(json::Value obj, std::string_view name) {
  // The loop does not stop at a match, so a later one replaces it: in `{"Key":1,"key":2}` the name
  // "key" gives 2.
  std::optional<json::Value> found;
  for (json::Value k : obj.keys()) {
    if (json::EqualFold(k.str(), name)) found = k.memberValue();
  }
  return found;
}

std::optional<std::string> text(json::Value obj, std::string_view name) {
  // A missing member and one that is not a string both give none; an empty string is returned as
  // it is, for the caller to judge.
  auto v = member(obj, name);
  if (!v || !v->isString()) return std::nullopt;
  return v->str();
}

std::string resultLine(const json::Raw& id, auto&& writeResult) {
  json::Writer w;
  // Members are written in alphabetical order, here and in errorLine. The host tests compare whole
  // reply lines, so the order matters.
  w.beginObject().key("id").raw(id).key("jsonrpc").str("2.0").key("result");
  writeResult(w);
  w.endObject();
  return w.take() + "\n";
}

std::string errorLine(const json::Raw& id, long long code, std::string_view message) {
  json::Writer w;
  w.beginObject().key("error").beginObject().key("code").integer(code).key("message").str(message).endObject();
  w.key("id").raw(id).key("jsonrpc").str("2.0").endObject();
  return w.take() + "\n";
}

}  // namespace

std::optional<StateRequest> ReadStateRequest(std::string_view line) {
  auto doc = json::Parse(std::string(line));
  if (!doc || !doc->root().isObject()) return std::nullopt;
  json::Value root = doc->root();
  auto method = member(root, "method");
  if (!method || !method->isString()) return std::nullopt;
  StateRequest req;
  req.method = method->str();
  if (!req.method.starts_with(kStatePrefix)) return std::nullopt;
  // An id of null is treated like a missing one, which makes the request a notification.
  if (auto id = member(root, "id"); id && !id->isNull()) req.id = id->raw();
  if (auto params = member(root, "params")) req.params = params->raw();
  return req;
}

std::string Answer(Store& store, const StateRequest& req) {
  // Returns before the store is touched, so a create without an id writes nothing.
  if (!req.id) return {};
  const json::Raw& id = *req.id;
  // Relies on the method beginning with the prefix, as callers check; substr throws for a method
  // shorter than it.
  std::string_view word = std::string_view(req.method).substr(kStatePrefix.size());
  if (word != "get" && word != "keys" && word != "create") {
    return errorLine(id, kNoMethod, base::Sprintf("no %s", {req.method}));
  }

  // Missing params are read as null, which parses but is no object, so they get the same
  // bad-params reply as a list would.
  auto doc = json::Parse(req.params.empty() ? std::string("null") : req.params.bytes);
  if (!doc || !doc->root().isObject()) {
    return errorLine(id, kBadParams, base::Sprintf("the params of %s are not an object", {req.method}));
  }
  json::Value params = doc->root();
  auto bucket = text(params, "state");
  if (!bucket || bucket->empty()) {
    return errorLine(id, kBadParams, base::Sprintf("%s names no state", {req.method}));
  }

  if (word == "keys") {
    auto keys = store.Keys(*bucket);
    if (!keys) return errorLine(id, kInternal, keys.error().text());
    return resultLine(id, [&](json::Writer& w) { json::Write(w, *keys); });
  }

  auto key = text(params, "key");
  // An empty key is refused for a create only; a get passes it on to the store.
  if (!key || (word == "create" && key->empty())) {
    return errorLine(id, kBadParams, base::Sprintf("%s names no key", {req.method}));
  }

  if (word == "get") {
    auto entry = store.Get(*bucket, *key);
    if (!entry) return errorLine(id, kInternal, entry.error().text());
    return resultLine(id, [&](json::Writer& w) {
      // The lookup worked but the key holds nothing: that is a result of null, not an error.
      if (!*entry) {
        w.null();
        return;
      }
      w.beginObject().key("key").str((*entry)->key).key("revision").uinteger((*entry)->revision);
      w.key("value").raw((*entry)->value).endObject();
    });
  }

  auto value = member(params, "value");
  // Only a missing member is refused; an explicit `"value":null` is a value and is stored.
  if (!value) return errorLine(id, kBadParams, base::Sprintf("%s gives no value", {req.method}));
  auto revision = store.Create(*bucket, *key, value->raw());
  if (!revision) {
    // The code for an existing key passes through so that the program can tell a lost race from a
    // failing store, which becomes -32603.
    long long code = revision.error().code() == kCodeExists ? kCodeExists : kInternal;
    return errorLine(id, code, revision.error().text());
  }
  return resultLine(id, [&](json::Writer& w) { w.beginObject().key("revision").uinteger(*revision).endObject(); });
}

}  // namespace devhost
