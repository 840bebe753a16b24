#include "wirl-sdk/stdio/session.h"

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "base/time.h"

namespace wirl::stdio::detail {
namespace {

// The process-wide current session. Never destroyed: calls that outlive the loop still reach it
// while the process exits.
struct Current {
  std::mutex currentMu;
  std::shared_ptr<Session> session;
};
Current& current() {
  static Current* c = new Current;
  return *c;
}

// How long a waiting request watches its slot before it sleeps: a host on the same machine
// answers within tens of microseconds, sooner than a sleeping thread is woken.
constexpr auto kWatch = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void Slot::put(Reply r) {
  reply = std::move(r);
  if (state.exchange(kDone, std::memory_order_acq_rel) == kAsleep) {
    // The waiter went to sleep under m: taking m first means it is inside its wait.
    std::lock_guard lock(m);
    cv.notify_one();
  }
}

bool Slot::await(Clock::time_point deadline) {
  auto watchUntil = std::min(deadline, Clock::now() + kWatch);
  while (state.load(std::memory_order_acquire) != kDone && Clock::now() < watchUntil) relax();
  if (state.load(std::memory_order_acquire) == kDone) return true;
  std::unique_lock lock(m);
  int waiting = kWaiting;
  if (!state.compare_exchange_strong(waiting, kAsleep, std::memory_order_acq_rel)) return true;
  return cv.wait_until(lock, deadline, [&] { return state.load(std::memory_order_acquire) == kDone; });
}

std::shared_ptr<json::Document> Incoming::keep() { return std::make_shared<json::Document>(std::move(*doc)); }

// ---- Requests ----

std::string Requests::newID() {
  int64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++next_;
  }
  return "bundle-" + std::to_string(n);
}

std::shared_ptr<Slot> Requests::open(const std::string& id, bool& entered) {
  auto slot = std::make_shared<Slot>();
  std::unique_lock lock(mu_);
  entered = !broken_;
  if (entered) {
    waiting_[id] = slot;
  } else {
    Reply r = *broken_;
    lock.unlock();
    slot->put(std::move(r));
  }
  return slot;
}

std::shared_ptr<Slot> Requests::claim(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return nullptr;
  auto slot = std::move(it->second);
  waiting_.erase(it);
  return slot;
}

void Requests::forget(const std::string& id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it != waiting_.end() && it->second == slot) waiting_.erase(it);
}

void Requests::failAll(const base::Error& why, bool ended) {
  std::unordered_map<std::string, std::shared_ptr<Slot>> failed;
  Reply r{why, {}, true, ended};
  {
    std::lock_guard lock(mu_);
    if (!broken_) broken_ = r;
    failed.swap(waiting_);
  }
  for (auto& [id, slot] : failed) slot->put(r);
}

size_t Requests::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

// ---- CallCount ----

std::optional<std::string> CallCount::admit(size_t bytes) {
  size_t calls = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t held = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (calls <= mostCalls_ && held <= mostBytes_) return std::nullopt;
  leave(bytes);
  if (calls > mostCalls_) {
    return base::Sprintf("busy: %d calls run at once, the most this program runs; ask again later",
                         {static_cast<long long>(mostCalls_)});
  }
  return base::Sprintf("busy: the calls that run would hold more than %d bytes of input, the most this "
                       "program holds; ask again later",
                       {static_cast<long long>(mostBytes_)});
}

void CallCount::leave(size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  calls_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- Pending ----

Pending& Pending::operator=(Pending&& o) noexcept {
  if (this != &o) {
    abandon();
    session_ = std::move(o.session_);
    id_ = std::move(o.id_);
    method_ = std::move(o.method_);
    slot_ = std::move(o.slot_);
    deadline_ = o.deadline_;
    timeout_ = o.timeout_;
  }
  return *this;
}

Pending::~Pending() { abandon(); }

base::Result<Returned> Pending::wait() {
  if (!session_) return base::Fail("a request awaited twice");
  std::shared_ptr<Session> session = session_;
  return session->await(*this);
}

void Pending::abandon() {
  if (session_ && slot_) session_->requests_.forget(id_, slot_);
  slot_.reset();
  session_.reset();
}

// ---- Session ----

Session::Session(std::shared_ptr<Transport> transport, const Options& options)
    : options_(options),
      transport_(std::move(transport)),
      calls_(options.MostCalls, options.MostCallBytes),
      out_(*transport_, options.MostQueuedBytes) {
  out_.onFail([this](const base::Error& why) { requests_.failAll(why, false); });
  out_.onProgress([this] {
    if (!ending_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(im_);
    ended_.notify_all();
  });
}

Pending Session::send(std::string_view method, std::string_view params) {
  Pending p;
  p.session_ = shared_from_this();
  p.id_ = requests_.newID();
  p.method_ = std::string(method);
  p.timeout_ = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.RequestTimeout);
  p.deadline_ = Clock::now() + p.timeout_;
  bool entered = false;
  p.slot_ = requests_.open(p.id_, entered);
  // Once the link has failed or ended the request fails at once, and nothing is written.
  if (!entered) return p;
  std::string line;
  // The line end that say() adds fits too.
  line.reserve(p.id_.size() + method.size() + params.size() + 49);
  line += "{\"id\":";
  json::AppendString(line, p.id_);
  line += ",\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendString(line, method);
  line += ",\"params\":";
  line += params;
  line += '}';
  say(std::move(line));
  return p;
}

base::Result<Returned> Session::ask(std::string_view method, std::string_view params) {
  Pending p = send(method, params);
  return await(p);
}

base::Result<Returned> Session::await(Pending& p) {
  if (!p.slot_) return base::Fail("a request awaited twice");
  std::string method = std::move(p.method_);
  auto timeout = p.timeout_;
  if (!p.slot_->await(p.deadline_)) {
    // A reply that meets the time-out here stays in the slot unread.
    p.abandon();
    return base::Fail(timedOut(method, timeout));
  }
  // Whoever put the reply took the entry out of the table first.
  std::optional<Reply> r = std::move(p.slot_->reply);
  p.slot_.reset();
  p.session_.reset();
  if (r->ended) cutOff() = true;
  if (r->lost) return base::Fail(base::Errorf("the runtime cannot be asked %s: %w", {method, *r->error}));
  if (r->error) return base::Fail(std::move(*r->error));
  return std::move(r->result);
}

bool Session::room() const {
  return queuedBytes_ < options_.MostQueuedBytes && queuedLines_ < options_.MostQueuedLines;
}

// One line as the reader read it: a reply into its request's slot, any other message to the
// dispatch's queue with bytes of its own.
void Session::route(Line& line) {
  if (line.text.empty()) return;
  auto parsed = line.block ? json::Parse(std::move(line.block), line.text) : json::ParseBorrowed(line.text);
  if (!parsed) return;
  Message m;
  if (!ReadMessage(parsed->root(), m)) return;
  if (m.method.empty() && m.id) {
    // A reply of the host to one of the program's own requests.
    if (!m.id->isString()) return;
    auto slot = requests_.claim(m.id->str());
    if (!slot) return;
    Reply r;
    if (m.error) {
      r.error = base::Error::WithCode(m.error->message, m.error->code);
    } else if (m.result) {
      parsed->own();
      r.result = Returned{std::make_shared<json::Document>(std::move(*parsed)), *m.result};
    }
    slot->put(std::move(r));
    return;
  }
  parsed->own();
  size_t bytes = line.text.size();
  bool wake;
  {
    std::lock_guard lk(im_);
    queue_.push_back(Incoming{std::move(*parsed), m, bytes});
    queuedBytes_ += bytes;
    queuedLines_++;
    wake = dispatchAsleep_;
  }
  if (wake) work_.notify_one();
}

// The dispatch thread: the queue in input order, taken a batch at a time; the answers of one
// batch are gathered into one write.
void Session::dispatch(const std::shared_ptr<Session>& self) {
  std::deque<Incoming> batch;
  std::unique_lock lk(im_);
  for (;;) {
    if (queue_.empty()) {
      if (end_) break;
      dispatchAsleep_ = true;
      work_.wait(lk, [&] { return !queue_.empty() || end_; });
      dispatchAsleep_ = false;
      continue;
    }
    batch.swap(queue_);
    lk.unlock();
    size_t bytes = 0, lines = batch.size();
    out_.hold();
    for (Incoming& in : batch) {
      bytes += in.bytes;
      handle_(self, in);
    }
    out_.release();
    batch.clear();
    lk.lock();
    bool wasFull = !room();
    queuedBytes_ -= bytes;
    queuedLines_ -= lines;
    if (wasFull) room_.notify_one();
  }
  dispatchDone_ = true;
  ended_.notify_all();
}

void Session::end(base::Status status) {
  // Whatever waits for a reply now waits for nothing: no reply can come.
  base::Error why = status ? base::Error("the input from the runtime ended")
                           : base::Errorf("reading the input from the runtime failed: %w", {status.error()});
  requests_.failAll(why, true);
  ending_.store(true, std::memory_order_release);
  std::lock_guard lk(im_);
  end_ = true;
  work_.notify_one();
}

base::Status Session::run(Handle handle) {
  handle_ = std::move(handle);
  // The dispatch thread owns a share of the session: it may outlive this call, blocked in a
  // write that nothing ends (the process then exits under it).
  auto self = shared_from_this();
  try {
    std::thread([self] { self->dispatch(self); }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("no thread could be started for the dispatch: %s", {std::string_view(e.what())}));
  }
  base::Status status;
  for (;;) {
    {
      std::unique_lock lk(im_);
      room_.wait(lk, [&] { return room(); });
    }
    Line line;
    auto got = transport_->Read(line);
    if (!got) {
      status = base::Fail(got.error());
      break;
    }
    if (*got == Transport::Got::kEnd) break;
    route(line);
  }
  end(status);
  // Lines read before the end are still handled and answered, as long as the output makes
  // progress: it is given up once it has taken nothing for kEndGrace.
  auto endAt = Clock::now();
  std::unique_lock lk(im_);
  for (;;) {
    Clock::time_point progress;
    bool idle = out_.idle(&progress);
    if (dispatchDone_ && idle) break;
    auto by = std::max(progress, endAt) + kEndGrace;
    if (ended_.wait_until(lk, by) == std::cv_status::no_timeout) continue;
    if (out_.idle(&progress) || Clock::now() < std::max(progress, endAt) + kEndGrace) {
      endAt = Clock::now();  // the dispatch still works, or a write went on meanwhile
      continue;
    }
    lk.unlock();
    out_.giveUp("the runtime read nothing more after the input ended");
    break;
  }
  return status;
}

base::Error timedOut(std::string_view method, std::chrono::nanoseconds timeout) {
  return base::Errorf("the runtime did not answer %s in %s", {method, base::FormatDuration(timeout.count())});
}

bool& cutOff() {
  thread_local bool cut = false;
  return cut;
}

bool startTask(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void setCurrent(std::shared_ptr<Session> session) {
  Current& c = current();
  std::lock_guard lock(c.currentMu);
  c.session = std::move(session);
}

base::Result<std::shared_ptr<Session>> live() {
  Current& c = current();
  std::lock_guard lock(c.currentMu);
  if (!c.session) {
    return base::Fail("before Serve: a bundle reaches the bus through the runtime that launched it");
  }
  return c.session;
}

}  // namespace wirl::stdio::detail
