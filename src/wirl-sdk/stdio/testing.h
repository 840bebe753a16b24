// Seams for tests of the host link; the program itself never calls them.
#pragma once

#include <chrono>
#include <cstddef>

namespace wirl::stdio::testing {

// Sets the time a request waits for the host's reply (30 seconds unless set), for every request
// started afterwards.
void SetRequestTimeout(std::chrono::milliseconds timeout);
// The time a request waits for the host's reply.
std::chrono::nanoseconds RequestTimeout();
// The requests of the current link that wait for a reply (0 before any serve loop).
size_t WaitingRequests();

// Sets the bounds on the calls that run at once and on the input bytes they hold (16,384 calls
// and 1 GiB unless set), for calls admitted afterwards.
void SetCallBounds(size_t calls, size_t bytes);

}  // namespace wirl::stdio::testing
