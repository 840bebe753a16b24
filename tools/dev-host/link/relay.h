// Serving: the program launched with the environment passed through, the caller's requests and
// notifications relayed to it, its lines relayed back, its kept-state requests answered from
// the Answerer, and at the end of the caller's input the answers to what was relayed awaited.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "state/answer.h"

namespace devhost {

// Serves until the program ends; its exit status (127 when it cannot start). `started` runs once
// the program has started, before anything is relayed.
int Serve(Answerer answerer, const std::vector<std::string>& program, int endWaitSeconds,
          const std::function<void()>& started = {});

}  // namespace devhost
