// Reading a sorted listing ahead: the gets of the keys are started in key order from the
// caller's own thread, at most a window of them on the way, and their results are awaited and
// used in key order. Each get is a host round trip and the host serves many at once, so a listing
// of n keys takes about n / window round trips instead of n, while the caller sees exactly what
// reading one key at a time gives (same results, same order, same first failure) when the state
// does not change meanwhile. No thread is started: a listing holds its caller's thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace check {

// The window of the program's listings: enough to hide a slow host's round trip behind the others,
// few enough that a listing holds a bounded share of the host's requests.
inline constexpr size_t kReadAhead = 64;

// Calls start(i) for every i in [0, n) in ascending order, each handing back what awaits the
// read of i (a callable without arguments: calling it waits for the result), and use(i, result)
// in ascending order of i, all on the calling thread. At most `window` reads are on the way:
// read i + window starts only once result i was used. use returns false to stop: nothing more
// is used or started, and the reads still on the way are dropped, which gives them up. With
// window <= 1 every read is started, awaited and used before the next starts. An exception of
// start, of an await or of use stops the listing the same way and goes on to the caller.
template <class Start, class Use>
void ReadAhead(size_t n, size_t window, Start&& start, Use&& use) {
  using Later = std::invoke_result_t<Start&, size_t>;
  window = std::clamp<size_t>(window, 1, std::max<size_t>(n, 1));
  // The read of i waits in ring[i % window]: i + window takes its place only after i was used.
  std::vector<std::optional<Later>> ring(window);
  size_t started = 0;
  for (size_t i = 0; i < n; ++i) {
    for (; started < n && started < i + window; ++started) ring[started % window].emplace(start(started));
    std::optional<Later>& slot = ring[i % window];
    auto result = (*slot)();
    slot.reset();
    if (!use(i, std::move(result))) return;
  }
}

}  // namespace check
