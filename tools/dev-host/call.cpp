/*
 * Runs a program as a child, sends it one MCP request and prints the outcome, for calling a tool
 * or listing the tools. Both commands go through the same exchange, which answers the program's
 * kept-state requests until the reply comes, and then through the same check, which yields the
 * result or an exit status. Command-line words become the JSON arguments of a call beforehand, and
 * a tool's text is laid out with indentation afterwards if it is JSON.
 */
#include "call.h"

#include <set>

#include "base/child.h"
#include "base/io.h"
#include "base/text.h"
#include "host.h"
#include "json/member.h"

namespace devhost {
namespace {

// Holds the id 1 request and the notification that completes the handshake. The request proper
// uses id 2, so the reply to this one is passed over.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"wirl-dev-host","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

struct Reply {
  // Either this is set or failure is: a matching line that does not parse leaves it empty, and a
  // failure text is then filled in.
  std::optional<json::Document> doc;  // the reply line, parsed
  std::string failure;                // or why none came
};

// Sends one request (id 2) after the handshake and answers the program's kept-state requests
// until its reply comes. One thread does it all: the program reads its input apart from its
// writing, so an answer written here never waits on the program.
Reply ask(Answerer& answerer, const std::vector<std::string>& program, const std::string& request) {
  Reply r;
  base::ChildOptions options;
  options.argv = program;
  auto started = base::Child::Start(options);
  if (!started) {
    r.failure = base::Sprintf("cannot start %q: %s", {program[0], started.error().text()});
    return r;
  }
  base::Child& child = **started;
  // The handshake and the request go out in one write, without waiting for the reply to
  // initialize.
  bool inputOK = child.write(kInitialize + request + "\n");
  std::string line;
  // Ends at a failed write, at the end of the program's output or at the reply, whichever comes
  // first.
  while (inputOK && child.readLine(line)) {
    auto m = ReadMessage(line);
    if (!m) continue;
    if (m->method.starts_with(kStatePrefix)) {
      std::string reply = answerer.Answer(StateRequest{m->id, m->method, m->params});
      // A notification has an empty answer, and nothing is written for it.
      if (!reply.empty()) inputOK = child.write(reply);
      continue;
    }
    // A reply has no method. Its id is compared as JSON text, so the number 2 matches and the
    // string "2" does not.
    if (m->method.empty() && m->id && m->id->bytes == "2") {
      auto doc = json::Parse(line);
      if (doc) r.doc = std::move(*doc);
      break;
    }
  }
  // Both pipes are closed before the wait: the program sees the end of its input, and cannot stay
  // blocked writing output that is no longer read.
  child.closeInput();
  child.closeOutput();
  int status = child.wait().value_or(1);
  // Reported even when the status is 0, because a program that ends well without replying has
  // still not answered.
  if (!r.doc) r.failure = base::Sprintf("the program ended without an answer (exit status %d)", {status});
  return r;
}

// The "result" of a reply, or the exit status for its error (2 when the call itself was not
// right: an unknown tool or method, bad params).
std::optional<json::Value> resultOf(const Reply& r, int& status) {
  // On each path that returns none, status is set and the reason has been shown, so callers just
  // return it; on success status is left alone.
  if (!r.doc) {
    Complain(r.failure);
    status = 1;
    return std::nullopt;
  }
  json::Value root = r.doc->root();
  if (auto err = root.find("error"); err && err->isObject()) {
    std::string message;
    long long code = 0;
    if (auto m = err->find("message"); m && m->isString()) message = m->str();
    if (auto c = err->find("code"); c && c->isNumber()) code = static_cast<long long>(c->toDouble());
    Complain(base::Sprintf("the program refused: %s (code %d)", {message, code}));
    status = code == -32602 || code == -32601 ? 2 : 1;
    return std::nullopt;
  }
  auto result = root.find("result");
  if (!result || !result->isObject()) {
    Complain("the program's reply holds no result");
    status = 1;
    return std::nullopt;
  }
  return *result;
}

std::string text(json::Value obj, std::string_view name) { return json::TextMember(obj, name).value_or(""); }

}  // namespace

// Builds one JSON object from the words: `n=17` gives `{"n":17}`, `s=abc` gives `{"s":"abc"}` and
// `a:=[1, 2]` gives `{"a":[1,2]}`. The first bad word fails the whole call.
base::Result<json::Raw> CallArguments(const std::vector<std::string>& words) {
  json::Writer w;
  w.beginObject();
  std::set<std::string> names;
  for (const std::string& word : words) {
    // The first "=" splits the word, so the value may hold more of them: `q=a=b` gives q the text
    // "a=b".
    size_t eq = word.find('=');
    if (eq == std::string::npos) {
      return base::Fail(base::Sprintf("the argument %q is neither NAME=VALUE nor NAME:=JSON", {word}));
    }
    // For `a:=[1]`, eq is 2 and the character before it is ":", so the name is cut to "a". The eq
    // > 0 test keeps `=x` from reading before the word; its empty name is refused below.
    bool raw = eq > 0 && word[eq - 1] == ':';
    std::string name = word.substr(0, raw ? eq - 1 : eq);
    std::string value = word.substr(eq + 1);
    if (name.empty()) return base::Fail(base::Sprintf("the argument %q has no name", {word}));
    // Names are compared without the ":", so `a=1` together with `a:=2` is refused too.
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
    // Numbers, booleans and null go in as JSON. Anything else stays text, even when it parses:
    // `x=[1]` gives the string "[1]", and a list needs `x:=[1]`.
    if (doc && (doc->root().isNumber() || doc->root().isBool() || doc->root().isNull())) {
      w.raw(doc->root().raw());
    } else {
      w.str(value);
    }
  }
  w.endObject();
  return json::Raw{w.take()};
}

// Gives none for text that is not JSON, so that the caller can show it unchanged.
std::optional<std::string> Indented(std::string_view source) {
  auto doc = json::ParseBorrowed(source);
  if (!doc) return std::nullopt;
  // An explicit stack of open containers: a value nested as deep as a line allows is written
  // without recursion.
  struct Frame {
    // The next item to write and the end of the container; for an object the items are its keys.
    json::Value::Iterator at, end;
    bool object;
  };
  std::vector<Frame> stack;
  std::string out;
  auto newline = [&] {
    out += '\n';
    // Two spaces for each container still open, so a closing bracket must be popped before its
    // line is begun to align with the line that opened it.
    out.append(2 * stack.size(), ' ');
  };
  // Writes v, or opens it when it is a non-empty container.
  auto put = [&](json::Value v) {
    if (v.isObject() || v.isArray()) {
      bool object = v.isObject();
      auto range = object ? v.keys() : v.elements();
      // An empty container is written whole and never pushed, so each frame starts with at least
      // one item.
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
      // Numbers keep the text they came with, so no digits are lost to a conversion.
      out += v.raw().bytes;
    }
  };
  put(doc->root());
  // True only right after a container was opened, when the next item takes no comma. In
  // `[1,[2],3]` it is true before 1 and before 2, and closing the inner list makes it false, so 3
  // gets its comma.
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
    // Advanced before `put`, which may push a frame and move the vector's storage; f must not be
    // used after that call.
    ++f.at;
    newline();
    if (f.object) {
      json::AppendString(out, item.str());
      out += ": ";
      item = item.memberValue();
    }
    size_t depth = stack.size();
    put(item);
    // A deeper stack means that `put` opened a container. An empty one leaves the depth as it was,
    // so the item after it still gets a comma.
    if (stack.size() > depth) first = true;
  }
  return out;
}

int CallTool(Answerer& answerer, const std::vector<std::string>& program, const std::string& tool,
             const json::Raw& arguments) {
  json::Writer w;
  w.beginObject().key("jsonrpc").str("2.0").key("id").integer(2).key("method").str("tools/call");
  w.key("params").beginObject().key("name").str(tool).key("arguments").raw(arguments).endObject().endObject();
  // Returns 0 when the result was printed, 1 when the tool or the exchange failed, and 2 when the
  // program rejected the call as wrong.
  int status = 0;
  Reply reply = ask(answerer, program, w.take());
  auto result = resultOf(reply, status);
  if (!result) return status;
  std::string shown;
  if (auto content = result->find("content"); content && content->isArray()) {
    for (json::Value c : content->elements()) {
      // Text parts are joined with nothing between them, so JSON split over several parts is whole
      // again before it is indented.
      if (c.isObject()) shown += text(c, "text");
    }
  }
  auto isError = result->find("isError");
  if (isError && isError->isBool() && isError->boolean()) {
    // A tool's own failure arrives as a normal result with isError true; its text goes to standard
    // error, leaving standard output empty.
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
  // A full line reads `n (integer, required) one of 1|2: how many`, after four spaces. A property
  // whose schema is not an object is still listed, with type "any".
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
  // Required names stand in a list beside the properties, not in them, so they are gathered before
  // the lines are written.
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
  Reply reply = ask(answerer, program, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  auto result = resultOf(reply, status);
  if (!result) return status;
  std::string out;
  auto tools = result->find("tools");
  // A result without a list of tools prints nothing and still returns 0.
  if (tools && tools->isArray()) {
    for (json::Value t : tools->elements()) {
      if (t.isObject()) out += toolText(t);
    }
  }
  return base::WriteAll(1, out) ? 0 : 1;
}

}  // namespace devhost
