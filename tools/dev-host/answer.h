// The host's side of the program's kept-state requests: which lines of the program are such
// requests, and the reply line to each, answered from a Store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "store.h"

namespace devhost {

inline constexpr std::string_view kStatePrefix = "wirl/state.";

// One request of the program whose method begins with "wirl/state.".
struct StateRequest {
  std::optional<json::Raw> id;  // none for a notification, which gets no reply
  std::string method;
  json::Raw params;
};

// The line as a kept-state request, or none when it is anything else (to be relayed as it is).
std::optional<StateRequest> ReadStateRequest(std::string_view line);

// The reply line to a request, ended by "\n"; empty when the request carries no id. Unknown
// "wirl/state." methods get -32601, malformed params -32602, a create of a key that holds a
// value kCodeExists, a failing database -32603.
std::string Answer(Store& store, const StateRequest& req);

}  // namespace devhost
