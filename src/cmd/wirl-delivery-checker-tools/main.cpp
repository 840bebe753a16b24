// The program entry: serves the catalogue over standard input and output until the input ends
// (status 0, nothing written) or reading fails (one line on standard error, status 1).
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "catalogue.h"
#include "wirl-sdk/stdio/stdio.h"

int main() {
  auto served = wirl::stdio::Serve("", Catalogue());
  // Calls still running are abandoned: no destructor may run under them, so the process ends at
  // once rather than returning from main.
  if (served) std::_Exit(0);
  std::string line = "[wirl-delivery-checker-tools] " + served.error().text() + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  std::_Exit(1);
}
