// The channel of one running serve loop, shared inside the host link only. Its jobs are parts of
// their own:
//   Output    the write side (output.h): lines whole, and the one place that knows it failed;
//   Requests  the program's requests to the host: ids, the waiting table, failing them all;
//   Intake    the input (intake.cpp): who holds the reader, the routing of the host's replies,
//             the bounded queue of messages for the reading loop, and the end;
//   Handlers  the handler tables of the platform notifications (handlers.h);
//   CallCount the calls running and the input they hold, against the bounds.
// It knows JSON-RPC messages, not the methods a bundle serves.
//
// Who reads the input: one thread at a time holds the reader. A request that waits for its
// reply takes the reader itself when nobody holds it, so that the reply wakes only the thread
// that needs it; lines that are not its reply go on, a reply to the request they answer, any
// other line to the reading loop, which handles them in input order. The reading loop holds the
// reader when no request does. docs/host-link.md tells the design.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "wirl-sdk/stdio/handlers.h"
#include "wirl-sdk/stdio/message.h"
#include "wirl-sdk/stdio/output.h"
#include "wirl-sdk/stdio/reader.h"
#include "wirl-sdk/stdio/rpc.h"
#include "wirl-sdk/stdio/stdio.h"

namespace wirl::stdio::detail {

using Clock = std::chrono::steady_clock;

// The "result" of a host reply where it stands in the reply's parsed line, so that the request
// reads it without parsing it again.
struct Returned {
  std::shared_ptr<const json::Document> line;
  std::optional<json::Value> value;  // unset when the reply has no "result"; null when it holds null

  // The result's written form; empty when there is none.
  json::Raw raw() const { return value ? value->raw() : json::Raw{}; }
};

// What a waiting request gets: the host's reply, or the failure that ended the wait (a refusal
// of the host with its code, or the output's failure).
struct Reply {
  std::optional<base::Error> error;
  Returned result;
  bool lost = false;  // the error is the output's failure: the host never got the request
};

// The one-slot queue of one waiting request, and where its thread sleeps.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Reply> reply;
  bool asleep = false;  // counted in the intake's sleeping requests; guarded by its lock

  void put(Reply r);
  bool answered();
};

// A message for the reading loop, with the document it points into. The document may borrow the
// reader's buffer: whatever outlives the handling takes keep().
struct Incoming {
  std::optional<json::Document> doc;
  Message m;
  size_t bytes = 0;  // the line's length

  std::shared_ptr<json::Document> keep();
};

class Channel;

// One request on its way to the host, as its caller holds it: awaited once (Channel::await),
// or dropped, which gives its entry up so that a later reply finds nobody.
class Pending {
 public:
  Pending() = default;
  Pending(Pending&& o) noexcept = default;
  Pending& operator=(Pending&& o) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  // Waits for the reply: Channel::await on the link that sent it.
  base::Result<Returned> wait();

 private:
  friend class Channel;
  void abandon();
  std::shared_ptr<Channel> link_;
  std::string id_;
  std::string method_;
  std::shared_ptr<Slot> slot_;
  Clock::time_point deadline_{};
  std::chrono::nanoseconds timeout_{};
};

// The program's requests to the host: their ids and the table of those that wait.
class Requests {
 public:
  // "bundle-" and the raised counter.
  std::string newID();
  // Enters a slot for id; none when the output has failed (the failure).
  base::Result<std::shared_ptr<Slot>> open(const std::string& id);
  // Takes the entry of id out of the table, so that it receives exactly one reply; none when
  // nobody waits for id.
  std::shared_ptr<Slot> claim(const std::string& id);
  // Drops the entry of id if it is still `slot`'s.
  void forget(const std::string& id, const std::shared_ptr<Slot>& slot);
  // Fails every waiting request with `why`, and every request opened from now on.
  void failAll(const base::Error& why);
  size_t waiting();

 private:
  std::mutex mu_;  // guards what follows; never held while writing
  int64_t next_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Slot>> waiting_;
  std::optional<base::Error> broken_;
};

// The calls running and the input bytes they hold, against the options' bounds.
class CallCount {
 public:
  CallCount(size_t mostCalls, size_t mostBytes) : mostCalls_(mostCalls), mostBytes_(mostBytes) {}
  // Counts a call of `bytes` in, or says why it cannot run now.
  std::optional<std::string> admit(size_t bytes);
  void leave(size_t bytes);
  // While calls run, a reply is due soon.
  bool any() const { return calls_.load(std::memory_order_relaxed) > 0; }

 private:
  const size_t mostCalls_, mostBytes_;
  std::atomic<size_t> calls_{0};
  std::atomic<size_t> held_{0};
};

// The input of one link: who holds the reader, the routing of the host's replies into the
// slots of the requests that wait, the bounded queue of messages for the reading loop, and the
// end. A request that waits reads for itself while nobody else reads (await); the reading loop
// reads otherwise (run).
class Intake {
 public:
  Intake(int in, const Options& options, Requests& requests, const CallCount& calls, Output& out, int alarm)
      : options_(options), requests_(requests), calls_(calls), out_(out), alarm_(alarm), reader_(in) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake() = default;

  // Waits for the slot's reply until the deadline, reading the input itself whenever nobody
  // else does, and sleeping otherwise until the reply comes.
  void await(const std::shared_ptr<Slot>& slot, Clock::time_point deadline);
  // The reading loop: hands every message that is not a host reply to `handle`, in input
  // order, until the input ends (success) or reading fails (the error).
  base::Status run(const std::function<void(Incoming&)>& handle);
  // Has a reader that waits for room in the queue look again (the output failed).
  void wake();

 private:
  enum class Read { kOther, kReply, kMine, kEnd, kLate };
  void awaitSlot(const std::shared_ptr<Slot>& slot, Clock::time_point deadline);
  // Reads one line as the holder of the reader and routes it: a reply into its slot, another
  // message to the reading loop's queue (when `own` is null) or into `own` (the loop's read).
  Read readOne(const std::shared_ptr<Slot>& mine, LineReader::Wait wait, std::optional<Incoming>* own);
  // Gives the reader up; the reading loop takes it over when requests sleep.
  void release();
  void readFor(const std::shared_ptr<Slot>& slot, Clock::time_point deadline);
  // Under im_: whether the queue for the loop has room for another line, and full_ set from it.
  bool room() const;
  void noteRoom();
  // Under im_: marks the input ended and tells everyone who waits.
  void endLocked(base::Status status);

  const Options& options_;
  Requests& requests_;
  const CallCount& calls_;
  Output& out_;
  const int alarm_;

  std::mutex im_;                   // the intake lock; guards what follows
  std::condition_variable loopCv_;  // the reading loop waits for work
  std::condition_variable roomCv_;  // a reader waits for room in the queue
  LineReader reader_;
  bool reading_ = false;
  std::deque<Incoming> queue_;
  size_t queuedBytes_ = 0;
  std::atomic<bool> full_{false};  // !room(), as of the last change of the queue
  int sleeping_ = 0;               // requests that sleep while another thread reads
  Clock::time_point quietUntil_{};
  bool ended_ = false;
  base::Status end_;
  std::atomic<int> asking_{0};  // requests that wait: a reply is due soon
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(int in, int out, const Options& options);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const Options& options() const { return options_; }
  Handlers& handlers() { return handlers_; }
  CallCount& calls() { return calls_; }

  // Writes one message, given as the JSON text of an object that already holds "jsonrpc",
  // with its line end; after the first failed write nothing more is written.
  void say(std::string line) { (void)out_.say(std::move(line)); }
  void say(const std::vector<std::string>& pieces) { (void)out_.say(pieces); }

  // Writes the request {"id","method","params"} with a new id and hands back what awaits its
  // reply; it waits the options' request time-out from now.
  Pending send(std::string_view method, std::string_view params);
  // Waits for the reply of `p` or its time-out: the "result" where it stands in the reply's
  // line, or the host's refusal (its message and code), or the time-out, or the output's failure.
  base::Result<Returned> await(Pending& p);
  // send and await.
  base::Result<Returned> ask(std::string_view method, std::string_view params);

  // The reading loop (Intake::run).
  base::Status run(const std::function<void(Incoming&)>& handle) { return intake_.run(handle); }

  size_t waitingCount() { return requests_.waiting(); }

 private:
  friend class Pending;

  const Options options_;
  Requests requests_;
  CallCount calls_;
  Handlers handlers_;
  int alarm_ = -1;  // readable once the input ended or the output failed (an eventfd)
  Output out_;
  Intake intake_;
};

// Makes the eventfd `fd` readable, for good.
void ring(int fd);

// Makes `link` the process's current link, replacing any earlier one.
void setCurrent(std::shared_ptr<Channel> link);
// The current link, or the error that no serve loop has started.
base::Result<std::shared_ptr<Channel>> live();

// The failure of a request that got no reply in `timeout`.
base::Error timedOut(std::string_view method, std::chrono::nanoseconds timeout);

// Starts `task` in a detached thread of its own; false when no thread could be started.
bool startTask(std::function<void()> task);

}  // namespace wirl::stdio::detail
