// Writing to a file descriptor whole: the one loop over short writes, interrupted calls and
// descriptors left non-blocking, for the program's standard error, the local host and tests.
// The host link's output gathers lines into writev(2) calls of its own (its stdio transport).
#pragma once

#include <string_view>

namespace base {

// Writes all of bytes to fd; false when the descriptor fails (errno tells why). An interrupted
// call is repeated, and a non-blocking descriptor without room is waited on, not failed.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace base
