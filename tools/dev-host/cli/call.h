// The one-shot mode: one tool called, or the tools listed, on the same state as a served
// session, with the answer printed for a person (indented JSON) and the outcome in the exit
// status: 0 a successful result, 1 a failed one (its text on standard error), 2 a usage error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "state/answer.h"

namespace devhost {

// The arguments object of NAME=VALUE and NAME:=JSON words for a tool of this input schema (a
// JSON object schema). NAME=VALUE sends VALUE as the schema's type of NAME: a string as text
// whatever it looks like, an integer or a number checked and sent as one, a boolean as true or
// false; a NAME the schema does not give is refused, naming the tool's arguments. NAME:=JSON is
// sent as it is, whatever the schema says. An argument of no type in the schema is sent as a
// JSON number, true, false or null when it reads as one, else as text.
base::Result<json::Raw> CallArguments(std::string_view tool, json::Value schema, const std::vector<std::string>& words);

// A JSON text indented by two spaces, one member or element a line; none when it is not JSON.
std::optional<std::string> Indented(std::string_view source);

int CallTool(Answerer& answerer, const std::vector<std::string>& program, const std::string& tool,
             const std::vector<std::string>& words);
int ListTools(Answerer& answerer, const std::vector<std::string>& program);

}  // namespace devhost
