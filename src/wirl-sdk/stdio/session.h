// The session of one serve loop over its transport, shared inside the host link only. Its parts:
//   Output    the write side (output.h): lines whole, gathered, and the one place that knows it failed;
//   Requests  the program's requests to the host: ids, the waiting table, failing them all;
//   Handlers  the handler tables of the platform notifications (handlers.h);
//   CallCount the calls running and the input they hold, against the bounds.
// One reader thread reads the input, always, within the intake bound: it routes each reply into
// its request's slot and queues every other message for the dispatch thread, which handles them
// in input order. No request reads the input. docs/host-link.md tells the design.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "wirl-sdk/stdio/transport.h"
#include "wirl-sdk/stdio/watch.h"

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
  bool lost = false;   // the link failed or ended before a reply: the error says why
  bool ended = false;  // the link ended (its input): the call that asked is cut off
};

// The one-slot queue of one waiting request. The reader puts the reply and wakes the waiter only
// when it sleeps: a waiter that watches the slot while the host answers costs no wake-up.
struct Slot {
  std::mutex m;  // with cv, where the waiter sleeps
  std::condition_variable cv;
  std::atomic<int> state{kWaiting};
  std::optional<Reply> reply;  // set before state becomes kDone, read after
  // The reply's parsed line, which the result points into: kept here, so that a reply costs no
  // owner of its own; the request shares it out through the slot (Session::await).
  std::optional<json::Document> doc;
  int nudge = -1;  // the watcher's eventfd while kWatching

  static constexpr int kWaiting = 0, kAsleep = 1, kDone = 2, kWatching = 3;
  void put(Reply r);
  // Waits for the reply until the deadline; whether it came.
  bool await(Clock::time_point deadline, struct Watcher& watcher);
};

// What the waiting requests of one session share to watch before they sleep. One of them at a
// time sleeps on the input's readability (it never reads the input): the kernel wakes it
// together with the reader, and it watches its slot while the reader routes the reply instead
// of being woken after that, one wake-up in a row instead of two.
struct Watcher {
  int input = -1;  // readable while input waits (Transport::Readable); -1: none
  int alarm = -1;  // an eventfd, readable for good once the link ended or failed
  int nudge = -1;  // an eventfd the reader rings when it puts the watcher's reply
  std::atomic<bool> taken{false};
  Patience patience;
};

// A message for the dispatch, with the document it points into (its own bytes).
struct Incoming {
  std::optional<json::Document> doc;
  Message m;
  size_t bytes = 0;  // the line's length

  std::shared_ptr<json::Document> keep();
};

class Session;

// One request on its way to the host, as its caller holds it: awaited once (Session::await),
// or dropped, which gives its entry up so that a later reply finds nobody.
class Pending {
 public:
  Pending() = default;
  Pending(Pending&& o) noexcept = default;
  Pending& operator=(Pending&& o) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  // Waits for the reply: Session::await on the session that sent it.
  base::Result<Returned> wait();

 private:
  friend class Session;
  void abandon();
  std::shared_ptr<Session> session_;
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
  // Enters a slot for id; once the link has failed or ended, a slot that holds that failure
  // already and is entered nowhere (`entered` false).
  std::shared_ptr<Slot> open(const std::string& id, bool& entered);
  // Takes the entry of id out of the table, so that it receives exactly one reply; none when
  // nobody waits for id.
  std::shared_ptr<Slot> claim(const std::string& id);
  // Drops the entry of id if it is still `slot`'s.
  void forget(const std::string& id, const std::shared_ptr<Slot>& slot);
  // Fails every waiting request with `why`, and every request opened from now on (the first
  // `why` stays).
  void failAll(const base::Error& why, bool ended);
  size_t waiting();
  // Whether any request waits, without the lock.
  bool any() const { return count_.load(std::memory_order_relaxed) > 0; }

 private:
  std::mutex mu_;  // guards what follows; never held while writing
  int64_t next_ = 0;
  using Table = std::unordered_map<std::string, std::shared_ptr<Slot>>;
  Table waiting_;
  // Entries taken out of the table, kept for the next requests: a request then enters the
  // table without an allocation.
  std::vector<Table::node_type> spare_;
  static constexpr size_t kSpare = 64;
  void keep(Table::node_type node);
  std::optional<Reply> broken_;
  std::atomic<size_t> count_{0};  // waiting_.size(), as of its last change
};

// The calls running and the input bytes they hold, against the options' bounds.
class CallCount {
 public:
  CallCount(size_t mostCalls, size_t mostBytes) : mostCalls_(mostCalls), mostBytes_(mostBytes) {}
  // Counts a call of `bytes` in, or says why it cannot run now.
  std::optional<std::string> admit(size_t bytes);
  void leave(size_t bytes);
  // While calls run, their next requests, and so replies, are due soon.
  bool any() const { return calls_.load(std::memory_order_relaxed) > 0; }

 private:
  const size_t mostCalls_, mostBytes_;
  std::atomic<size_t> calls_{0};
  std::atomic<size_t> held_{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Handle = std::function<void(const std::shared_ptr<Session>& session, Incoming& message)>;
  Session(std::shared_ptr<Transport> transport, const Options& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const Options& options() const { return options_; }
  Handlers& handlers() { return handlers_; }
  CallCount& calls() { return calls_; }

  // Writes one message, given as the JSON text of an object that already holds "jsonrpc",
  // without its line end; after the first failed write nothing more is written.
  void say(std::string line) { (void)out_.say(std::move(line)); }
  void say(std::vector<std::string> pieces) { (void)out_.say(std::move(pieces)); }

  // Writes the request {"id","method","params"} with a new id and hands back what awaits its
  // reply; it waits the options' request time-out from now.
  Pending send(std::string_view method, std::string_view params);
  // Waits for the reply of `p` or its time-out: the "result" where it stands in the reply's
  // line, or the host's refusal (its message and code), or the time-out, or the failure that
  // ended the link (the end of the input, a failed read, a failed output).
  base::Result<Returned> await(Pending& p);
  // send and await.
  base::Result<Returned> ask(std::string_view method, std::string_view params);

  // Reads the input on the calling thread and hands every message that is not a host reply to
  // `handle` on the dispatch thread, in input order, until the input ends (success) or reading
  // fails (the error); then waits for the dispatch to handle what was read and for the output
  // to take it, as long as the output makes progress within kEndGrace.
  base::Status run(Handle handle);

  size_t waitingCount() { return requests_.waiting(); }

 private:
  friend class Pending;
  void route(Line& line);
  void dispatch(const std::shared_ptr<Session>& self);
  void end(base::Status status);
  bool room() const;
  bool awaitRoom();
  // A reply is due within kWatch from now.
  void dueSoon();

  const Options options_;
  std::shared_ptr<Transport> transport_;
  Requests requests_;
  CallCount calls_;
  Handlers handlers_;
  Output out_;
  Watcher watcher_;
  int roomFd_ = -1;                   // an eventfd the dispatch rings when it takes from a full queue
  std::atomic<int64_t> dueUntil_{0};  // a reply is due until then: kWatch after the last request
  Handle handle_;

  std::mutex im_;                  // the intake lock; guards what follows
  std::condition_variable work_;   // the dispatch waits for messages
  std::condition_variable room_;   // the reader waits for room in the queue
  std::condition_variable ended_;  // the reader, at the end, waits for the dispatch and output
  std::vector<Incoming> queue_;
  // Documents of handled lines, whose storage the reader parses its next lines into: a stream
  // of short lines costs no allocation a line, and nothing the reader allocates is freed by the
  // dispatch thread. Only documents of lines up to kReusedLine bytes come back, at most kSpareDocs.
  std::vector<json::Document> spareDocs_;
  static constexpr size_t kReusedLine = 4096, kSpareDocs = 256;
  static constexpr size_t kKeptBatch = 1024;  // lines of room the queue keeps between batches
  std::optional<json::Document> nextDoc_;     // the reader's own
  size_t queuedBytes_ = 0;                    // of the queue and of the batch the dispatch handles
  size_t queuedLines_ = 0;
  bool dispatchAsleep_ = false;
  bool end_ = false;
  bool dispatchDone_ = false;
  std::atomic<bool> ending_{false};
};

// Once the input has ended, the output is given this long to make progress before it is given
// up: the answers already due still reach a host that is merely slow to read them, and a host
// that reads nothing more cannot keep the process from ending.
inline constexpr auto kEndGrace = std::chrono::milliseconds(500);

// The failure of a request with no session to go over: no serve loop has started.
base::Error noLink();

// The failure of a request that got no reply in `timeout`.
base::Error timedOut(std::string_view method, std::chrono::nanoseconds timeout);

// Whether a request of the calling thread failed because the link ended; reset by the task of
// each call as it starts. A call cut off so answers nothing: the host ended the link.
bool& cutOff();

// Starts `task` in a detached thread of its own; false when no thread could be started.
bool startTask(std::function<void()> task);

}  // namespace wirl::stdio::detail
