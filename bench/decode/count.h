// Heap allocations made by the program so far, and the bytes they hold, counted by a replaced
// operator new.
#pragma once

namespace benchcount {
long long Allocations();
// The bytes held by allocations of operator new now, and the most held since ResetPeak.
long long Live();
long long Peak();
void ResetPeak();
}  // namespace benchcount
