#include "wirl-sdk/stdio/server.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "base/text.h"
#include "wirl-sdk/stdio/caller.h"
#include "wirl-sdk/stdio/codes.h"
#include "wirl-sdk/stdio/dispatch.h"

namespace wirl::stdio {
namespace detail {
namespace {

// A member kept only when it is an object; anything else counts as missing.
base::Status keepObject(json::Value v, void* target) {
  if (v.isObject()) *static_cast<std::optional<json::Value>*>(target) = v;
  return {};
}

void writeSchema(json::Writer& w, const json::Raw& input) {
  std::optional<json::Document> doc;
  if (!input.empty()) {
    if (auto parsed = json::Parse(input.bytes)) doc = std::move(*parsed);
  }
  if (!doc) {
    w.beginObject().key("properties").beginObject().endObject().key("type").str("object").endObject();
    return;
  }
  // The schema is a table of text keys: written in key order at every depth, whatever order
  // the tool gave it in.
  json::Value root = doc->root();
  if (root.isObject() && root.find("type")) {
    w.raw(json::Sorted(root));
    return;
  }
  w.beginObject().key("properties").raw(json::Sorted(root)).key("type").str("object").endObject();
}

// The part of a running call that the bounds count, given back when the call ends.
class Counted {
 public:
  Counted(CallCount& count, size_t bytes) : count_(count), bytes_(bytes) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { count_.leave(bytes_); }

 private:
  CallCount& count_;
  size_t bytes_;
};

// The reply line of a tool that streams, made as its pieces come: the pieces gather unescaped up
// to a bound, then are escaped into the text where it goes, in chunks that never move as the line
// grows, so that the answer is held once and written from where it lies. Escaping in batches
// keeps the work off most of the call's round trips to the host.
class LineAnswer final : public Answer {
 public:
  explicit LineAnswer(const json::Raw& id) {
    std::string_view idText = id.empty() ? std::string_view("null") : std::string_view(id.bytes);
    cur_.reserve(kChunk);
    cur_ += "{\"id\":";
    cur_ += idText;
    cur_ += kCallHead;
    cur_ += '"';
  }

  void append(std::string_view json) override {
    pending_ += json;
    if (pending_.size() >= kBatch) flush();
  }

  // The line's pieces, without its line end.
  std::vector<std::string> finish() {
    flush();
    cur_ += '"';
    cur_ += kCallTail;
    cur_ += "}}";
    chunks_.push_back(std::move(cur_));
    return std::move(chunks_);
  }

 private:
  static constexpr size_t kChunk = size_t(1) << 20;
  static constexpr size_t kBatch = size_t(64) << 10;

  void flush() {
    if (pending_.empty()) return;
    size_t need = escapedBound(pending_);
    if (cur_.capacity() - cur_.size() < need) {
      chunks_.push_back(std::move(cur_));
      cur_ = std::string();
      cur_.reserve(std::max(kChunk, need));
    }
    // The writer's one escaping, without the quotes it puts around a string. The pieces end
    // where the writer's tokens end, so a batch never cuts a character.
    size_t at = cur_.size();
    json::AppendString(cur_, pending_);
    cur_.erase(at, 1);
    cur_.pop_back();
    pending_.clear();
  }

  std::vector<std::string> chunks_;
  std::string cur_;
  std::string pending_;  // pieces not yet escaped
};

constexpr std::string_view kOutOfMemory = "out of memory: the call could not allocate what it needed; ask again later";

// Runs the tool in its call's context and writes its reply: a failure as a failed result, a
// streamed value from its pieces.
void runCall(const std::shared_ptr<Session>& link, const Tool& tool, std::string caller, const json::Raw& id,
             json::Value args) {
  cutOff() = false;
  const Call context(link, std::move(caller));
  if (tool.Stream) {
    LineAnswer answer(id);
    auto st = tool.Stream(context, args, answer);
    if (cutOff()) return;
    if (st) {
      link->say(answer.finish());
      return;
    }
    std::string line = callResultLine(id, st.error().text(), true);
    link->say(std::move(line));
    return;
  }
  // A record without an operation answers as a failed call rather than ending the process.
  auto result = tool.Run ? tool.Run(context, args)
                         : base::Result<std::string>(base::Fail(base::Sprintf("%s cannot run", {tool.Name})));
  if (cutOff()) return;
  link->say(result ? callResultLine(id, *result, false) : callResultLine(id, result.error().text(), true));
}

void call(const std::shared_ptr<const Served>& served, const std::shared_ptr<Session>& link, Incoming& in,
          const json::Raw& id) {
  const Message& m = in.m;
  std::string name;
  std::optional<json::Value> args, meta;
  if (m.params) {
    // Each member on its own, so that one unreadable member leaves the others as read.
    (void)json::ReadObject(*m.params, {json::F("name", name)});
    (void)json::ReadObject(*m.params, {json::Field{"arguments", &args, keepObject}});
    (void)json::ReadObject(*m.params, {json::Field{"_meta", &meta, keepObject}});
  }
  auto it = served->catalogue.find(name);
  if (it == served->catalogue.end()) {
    link->say(ErrorLine(id, codes::kBadParams, base::Sprintf("%s has no tool %s", {served->module, name})));
    return;
  }
  if (auto busy = link->calls().admit(in.bytes)) {
    link->say(callResultLine(id, *busy, true));
    return;
  }
  std::string caller = callerIn(meta);
  const Tool* tool = &it->second;
  size_t bytes = in.bytes;
  std::shared_ptr<json::Document> doc;
  try {
    doc = in.keep();
  } catch (const std::bad_alloc&) {
    Counted gone{link->calls(), bytes};
    link->say(callResultLine(id, kOutOfMemory, true));
    return;
  }
  bool started = startTask([served, link, doc, id, args, caller, tool, bytes] {
    Counted counted{link->calls(), bytes};
    try {
      // A call without arguments gets an empty object.
      std::optional<json::Document> empty;
      json::Value a;
      if (args) {
        a = *args;
      } else {
        empty = std::move(*json::Parse("{}"));
        a = empty->root();
      }
      runCall(link, *tool, caller, id, a);
    } catch (const std::bad_alloc&) {
      // What the call held is given back by now; its failure is a short line.
      std::string line;
      try {
        line = callResultLine(id, kOutOfMemory, true);
      } catch (const std::bad_alloc&) {
        return;
      }
      link->say(std::move(line));
    }
  });
  if (!started) {
    link->calls().leave(bytes);
    link->say(callResultLine(id, "no task could be started for " + name, true));
  }
}

}  // namespace

std::shared_ptr<const Served> makeServed(std::string module, const std::vector<Tool>& tools) {
  auto s = std::make_shared<Served>();
  s->module = std::move(module);
  for (const Tool& t : tools) s->catalogue[t.Name] = t;

  json::Writer init;
  init.beginObject()
      .key("capabilities")
      .beginObject()
      .key("tools")
      .beginObject()
      .endObject()
      .endObject()
      .key("protocolVersion")
      .str("2025-03-26")
      .key("serverInfo")
      .beginObject()
      .key("name")
      .str(s->module)
      .key("version")
      .str("1")
      .endObject()
      .endObject();
  s->initializeResult = init.take();

  json::Writer list;
  list.beginObject().key("tools").beginArray();
  for (const Tool& t : tools) {
    list.beginObject().key("description").str(t.Description).key("inputSchema");
    writeSchema(list, t.Input);
    list.key("name").str(t.Name).endObject();
  }
  list.endArray().endObject();
  s->listResult = list.take();
  return s;
}

size_t escapedBound(std::string_view s) {
  // Per byte, the most the writer makes of it: \u00xx for a control character or an HTML one,
  // a backslash before a quote or a backslash, and six bytes for a byte above 0x7f (a stray
  // byte becomes \ufffd). The writer's answers are ASCII, so the bound is near exact for them;
  // for other text the space reserved beyond what is written is never touched, so no page of
  // it is committed.
  static const std::array<unsigned char, 256> most = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++) t[size_t(c)] = c < 0x20 || c >= 0x80 ? 6 : 1;
    for (unsigned char c : {'<', '>', '&', '\x7f'}) t[c] = 6;
    t['"'] = t['\\'] = 2;
    return t;
  }();
  size_t n = 2;
  for (unsigned char c : s) n += most[c];
  return n;
}

std::string callResultLine(const json::Raw& id, std::string_view text, bool isError) {
  constexpr std::string_view head = kCallHead;
  constexpr std::string_view tail = kCallTail;
  constexpr std::string_view failed = ",\"isError\":true";
  std::string_view idText = id.empty() ? std::string_view("null") : std::string_view(id.bytes);
  std::string line;
  // The line end that say() adds fits too.
  line.reserve(6 + idText.size() + head.size() + escapedBound(text) + tail.size() + failed.size() + 3);
  line += "{\"id\":";
  line += idText;
  line += head;
  json::AppendString(line, text);
  line += tail;
  if (isError) line += failed;
  line += "}}";
  return line;
}

void handle(const std::shared_ptr<const Served>& served, const std::shared_ptr<Session>& link, Incoming& in) {
  const Message& m = in.m;
  json::Raw id = m.id ? m.id->raw() : json::Raw{};
  const std::string& method = m.method;
  if (method == "initialize") {
    link->say(ResultLine(id, served->initializeResult));
  } else if (method == "ping") {
    if (m.id) link->say(ResultLine(id, "{}"));
  } else if (method == "notifications/initialized") {
  } else if (method == "tools/list") {
    link->say(ResultLine(id, served->listResult));
  } else if (method == "tools/call") {
    call(served, link, in, id);
  } else if (method == "wirl/event") {
    dispatchEvent(link, id, m.params);
  } else if (method == "wirl/state") {
    dispatchState(link, id, m.params);
  } else if (method == "wirl/provision") {
    dispatchProvision(link, id, m.params);
  } else if (method == "wirl/work") {
    dispatchWork(link, id, m.params);
  } else if (method == "wirl/proof") {
    dispatchProof(link, id, m.params);
  } else if (m.id) {
    link->say(ErrorLine(id, codes::kNoMethod, base::Sprintf("no %s", {method})));
  }
}

}  // namespace detail

std::function<base::Result<std::string>(const Call&, json::Value)> Collected(
    std::function<base::Status(const Call& call, json::Value args, Answer& out)> stream) {
  return [stream = std::move(stream)](const Call& call, json::Value args) -> base::Result<std::string> {
    struct Text final : Answer {
      std::string text;
      void append(std::string_view json) override { text += json; }
    } out;
    if (auto st = stream(call, args, out); !st) return base::Fail(st.error());
    return std::move(out.text);
  };
}

base::Status ServeOver(std::string module, const std::vector<Tool>& tools, std::shared_ptr<Transport> transport,
                       const Options& options) {
  // A closed output then fails the write instead of ending the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  if (module.empty()) {
    const char* env = std::getenv("WIRL_SERVED_MODULE");
    module = env != nullptr && *env != '\0' ? env : "bundle";
  }
  auto served = detail::makeServed(std::move(module), tools);
  auto session = std::make_shared<detail::Session>(std::move(transport), options);
  if (options.Started) options.Started(Call(session, ""));
  return session->run([served](const std::shared_ptr<detail::Session>& s, detail::Incoming& message) {
    detail::handle(served, s, message);
  });
}

base::Status ServeOn(std::string module, const std::vector<Tool>& tools, int in, int out, const Options& options) {
  return ServeOver(std::move(module), tools, FdTransport(in, out), options);
}

base::Status Serve(std::string module, const std::vector<Tool>& tools) {
  return ServeOn(std::move(module), tools, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace wirl::stdio
