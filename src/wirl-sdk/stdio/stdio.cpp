#include "wirl-sdk/stdio/stdio.h"

#include <errno.h>
#include <signal.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "wirl-sdk/stdio/caller.h"
#include "wirl-sdk/stdio/link.h"
#include "wirl-sdk/stdio/state.h"
#include "wirl-sdk/stdio/testing.h"

namespace wirl::stdio {
namespace detail {
namespace {

std::atomic<int64_t> timeoutNanos{int64_t(30) * 1000 * 1000 * 1000};

// The process-wide current link. Never destroyed: calls that outlive the loop still reach it
// while the process exits.
struct Current {
  std::mutex currentMu;
  std::shared_ptr<Channel> link;
};
Current& current() {
  static Current* c = new Current;
  return *c;
}

std::string_view idText(const json::Raw& id) {
  return id.empty() ? std::string_view("null") : std::string_view(id.bytes);
}

}  // namespace

void Slot::put(Reply r) {
  {
    std::lock_guard lock(m);
    reply = std::move(r);
    filled.store(true, std::memory_order_release);
  }
  cv.notify_one();
}

namespace {

// How long a request watches its slot before it sleeps. A host in the same machine answers
// within tens of microseconds, sooner than a sleeping thread is woken on another core.
constexpr auto kWatch = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Watching pays only while answers come within kWatch. When one does not, the next waits sleep
// at once, more of them the more watches in a row failed, so that on a machine short of cores
// the watching does not take the ones the host needs to answer.
bool Patience::begin() {
  int s = skip_.load(std::memory_order_relaxed);
  if (s > 0) {
    skip_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Patience::end(bool paid) {
  if (paid) {
    misses_.store(0, std::memory_order_relaxed);
    return;
  }
  int m = std::min(misses_.load(std::memory_order_relaxed) + 1, 10);
  misses_.store(m, std::memory_order_relaxed);
  skip_.store(1 << m, std::memory_order_relaxed);
}

namespace {

// Watches the slot for up to kWatch; true when the reply came. Only so many requests watch at
// once, half the cores, so that thousands waiting side by side do not take the machine.
bool watch(const Slot& slot) {
  static Patience patience;
  static std::atomic<int> watching{0};
  static const int most = std::max(1, int(std::thread::hardware_concurrency() / 2));
  if (!patience.begin()) return false;
  if (watching.fetch_add(1, std::memory_order_relaxed) >= most) {
    watching.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  bool came = false;
  auto until = std::chrono::steady_clock::now() + kWatch;
  for (unsigned i = 1;; ++i) {
    if (slot.filled.load(std::memory_order_acquire)) {
      came = true;
      break;
    }
    relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  watching.fetch_sub(1, std::memory_order_relaxed);
  patience.end(came);
  return came;
}

}  // namespace

void Channel::say(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(wmu_);
  if (failed_) return;
  if (!base::WriteAll(out_, line)) failed_ = true;
}

std::string Channel::newID() {
  int64_t n;
  {
    std::lock_guard lock(mu);
    n = ++next_;
  }
  return "bundle-" + std::to_string(n);
}

base::Result<Returned> Channel::ask(std::string_view method, std::string_view params,
                                    std::chrono::nanoseconds timeout) {
  return await(newID(), method, params, timeout);
}

base::Result<json::Raw> Channel::askAs(const std::string& id, std::string_view method,
                                       std::string_view params,
                                       std::chrono::nanoseconds timeout) {
  auto r = await(id, method, params, timeout);
  if (!r) return tl::unexpected(r.error());
  return r->raw();
}

base::Result<Returned> Channel::await(const std::string& id, std::string_view method,
                                      std::string_view params, std::chrono::nanoseconds timeout) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu);
    waiting_[id] = slot;
  }
  std::string line = "{\"id\":";
  json::AppendString(line, id);
  line += ",\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendString(line, method);
  line += ",\"params\":";
  line += params;
  line += '}';
  struct Asking {
    std::atomic<int>& n;
    explicit Asking(std::atomic<int>& count) : n(count) { n.fetch_add(1, std::memory_order_relaxed); }
    ~Asking() { n.fetch_sub(1, std::memory_order_relaxed); }
  } asking(this->asking);
  say(std::move(line));

  watch(*slot);
  std::unique_lock wait(slot->m);
  if (!slot->cv.wait_for(wait, timeout, [&] { return slot->reply.has_value(); })) {
    wait.unlock();
    {
      std::lock_guard lock(mu);
      auto it = waiting_.find(id);
      if (it != waiting_.end() && it->second == slot) waiting_.erase(it);
    }
    return base::Fail(base::Errorf("the runtime did not answer %s in %s",
                                   {method, base::FormatDuration(timeout.count())}));
  }
  Reply r = std::move(*slot->reply);
  if (r.failed) {
    if (r.code == -32010) return base::Fail(base::Error::Alias(r.message, ErrChanged, r.code));
    return base::Fail(base::Error::WithCode(r.message, r.code));
  }
  return std::move(r.result);
}

std::shared_ptr<Slot> Channel::claim(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return nullptr;
  auto slot = std::move(it->second);
  waiting_.erase(it);
  return slot;
}

void setCurrent(std::shared_ptr<Channel> link) {
  Current& c = current();
  std::lock_guard lock(c.currentMu);
  c.link = std::move(link);
}

base::Result<std::shared_ptr<Channel>> live() {
  Current& c = current();
  std::lock_guard lock(c.currentMu);
  if (!c.link) {
    return base::Fail("before Serve: a bundle reaches the bus through the runtime that launched it");
  }
  return c.link;
}

std::chrono::nanoseconds requestTimeout() { return std::chrono::nanoseconds(timeoutNanos.load()); }

std::string resultLine(const json::Raw& id, std::string_view result) {
  std::string line;
  line.reserve(result.size() + 40);
  line += "{\"id\":";
  line += idText(id);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  line += result;
  line += '}';
  return line;
}

std::string errorLine(const json::Raw& id, long long code, std::string_view message) {
  std::string line = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  json::AppendString(line, message);
  line += "},\"id\":";
  line += idText(id);
  line += ",\"jsonrpc\":\"2.0\"}";
  return line;
}

bool startTask(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace detail

namespace testing {
void SetRequestTimeout(std::chrono::milliseconds timeout) {
  detail::timeoutNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
}
}  // namespace testing

namespace {

using detail::Channel;

constexpr size_t kStartBuffer = size_t(1) << 20;
// A line with its line end must fit in this.
constexpr size_t kMaxBuffer = size_t(1) << 24;
// A transparent huge page on x86-64 and the usual arm64 kernels.
constexpr size_t kHugePage = size_t(2) << 20;

// Reserves the address space of the largest line at once; pages are committed only as the input
// reaches them, so a line that outgrows the first megabyte is neither copied nor moved. Beyond
// the first huge page, which is all that ordinary lines touch, the kernel is asked for huge
// pages: committing 16 MiB page by page costs several times more than parsing it.
std::shared_ptr<char> reserveBuffer() {
  size_t len = kMaxBuffer + kHugePage;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(p);
  auto at = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  char* aligned = reinterpret_cast<char*>(at);
#ifdef MADV_HUGEPAGE
  (void)::madvise(aligned + kHugePage, kMaxBuffer - kHugePage, MADV_HUGEPAGE);  // only advice
#endif
  return std::shared_ptr<char>(aligned, [base, len](char*) { ::munmap(base, len); });
}

// One input line. A long line comes with the buffer it was read into, which its document keeps
// instead of a copy; a short one is valid until the next line is read.
struct Line {
  std::string_view text;
  std::shared_ptr<const char> block;
};

// Reads lines from a file descriptor: "\n" ends a line, one "\r" before it is dropped, and a
// last line without "\n" is read too.
class LineReader {
 public:
  // While a request waits or a call runs (which may ask the host next), a reply is due: an
  // empty input is then looked at again for a moment before the reader sleeps on it.
  LineReader(int fd, const Channel* link) : fd_(fd), link_(link) {}

  // The next line; none at the end of the input.
  base::Result<std::optional<Line>> next() {
    if (!buf_ && !(buf_ = reserveBuffer())) return base::Fail("reading the input: no memory for a line");
    for (;;) {
      if (scanned_ < end_) {
        if (auto* nl = static_cast<char*>(std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_))) {
          size_t at = size_t(nl - buf_.get());
          return take(at, at + 1);
        }
        scanned_ = end_;
      }
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        return take(end_, end_);
      }
      if (auto st = fill(); !st) return tl::unexpected(st.error());
    }
  }

 private:
  // The line from start_ to `to`; the next one begins at `next`. A line longer than the first
  // buffer takes the buffer along, and what follows it moves to a new one.
  std::optional<Line> take(size_t to, size_t next) {
    size_t from = start_;
    Line line{std::string_view(buf_.get() + from, to - from), nullptr};
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    start_ = scanned_ = next;
    if (to - from <= kStartBuffer) return line;
    auto fresh = reserveBuffer();
    if (!fresh) return line;  // then the line is copied, as short ones are
    std::memcpy(fresh.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ = start_ = 0;
    cap_ = std::max(kStartBuffer, end_);
    line.block = std::move(buf_);
    buf_ = std::move(fresh);
    return line;
  }

  // Reads more input behind what is held, making room first.
  base::Status fill() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == cap_) {
      if (cap_ >= kMaxBuffer) {
        return base::Fail(base::Sprintf("an input line is too long: it does not fit in %d bytes "
                                        "with its line end",
                                        {static_cast<long long>(kMaxBuffer)}));
      }
      // The space is reserved already: growing is only reading further.
      cap_ = std::min(cap_ * 2, kMaxBuffer);
    }
    if (link_ != nullptr && (link_->asking.load(std::memory_order_relaxed) > 0 ||
                             link_->calls.load(std::memory_order_relaxed) > 0))
      awaitInput();
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // An input left non-blocking by whoever opened it: wait for data, not a failure.
        pollfd data{fd_, POLLIN, 0};
        if (::poll(&data, 1, -1) >= 0 || errno == EINTR) continue;
      }
      if (n < 0) return base::Fail(base::Sprintf("reading the input: %s", {base::ErrnoText(errno)}));
      if (n == 0) eof_ = true;
      end_ += size_t(n);
      return {};
    }
  }

  // Polls the input for up to kWatch: a host that answers at once is read sooner than a
  // sleeping reader is woken.
  void awaitInput() {
    if (!patience_.begin()) return;
    auto until = std::chrono::steady_clock::now() + detail::kWatch;
    pollfd p{fd_, POLLIN, 0};
    bool came = false;
    while (!(came = ::poll(&p, 1, 0) != 0) && std::chrono::steady_clock::now() < until) detail::relax();
    patience_.end(came);
  }

  int fd_;
  const Channel* link_;
  detail::Patience patience_;
  size_t cap_ = kStartBuffer;
  std::shared_ptr<char> buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

struct RpcError {
  int64_t code = 0;
  std::string message;
};

base::Status Read(json::Value v, RpcError& e) {
  return json::ReadObject(v, {json::F("code", e.code), json::F("message", e.message)});
}

// One input line as read. Values point into the line's document.
struct Message {
  std::optional<json::Value> id;
  std::string method;
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<RpcError> error;
};

// A member kept as the value it is, null included.
base::Status keepValue(json::Value v, void* target) {
  *static_cast<std::optional<json::Value>*>(target) = v;
  return {};
}
// A member kept only when it is not null: "id":null means no id.
base::Status keepNonNull(json::Value v, void* target) {
  auto& kept = *static_cast<std::optional<json::Value>*>(target);
  // A later null undoes an earlier duplicate.
  if (v.isNull()) kept.reset();
  else kept = v;
  return {};
}
// A member kept only when it is an object; anything else counts as missing.
base::Status keepObject(json::Value v, void* target) {
  if (v.isObject()) *static_cast<std::optional<json::Value>*>(target) = v;
  return {};
}

bool readMessage(json::Value root, Message& m) {
  auto st = json::ReadObject(root, {
                                       json::Field{"id", &m.id, keepNonNull},
                                       json::F("method", m.method),
                                       json::Field{"params", &m.params, keepValue},
                                       json::Field{"result", &m.result, keepValue},
                                       json::F("error", m.error),
                                   });
  return st.has_value() && root.isObject();
}

// What a serve loop serves, fixed at its start and shared with the tasks of its calls.
struct Served {
  std::string module;
  std::map<std::string, Tool> catalogue;
  std::string initializeResult;
  std::string listResult;
};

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

std::shared_ptr<const Served> serve(std::string module, const std::vector<Tool>& tools) {
  auto s = std::make_shared<Served>();
  s->module = std::move(module);
  for (const Tool& t : tools) s->catalogue[t.Name] = t;

  json::Writer init;
  init.beginObject()
      .key("capabilities").beginObject().key("tools").beginObject().endObject().endObject()
      .key("protocolVersion").str("2025-03-26")
      .key("serverInfo").beginObject().key("name").str(s->module).key("version").str("1").endObject()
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

std::string contentResult(std::string_view text, bool isError) {
  json::Writer w;
  w.beginObject().key("content").beginArray();
  w.beginObject().key("text").str(text).key("type").str("text").endObject();
  w.endArray();
  if (isError) w.key("isError").boolean(true);
  w.endObject();
  return w.take();
}

void call(const std::shared_ptr<const Served>& served, const std::shared_ptr<Channel>& link,
          const std::shared_ptr<json::Document>& doc, json::Raw id, const Message& m) {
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
    link->say(detail::errorLine(id, -32602,
                                base::Sprintf("%s has no tool %s", {served->module, name})));
    return;
  }
  std::string caller = detail::callerIn(meta);
  const Tool* tool = &it->second;
  link->calls.fetch_add(1, std::memory_order_relaxed);
  bool started = detail::startTask([served, link, doc, id, args, caller, tool] {
    struct Running {
      std::atomic<int>& n;
      ~Running() { n.fetch_sub(1, std::memory_order_relaxed); }
    } running{link->calls};
    // A call without arguments gets an empty object of its own, so that its identity is its own.
    std::optional<json::Document> empty;
    json::Value a;
    if (args) {
      a = *args;
    } else {
      empty = std::move(*json::Parse("{}"));
      a = empty->root();
    }
    auto result = detail::runAs(*tool, caller, a);
    link->say(detail::resultLine(id, result ? contentResult(*result, false)
                                            : contentResult(result.error().text(), true)));
  });
  if (!started) {
    link->calls.fetch_sub(1, std::memory_order_relaxed);
    link->say(detail::resultLine(id, contentResult("no task could be started for " + name, true)));
  }
}

void handle(const std::shared_ptr<const Served>& served, const std::shared_ptr<Channel>& link,
            Line line) {
  if (line.text.empty()) return;
  // A short line is read where it lies in the reader's buffer; what outlives the line (a reply
  // that a request reads, a call) takes its document along, with a copy of the line.
  auto parsed = line.block ? json::Parse(std::move(line.block), line.text) : json::ParseBorrowed(line.text);
  if (!parsed) return;
  Message m;
  if (!readMessage(parsed->root(), m)) return;
  auto keep = [&parsed] {
    parsed->own();
    return std::make_shared<json::Document>(std::move(*parsed));
  };

  if (m.method.empty() && m.id) {
    // A reply of the host to one of the program's own requests.
    if (!m.id->isString()) return;
    auto slot = link->claim(m.id->str());
    if (!slot) return;
    detail::Reply r;
    if (m.error) {
      r.failed = true;
      r.code = m.error->code;
      r.message = m.error->message;
    } else if (m.result) {
      r.result = detail::Returned{keep(), *m.result};
    }
    slot->put(std::move(r));
    return;
  }

  json::Raw id = m.id ? m.id->raw() : json::Raw{};
  const std::string& method = m.method;
  if (method == "initialize") {
    link->say(detail::resultLine(id, served->initializeResult));
  } else if (method == "ping") {
    if (m.id) link->say(detail::resultLine(id, "{}"));
  } else if (method == "notifications/initialized") {
  } else if (method == "tools/list") {
    link->say(detail::resultLine(id, served->listResult));
  } else if (method == "tools/call") {
    call(served, link, keep(), std::move(id), m);
  } else if (method == "wirl/event") {
    detail::dispatchEvent(link, id, m.params);
  } else if (method == "wirl/state") {
    detail::dispatchState(link, id, m.params);
  } else if (method == "wirl/provision") {
    detail::dispatchProvision(link, id, m.params);
  } else if (method == "wirl/work") {
    detail::dispatchWork(link, id, m.params);
  } else if (method == "wirl/proof") {
    detail::dispatchProof(link, id, m.params);
  } else if (m.id) {
    link->say(detail::errorLine(id, -32601, "no " + method));
  }
}

}  // namespace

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
  auto served = serve(std::move(module), tools);
  auto link = std::make_shared<Channel>(out);
  detail::setCurrent(link);

  LineReader reader(in, link.get());
  for (;;) {
    auto line = reader.next();
    if (!line) return tl::unexpected(line.error());
    if (!*line) return {};
    handle(served, link, std::move(**line));
  }
}

base::Status Serve(std::string module, const std::vector<Tool>& tools) {
  return ServeOn(std::move(module), tools, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace wirl::stdio
