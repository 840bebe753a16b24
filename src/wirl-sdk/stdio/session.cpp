#include "wirl-sdk/stdio/session.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "base/time.h"

namespace wirl::stdio::detail {
namespace {

// Makes the eventfd `fd` readable, for good.
void ring(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  // A full counter is still readable, which is all that counts.
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

void Slot::put(Reply r) {
  reply = std::move(r);
  int was = state.exchange(kDone, std::memory_order_acq_rel);
  // The reply may have been read before the watcher slept on the input: it would sleep on.
  if (was == kWatching) ring(nudge);
  if (was == kAsleep) {
    // The waiter went to sleep under m: taking m first means it is inside its wait.
    std::lock_guard lock(m);
    cv.notify_one();
  }
}

bool Slot::await(Clock::time_point deadline, Watcher& w) {
  auto done = [&] { return state.load(std::memory_order_acquire) == kDone; };
  if (w.patience.begin()) {
    bool came = WatchUntil(done, std::min(deadline, Clock::now() + kWatch));
    w.patience.end(came);
    if (came) return true;
  }
  if (w.input >= 0 && !w.taken.exchange(true, std::memory_order_acquire)) {
    nudge = w.nudge;
    int waiting = kWaiting;
    if (state.compare_exchange_strong(waiting, kWatching, std::memory_order_acq_rel)) {
      // Two lines in a row that were not this reply (or a reader that does not take them): the
      // watch stops paying, and the request sleeps on its slot.
      int misses = 0;
      while (misses < 2 && !done()) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd p[3] = {{w.input, POLLIN, 0}, {w.alarm, POLLIN, 0}, {w.nudge, POLLIN, 0}};
        int r = ::ppoll(p, 3, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (p[2].revents != 0) {
          uint64_t n;
          (void)!::read(w.nudge, &n, sizeof n);  // a nudge left by an earlier watcher costs a look
          continue;
        }
        if (r <= 0 || p[1].revents != 0 || (p[0].revents & ~POLLIN) != 0) break;
        if (WatchUntil(done, Clock::now() + kWatch)) break;
        misses++;
      }
      int watching = kWatching;
      state.compare_exchange_strong(watching, kWaiting, std::memory_order_acq_rel);
    }
    w.taken.store(false, std::memory_order_release);
    if (done()) return true;
  }
  std::unique_lock lock(m);
  int waiting = kWaiting;
  if (!state.compare_exchange_strong(waiting, kAsleep, std::memory_order_acq_rel)) return true;
  return cv.wait_until(lock, deadline, [&] { return state.load(std::memory_order_acquire) == kDone; });
}

std::shared_ptr<json::Document> Incoming::keep() {
  auto kept = std::make_shared<json::Document>(std::move(*doc));
  doc.reset();
  return kept;
}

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
    if (spare_.empty()) {
      waiting_[id] = slot;
    } else {
      Table::node_type node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = id;
      node.mapped() = slot;
      waiting_.insert(std::move(node));
    }
    count_.store(waiting_.size(), std::memory_order_relaxed);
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
  Table::node_type node = waiting_.extract(it);
  auto slot = std::move(node.mapped());
  keep(std::move(node));
  count_.store(waiting_.size(), std::memory_order_relaxed);
  return slot;
}

void Requests::forget(const std::string& id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it != waiting_.end() && it->second == slot) keep(waiting_.extract(it));
  count_.store(waiting_.size(), std::memory_order_relaxed);
}

// Under mu_. The entry's slot is dropped here, not when the node is reused.
void Requests::keep(Table::node_type node) {
  if (spare_.size() >= kSpare) return;
  node.mapped().reset();
  spare_.push_back(std::move(node));
}

void Requests::failAll(const base::Error& why, bool ended) {
  std::unordered_map<std::string, std::shared_ptr<Slot>> failed;
  Reply r{why, {}, true, ended};
  {
    std::lock_guard lock(mu_);
    if (!broken_) broken_ = r;
    failed.swap(waiting_);
    count_.store(0, std::memory_order_relaxed);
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
  watcher_.input = transport_->Readable();
  watcher_.alarm = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watcher_.nudge = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  roomFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher_.alarm < 0 || watcher_.nudge < 0) watcher_.input = -1;  // no watch without them
  out_.onFail([this](const base::Error& why) {
    requests_.failAll(why, false);
    ring(watcher_.alarm);
  });
  out_.onProgress([this] {
    if (!ending_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(im_);
    ended_.notify_all();
  });
}

Session::~Session() {
  if (watcher_.alarm >= 0) ::close(watcher_.alarm);
  if (watcher_.nudge >= 0) ::close(watcher_.nudge);
  if (roomFd_ >= 0) ::close(roomFd_);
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
  dueSoon();
  return p;
}

void Session::dueSoon() {
  dueUntil_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>((Clock::now() + kWatch).time_since_epoch()).count(),
      std::memory_order_relaxed);
}

base::Result<Returned> Session::ask(std::string_view method, std::string_view params) {
  Pending p = send(method, params);
  return await(p);
}

base::Result<Returned> Session::await(Pending& p) {
  if (!p.slot_) return base::Fail("a request awaited twice");
  std::string method = std::move(p.method_);
  auto timeout = p.timeout_;
  if (!p.slot_->await(p.deadline_, watcher_)) {
    // A reply that meets the time-out here stays in the slot unread.
    p.abandon();
    return base::Fail(timedOut(method, timeout));
  }
  // Whoever put the reply took the entry out of the table first.
  std::optional<Reply> r = std::move(p.slot_->reply);
  // The result's line is shared through the slot that holds it (a shared_ptr that aliases it).
  if (p.slot_->doc) r->result.line = std::shared_ptr<const json::Document>(p.slot_, &*p.slot_->doc);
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
  base::Result<json::Document> parsed = base::Fail("");
  if (line.block) {
    parsed = json::Parse(std::move(line.block), line.text);
  } else {
    parsed = json::ParseCopy(line.text, nextDoc_ ? std::move(*nextDoc_) : json::Document());
    nextDoc_.reset();
  }
  if (!parsed) return;
  // A line dropped here leaves its storage to the next one.
  auto drop = [&] {
    if (!line.block) nextDoc_ = std::move(*parsed);
  };
  Message m;
  if (!ReadMessage(parsed->root(), m)) return drop();
  if (m.method.empty() && m.id) {
    // A reply of the host to one of the program's own requests.
    if (!m.id->isString()) return drop();
    auto slot = requests_.claim(m.id->str());
    if (!slot) return drop();
    Reply r;
    if (m.error) {
      r.error = base::Error::WithCode(m.error->message, m.error->code);
      drop();
    } else if (m.result) {
      r.result.value = *m.result;
      slot->doc = std::move(*parsed);  // the tape stays where it is: the value still points into it
    }
    slot->put(std::move(r));
    return;
  }
  size_t bytes = line.text.size();
  bool wake;
  {
    std::lock_guard lk(im_);
    queue_.push_back(Incoming{std::move(*parsed), m, bytes});
    queuedBytes_ += bytes;
    queuedLines_++;
    wake = dispatchAsleep_;
    if (!spareDocs_.empty()) {
      nextDoc_ = std::move(spareDocs_.back());
      spareDocs_.pop_back();
    }
  }
  if (wake) work_.notify_one();
}

// The dispatch thread: the queue in input order, taken a batch at a time; the answers of one
// batch are gathered into one write.
void Session::dispatch(const std::shared_ptr<Session>& self) {
  std::vector<Incoming> batch;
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
    lk.lock();
    for (Incoming& in : batch) {
      if (spareDocs_.size() >= kSpareDocs) break;
      if (in.doc && in.bytes <= kReusedLine) spareDocs_.push_back(std::move(*in.doc));
    }
    batch.clear();
    // A burst's worth of room is not kept: the queue swaps with this batch, so both shrink.
    if (batch.capacity() > kKeptBatch) batch.shrink_to_fit();
    bool wasFull = !room();
    queuedBytes_ -= bytes;
    queuedLines_ -= lines;
    if (wasFull) {
      room_.notify_one();
      ring(roomFd_);
    }
  }
  dispatchDone_ = true;
  ended_.notify_all();
}

void Session::end(base::Status status) {
  // Whatever waits for a reply now waits for nothing: no reply can come.
  base::Error why = status ? base::Error("the input from the runtime ended")
                           : base::Errorf("reading the input from the runtime failed: %w", {status.error()});
  requests_.failAll(why, true);
  ring(watcher_.alarm);
  ending_.store(true, std::memory_order_release);
  std::lock_guard lk(im_);
  end_ = true;
  work_.notify_one();
}

// Waits until the queue has room; false when the host hung its end of the input up first. A
// host that stops reading our output and closes the input while the queue is full would
// otherwise never be seen to end: its end lies unread behind the lines in the pipe.
bool Session::awaitRoom() {
  int input = transport_->Readable();
  for (;;) {
    std::unique_lock lk(im_);
    if (room()) return true;
    if (input < 0 || roomFd_ < 0) {
      room_.wait(lk, [&] { return room(); });
      return true;
    }
    lk.unlock();
    // The input is watched for its hang-up alone (no events asked), beside the dispatch's ring.
    pollfd p[2] = {{input, 0, 0}, {roomFd_, POLLIN, 0}};
    if (::ppoll(p, 2, nullptr, nullptr) < 0) continue;
    if (p[1].revents != 0) {
      uint64_t n;
      (void)!::read(roomFd_, &n, sizeof n);
    }
    if ((p[0].revents & (POLLHUP | POLLERR)) != 0) return false;
  }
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
    if (!awaitRoom()) break;  // the host hung up while the queue was full: its end
    Line line;
    // A running call asks its next request within microseconds of its last reply: the reader
    // watches for that reply from now, and each request sent moves the watch on.
    if (calls_.any()) dueSoon();
    auto got = transport_->Read(line, dueUntil_);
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

base::Error noLink() {
  return base::Error("before Serve: a bundle reaches the bus through the runtime that launched it");
}

}  // namespace wirl::stdio::detail
