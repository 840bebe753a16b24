#include "common/say.h"

#include <mutex>
#include <string>

#include "base/io.h"

namespace devhost {

// One line at a time, whichever thread says it: a line is never broken by another.
void Complain(std::string_view text) {
  static std::mutex mu;
  std::string line = "wirl-dev-host: " + std::string(text) + "\n";
  std::lock_guard<std::mutex> g(mu);
  base::WriteAll(2, line);
}

}  // namespace devhost
