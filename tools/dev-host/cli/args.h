// The command line of wirl-dev-host: its modes, its options and the usage text that tells them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace devhost {

enum class Mode { Serve, Call, Tools, Report, Dump, TryEnd, Help };

struct Options {
  Mode mode = Mode::Serve;
  std::string state;                 // --state FILE; empty: the user's state file
  bool memory = false;               // --memory: an in-memory database
  std::string seed;                  // --seed SNAPSHOT: loaded when the state holds nothing
  bool sample = false;               // --sample: the sample state is the seed
  bool fresh = false;                // --fresh: the state emptied before the seed
  std::vector<std::string> loads;    // --load SNAPSHOT.json, in order
  std::string dumpFile;              // --dump FILE or --dump=FILE; empty: standard output
  int delayMillis = 0;               // --delay MS
  int endWaitSeconds = 30;           // --end-wait SECONDS
  bool trace = false;                // --trace: each kept-state request told on standard error
  std::vector<std::string> program;  // the program and its arguments
  std::string tool;                  // call: the tool and its NAME=VALUE arguments
  std::vector<std::string> args;
  std::string tryID, tryEnd;  // try-end ID pass|fail|error
  std::string reportFile;     // report: where the page goes ("-": standard output)
  std::string http;           // serve --http [ADDR:]PORT; empty: standard input and output
  std::string tokenFile;      // --token-file FILE: the bearer token every HTTP request carries
  int idleSeconds = 600;      // --idle SECS: an HTTP session idle this long ends
  int sessions = 128;         // --sessions N: the most HTTP sessions open at once
};

// The most --idle and --sessions take.
inline constexpr int kMostIdleSeconds = 86400;
inline constexpr int kMostSessions = 1024;

// Where report writes its page unless told otherwise: the working folder.
inline constexpr const char* kReportFile = "checker-state.html";

// The most --delay and --end-wait take, both included.
inline constexpr int kMostDelayMillis = 600000;
inline constexpr int kMostEndWaitSeconds = 3600;

// The command line (without argv[0]); defaultProgram serves when none is given.
base::Result<Options> ParseArgs(const std::vector<std::string>& args, const std::string& defaultProgram);

extern const char* const kUsage;

}  // namespace devhost
