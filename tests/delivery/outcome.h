// The outcome of a fallible call as one text, so that tables can name what they expect.
#pragma once

#include <string>

#include "base/error.h"

namespace wirl::delivery::testing {

inline constexpr const char* kOK = "<ok>";

template <class R>
std::string Outcome(const R& r) {
  return r ? std::string(kOK) : r.error().text();
}

}  // namespace wirl::delivery::testing
