#include "wirl-sdk/stdio/state.h"

#include "wirl-sdk/stdio/channel.h"

namespace wirl::stdio {

const base::Error ErrChanged = base::Error::Named("the key was written by another writer first");

namespace {

// Sends "wirl/state." + word with params that carry "state" beside the operation's own members.
base::Result<detail::Returned> request(const std::string& bucket, std::string_view word, std::string_view key,
                                       const json::Raw* value) {
  auto link = detail::live();
  if (!link) return tl::unexpected(link.error());
  // The members in byte order of their keys: key, state, value; in one allocation.
  std::string params;
  params.reserve(key.size() + bucket.size() + (value ? value->bytes.size() : 0) + 40);
  params += '{';
  if (word != "keys") {
    params += "\"key\":";
    json::AppendString(params, key);
    params += ',';
  }
  params += "\"state\":";
  json::AppendString(params, bucket);
  if (value) {
    // As the writer writes a raw value: an empty one is null.
    params += ",\"value\":";
    params += value->empty() ? std::string_view("null") : std::string_view(value->bytes);
  }
  params += '}';
  std::string method = "wirl/state.";
  method += word;
  return (*link)->ask(method, params, detail::requestTimeout());
}

// The result to read; a missing one goes to the reader too, so that its failure is the
// reader's own error.
base::Result<json::Value> parse(const detail::Returned& result) {
  if (result.value) return *result.value;
  auto doc = json::Parse("");
  return tl::unexpected(doc.error());
}

}  // namespace

base::Result<std::optional<StateEntry>> KeptState::Get(std::string_view key) const {
  auto result = request(name_, "get", key, nullptr);
  if (!result) return tl::unexpected(result.error());
  if (!result->value || result->value->isNull()) return std::optional<StateEntry>();
  StateEntry e;
  e.Value = json::Held::In(result->line);
  auto st = json::ReadObject(*result->value,
                             {json::F("key", e.Key), json::F("value", e.Value), json::F("revision", e.Revision)});
  if (!st) return tl::unexpected(st.error());
  return std::optional<StateEntry>(std::move(e));
}

base::Result<std::vector<std::string>> KeptState::Keys() const {
  auto result = request(name_, "keys", {}, nullptr);
  if (!result) return tl::unexpected(result.error());
  auto value = parse(*result);
  if (!value) return tl::unexpected(value.error());
  std::vector<std::string> keys;
  if (auto st = json::Read(*value, keys); !st) return tl::unexpected(st.error());
  return keys;
}

base::Result<uint64_t> KeptState::Create(std::string_view key, const json::Raw& value) const {
  auto result = request(name_, "create", key, &value);
  if (!result) return tl::unexpected(result.error());
  auto reply = parse(*result);
  if (!reply) return tl::unexpected(reply.error());
  uint64_t revision = 0;
  auto st = json::ReadObject(*reply, {json::F("revision", revision)});
  if (!st) return tl::unexpected(st.error());
  return revision;
}

}  // namespace wirl::stdio
