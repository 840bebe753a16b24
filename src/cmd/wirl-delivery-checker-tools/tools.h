// The five read-only tools of the checker views: checker_verdicts, checker_pull, checker_kept,
// checker_previews and checker_status, each keeping its own copy of the Reader. Their arguments
// are read leniently, as input.h says.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "check/read.h"
#include "wirl-sdk/stdio/stdio.h"

// The tools in catalogue order.
std::vector<wirl::stdio::Tool> Tools(const check::Reader& reader);

// The Reader a call reads through, made from the call's context.
using ReaderOf = std::function<std::shared_ptr<const check::Reader>(const wirl::stdio::Call&)>;
// The tools in catalogue order, each call reading through readerOf(its context).
std::vector<wirl::stdio::Tool> Tools(const ReaderOf& readerOf);
