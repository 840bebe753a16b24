// The five read-only tools of the checker views: checker_verdicts, checker_pull, checker_kept,
// checker_previews and checker_status, each keeping its own copy of the Reader. Arguments are
// read leniently: a member that is missing or of another JSON type is empty text, or 0.
#pragma once

#include <vector>

#include "check/read.h"
#include "wirl-sdk/stdio/stdio.h"

// The tools in catalogue order.
std::vector<wirl::stdio::Tool> Tools(const check::Reader& reader);
