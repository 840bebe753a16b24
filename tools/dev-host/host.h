// wirl-dev-host: runs the tool server as the platform's host node would, on this machine. It
// launches the program with the environment passed through, relays every line between its own
// standard input and output and the program unchanged, and answers the program's kept-state
// requests itself from a Store. It ends with the program's exit status.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace devhost {

struct Options {
  std::string state;               // --state FILE; empty for an in-memory database
  std::vector<std::string> loads;  // --load SNAPSHOT.json, in order
  bool dump = false;               // --dump: write the state and exit without launching
  bool help = false;
  std::vector<std::string> program;  // the program and its arguments
};

// The command line (without argv[0]); defaultProgram serves when none is given.
base::Result<Options> ParseArgs(const std::vector<std::string>& args, const std::string& defaultProgram);

extern const char* const kUsage;

// The whole host, given its command line; returns the exit status.
int Main(int argc, char** argv);

}  // namespace devhost
