// Seams for tests of the host link; the program itself never calls them.
#pragma once

#include <chrono>

namespace wirl::stdio::testing {

// Sets the time a request waits for the host's reply (30 seconds unless set), for every request
// started afterwards.
void SetRequestTimeout(std::chrono::milliseconds timeout);

}  // namespace wirl::stdio::testing
