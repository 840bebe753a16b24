// The catalogue of the tools that the program serves, in the order tools/list shows them, and
// the wiring of what they read: each bucket bound by its name through the kept-state client
// over the session of the call that reads it, and the capacity setting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "check/read.h"
#include "wirl-sdk/stdio/stdio.h"

std::vector<wirl::stdio::Tool> Catalogue();

// The Reader as the program wires it for one call: every bucket over the call's session.
// Nothing is read here: every bucket is read when the tool runs, and the capacity setting anew
// at every call of its Capacity.
std::shared_ptr<check::Reader> MakeReader(const wirl::stdio::Call& call);

// The capacity setting: the "capacity" of the settings file when one is named, else
// WIRL_CHECKER_CAPACITY.
base::Result<std::string> Capacity();
