// A stand-in for the tool server under the local host. Each line that is a JSON object with a
// "method" it knows is a command:
//   say "TEXT"          writes TEXT and a line end (a request to the host, or any line to relay)
//   env "NAME"          writes "env NAME=VALUE", or "env NAME unset"
//   exit N              exits with status N at once
//   kill                ends itself with SIGTERM
//   late MS (with id)   answers {"id":ID,"result":"late"} MS milliseconds later
//   tools/call (id)     answers a tool result whose text is the arguments as received; the tool
//                       "fail" gets a failed result "it failed", "nosuch" a -32602 error
//   tools/list (id)     answers the tools "echo" (an argument of each schema type), "fail" and
//                       "nosuch"
//   initialize (id)     answers an empty result
// Any other line is written back after "got " as it came (a line without a line end gets
// "[no line end]" and one). At the end of its input it writes "eof" and exits with the status
// given as its first argument (0 by default).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/io.h"
#include "json/json.h"

namespace {

std::mutex mu;

void put(std::string_view s) {
  std::lock_guard<std::mutex> g(mu);
  if (!base::WriteAll(1, s)) std::_Exit(99);
}

void reply(const json::Value& id, std::string_view result) {
  put(R"({"id":)" + id.raw().bytes + R"(,"jsonrpc":"2.0","result":)" + std::string(result) + "}\n");
}

void echo(std::string_view line) {
  std::string out = "got " + std::string(line);
  if (line.empty() || line.back() != '\n') out += "[no line end]\n";
  put(out);
}

void handle(std::string_view line) {
  auto doc = json::Parse(std::string(line));
  std::optional<json::Value> method, params, id;
  if (doc && doc->root().isObject()) {
    method = doc->root().find("method");
    params = doc->root().find("params");
    id = doc->root().find("id");
  }
  std::string m = method && method->isString() ? method->str() : "";
  if (m == "say" && params && params->isString()) {
    put(params->str() + "\n");
  } else if (m == "env" && params && params->isString()) {
    std::string name = params->str();
    const char* v = std::getenv(name.c_str());
    put(v ? "env " + name + "=" + v + "\n" : "env " + name + " unset\n");
  } else if (m == "exit" && params) {
    std::_Exit(static_cast<int>(params->toDouble()));
  } else if (m == "kill") {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  } else if (m == "late" && id && params) {
    auto ms = std::chrono::milliseconds(static_cast<long>(params->toDouble()));
    std::thread([id = id->raw().bytes, ms] {
      std::this_thread::sleep_for(ms);
      put(R"({"id":)" + id +
          R"(,"jsonrpc":"2.0","result":"late"})"
          "\n");
    }).detach();
  } else if (m == "initialize" && id) {
    reply(*id, "{}");
  } else if (m == "tools/list" && id) {
    reply(
        *id,
        R"({"tools":[{"description":"echoes its arguments","inputSchema":{"properties":{"a":{"type":"string","description":"anything"},)"
        R"("n":{"type":"integer"},"x":{"type":"number"},"t":{"type":"boolean"},"z":{"type":"null"},"o":{"type":"object"},)"
        R"("u":{}},"required":["a"],"type":"object"},"name":"echo"},)"
        R"({"description":"fails","inputSchema":{"type":"object"},"name":"fail"},)"
        R"({"description":"is refused","name":"nosuch"}]})");
  } else if (m == "tools/call" && id && params) {
    auto name = params->find("name");
    auto args = params->find("arguments");
    std::string tool = name && name->isString() ? name->str() : "";
    if (tool == "nosuch") {
      put(R"({"error":{"code":-32602,"message":"stand-in has no tool nosuch"},"id":)" + id->raw().bytes + "}\n");
      return;
    }
    json::Writer w;
    w.beginObject().key("content").beginArray().beginObject();
    w.key("text").str(tool == "fail" ? std::string("it failed") : (args ? args->raw().bytes : std::string("none")));
    w.key("type").str("text").endObject().endArray();
    if (tool == "fail") w.key("isError").boolean(true);
    w.endObject();
    reply(*id, w.take());
  } else {
    echo(line);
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
