#include "link/link.h"

#include "base/text.h"
#include "json/member.h"
#include "wirl-sdk/stdio/message.h"

namespace devhost {
namespace {

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"wirl-dev-host","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string text(json::Value obj, std::string_view name) { return json::TextMember(obj, name).value_or(""); }

}  // namespace

base::Result<std::unique_ptr<Link>> Link::Start(Answerer& answerer, const std::vector<std::string>& program) {
  base::ChildOptions options;
  options.argv = program;
  auto started = base::Child::Start(options);
  if (!started) return base::Fail(base::Sprintf("cannot start %q: %s", {program[0], started.error().text()}));
  std::unique_ptr<Link> link(new Link(answerer, std::move(*started)));
  link->inputOK_ = link->child_->write(kInitialize);
  return link;
}

Link::~Link() {
  child_->closeInput();
  child_->closeOutput();
  child_->wait();
}

// One thread does it all: the program reads its input apart from its writing, so an answer
// written here never waits on the program.
base::Result<json::Document> Link::Request(std::string_view method, std::string_view params) {
  std::string id = std::to_string(next_++);
  json::Writer w;
  w.beginObject().key("jsonrpc").str("2.0").key("id").raw(json::Raw{id}).key("method").str(method);
  if (!params.empty()) w.key("params").raw(json::Raw{std::string(params)});
  w.endObject();
  if (!ended_ && inputOK_) inputOK_ = child_->write(w.take() + "\n");
  std::string line;
  while (!ended_ && inputOK_ && child_->readLine(line)) {
    auto m = ReadMessage(line);
    if (!m) continue;
    if (m->method.starts_with(kStatePrefix)) {
      std::string reply = answerer_.Answer(StateRequest{m->id, m->method, m->params});
      if (!reply.empty()) inputOK_ = child_->write(reply);
      continue;
    }
    if (!m->method.empty() || !m->id || m->id->bytes != id) continue;
    auto doc = json::Parse(line);
    if (!doc) continue;
    wirl::stdio::Message reply;
    wirl::stdio::ReadMessage(doc->root(), reply);
    if (reply.error) {
      return base::Fail(base::Error::WithCode(
          base::Sprintf("the program refused: %s (code %d)", {reply.error->message, reply.error->code}),
          reply.error->code == 0 ? -1 : reply.error->code));
    }
    if (!reply.result || !reply.result->isObject()) return base::Fail("the program's reply holds no result");
    return json::Parse(std::string(reply.result->raw().bytes));
  }
  ended_ = true;
  child_->closeInput();
  child_->closeOutput();
  int status = child_->wait().value_or(1);
  return base::Fail(base::Sprintf("the program ended without an answer (exit status %d)", {status}));
}

base::Result<json::Document> Link::Tools() {
  auto result = Request("tools/list", "");
  if (!result) return base::Fail(result.error());
  auto tools = result->root().find("tools");
  if (!tools || !tools->isArray()) return base::Fail("the program's tools/list holds no list of tools");
  return json::Parse(std::string(tools->raw().bytes));
}

base::Result<ToolAnswer> Link::Call(const ToolCall& call) {
  json::Writer w;
  w.beginObject().key("name").str(call.name).key("arguments");
  if (call.arguments.empty()) {
    w.beginObject().endObject();
  } else {
    w.raw(call.arguments);
  }
  w.endObject();
  auto result = Request("tools/call", w.take());
  if (!result) return base::Fail(result.error());
  ToolAnswer answer;
  json::Value r = result->root();
  if (auto content = r.find("content"); content && content->isArray()) {
    for (json::Value c : content->elements()) {
      if (c.isObject()) answer.text += text(c, "text");
    }
  }
  auto isError = r.find("isError");
  answer.failed = isError && isError->isBool() && isError->boolean();
  return answer;
}

base::Result<std::vector<ToolAnswer>> CallTools(Answerer& answerer, const std::vector<std::string>& program,
                                                const std::vector<ToolCall>& calls) {
  auto link = Link::Start(answerer, program);
  if (!link) return base::Fail(link.error());
  std::vector<ToolAnswer> answers;
  for (const ToolCall& c : calls) {
    auto a = (*link)->Call(c);
    if (!a) return base::Fail(a.error());
    answers.push_back(std::move(*a));
  }
  return answers;
}

}  // namespace devhost
