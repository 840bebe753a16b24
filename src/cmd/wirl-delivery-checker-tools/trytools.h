// The two try tools, checker_try and checker_try_read, and the wiring of what they reach: the
// tries bucket as their store and the gate's source as the trunk heads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "check/read.h"
#include "check/try.h"
#include "wirl-sdk/stdio/state.h"
#include "wirl-sdk/stdio/stdio.h"

// checker_try then checker_try_read; each keeps its own copy of trying.
std::vector<wirl::stdio::Tool> TryTools(const check::Trying& trying);

// The wiring a call's try reaches, made from the call's context; copies of one wiring share
// their admission, so whoever makes it per call hands each the same one.
using TryingOf = std::function<std::shared_ptr<const check::Trying>(const wirl::stdio::Call&)>;
// checker_try then checker_try_read, each call's try through tryingOf(its context).
std::vector<wirl::stdio::Tool> TryTools(const TryingOf& tryingOf);

// The record as the program wires it: the store over the bucket "tries" (written through
// `bucket`, read through `tries`, the bucket's StateRead; the caller keeps `bucket`), the trunk
// heads of the gate's source record "main" (read through `source`), and no clock of its own
// (the system clock).
check::Trying MakeTrying(const wirl::stdio::KeptState& bucket, check::StateRead tries, check::StateRead source);
