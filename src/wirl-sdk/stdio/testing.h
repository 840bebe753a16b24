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
// Runs `pause` in every thread about to take the reader, before it looks whether the reader is
// free: in the reading loop (`loop` true) and in each request after its look for its reply
// (nullptr: no pause). A test can so order a reply's routing against a request's taking.
void PauseBeforeTakingReader(void (*pause)(bool loop));

// Sets the bounds on the calls that run at once and on the input bytes they hold (16,384 calls
// and 1 GiB unless set), for calls admitted afterwards.
void SetCallBounds(size_t calls, size_t bytes);

}  // namespace wirl::stdio::testing
