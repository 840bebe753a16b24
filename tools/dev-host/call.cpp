#include "call.h"

#include <charconv>
#include <set>

#include "base/child.h"
#include "base/io.h"
#include "base/text.h"
#include "host.h"

namespace devhost {
namespace {

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"wirl-dev-host","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

struct Reply {
  std::optional<json::Document> doc;  // the reply line, parsed
  std::string failure;                // or why none came
};

// Requests in flight at once: enough to keep the program's threads busy, few enough that what
// waits in the pipe stays small whatever the number of calls.
constexpr size_t kWindow = 16;

// Sends the requests (the i-th with the id 2+i) after the handshake and answers the program's
// kept-state requests until every reply has come. One thread does it all: the program reads its
// input apart from its writing, so an answer written here never waits on the program.
std::vector<Reply> askAll(Answerer& answerer, const std::vector<std::string>& program,
                          const std::vector<std::string>& requests) {
  std::vector<Reply> replies(requests.size());
  base::ChildOptions options;
  options.argv = program;
  auto started = base::Child::Start(options);
  if (!started) {
    for (Reply& r : replies) r.failure = base::Sprintf("cannot start %q: %s", {program[0], started.error().text()});
    return replies;
  }
  base::Child& child = **started;
  bool inputOK = child.write(kInitialize);
  size_t sent = 0, got = 0;
  auto sendMore = [&] {
    while (inputOK && sent < requests.size() && sent - got < kWindow) inputOK = child.write(requests[sent++] + "\n");
  };
  sendMore();
  std::string line;
  while (got < requests.size() && inputOK && child.readLine(line)) {
    auto m = ReadMessage(line);
    if (!m) continue;
    if (m->method.starts_with(kStatePrefix)) {
      std::string reply = answerer.Answer(StateRequest{m->id, m->method, m->params});
      if (!reply.empty()) inputOK = child.write(reply);
      continue;
    }
    if (!m->method.empty() || !m->id) continue;
    size_t id = 0;
    const std::string& bytes = m->id->bytes;
    auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), id);
    if (ec != std::errc() || end != bytes.data() + bytes.size() || id < 2 || id - 2 >= sent) continue;
    Reply& r = replies[id - 2];
    if (r.doc) continue;
    auto doc = json::Parse(line);
    if (!doc) continue;
    r.doc = std::move(*doc);
    ++got;
    sendMore();
  }
  child.closeInput();
  child.closeOutput();
  int status = child.wait().value_or(1);
  for (Reply& r : replies) {
    if (!r.doc) r.failure = base::Sprintf("the program ended without an answer (exit status %d)", {status});
  }
  return replies;
}

Reply ask(Answerer& answerer, const std::vector<std::string>& program, const std::string& request) {
  return std::move(askAll(answerer, program, {request})[0]);
}

// The "result" of a reply; or none, with why and the exit status for it (2 when the call itself
// was not right: an unknown tool or method, bad params).
std::optional<json::Value> resultOf(const Reply& r, int& status, std::string& why) {
  status = 1;
  if (!r.doc) {
    why = r.failure;
    return std::nullopt;
  }
  json::Value root = r.doc->root();
  if (auto err = root.find("error"); err && err->isObject()) {
    std::string message;
    long long code = 0;
    if (auto m = err->find("message"); m && m->isString()) message = m->str();
    if (auto c = err->find("code"); c && c->isNumber()) code = static_cast<long long>(c->toDouble());
    why = base::Sprintf("the program refused: %s (code %d)", {message, code});
    if (code == -32602 || code == -32601) status = 2;
    return std::nullopt;
  }
  auto result = root.find("result");
  if (!result || !result->isObject()) {
    why = "the program's reply holds no result";
    return std::nullopt;
  }
  status = 0;
  return *result;
}

std::string text(json::Value obj, std::string_view name) {
  auto v = obj.find(name);
  return v && v->isString() ? v->str() : std::string();
}

// The texts of a tool result's content, joined; whether the result is a failed one.
std::string contentText(json::Value result, bool& failed) {
  std::string shown;
  if (auto content = result.find("content"); content && content->isArray()) {
    for (json::Value c : content->elements()) {
      if (c.isObject()) shown += text(c, "text");
    }
  }
  auto isError = result.find("isError");
  failed = isError && isError->isBool() && isError->boolean();
  return shown;
}

std::string callRequest(size_t id, const std::string& tool, const json::Raw& arguments) {
  json::Writer w;
  w.beginObject().key("jsonrpc").str("2.0").key("id").uinteger(id).key("method").str("tools/call");
  w.key("params").beginObject().key("name").str(tool).key("arguments").raw(arguments).endObject().endObject();
  return w.take();
}

}  // namespace

base::Result<json::Raw> CallArguments(const std::vector<std::string>& words) {
  json::Writer w;
  w.beginObject();
  std::set<std::string> names;
  for (const std::string& word : words) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) {
      return base::Fail(base::Sprintf("the argument %q is neither NAME=VALUE nor NAME:=JSON", {word}));
    }
    bool raw = eq > 0 && word[eq - 1] == ':';
    std::string name = word.substr(0, raw ? eq - 1 : eq);
    std::string value = word.substr(eq + 1);
    if (name.empty()) return base::Fail(base::Sprintf("the argument %q has no name", {word}));
    if (!names.insert(name).second) return base::Fail(base::Sprintf("the argument %q is given twice", {name}));
    w.key(name);
    if (raw) {
      auto v = json::Compact(value);
      if (!v) return base::Fail(base::Sprintf("the value of %q is not JSON: %s", {name, v.error().text()}));
      w.raw(*v);
      continue;
    }
    // Only the bare literal: " 17" stays text.
    auto doc = value.find_first_of(" \t\r\n") == std::string::npos ? json::Parse(value) : base::Fail("spaced");
    if (doc && (doc->root().isNumber() || doc->root().isBool() || doc->root().isNull())) {
      w.raw(doc->root().raw());
    } else {
      w.str(value);
    }
  }
  w.endObject();
  return json::Raw{w.take()};
}

std::optional<std::string> Indented(std::string_view source) {
  auto doc = json::ParseBorrowed(source);
  if (!doc) return std::nullopt;
  // An explicit stack of open containers: a value nested as deep as a line allows is written
  // without recursion.
  struct Frame {
    json::Value::Iterator at, end;
    bool object;
  };
  std::vector<Frame> stack;
  std::string out;
  auto newline = [&] {
    out += '\n';
    out.append(2 * stack.size(), ' ');
  };
  // Writes v, or opens it when it is a non-empty container.
  auto put = [&](json::Value v) {
    if (v.isObject() || v.isArray()) {
      bool object = v.isObject();
      auto range = object ? v.keys() : v.elements();
      if (!(range.begin() != range.end())) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? '{' : '[';
      stack.push_back(Frame{range.begin(), range.end(), object});
      return;
    }
    if (v.isString()) {
      json::AppendString(out, v.str());
    } else {
      out += v.raw().bytes;
    }
  };
  put(doc->root());
  bool first = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!(f.at != f.end)) {
      bool object = f.object;
      stack.pop_back();
      newline();
      out += object ? '}' : ']';
      first = false;
      continue;
    }
    if (!first) out += ',';
    first = false;
    json::Value item = *f.at;
    ++f.at;
    newline();
    if (f.object) {
      json::AppendString(out, item.str());
      out += ": ";
      item = item.memberValue();
    }
    size_t depth = stack.size();
    put(item);
    if (stack.size() > depth) first = true;
  }
  return out;
}

base::Result<std::vector<ToolAnswer>> CallTools(Answerer& answerer, const std::vector<std::string>& program,
                                                const std::vector<ToolCall>& calls) {
  std::vector<std::string> requests;
  requests.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    requests.push_back(
        callRequest(i + 2, calls[i].name, calls[i].arguments.empty() ? json::Raw{"{}"} : calls[i].arguments));
  }
  std::vector<Reply> replies = askAll(answerer, program, requests);
  std::vector<ToolAnswer> answers(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    int status = 0;
    std::string why;
    auto result = resultOf(replies[i], status, why);
    if (!result) return base::Fail(why);
    answers[i].text = contentText(*result, answers[i].failed);
  }
  return answers;
}

int CallTool(Answerer& answerer, const std::vector<std::string>& program, const std::string& tool,
             const json::Raw& arguments) {
  int status = 0;
  std::string why;
  Reply reply = ask(answerer, program, callRequest(2, tool, arguments));
  auto result = resultOf(reply, status, why);
  if (!result) {
    Complain(why);
    return status;
  }
  bool failed = false;
  std::string shown = contentText(*result, failed);
  if (failed) {
    base::WriteAll(2, shown + "\n");
    return 1;
  }
  auto indented = Indented(shown);
  return base::WriteAll(1, (indented ? *indented : shown) + "\n") ? 0 : 1;
}

namespace {

// One property of a tool's input: its name, type, whether it is required, its choices and what it
// is for.
std::string propertyLine(json::Value k, const std::set<std::string>& required) {
  json::Value p = k.memberValue();
  std::string line = "    " + k.str();
  std::string type = p.isObject() ? text(p, "type") : "";
  line += " (" + (type.empty() ? std::string("any") : type) + (required.contains(k.str()) ? ", required" : "") + ")";
  if (p.isObject()) {
    if (auto e = p.find("enum"); e && e->isArray()) {
      std::string choices;
      for (json::Value c : e->elements())
        choices += (choices.empty() ? "" : "|") + (c.isString() ? c.str() : c.raw().bytes);
      line += " one of " + choices;
    }
    std::string d = text(p, "description");
    if (!d.empty()) line += ": " + d;
  }
  return line + "\n";
}

// A tool as the listing shows it: its name, its description, then its input a property a line.
std::string toolText(json::Value t) {
  std::string out = text(t, "name") + "\n    " + text(t, "description") + "\n";
  auto schema = t.find("inputSchema");
  if (!schema || !schema->isObject()) return out;
  std::set<std::string> required;
  if (auto req = schema->find("required"); req && req->isArray()) {
    for (json::Value r : req->elements()) {
      if (r.isString()) required.insert(r.str());
    }
  }
  auto props = schema->find("properties");
  if (!props || !props->isObject()) return out;
  for (json::Value k : props->keys()) out += propertyLine(k, required);
  return out;
}

}  // namespace

int ListTools(Answerer& answerer, const std::vector<std::string>& program) {
  int status = 0;
  std::string why;
  Reply reply = ask(answerer, program, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  auto result = resultOf(reply, status, why);
  if (!result) {
    Complain(why);
    return status;
  }
  std::string out;
  auto tools = result->find("tools");
  if (tools && tools->isArray()) {
    for (json::Value t : tools->elements()) {
      if (t.isObject()) out += toolText(t);
    }
  }
  return base::WriteAll(1, out) ? 0 : 1;
}

}  // namespace devhost
