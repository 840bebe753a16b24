// The program entry: serves the catalogue over standard input and output until the input ends
// (status 0, nothing written) or reading fails (one line on standard error, status 1).
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/io.h"
#include "catalogue.h"
#include "wirl-sdk/stdio/stdio.h"

int main() {
  auto served = wirl::stdio::Serve("", Catalogue());
  // Calls still running are abandoned: no destructor may run under them, so the process ends at
  // once rather than returning from main.
  if (served) std::_Exit(0);
  base::WriteAll(STDERR_FILENO, "[wirl-delivery-checker-tools] " + served.error().text() + "\n");
  std::_Exit(1);
}
