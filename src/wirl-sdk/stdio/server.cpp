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
#include "wirl-sdk/stdio/testing.h"

namespace wirl::stdio {
namespace detail {
namespace {

// Far above the calls a host holds in flight (thousands), far below what exhausts the threads
// or the memory of an ordinary machine: a call past either is refused as busy, at once.
std::atomic<size_t> maxCalls{16384};
std::atomic<size_t> maxHeldBytes{size_t(1) << 30};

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
struct Admitted {
  Channel& link;
  size_t bytes;
  Admitted(Channel& l, size_t b) : link(l), bytes(b) {}
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted() {
    link.held.fetch_sub(bytes, std::memory_order_relaxed);
    link.calls.fetch_sub(1, std::memory_order_relaxed);
  }
};

// Counts the call in, or says why it cannot run now.
std::optional<std::string> admit(Channel& link, size_t bytes) {
  size_t calls = size_t(link.calls.fetch_add(1, std::memory_order_relaxed)) + 1;
  size_t held = link.held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  size_t most = maxCalls.load(std::memory_order_relaxed), mostBytes = maxHeldBytes.load(std::memory_order_relaxed);
  if (calls <= most && held <= mostBytes) return std::nullopt;
  link.held.fetch_sub(bytes, std::memory_order_relaxed);
  link.calls.fetch_sub(1, std::memory_order_relaxed);
  if (calls > most) {
    return base::Sprintf("busy: %d calls run at once, the most this program runs; ask again later",
                         {static_cast<long long>(most)});
  }
  return base::Sprintf("busy: the calls that run would hold more than %d bytes of input, the most this "
                       "program holds; ask again later",
                       {static_cast<long long>(mostBytes)});
}

constexpr std::string_view kOutOfMemory = "out of memory: the call could not allocate what it needed; ask again later";

void call(const std::shared_ptr<const Served>& served, const std::shared_ptr<Channel>& link, Incoming& in,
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
  if (auto busy = admit(*link, in.bytes)) {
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
    Admitted gone{*link, bytes};
    link->say(callResultLine(id, kOutOfMemory, true));
    return;
  }
  bool started = startTask([served, link, doc, id, args, caller, tool, bytes] {
    Admitted admitted{*link, bytes};
    std::string line;
    try {
      // A call without arguments gets an empty object of its own, so that its identity is its own.
      std::optional<json::Document> empty;
      json::Value a;
      if (args) {
        a = *args;
      } else {
        empty = std::move(*json::Parse("{}"));
        a = empty->root();
      }
      auto result = runAs(*tool, caller, a);
      line = result ? callResultLine(id, *result, false) : callResultLine(id, result.error().text(), true);
    } catch (const std::bad_alloc&) {
      // What the call held is given back by now; its failure is a short line.
      try {
        line = callResultLine(id, kOutOfMemory, true);
      } catch (const std::bad_alloc&) {
        return;
      }
    }
    link->say(std::move(line));
  });
  if (!started) {
    link->held.fetch_sub(bytes, std::memory_order_relaxed);
    link->calls.fetch_sub(1, std::memory_order_relaxed);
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
  constexpr std::string_view head = ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  constexpr std::string_view tail = ",\"type\":\"text\"}]";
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

void handle(const std::shared_ptr<const Served>& served, const std::shared_ptr<Channel>& link, Incoming& in) {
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

namespace testing {
void SetCallBounds(size_t calls, size_t bytes) {
  detail::maxCalls.store(calls);
  detail::maxHeldBytes.store(bytes);
}
}  // namespace testing

base::Status ServeOn(std::string module, const std::vector<Tool>& tools, int in, int out) {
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
  auto link = std::make_shared<detail::Channel>(in, out);
  detail::setCurrent(link);
  return link->run([&](detail::Incoming& message) { detail::handle(served, link, message); });
}

base::Status Serve(std::string module, const std::vector<Tool>& tools) {
  return ServeOn(std::move(module), tools, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace wirl::stdio
