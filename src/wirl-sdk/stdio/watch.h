// Watching for what is due soon before sleeping on it: a host on the same machine answers within
// tens of microseconds, sooner than a sleeping thread is woken (5–25 µs on a shared VM, each).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

namespace wirl::stdio::detail {

// How long what is due soon is watched before the watcher sleeps on it.
inline constexpr auto kWatch = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether to watch before sleeping, judged from how the last watches went: begin() before a
// watch (false: sleep at once), end() after it. Watching pays only while what is due comes
// within kWatch; when it does not, the next waits sleep at once, more of them the more watches in
// a row failed, so that on a machine short of cores the watching does not take the ones the
// host needs to answer.
class Patience {
 public:
  bool begin() {
    if (skip_.load(std::memory_order_relaxed) > 0) {
      skip_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void end(bool paid) {
    if (paid) {
      misses_.store(0, std::memory_order_relaxed);
      return;
    }
    int m = std::min(misses_.load(std::memory_order_relaxed) + 1, 10);
    misses_.store(m, std::memory_order_relaxed);
    skip_.store(1 << m, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> skip_{0};
  std::atomic<int> misses_{0};
};

// Spins until ready() or `until`; whether ready.
template <class Ready>
bool WatchUntil(Ready&& ready, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    relax();
  }
}

}  // namespace wirl::stdio::detail
