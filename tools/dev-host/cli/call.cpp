#include "cli/call.h"

#include <set>

#include "base/io.h"
#include "base/text.h"
#include "common/say.h"
#include "json/member.h"
#include "link/link.h"

namespace devhost {
namespace {

std::string text(json::Value obj, std::string_view name) { return json::TextMember(obj, name).value_or(""); }

}  // namespace

namespace {

// The schema's type of an argument: "string", "integer", ...; empty when it gives none.
std::string typeOf(json::Value props, const std::string& name) {
  for (json::Value k : props.keys()) {
    if (k.str() == name) {
      json::Value p = k.memberValue();
      return p.isObject() ? text(p, "type") : std::string();
    }
  }
  return {};
}

bool has(json::Value props, const std::string& name) {
  for (json::Value k : props.keys()) {
    if (k.str() == name) return true;
  }
  return false;
}

// VALUE as a JSON literal when it is one and nothing else (" 17" is not).
std::optional<json::Document> literal(const std::string& value) {
  if (value.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  auto doc = json::Parse(value);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The largest magnitude of an integer that the program's numbers (doubles) hold exactly.
constexpr size_t kMostIntegerDigits = 15;

// Writes VALUE as the type says, or says why it cannot be one.
base::Status typed(json::Writer& w, const std::string& name, const std::string& type, const std::string& value) {
  if (type == "string") {
    w.str(value);
    return {};
  }
  if (type == "integer") {
    std::string_view digits = value;
    bool minus = digits.starts_with('-');
    if (minus) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return base::Fail(base::Sprintf("the argument %q takes an integer, not %q", {name, value}));
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > kMostIntegerDigits) {
      return base::Fail(base::Sprintf("the argument %q takes an integer of at most %d digits, not %q",
                                      {name, static_cast<unsigned long>(kMostIntegerDigits), value}));
    }
    w.raw(json::Raw{(minus && digits != "0" ? "-" : "") + std::string(digits)});
    return {};
  }
  if (type == "number" || type == "boolean" || type == "null") {
    auto doc = literal(value);
    json::Value v = doc ? doc->root() : json::Value();
    bool fits = doc && (type == "number" ? v.isNumber() : type == "boolean" ? v.isBool() : v.isNull());
    if (!fits) {
      const char* what = type == "number" ? "a number" : type == "boolean" ? "true or false" : "null";
      return base::Fail(base::Sprintf("the argument %q takes %s, not %q", {name, what, value}));
    }
    w.raw(v.raw());
    return {};
  }
  if (type == "object" || type == "array") {
    return base::Fail(base::Sprintf("the argument %q takes %s: give it as %s:=JSON",
                                    {name, type == "object" ? "an object" : "a list", name}));
  }
  // No type said: a literal number, boolean or null as one, anything else as text.
  auto doc = literal(value);
  if (doc && (doc->root().isNumber() || doc->root().isBool() || doc->root().isNull())) {
    w.raw(doc->root().raw());
  } else {
    w.str(value);
  }
  return {};
}

// The tool's arguments for a message: "a, b, c", or that it takes none.
std::string argumentList(std::string_view tool, json::Value props) {
  std::string names;
  for (json::Value k : props.keys()) names += (names.empty() ? "" : ", ") + k.str();
  if (names.empty()) return base::Sprintf("%s takes no arguments", {tool});
  return base::Sprintf("the arguments of %s: %s", {tool, names});
}

}  // namespace

base::Result<json::Raw> CallArguments(std::string_view tool, json::Value schema,
                                      const std::vector<std::string>& words) {
  std::optional<json::Value> props;
  if (schema.isObject()) props = schema.find("properties");
  json::Value properties = props && props->isObject() ? *props : json::Value();
  json::Writer w;
  w.beginObject();
  std::set<std::string> names;
  for (const std::string& word : words) {
    size_t eq = word.find('=');
    if (word.starts_with("-") && (eq == std::string::npos || word.starts_with("--"))) {
      return base::Fail(base::Sprintf("%q comes after the tool, where only its arguments go: options come before "
                                      "call (wirl-dev-host [OPTIONS] call TOOL [NAME=VALUE]...)",
                                      {word}));
    }
    if (eq == std::string::npos) {
      return base::Fail(base::Sprintf("the argument %q is neither NAME=VALUE nor NAME:=JSON", {word}));
    }
    bool raw = eq > 0 && word[eq - 1] == ':';
    std::string name = word.substr(0, raw ? eq - 1 : eq);
    std::string value = word.substr(eq + 1);
    if (name.empty()) return base::Fail(base::Sprintf("the argument %q has no name", {word}));
    if (!names.insert(name).second) return base::Fail(base::Sprintf("the argument %q is given twice", {name}));
    if (raw) {
      auto v = json::Compact(value);
      if (!v) return base::Fail(base::Sprintf("the value of %q is not JSON: %s", {name, v.error().text()}));
      w.key(name).raw(*v);
      continue;
    }
    if (!properties.isObject() || !has(properties, name)) {
      return base::Fail(base::Sprintf("%s takes no argument %q (%s; NAME:=JSON sends one all the same)",
                                      {tool, name, argumentList(tool, properties)}));
    }
    w.key(name);
    if (auto st = typed(w, name, typeOf(properties, name), value); !st) return base::Fail(st.error());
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

namespace {

// The complaint for a link that failed, and its exit status: 2 when the program refused the call
// itself (an unknown tool or method, bad params), else 1.
int failed(const base::Error& err) {
  Complain(err.text());
  return err.code() == -32602 || err.code() == -32601 ? 2 : 1;
}

// The input schema of the tool the program lists under that name.
std::optional<json::Value> schemaOf(json::Value tools, std::string_view tool, std::string& names) {
  std::optional<json::Value> found;
  for (json::Value t : tools.elements()) {
    if (!t.isObject()) continue;
    std::string name = text(t, "name");
    names += (names.empty() ? "" : ", ") + name;
    if (name != tool) continue;
    auto s = t.find("inputSchema");
    found = s ? *s : json::Value();
  }
  return found;
}

}  // namespace

int CallTool(Answerer& answerer, const std::vector<std::string>& program, const std::string& tool,
             const std::vector<std::string>& words) {
  auto link = Link::Start(answerer, program);
  if (!link) return failed(link.error());
  // The schema comes from the program's own listing, so that each argument goes as the type
  // the tool reads it as.
  auto tools = (*link)->Tools();
  if (!tools) return failed(tools.error());
  std::string names;
  auto schema = schemaOf(tools->root(), tool, names);
  if (!schema) {
    Complain(base::Sprintf("the program has no tool %q (its tools: %s)", {tool, names}));
    return 2;
  }
  auto arguments = CallArguments(tool, *schema, words);
  if (!arguments) {
    Complain(arguments.error().text());
    return 2;
  }
  auto answer = (*link)->Call(ToolCall{tool, std::move(*arguments)});
  if (!answer) return failed(answer.error());
  if (answer->failed) {
    base::WriteAll(2, answer->text + "\n");
    return 1;
  }
  auto indented = Indented(answer->text);
  return base::WriteAll(1, (indented ? *indented : answer->text) + "\n") ? 0 : 1;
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
  auto link = Link::Start(answerer, program);
  if (!link) return failed(link.error());
  auto tools = (*link)->Tools();
  if (!tools) return failed(tools.error());
  std::string out;
  for (json::Value t : tools->root().elements()) {
    if (t.isObject()) out += toolText(t);
  }
  return base::WriteAll(1, out) ? 0 : 1;
}

}  // namespace devhost
