// The two try tools, checker_try and checker_try_read, and the wiring of what they reach: the
// tries bucket as their store and the gate's source as the trunk heads.
#pragma once

#include <vector>

#include "check/read.h"
#include "check/try.h"
#include "wirl-sdk/stdio/stdio.h"

// checker_try then checker_try_read; each keeps its own copy of trying.
std::vector<wirl::stdio::Tool> TryTools(const check::Trying& trying);

// The record as the program wires it: the store over the bucket "tries" (read through `tries`,
// the bucket's StateRead), the trunk heads of the gate's source record "main" (read through
// `source`), and no clock of its own (the system clock).
check::Trying MakeTrying(check::StateRead tries, check::StateRead source);
