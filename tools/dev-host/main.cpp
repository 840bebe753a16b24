#include <cstdlib>

#include "cli/host.h"

#if defined(__SANITIZE_THREAD__)
// The HTTP library is Debian's build, which the thread sanitizer does not see into: the memory
// calls it makes itself are left alone. Only those: a handler of ours runs beneath its frames,
// and a race there must still be told.
extern "C" const char* __tsan_default_suppressions();   // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

// _Exit: the thread relaying our input may still sit in read(2), and nothing is left to flush.
int main(int argc, char** argv) { std::_Exit(devhost::Main(argc, argv)); }
