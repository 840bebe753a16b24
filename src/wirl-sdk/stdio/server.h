// The server of the host link: the Model Context Protocol methods a bundle answers
// (initialize, ping, tools/list, tools/call), the catalogue of tools, the tasks of tool calls
// with their bounds, and the wrapping of their results. It knows messages, not bytes; the
// public entry points are in stdio.h.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "wirl-sdk/stdio/session.h"
#include "wirl-sdk/stdio/stdio.h"

namespace wirl::stdio::detail {

// What a serve loop serves, fixed at its start and shared with the tasks of its calls.
struct Served {
  std::string module;
  std::map<std::string, Tool> catalogue;
  std::string initializeResult;
  std::string listResult;
};

std::shared_ptr<const Served> makeServed(std::string module, const std::vector<Tool>& tools);

// Answers or dispatches one message of the host that is not a reply to the program.
void handle(const std::shared_ptr<const Served>& served, const std::shared_ptr<Session>& link, Incoming& in);

// The members of a tool call's reply around its text: after the id, and after the text.
inline constexpr std::string_view kCallHead = ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
inline constexpr std::string_view kCallTail = ",\"type\":\"text\"}]";

// The reply line of a tool call: the text (a value's JSON text, or a failure's message) escaped
// once into the content, in a line whose space is reserved ahead.
std::string callResultLine(const json::Raw& id, std::string_view text, bool isError);

// At least the length of `s` written as a JSON string with the writer's escapes.
size_t escapedBound(std::string_view s);

}  // namespace wirl::stdio::detail
