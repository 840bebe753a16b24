// One input line read as a JSON-RPC message, by the one set of rules the program reads its input
// with: a JSON object whose known members ("id", "method", "params", "result", "error") have
// their types, a null id counting as none. The local host judges its caller's lines by the same
// rules, so that what it waits for is what the program answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "json/json.h"

namespace wirl::stdio {

struct RpcError {
  int64_t code = 0;
  std::string message;
};

base::Status Read(json::Value v, RpcError& e);

// Values point into the line's document.
struct Message {
  std::optional<json::Value> id;  // none when absent or null
  std::string method;
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<RpcError> error;
};

// False when `root` is no object or a known member does not read: the program drops the line.
bool ReadMessage(json::Value root, Message& m);

}  // namespace wirl::stdio
