// The catalogue of the tools that the program serves, in the order tools/list shows them, and
// the wiring of what they read: each bucket bound by its name through the kept-state client,
// and the capacity setting.
#pragma once

#include <vector>

#include "check/read.h"
#include "wirl-sdk/stdio/stdio.h"

std::vector<wirl::stdio::Tool> Catalogue();

// The Reader as the program wires it. Nothing is read here: every bucket is read when a tool
// runs, and the capacity setting anew at every call of its Capacity.
check::Reader MakeReader();
