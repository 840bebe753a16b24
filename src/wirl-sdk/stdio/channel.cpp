/*
 * Sends requests to the runtime as JSON lines and brings each reply back to the caller that waits
 * for it. A request first enters a table under a fresh id, then its line is written; whoever takes
 * the entry out of the table puts the reply in its slot, where await collects it. When the output
 * fails, the waiting requests are failed together and later ones fail at once. The code also
 * limits the calls that run at once and holds the link that the whole process shares.
 */
#include "wirl-sdk/stdio/channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "base/text.h"
#include "base/time.h"

namespace wirl::stdio::detail {
namespace {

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

void ring(int fd) {
  // A negative descriptor stands for an eventfd that could not be made; ringing it does nothing.
  if (fd < 0) return;
  uint64_t one = 1;
  // A full counter is still readable, which is all that counts.
  (void)!::write(fd, &one, sizeof one);
}

void Slot::put(Reply r) {
  {
    std::lock_guard lock(m);
    reply = std::move(r);
  }
  // Notifies after the lock is released, so the woken thread need not wait for the mutex.
  cv.notify_one();
}

bool Slot::answered() {
  std::lock_guard lock(m);
  return reply.has_value();
}

// Moves the document out, so the message must not be read through doc afterwards.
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
  // Tested under the same lock as the insertion, and failAll sets broken_ and empties the table
  // under it too. A request is therefore either refused here or failed there, and none is left
  // waiting on a dead output.
  if (broken_) return base::Fail(*broken_);
  waiting_[id] = slot;
  return slot;
}

// Lookup and removal are one step under the lock, so one claimer gets the slot; a second claim, or
// one after forget, gets null.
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
  // The slot is compared so that an entry another request holds under this id stays in place.
  if (it != waiting_.end() && it->second == slot) waiting_.erase(it);
}

void Requests::failAll(const base::Error& why) {
  std::unordered_map<std::string, std::shared_ptr<Slot>> failed;
  {
    std::lock_guard lock(mu_);
    // The first reason is kept, and later requests are refused with it.
    if (!broken_) broken_ = why;
    failed.swap(waiting_);
  }
  // The slots are filled outside mu_, so a slot's mutex is never taken here while the table is
  // locked.
  for (auto& [id, slot] : failed) slot->put(Reply{why, {}, true});
}

size_t Requests::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

// ---- CallCount ----

std::optional<std::string> CallCount::admit(size_t bytes) {
  // Counts first and tests after, so two calls cannot both take the last place. With a limit of 4
  // and 4 running, a fifth counts 5, is taken off again and refused. An admitted call must later
  // leave with the same bytes; a refused one must not.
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
    // Gives up the request held so far, whose table entry would otherwise remain. The moved-from
    // object has neither link nor slot, so its own abandon does nothing.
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
  // This copy keeps the channel alive while await clears the link held in the Pending.
  std::shared_ptr<Channel> link = link_;
  return link->await(*this);
}

void Pending::abandon() {
  // Does no harm when the entry was already claimed, and a second abandon finds no link.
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
      intake_(in, options_, requests_, calls_, out_, alarm_) {
  out_.onFail([this](const base::Error& why) {
    // The replies are put before anyone is woken, so a woken waiter finds its answer.
    requests_.failAll(why);
    // A request that reads for its reply sees the alarm; one that waits for room is told here.
    ring(alarm_);
    intake_.wake();
  });
}

Channel::~Channel() {
  if (alarm_ >= 0) ::close(alarm_);
}

Pending Channel::send(std::string_view method, std::string_view params) {
  Pending p;
  // Needs the channel to be owned by a shared_ptr; the Pending then keeps it alive.
  p.link_ = shared_from_this();
  p.id_ = requests_.newID();
  p.method_ = std::string(method);
  p.timeout_ = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.RequestTimeout);
  // The slot is opened before the line is written, or a quick reply could find no entry for its
  // id.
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
  // For id "bundle-7", method "m" and params "{}" the line is
  // {"id":"bundle-7","jsonrpc":"2.0","method":"m","params":{}}.
  line += "{\"id\":";
  json::AppendString(line, p.id_);
  line += ",\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendString(line, method);
  line += ",\"params\":";
  // Goes in unescaped, so the caller must pass one complete JSON value; an empty text would break
  // the line.
  line += params;
  line += '}';
  say(std::move(line));
  // The time-out runs from here, so time spent in say() does not count against the reply.
  p.deadline_ = Clock::now() + p.timeout_;
  return p;
}

base::Result<Returned> Channel::ask(std::string_view method, std::string_view params) {
  Pending p = send(method, params);
  return await(p);
}

base::Result<Returned> Channel::await(Pending& p) {
  if (!p.slot_) return base::Fail("a request awaited twice");
  intake_.await(p.slot_, p.deadline_);
  std::optional<Reply> r;
  {
    std::lock_guard lock(p.slot_->m);
    // The slot itself decides, not the clock: a reply put by this moment counts even if the
    // deadline has passed.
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
  // A lost request never got an answer, so its error is wrapped with the method; an error without
  // that mark is passed on unchanged.
  if (r->lost) return base::Fail(base::Errorf("the runtime cannot be asked %s: %w", {method, *r->error}));
  if (r->error) return base::Fail(std::move(*r->error));
  return std::move(r->result);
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
  // Hands out a shared owner, so the caller's channel outlives a later setCurrent.
  return c.link;
}

base::Error timedOut(std::string_view method, std::chrono::nanoseconds timeout) {
  return base::Errorf("the runtime did not answer %s in %s", {method, base::FormatDuration(timeout.count())});
}

// On false the task has not run, and the caller must deal with it. A detached thread cannot be
// joined, and an exception that leaves the task ends the process.
bool startTask(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace wirl::stdio::detail
