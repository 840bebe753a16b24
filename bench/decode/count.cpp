// The replaced operator new and delete, in a unit of their own so that no caller sees malloc
// and free behind them.
#include "decode/count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> allocations{0}, live{0}, peak{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  auto size = static_cast<long long>(malloc_usable_size(p));
  long long now = live.fetch_add(size, std::memory_order_relaxed) + size;
  for (long long m = peak.load(std::memory_order_relaxed); now > m && !peak.compare_exchange_weak(m, now);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p) live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace benchcount {
long long Allocations() { return allocations.load(std::memory_order_relaxed); }
long long Live() { return live.load(std::memory_order_relaxed); }
long long Peak() { return peak.load(std::memory_order_relaxed); }
void ResetPeak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
}  // namespace benchcount
