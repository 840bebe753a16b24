// The floor of the pipe for the end-to-end benchmark: a line echo. Every line read from standard
// input goes back on standard output with one write(2), as the program writes every message.
// With the argument "ack" a line is answered with the short line "ack" instead, and read into a
// buffer touched beforehand (of huge pages where the kernel gives them), so that a long line
// costs nothing but its way through the pipe.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool ack = argc > 1 && std::string_view(argv[1]) == "ack";
  // The program's own first buffer is 1 MiB; a long line needs the whole 16 MiB and more.
  size_t cap = ack ? (size_t(18) << 20) : (size_t(1) << 20);
  std::unique_ptr<char[]> buf(new char[cap]);
  if (ack) {
    // Huge pages where the kernel gives them, as the program asks for its long lines.
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    // The next boundary found by an offset into the buffer, not by casting a number to a pointer.
    char* at = buf.get() + (huge - reinterpret_cast<uintptr_t>(buf.get()) % huge) % huge;
    (void)::madvise(at, (size_t(16) << 20), MADV_HUGEPAGE);
    std::memset(buf.get(), 0, cap);
  }
  size_t start = 0, end = 0;
  for (;;) {
    if (end == cap) {
      if (start == 0) return 1;  // a line longer than the buffer: not what the benchmark sends
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    ssize_t n = ::read(STDIN_FILENO, buf.get() + end, cap - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    size_t scan = end;
    end += size_t(n);
    while (auto* nl = static_cast<char*>(std::memchr(buf.get() + scan, '\n', end - scan))) {
      size_t at = size_t(nl - buf.get());
      bool ok = ack ? writeAll("ack\n", 4) : writeAll(buf.get() + start, at + 1 - start);
      if (!ok) return 1;
      start = scan = at + 1;
    }
    if (start == end) start = end = 0;
  }
}
