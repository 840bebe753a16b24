// wirl-dev-host: runs the tool server as the platform's host node would, on this machine. It
// launches the program with the environment passed through and answers the program's
// kept-state requests itself from a Store. Serving, it relays its caller's requests and
// notifications to the program and everything else the program writes back, and at the end of
// its input waits for the answers to what it relayed; a one-shot mode calls one tool, or lists
// the tools, for people and scripts, and a report mode writes a page of the state for people. It ends with the
// program's exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace devhost {

enum class Mode { Serve, Call, Tools, Report, Dump, Help };

struct Options {
  Mode mode = Mode::Serve;
  std::string state;                 // --state FILE; empty: the user's state file
  bool memory = false;               // --memory: an in-memory database
  std::string seed;                  // --seed SNAPSHOT: loaded when the state holds nothing
  bool fresh = false;                // --fresh: the state emptied before the seed
  std::vector<std::string> loads;    // --load SNAPSHOT.json, in order
  std::string dumpFile;              // --dump=FILE; empty: standard output
  int delayMillis = 0;               // --delay MS
  int endWaitSeconds = 30;           // --end-wait SECONDS
  std::vector<std::string> program;  // the program and its arguments
  std::string tool;                  // call: the tool and its NAME=VALUE arguments
  std::vector<std::string> args;
  std::string reportFile;  // report: where the page goes ("-": standard output)
};

// The command line (without argv[0]); defaultProgram serves when none is given.
base::Result<Options> ParseArgs(const std::vector<std::string>& args, const std::string& defaultProgram);

extern const char* const kUsage;

// One line on standard error, after the host's name: every message of the host goes this way.
void Complain(std::string_view text);

// The whole host, given its command line; returns the exit status.
int Main(int argc, char** argv);

}  // namespace devhost
