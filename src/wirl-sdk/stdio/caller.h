// The caller of a tool call: the name the host puts in the call's "_meta" under "wirl/caller",
// believed only when it is a dotted name of ASCII words, else "unproven". A call's run learns it
// from its context (Call::Caller).
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace wirl::stdio::detail {

// The caller named by a call's "_meta" object ("unproven" when the call carries no readable one).
std::string callerIn(std::optional<json::Value> meta);

}  // namespace wirl::stdio::detail
