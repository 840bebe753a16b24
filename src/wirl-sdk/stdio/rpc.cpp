/*
 * Builds JSON-RPC reply lines as text, without the line end; an empty id is written as null.
 */
#include "wirl-sdk/stdio/rpc.h"

namespace wirl::stdio {

namespace {

std::string_view idText(const json::Raw& id) {
  return id.empty() ? std::string_view("null") : std::string_view(id.bytes);
}

}  // namespace

std::string ResultLine(const json::Raw& id, std::string_view result) {
  std::string_view idt = idText(id);
  std::string line;
  // The whole line with the line end that say() adds: one allocation.
  line.reserve(idt.size() + result.size() + 34);
  // The fixed text takes 6, 26 and 1 bytes; the line end makes 34.
  line += "{\"id\":";
  line += idt;
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  // Goes in unescaped, so it must already be one JSON value without a line break.
  line += result;
  line += '}';
  return line;
}

std::string ErrorLine(const json::Raw& id, long long code, std::string_view message) {
  std::string line = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  json::AppendString(line, message);
  line += "},\"id\":";
  line += idText(id);
  line += ",\"jsonrpc\":\"2.0\"}";
  return line;
}

}  // namespace wirl::stdio
