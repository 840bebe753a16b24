#include "common/say.h"

#include <string>

#include "base/io.h"

namespace devhost {

void Complain(std::string_view text) { base::WriteAll(2, "wirl-dev-host: " + std::string(text) + "\n"); }

}  // namespace devhost
