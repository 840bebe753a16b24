// wirl-dev-host: runs the tool server as the platform's host node would, on this machine. It
// launches the program with the environment passed through and answers the program's
// kept-state requests itself from a Store. Serving, it relays its caller's requests and
// notifications to the program and everything else the program writes back, and at the end of
// its input waits for the answers to what it relayed; a one-shot mode calls one tool, or lists
// the tools, for people and scripts; try-end ends a try. It ends with the program's exit status.
#pragma once

#include <string>
#include <string_view>

namespace devhost {

// One line on standard error, after the host's name: every message of the host goes this way.
void Complain(std::string_view text);

// What the host launches and seeds from unless told otherwise: the program and the sample state
// installed beside it (bin/ and share/wirl-delivery-checker-tools/ of one prefix), else those of
// its build. Empty when neither is there.
std::string DefaultProgram();
std::string DefaultSample();

// The whole host, given its command line; returns the exit status.
int Main(int argc, char** argv);

}  // namespace devhost
