// The five read-only tools of the checker views: checker_verdicts, checker_pull, checker_kept,
// checker_previews and checker_status, each keeping its own copy of the Reader. Their arguments
// are read leniently, as input.h says.
#pragma once

#include <vector>

#include "check/read.h"
#include "wirl-sdk/stdio/stdio.h"

// The tools in catalogue order.
std::vector<wirl::stdio::Tool> Tools(const check::Reader& reader);
