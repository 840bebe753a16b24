// Heap allocations made by the program so far, counted by a replaced operator new.
#pragma once

namespace benchcount {
long long Allocations();
}  // namespace benchcount
