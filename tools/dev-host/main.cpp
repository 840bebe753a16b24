#include <cstdlib>

#include "cli/host.h"

#if defined(__SANITIZE_THREAD__)
// The HTTP library is Debian's build, which the thread sanitizer does not see into: what it
// does inside is its own, and races are looked for in our code only.
extern "C" const char* __tsan_default_suppressions();   // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

// _Exit: the thread relaying our input may still sit in read(2), and nothing is left to flush.
int main(int argc, char** argv) { std::_Exit(devhost::Main(argc, argv)); }
