// The replaced operator new and delete, in a unit of their own so that no caller sees malloc
// and free behind them.
#include "decode/count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace benchcount {
long long Allocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace benchcount
