// Where the local host finds what it launches and seeds from unless told otherwise.
#pragma once

#include <string>

namespace devhost {

// The program and the sample state installed beside the host (bin/ and
// share/wirl-delivery-checker-tools/ of one prefix), else those of its build. Empty when neither
// is there.
std::string DefaultProgram();
std::string DefaultSample();

}  // namespace devhost
