// The one-shot mode: one tool called, or the tools listed, on the same state as a served
// session, with the answer printed for a person (indented JSON) and the outcome in the exit
// status: 0 a successful result, 1 a failed one (its text on standard error), 2 a usage error.
#pragma once

#include <string>
#include <vector>

#include "answer.h"
#include "base/error.h"
#include "json/json.h"

namespace devhost {

// The arguments object of NAME=VALUE and NAME:=JSON words: a VALUE that reads as a JSON number,
// true, false or null is sent as one, any other as text; JSON is sent as it is.
base::Result<json::Raw> CallArguments(const std::vector<std::string>& words);

// A JSON text indented by two spaces, one member or element a line; none when it is not JSON.
std::optional<std::string> Indented(std::string_view source);

// One tool's answer: the texts of its content joined, and whether it is a failed result.
struct ToolAnswer {
  std::string text;
  bool failed = false;
};

struct ToolCall {
  std::string name;
  json::Raw arguments;  // an object; empty sends {}
};

// Several tools called in one launch of the program, side by side: each answer in the calls'
// order, or the error that ended them all (the program cannot start, ends before answering, or
// refuses a call).
base::Result<std::vector<ToolAnswer>> CallTools(Answerer& answerer, const std::vector<std::string>& program,
                                                const std::vector<ToolCall>& calls);

int CallTool(Answerer& answerer, const std::vector<std::string>& program, const std::string& tool,
             const json::Raw& arguments);
int ListTools(Answerer& answerer, const std::vector<std::string>& program);

}  // namespace devhost
