#include "wirl-sdk/stdio/state.h"

#include "wirl-sdk/stdio/codes.h"
#include "wirl-sdk/stdio/session.h"

namespace wirl::stdio {

const base::Error ErrChanged = base::Error::Named("the key was written by another writer first");

namespace {

// The params of "wirl/state." + word: "state" beside the operation's own members, in byte order
// of their keys (key, state, value). They are written into the thread's own buffer, reused from
// request to request: the request's line copies them at once (Session::send), and the view
// stays valid until the thread's next request.
std::string_view paramsOf(const std::string& bucket, std::string_view word, std::string_view key,
                          const json::Raw* value) {
  thread_local std::string params;
  params.clear();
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
  return params;
}

std::string methodOf(std::string_view word) {
  std::string method = "wirl/state.";
  method += word;
  return method;
}

// A refusal of the host with the code of a key written first counts as ErrChanged.
base::Error refusal(base::Error e) {
  if (e.code() == codes::kChanged) return base::Error::Alias(e.text(), ErrChanged, e.code());
  return e;
}

base::Result<detail::Returned> request(const base::Result<std::shared_ptr<detail::Session>>& link,
                                       const std::string& bucket, std::string_view word, std::string_view key,
                                       const json::Raw* value) {
  if (!link) return base::Fail(link.error());
  auto result = (*link)->ask(methodOf(word), paramsOf(bucket, word, key, value));
  if (!result) return base::Fail(refusal(std::move(result.error())));
  return result;
}

// The result to read; a missing one goes to the reader too, so that its failure is the
// reader's own error.
base::Result<json::Value> parse(const detail::Returned& result) {
  if (result.value) return *result.value;
  auto doc = json::Parse("");
  return base::Fail(doc.error());
}

base::Result<std::optional<StateEntry>> entryOf(base::Result<detail::Returned> result) {
  if (!result) return base::Fail(refusal(std::move(result.error())));
  if (!result->value || result->value->isNull()) return std::optional<StateEntry>();
  StateEntry e;
  e.Value = json::Held::In(result->line);
  auto st = json::ReadObject(*result->value,
                             {json::F("key", e.Key), json::F("value", e.Value), json::F("revision", e.Revision)});
  if (!st) return base::Fail(st.error());
  return std::optional<StateEntry>(std::move(e));
}

}  // namespace

PendingGet::PendingGet(base::Result<std::unique_ptr<detail::Pending>> request) : request_(std::move(request)) {}
PendingGet::PendingGet(PendingGet&&) noexcept = default;
PendingGet& PendingGet::operator=(PendingGet&&) noexcept = default;
PendingGet::~PendingGet() = default;

base::Result<std::optional<StateEntry>> PendingGet::Wait() {
  if (!request_) return base::Fail(request_.error());
  return entryOf((*request_)->wait());
}

base::Result<std::shared_ptr<detail::Session>> KeptState::session() const {
  if (!session_) return base::Fail(detail::noLink());
  return session_;
}

base::Result<std::optional<StateEntry>> KeptState::Get(std::string_view key) const {
  return entryOf(request(session(), name_, "get", key, nullptr));
}

PendingGet KeptState::StartGet(std::string_view key) const {
  auto link = session();
  if (!link) return PendingGet(base::Fail(link.error()));
  auto p = std::make_unique<detail::Pending>((*link)->send("wirl/state.get", paramsOf(name_, "get", key, nullptr)));
  return PendingGet(std::move(p));
}

base::Result<std::vector<std::string>> KeptState::Keys() const {
  auto result = request(session(), name_, "keys", {}, nullptr);
  if (!result) return base::Fail(result.error());
  auto value = parse(*result);
  if (!value) return base::Fail(value.error());
  std::vector<std::string> keys;
  if (auto st = json::Read(*value, keys); !st) return base::Fail(st.error());
  return keys;
}

base::Result<uint64_t> KeptState::Create(std::string_view key, const json::Raw& value) const {
  auto result = request(session(), name_, "create", key, &value);
  if (!result) return base::Fail(result.error());
  auto reply = parse(*result);
  if (!reply) return base::Fail(reply.error());
  uint64_t revision = 0;
  auto st = json::ReadObject(*reply, {json::F("revision", revision)});
  if (!st) return base::Fail(st.error());
  return revision;
}

}  // namespace wirl::stdio
