// wirl-dev-host: runs the tool server as the platform's host node would, on this machine. It
// launches the program with the environment passed through and answers the program's
// kept-state requests itself from a Store. Serving, it relays its caller's requests and
// notifications to the program and everything else the program writes back, and at the end of
// its input waits for the answers to what it relayed; a one-shot mode calls one tool, or lists
// the tools, for people and scripts; try-end ends a try. It ends with the program's exit status.
#pragma once

namespace devhost {

// The whole host, given its command line; returns the exit status.
int Main(int argc, char** argv);

}  // namespace devhost
