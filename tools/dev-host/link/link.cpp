/*
 * Runs one launch of the program as a client: it sends the handshake, then numbered requests, and
 * pairs each reply with its request by id. Two threads meet in the waiting map under one mutex:
 * the caller adds an entry and later blocks on it, while the program's reading thread fills it and
 * signals. Tool calls are built on that send and await pair, and the batch function keeps a
 * bounded window of them on their way.
 */
#include "link/link.h"

#include <deque>

#include "base/text.h"
#include "json/member.h"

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
  std::unique_ptr<Link> link(new Link());
  Link* l = link.get();
  // The callbacks may run before program_ is assigned below, so they must touch only the mutex,
  // the map, the flag and the condition variable.
  auto started = ProgramLink::Start(
      answerer, program, [l](ProgramLine& line) { l->take(line); }, [l] { l->end(); });
  if (!started) return base::Fail(started.error());
  link->program_ = std::move(*started);
  // Nobody waits for the handshake's reply: id 1 is never in waiting_, so take drops it.
  link->program_->send(kInitialize, "1");
  return link;
}

// On the reading thread: a reply to a request that waits is kept for it; the end of the
// program wakes every waiter.
void Link::take(ProgramLine& line) {
  std::string id = line.replyID();
  // At most 18 digits always fit a long long, whose largest value has 19, so stoll cannot throw on
  // the reading thread.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 18) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = waiting_.find(std::stoll(id));
  if (it == waiting_.end() || it->second) return;
  it->second = std::move(line);
  cv_.notify_all();
}

void Link::end() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  cv_.notify_all();
}

long long Link::Send(std::string_view method, std::string_view params) {
  long long id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = next_++;
    // The empty entry must exist before the line is sent, or a quick reply would find no one
    // waiting and be dropped.
    waiting_[id];
  }
  std::string ids = std::to_string(id);
  json::Writer w;
  w.beginObject().key("jsonrpc").str("2.0").key("id").raw(json::Raw{ids}).key("method").str(method);
  if (!params.empty()) w.key("params").raw(json::Raw{std::string(params)});
  w.endObject();
  program_->send(w.take() + "\n", ids);
  return id;
}

base::Result<Reply> Link::Await(long long id) {
  std::optional<ProgramLine> line;
  {
    std::unique_lock<std::mutex> g(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return base::Fail("no such request");
    // A reply that came before the program ended is still returned. The iterator survives Sends
    // made meanwhile, since inserting into a std::map moves no entry.
    cv_.wait(g, [&] { return it->second || ended_; });
    line = std::move(it->second);
    waiting_.erase(it);
  }
  if (!line) {
    program_->closeInput();
    int status = program_->wait();
    return base::Fail(base::Sprintf("the program ended without an answer (exit status %d)", {status}));
  }
  const wirl::stdio::Message& reply = line->message;
  if (reply.error) {
    // Code 0 is kept for "no reply came", so a refusal that carries 0 is passed on as -1.
    return base::Fail(base::Error::WithCode(
        base::Sprintf("the program refused: %s (code %d)", {reply.error->message, reply.error->code}),
        reply.error->code == 0 ? -1 : reply.error->code));
  }
  if (!reply.result || !reply.result->isObject()) return base::Fail("the program's reply holds no result");
  json::Value result = *reply.result;
  return Reply{std::move(*line->doc), result};
}

base::Result<json::Document> Link::Tools() {
  auto reply = Request("tools/list", "");
  if (!reply) return base::Fail(reply.error());
  auto tools = reply->result.find("tools");
  if (!tools || !tools->isArray()) return base::Fail("the program's tools/list holds no list of tools");
  return json::Parse(std::string(tools->raw().bytes));
}

long long Link::SendCall(const ToolCall& call) {
  json::Writer w;
  w.beginObject().key("name").str(call.name).key("arguments");
  if (call.arguments.empty()) {
    w.beginObject().endObject();
  } else {
    w.raw(call.arguments);
  }
  w.endObject();
  return Send("tools/call", w.take());
}

base::Result<ToolAnswer> Link::AwaitCall(long long id) {
  auto reply = Await(id);
  if (!reply) return base::Fail(reply.error());
  ToolAnswer answer;
  json::Value r = reply->result;
  if (auto content = r.find("content"); content && content->isArray()) {
    for (json::Value c : content->elements()) {
      if (c.isObject()) answer.text += text(c, "text");
    }
  }
  auto isError = r.find("isError");
  // A missing or non-boolean isError counts as success.
  answer.failed = isError && isError->isBool() && isError->boolean();
  return answer;
}

base::Result<std::vector<ToolAnswer>> CallTools(Answerer& answerer, const std::vector<std::string>& program,
                                                const std::vector<ToolCall>& calls,
                                                const std::function<void(size_t, size_t)>& progress) {
  auto link = Link::Start(answerer, program);
  if (!link) return base::Fail(link.error());
  std::vector<ToolAnswer> answers;
  answers.reserve(calls.size());
  std::deque<long long> sent;
  size_t next = 0;
  while (answers.size() < calls.size()) {
    while (next < calls.size() && sent.size() < kCallsInFlight) sent.push_back((*link)->SendCall(calls[next++]));
    // Awaiting the oldest call keeps the answers in call order; later replies that overtake it
    // stay in the link's map. With 300 calls, 128 go out first, and call 129 follows once the
    // first answer is read.
    auto a = (*link)->AwaitCall(sent.front());
    sent.pop_front();
    if (!a) return base::Fail(a.error());
    answers.push_back(std::move(*a));
    if (progress) progress(answers.size(), calls.size());
  }
  return answers;
}

}  // namespace devhost
