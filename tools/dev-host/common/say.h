// How the local host speaks to the person running it: every message goes this way.
#pragma once

#include <string_view>

namespace devhost {

// One line on standard error, after the host's name.
void Complain(std::string_view text);

}  // namespace devhost
