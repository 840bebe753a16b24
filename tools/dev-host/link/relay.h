// Serving over standard input and output: the program launched through the host's side of the
// link (program.h), the caller's requests and notifications relayed to it, its lines relayed
// back, its kept-state requests answered from the Answerer, and at the end of the caller's
// input the answers to what was relayed awaited. A caller's line that is not JSON is answered
// with JSON-RPC's parse error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "state/answer.h"

namespace devhost {

// Serves until the program ends; its exit status (127 when it cannot start). `started` runs once
// the program has started, before anything is relayed.
int Serve(Answerer& answerer, const std::vector<std::string>& program, int endWaitSeconds,
          const std::function<void()>& started = {});

// The reply to a line that is not JSON: the parse error, with a null id and the line end.
std::string ParseErrorLine(std::string_view why);

}  // namespace devhost
