// The caller of a tool call: the name the host puts in the call's "_meta" under "wirl/caller",
// believed only when it is a dotted name of ASCII words, else "unproven"; and the table that lets
// code running inside a tool learn who called, keyed by the identity of the call's arguments.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "wirl-sdk/stdio/stdio.h"

namespace wirl::stdio {

// The caller of the call whose `Run` is running with the arguments object `args`; none when no
// running call has that object.
std::optional<std::string> CallerOf(json::Value args);

namespace detail {

// The caller named by a call's "_meta" object (none when the call carries no readable one).
std::string callerIn(std::optional<json::Value> meta);

// Runs the tool with `caller` recorded for `args` while `Run` runs.
base::Result<std::string> runAs(const Tool& tool, const std::string& caller, json::Value args);
// The same for a tool that streams (its Stream is set) into `out`.
base::Status streamAs(const Tool& tool, const std::string& caller, json::Value args, Answer& out);

}  // namespace detail
}  // namespace wirl::stdio
