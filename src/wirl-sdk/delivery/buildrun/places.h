// Where build steps may run: the capacity setting (steps at once per node) and the language
// that each build module builds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wirl::delivery {

// Node name -> steps that may run on it at once (0 or more).
using Capacity = std::map<std::string, int64_t>;

// Reads "<node>=<steps>, ..." with white space allowed around every part and empty items
// skipped; an empty or blank setting gives an empty table. Node names are compared exactly.
base::Result<Capacity> ParseCapacity(std::string_view s);

// Build module -> the language it builds: wirl-build-go -> go, wirl-build-node -> typescript.
const std::map<std::string, std::string>& LanguageOf();

}  // namespace wirl::delivery
