// Writing to a file descriptor whole: the one loop over short writes, interrupted calls and
// descriptors left non-blocking that every writer of a line or a message uses.
#pragma once

#include <string_view>

namespace base {

// Writes all of bytes to fd; false when the descriptor fails (errno tells why). An interrupted
// call is repeated, and a non-blocking descriptor without room is waited on, not failed.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace base
