#include <cstdlib>

#include "cli/host.h"

// _Exit: the thread relaying our input may still sit in read(2), and nothing is left to flush.
int main(int argc, char** argv) { std::_Exit(devhost::Main(argc, argv)); }
