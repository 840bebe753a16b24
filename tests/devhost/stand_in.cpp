// A stand-in for the tool server under the local host. It reads lines and answers each:
//   say TEXT     writes TEXT and a line end (a request to the host, or any line to relay)
//   env NAME     writes "env NAME=VALUE", or "env NAME unset"
//   exit N       exits with status N at once
//   kill         ends itself with SIGTERM
// and writes "got " and any other line as it came (a line without a line end gets
// "[no line end]" and one). At the end of its input it writes "eof" and exits with the status
// given as its first argument (0 by default).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"

namespace {

void put(std::string_view s) {
  if (!base::WriteAll(1, s)) std::_Exit(99);
}

void handle(std::string_view line) {
  std::string_view body = line;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.starts_with("say ")) {
    put(std::string(body.substr(4)) + "\n");
  } else if (body.starts_with("env ")) {
    std::string name(body.substr(4));
    const char* v = std::getenv(name.c_str());
    put(v ? "env " + name + "=" + v + "\n" : "env " + name + " unset\n");
  } else if (body.starts_with("exit ")) {
    std::_Exit(std::atoi(std::string(body.substr(5)).c_str()));
  } else if (body == "kill") {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  } else {
    std::string out = "got " + std::string(line);
    if (line.empty() || line.back() != '\n') out += "[no line end]\n";
    put(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      handle(std::string_view(buf).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    buf.erase(0, start);
  }
  if (!buf.empty()) handle(buf);
  put("eof\n");
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
