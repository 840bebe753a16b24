#include "wirl-sdk/stdio/channel.h"

#include <thread>

#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "wirl-sdk/stdio/codes.h"
#include "wirl-sdk/stdio/state.h"
#include "wirl-sdk/stdio/testing.h"

namespace wirl::stdio {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> timeoutNanos{int64_t(30) * 1000 * 1000 * 1000};
// A test's pause before a thread takes the reader (in a request, after its look for its reply).
std::atomic<void (*)(bool)> beforeTaking{nullptr};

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

}  // namespace

void Slot::put(Reply r) {
  {
    std::lock_guard lock(m);
    reply = std::move(r);
  }
  cv.notify_one();
}

std::shared_ptr<json::Document> Incoming::keep() {
  doc->own();
  return std::make_shared<json::Document>(std::move(*doc));
}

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

std::shared_ptr<Slot> Channel::claim(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return nullptr;
  auto slot = std::move(it->second);
  waiting_.erase(it);
  return slot;
}

size_t Channel::waitingCount() {
  std::lock_guard lock(mu);
  return waiting_.size();
}

base::Result<Returned> Channel::ask(std::string_view method, std::string_view params,
                                    std::chrono::nanoseconds timeout) {
  std::string id = newID();
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu);
    waiting_[id] = slot;
  }
  std::string line;
  // The line end that say() adds fits too.
  line.reserve(id.size() + method.size() + params.size() + 49);
  line += "{\"id\":";
  json::AppendString(line, id);
  line += ",\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendString(line, method);
  line += ",\"params\":";
  line += params;
  line += '}';
  asking_.fetch_add(1, std::memory_order_relaxed);
  say(std::move(line));
  await(slot, Clock::now() + timeout);
  asking_.fetch_sub(1, std::memory_order_relaxed);

  std::optional<Reply> r;
  {
    std::lock_guard lock(slot->m);
    r = std::move(slot->reply);
  }
  if (!r) {
    // A reply that meets the time-out here stays in the slot unread.
    std::lock_guard lock(mu);
    auto it = waiting_.find(id);
    if (it != waiting_.end() && it->second == slot) waiting_.erase(it);
    return base::Fail(timedOut(method, timeout));
  }
  if (r->failed) {
    if (r->code == codes::kChanged) return base::Fail(base::Error::Alias(r->message, ErrChanged, r->code));
    return base::Fail(base::Error::WithCode(r->message, r->code));
  }
  return std::move(r->result);
}

// Waits for the slot's reply until the deadline, reading the input itself whenever nobody else
// does, and sleeping otherwise until the reply comes.
void Channel::await(const std::shared_ptr<Slot>& slot, Clock::time_point deadline) {
  auto answered = [&] {
    std::lock_guard lock(slot->m);
    return slot->reply.has_value();
  };
  for (;;) {
    if (answered() || Clock::now() >= deadline) return;
    if (auto pause = beforeTaking.load(std::memory_order_acquire)) pause(false);
    std::unique_lock lk(im_);
    if (!reading_ && !ended_) {
      reading_ = true;
      lk.unlock();
      // The thread that held the reader until now may have routed the reply after the look
      // above: without a second look the request would wait on the input until its deadline
      // for a reply it has. From here on only this thread routes replies.
      if (!answered()) readFor(slot, deadline);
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

// Reads as the holder of the reader until the slot's own reply comes (then the lines already
// read, which cost no read), the deadline passes or the input ends.
void Channel::readFor(const std::shared_ptr<Slot>& slot, Clock::time_point deadline) {
  for (;;) {
    Read r = readOne(slot, LineReader::Wait{deadline, true}, nullptr);
    if (r == Read::kMine) {
      for (int i = 0; i < kDrain && reader_.holdsLine(); i++) {
        if (readOne(slot, LineReader::Wait{deadline, false}, nullptr) == Read::kEnd) break;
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

Channel::Read Channel::readOne(const std::shared_ptr<Slot>& mine, LineReader::Wait wait, std::optional<Incoming>* own) {
  Line line;
  auto got = reader_.next(line, wait);
  if (!got || *got == LineReader::Got::kEnd) {
    std::lock_guard lk(im_);
    ended_ = true;
    if (!got) end_ = tl::unexpected(got.error());
    loopCv_.notify_all();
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
    auto slot = claim(m.id->str());
    if (!slot) return Read::kOther;
    Reply r;
    if (m.error) {
      r.failed = true;
      r.code = m.error->code;
      r.message = m.error->message;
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
    handed_.push_back(std::move(in));
  }
  loopCv_.notify_one();
  return Read::kOther;
}

base::Status Channel::run(const std::function<void(Incoming&)>& handle) {
  std::unique_lock lk(im_);
  for (;;) {
    if (!handed_.empty()) {
      Incoming in = std::move(handed_.front());
      handed_.pop_front();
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
    if (sleeping_ == 0 && calls.load(std::memory_order_relaxed) > 0 && Clock::now() < quietUntil_) {
      loopCv_.wait_until(lk, quietUntil_);
      continue;
    }
    if (auto pause = beforeTaking.load(std::memory_order_acquire)) {
      lk.unlock();
      pause(true);
      lk.lock();
      if (reading_ || !handed_.empty() || ended_) continue;
    }
    reading_ = true;
    lk.unlock();
    bool soon = calls.load(std::memory_order_relaxed) > 0 || asking_.load(std::memory_order_relaxed) > 0;
    std::optional<Incoming> own;
    Read r = readOne(nullptr, LineReader::Wait{std::nullopt, soon}, &own);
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

std::chrono::nanoseconds requestTimeout() { return std::chrono::nanoseconds(timeoutNanos.load()); }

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

}  // namespace detail

namespace testing {
void SetRequestTimeout(std::chrono::milliseconds timeout) {
  detail::timeoutNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
}
std::chrono::nanoseconds RequestTimeout() { return detail::requestTimeout(); }
size_t WaitingRequests() {
  auto link = detail::live();
  return link ? (*link)->waitingCount() : 0;
}
void PauseBeforeTakingReader(void (*pause)(bool loop)) { detail::beforeTaking.store(pause, std::memory_order_release); }
}  // namespace testing
}  // namespace wirl::stdio
