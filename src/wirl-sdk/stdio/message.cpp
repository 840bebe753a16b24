#include "wirl-sdk/stdio/message.h"

namespace wirl::stdio {
namespace {

// A member kept as the value it is, null included.
base::Status keepValue(json::Value v, void* target) {
  *static_cast<std::optional<json::Value>*>(target) = v;
  return {};
}
// A member kept only when it is not null: "id":null means no id.
base::Status keepNonNull(json::Value v, void* target) {
  auto& kept = *static_cast<std::optional<json::Value>*>(target);
  // A later null undoes an earlier duplicate.
  if (v.isNull()) kept.reset();
  else kept = v;
  return {};
}

}  // namespace

base::Status Read(json::Value v, RpcError& e) {
  return json::ReadObject(v, {json::F("code", e.code), json::F("message", e.message)});
}

bool ReadMessage(json::Value root, Message& m) {
  auto st = json::ReadObject(root, {
                                       json::Field{"id", &m.id, keepNonNull},
                                       json::F("method", m.method),
                                       json::Field{"params", &m.params, keepValue},
                                       json::Field{"result", &m.result, keepValue},
                                       json::F("error", m.error),
                                   });
  return st.has_value() && root.isObject();
}

}  // namespace wirl::stdio
