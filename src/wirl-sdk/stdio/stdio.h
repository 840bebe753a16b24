// The host link: the serve loop over a byte input and output (one JSON-RPC 2.0 message per
// line), the catalogue of tools it serves, and the process's current link through which the
// kept-state client (state.h) reaches the host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace wirl::stdio {

// One served tool.
struct Tool {
  std::string Name;
  std::string Description;
  // The input schema as listed: a JSON object's written form, or empty when absent.
  json::Raw Input;
  // Runs a call: takes the arguments object (never absent: an empty object when the call
  // carries none) and returns the JSON text of the tool's value, or the tool's failure.
  std::function<base::Result<std::string>(json::Value args)> Run;
};

// Runs the serve loop over the file descriptors `in` and `out` until the input ends (success)
// or reading fails or a line is over 16 MiB (the error). An empty module name means the value
// of WIRL_SERVED_MODULE, else "bundle".
base::Status ServeOn(std::string module, const std::vector<Tool>& tools, int in, int out);

// ServeOn over standard input and output.
base::Status Serve(std::string module, const std::vector<Tool>& tools);

}  // namespace wirl::stdio
