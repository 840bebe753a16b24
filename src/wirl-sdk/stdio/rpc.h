// The JSON-RPC 2.0 reply lines, written one way for the program and for the local host that
// answers it: members in byte order of their keys, "jsonrpc":"2.0" included, no line end.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace wirl::stdio {

// {"id":…,"jsonrpc":"2.0","result":…} with `result` as the JSON text it is; an empty id is
// written as null.
std::string ResultLine(const json::Raw& id, std::string_view result);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}; an empty id is written as null.
std::string ErrorLine(const json::Raw& id, long long code, std::string_view message);

}  // namespace wirl::stdio
