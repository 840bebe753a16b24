// The program under the local host: launched on two pipes as the platform launches it, its
// lines read back, its exit status collected.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace devhost {

struct Child {
  pid_t pid = -1;
  int in = -1;   // the program's standard input
  int out = -1;  // the program's standard output
};

// Starts program (looked up on PATH when it has no slash) with our environment and standard
// error, and SIGPIPE at its default.
base::Result<Child> Launch(const std::vector<std::string>& program);

// Waits for the program to end: its exit status, or 128 and the signal that ended it.
int WaitFor(pid_t pid);

// Splits what a descriptor gives into lines, each with its "\n"; a last piece without one is a
// line too. A failed read ends the input.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line);

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace devhost
