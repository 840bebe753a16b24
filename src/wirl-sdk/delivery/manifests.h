// The key of a manifest: its digest, 64 lowercase hex digits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wirl::delivery {

// The digest itself when it is 64 lowercase hex digits; else an error.
base::Result<std::string> ManifestsKey(std::string_view digest);

}  // namespace wirl::delivery
