#include "wirl-sdk/stdio/channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "base/text.h"
#include "base/time.h"

namespace wirl::stdio::detail {
namespace {

// After a reply has gone to a running call, the reading loop leaves the input to that call for
// this long: the call's next request, due within microseconds, then reads its own reply.
constexpr auto kQuiet = std::chrono::milliseconds(2);
// While a request holds the reader, the reading loop looks this often whether it is free again
// (a request that gives it up does not wake the loop: that would cost every reply a wake-up).
constexpr auto kTick = std::chrono::milliseconds(5);
// A request that read its own reply goes on with lines already read, up to this many, before
// it gives the reader up: they cost no read.
constexpr int kDrain = 64;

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

void ring(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  // A full counter is still readable, which is all that counts.
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

void Slot::put(Reply r) {
  {
    std::lock_guard lock(m);
    reply = std::move(r);
  }
  cv.notify_one();
}

bool Slot::answered() {
  std::lock_guard lock(m);
  return reply.has_value();
}

std::shared_ptr<json::Document> Incoming::keep() {
  doc->own();
  return std::make_shared<json::Document>(std::move(*doc));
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

base::Result<std::shared_ptr<Slot>> Requests::open(const std::string& id) {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  if (broken_) return base::Fail(*broken_);
  waiting_[id] = slot;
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

void Requests::failAll(const base::Error& why) {
  std::unordered_map<std::string, std::shared_ptr<Slot>> failed;
  {
    std::lock_guard lock(mu_);
    if (!broken_) broken_ = why;
    failed.swap(waiting_);
  }
  for (auto& [id, slot] : failed) slot->put(Reply{why, {}, true});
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
    link_ = std::move(o.link_);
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
  if (!link_) return base::Fail("a request awaited twice");
  std::shared_ptr<Channel> link = link_;
  return link->await(*this);
}

void Pending::abandon() {
  if (link_ && slot_) link_->requests_.forget(id_, slot_);
  slot_.reset();
  link_.reset();
}

// ---- Channel ----

Channel::Channel(int in, int out, const Options& options)
    : options_(options),
      calls_(options.MostCalls, options.MostCallBytes),
      alarm_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      out_(out, alarm_, in),
      reader_(in) {
  out_.onFail([this](const base::Error& why) {
    requests_.failAll(why);
    // A request that reads for its reply sees the alarm; one that waits for room is told here.
    ring(alarm_);
    std::lock_guard lk(im_);
    roomCv_.notify_all();
  });
}

Channel::~Channel() {
  if (alarm_ >= 0) ::close(alarm_);
}

Pending Channel::send(std::string_view method, std::string_view params) {
  Pending p;
  p.link_ = shared_from_this();
  p.id_ = requests_.newID();
  p.method_ = std::string(method);
  p.timeout_ = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.RequestTimeout);
  auto slot = requests_.open(p.id_);
  if (!slot) {
    // The output has failed: the request fails at once, and nothing is written.
    p.slot_ = std::make_shared<Slot>();
    p.slot_->put(Reply{std::move(slot.error()), {}, true});
    return p;
  }
  p.slot_ = std::move(*slot);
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
  p.deadline_ = Clock::now() + p.timeout_;
  return p;
}

base::Result<Returned> Channel::ask(std::string_view method, std::string_view params) {
  Pending p = send(method, params);
  return await(p);
}

base::Result<Returned> Channel::await(Pending& p) {
  if (!p.slot_) return base::Fail("a request awaited twice");
  asking_.fetch_add(1, std::memory_order_relaxed);
  awaitSlot(p.slot_, p.deadline_);
  asking_.fetch_sub(1, std::memory_order_relaxed);
  std::optional<Reply> r;
  {
    std::lock_guard lock(p.slot_->m);
    r = std::move(p.slot_->reply);
  }
  std::string method = std::move(p.method_);
  auto timeout = p.timeout_;
  if (r) {
    // Whoever put the reply took the entry out of the table first.
    p.slot_.reset();
    p.link_.reset();
  } else {
    // A reply that meets the time-out here stays in the slot unread.
    p.abandon();
    return base::Fail(timedOut(method, timeout));
  }
  if (r->lost) return base::Fail(base::Errorf("the runtime cannot be asked %s: %w", {method, *r->error}));
  if (r->error) return base::Fail(std::move(*r->error));
  return std::move(r->result);
}

// Waits for the slot's reply until the deadline, reading the input itself whenever nobody else
// does, and sleeping otherwise until the reply comes.
void Channel::awaitSlot(const std::shared_ptr<Slot>& slot, Clock::time_point deadline) {
  for (;;) {
    if (slot->answered() || Clock::now() >= deadline) return;
    if (options_.BeforeTaking) options_.BeforeTaking(false);
    std::unique_lock lk(im_);
    if (!reading_ && !ended_) {
      reading_ = true;
      lk.unlock();
      // The thread that held the reader until now may have routed the reply after the look
      // above: without a second look the request would wait on the input until its deadline
      // for a reply it has. From here on only this thread routes replies.
      if (!slot->answered()) readFor(slot, deadline);
      release();
      continue;
    }
    // Another thread reads: it puts the reply into the slot. Should it give the reader up first,
    // the reading loop takes it over, since requests sleep.
    sleeping_++;
    slot->asleep = true;
    lk.unlock();
    {
      std::unique_lock sl(slot->m);
      slot->cv.wait_until(sl, deadline, [&] { return slot->reply.has_value(); });
    }
    lk.lock();
    if (slot->asleep) {
      slot->asleep = false;
      sleeping_--;
    }
  }
}

bool Channel::room() const {
  return queuedBytes_ < options_.MostQueuedBytes && queue_.size() < options_.MostQueuedLines;
}

void Channel::noteRoom() { full_.store(!room(), std::memory_order_relaxed); }

// Reads as the holder of the reader until the slot's own reply comes (then the lines already
// read, which cost no read), the deadline passes, the input ends or the output fails. While the
// loop's queue is full it reads nothing: the host then meets a full pipe, and a reply it sends
// waits in that pipe until the loop has caught up.
void Channel::readFor(const std::shared_ptr<Slot>& slot, Clock::time_point deadline) {
  for (;;) {
    // Only this thread fills the queue: once it looked full under the lock, it stays so until
    // the loop takes from it.
    if (full_.load(std::memory_order_relaxed)) {
      std::unique_lock lk(im_);
      roomCv_.wait_until(lk, deadline, [&] { return room() || ended_ || slot->answered(); });
      if (!room()) return;
    }
    Read r = readOne(slot, LineReader::Wait{deadline, true, alarm_}, nullptr);
    if (r == Read::kMine) {
      for (int i = 0; i < kDrain && reader_.holdsLine(); i++) {
        if (full_.load(std::memory_order_relaxed)) break;
        if (readOne(slot, LineReader::Wait{deadline, false, alarm_}, nullptr) == Read::kEnd) break;
      }
      return;
    }
    if (r == Read::kEnd || r == Read::kLate || Clock::now() >= deadline) return;
  }
}

void Channel::release() {
  {
    std::lock_guard lk(im_);
    reading_ = false;
    if (sleeping_ == 0) {
      // The call that read its reply asks again soon: the loop leaves the input to it.
      quietUntil_ = Clock::now() + kQuiet;
      return;
    }
  }
  // Requests sleep on replies that nobody would read: the reading loop reads.
  loopCv_.notify_one();
}

void Channel::endLocked(base::Status status) {
  if (ended_) return;
  ended_ = true;
  end_ = std::move(status);
  // A write blocked on a host that reads nothing more must not keep the process from ending.
  out_.endBy(Clock::now() + kEndGrace);
  ring(alarm_);
  loopCv_.notify_all();
  roomCv_.notify_all();
}

Channel::Read Channel::readOne(const std::shared_ptr<Slot>& mine, LineReader::Wait wait, std::optional<Incoming>* own) {
  Line line;
  auto got = reader_.next(line, wait);
  if (!got || *got == LineReader::Got::kEnd) {
    std::lock_guard lk(im_);
    endLocked(got ? base::Status{} : base::Status(base::Fail(got.error())));
    return Read::kEnd;
  }
  if (*got == LineReader::Got::kLate) return Read::kLate;
  if (line.text.empty()) return Read::kOther;
  // A short line is read where it lies in the reader's buffer; what outlives the line (a reply
  // that a request reads, a message for the loop) takes its document along, with a copy.
  auto parsed = line.block ? json::Parse(std::move(line.block), line.text) : json::ParseBorrowed(line.text);
  if (!parsed) return Read::kOther;
  Message m;
  if (!ReadMessage(parsed->root(), m)) return Read::kOther;

  if (m.method.empty() && m.id) {
    // A reply of the host to one of the program's own requests.
    if (!m.id->isString()) return Read::kOther;
    auto slot = requests_.claim(m.id->str());
    if (!slot) return Read::kOther;
    Reply r;
    if (m.error) {
      r.error = base::Error::WithCode(m.error->message, m.error->code);
    } else if (m.result) {
      parsed->own();
      r.result = Returned{std::make_shared<json::Document>(std::move(*parsed)), *m.result};
    }
    bool isMine = slot == mine;
    if (!isMine) {
      // Counted awake from now: the loop must not keep the reader for a request that has its
      // reply, or that request's next one would find the reader held and sleep again.
      std::lock_guard lk(im_);
      if (slot->asleep) {
        slot->asleep = false;
        sleeping_--;
      }
    }
    slot->put(std::move(r));
    return isMine ? Read::kMine : Read::kReply;
  }

  Incoming in{std::move(*parsed), m, line.text.size()};
  if (own) {
    *own = std::move(in);
    return Read::kOther;
  }
  in.doc->own();
  {
    std::lock_guard lk(im_);
    queuedBytes_ += in.bytes;
    queue_.push_back(std::move(in));
    noteRoom();
  }
  loopCv_.notify_one();
  return Read::kOther;
}

base::Status Channel::run(const std::function<void(Incoming&)>& handle) {
  std::unique_lock lk(im_);
  for (;;) {
    if (!queue_.empty()) {
      bool wasFull = !room();
      Incoming in = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= in.bytes;
      noteRoom();
      if (wasFull) roomCv_.notify_all();
      lk.unlock();
      handle(in);
      lk.lock();
      continue;
    }
    if (ended_) return end_;
    if (reading_) {
      loopCv_.wait_for(lk, kTick);
      continue;
    }
    if (sleeping_ == 0 && calls_.any() && Clock::now() < quietUntil_) {
      loopCv_.wait_until(lk, quietUntil_);
      continue;
    }
    if (options_.BeforeTaking) {
      lk.unlock();
      options_.BeforeTaking(true);
      lk.lock();
      if (reading_ || !queue_.empty() || ended_) continue;
    }
    reading_ = true;
    lk.unlock();
    bool soon = calls_.any() || asking_.load(std::memory_order_relaxed) > 0;
    std::optional<Incoming> own;
    Read r = readOne(nullptr, LineReader::Wait{std::nullopt, soon, -1}, &own);
    // A line read here may lie in the reader's buffer: the reader stays held while it is handled.
    if (own) handle(*own);
    lk.lock();
    reading_ = false;
    // The call that got the reply will ask again soon and read its own reply; while other
    // requests sleep, the loop goes on reading for them.
    if (r == Read::kReply) quietUntil_ = Clock::now() + kQuiet;
  }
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

base::Error timedOut(std::string_view method, std::chrono::nanoseconds timeout) {
  return base::Errorf("the runtime did not answer %s in %s", {method, base::FormatDuration(timeout.count())});
}

bool startTask(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace wirl::stdio::detail
