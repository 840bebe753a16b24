#include <unistd.h>

#include "wirl-sdk/stdio/channel.h"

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

}  // namespace

void Intake::await(const std::shared_ptr<Slot>& slot, Clock::time_point deadline) {
  asking_.fetch_add(1, std::memory_order_relaxed);
  awaitSlot(slot, deadline);
  asking_.fetch_sub(1, std::memory_order_relaxed);
}

void Intake::awaitSlot(const std::shared_ptr<Slot>& slot, Clock::time_point deadline) {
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

bool Intake::room() const {
  return queuedBytes_ < options_.MostQueuedBytes && queue_.size() < options_.MostQueuedLines;
}

void Intake::noteRoom() { full_.store(!room(), std::memory_order_relaxed); }

// Reads as the holder of the reader until the slot's own reply comes (then the lines already
// read, which cost no read), the deadline passes, the input ends or the output fails. While the
// loop's queue is full it reads nothing: the host then meets a full pipe, and a reply it sends
// waits in that pipe until the loop has caught up.
void Intake::readFor(const std::shared_ptr<Slot>& slot, Clock::time_point deadline) {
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

void Intake::release() {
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

void Intake::endLocked(base::Status status) {
  if (ended_) return;
  ended_ = true;
  end_ = std::move(status);
  // A write blocked on a host that reads nothing more must not keep the process from ending.
  out_.endBy(Clock::now() + kEndGrace);
  ring(alarm_);
  loopCv_.notify_all();
  roomCv_.notify_all();
}

Intake::Read Intake::readOne(const std::shared_ptr<Slot>& mine, LineReader::Wait wait, std::optional<Incoming>* own) {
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

base::Status Intake::run(const std::function<void(Incoming&)>& handle) {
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

void Intake::wake() {
  std::lock_guard lk(im_);
  roomCv_.notify_all();
}

}  // namespace wirl::stdio::detail
