// The HTTP front: MCP's Streamable HTTP transport at /mcp, one launch of the program for each
// session (the platform launches one for each host link, and an MCP session is one), and the page
// of the checker's state at /, made afresh at each request. Every request is checked first: its
// Host must name this server (against DNS rebinding), its Origin, when it has one, this server
// too, and when a token is set it must carry it as a bearer token.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "state/answer.h"

namespace devhost {

struct HttpOptions {
  std::string address = "127.0.0.1";
  int port = 0;       // 0: any free port
  std::string token;  // empty: none, which only a loopback address allows
  int idleSeconds = 600;
  size_t mostSessions = 128;
  size_t mostBody = size_t{16} << 20;  // the program's own bound on a line
  int answerSeconds = 60;              // how long a request waits for the program's answers
};

// [ADDR:]PORT as the options' address and port; ADDR may be an IPv6 address in brackets.
base::Status ParseListen(std::string_view text, HttpOptions& into);
// Whether the address reaches only this machine.
bool IsLoopback(const std::string& address);

// Serves until SIGINT or SIGTERM; 0 then, 2 when the address cannot be served. `listening` is
// told the base URL once the port is bound. `state` names the state on the page.
int ServeHttp(Answerer& answerer, const std::vector<std::string>& program, const HttpOptions& options,
              const std::string& state, const std::function<void(const std::string&)>& listening);

}  // namespace devhost
