// The channel of one running serve loop, shared inside the host link only: the write side
// (say), the reading of the input with the routing of the host's replies, the program's own
// requests to the host with their ids, waiting table and time-outs, and the handler tables of
// the platform notifications. It knows JSON-RPC messages, not the methods a bundle serves.
//
// Who reads the input: one thread at a time holds the reader. A request that waits for its
// reply takes the reader itself when nobody holds it, so that the reply wakes only the thread
// that needs it; lines that are not its reply go on, a reply to the request they wait for, any
// other line to the reading loop, which handles them in input order. The reading loop holds the
// reader when no request does. docs/host-link.md tells the design.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "wirl-sdk/stdio/message.h"
#include "wirl-sdk/stdio/notify.h"
#include "wirl-sdk/stdio/reader.h"
#include "wirl-sdk/stdio/rpc.h"

namespace wirl::stdio::detail {

// The "result" of a host reply where it stands in the reply's parsed line, so that the request
// reads it without parsing it again.
struct Returned {
  std::shared_ptr<const json::Document> line;
  std::optional<json::Value> value;  // unset when the reply has no "result"; null when it holds null

  // The result's written form; empty when there is none.
  json::Raw raw() const { return value ? value->raw() : json::Raw{}; }
};

// The host's answer to one of the program's requests, as the waiting request reads it.
struct Reply {
  bool failed = false;  // the reply carried an "error" member
  long long code = 0;
  std::string message;
  Returned result;
};

// The one-slot queue of one waiting request, and where its thread sleeps.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Reply> reply;
  bool asleep = false;  // counted in the channel's sleeping requests; guarded by its intake lock

  void put(Reply r);
};

// A message for the reading loop, with the document it points into. The document may borrow the
// reader's buffer: whatever outlives the handling takes keep().
struct Incoming {
  std::optional<json::Document> doc;
  Message m;
  size_t bytes = 0;  // the line's length

  std::shared_ptr<json::Document> keep();
};

struct Listener {
  int n = 0;
  std::string pattern;
  EventHandler handle;
};

class Channel {
 public:
  Channel(int in, int out) : reader_(in), out_(out) {}

  // Writes one message, given as the JSON text of an object that already holds "jsonrpc",
  // with its line end in one write. After the first failed write nothing more is written.
  void say(std::string line);

  // The next request id: "bundle-" and the raised counter.
  std::string newID();
  // Writes the request {"id","method","params"} with a new id and waits for the reply or the
  // time-out: the "result" where it stands in the reply's line, or a refusal, or the time-out.
  base::Result<Returned> ask(std::string_view method, std::string_view params, std::chrono::nanoseconds timeout);
  // Takes the waiting entry of id out of the table, so that it receives exactly one reply;
  // none when nobody waits for id.
  std::shared_ptr<Slot> claim(const std::string& id);
  // The requests in the waiting table.
  size_t waitingCount();

  // The reading loop: hands every message that is not a host reply to `handle`, in input
  // order, until the input ends (success) or reading fails (the error).
  base::Status run(const std::function<void(Incoming&)>& handle);

  // The calls running and the input bytes they hold (kept by the server): while calls run, a
  // reply is due soon.
  std::atomic<int> calls{0};
  std::atomic<size_t> held{0};

  // Guards next_, waiting_ and the handler tables below; never held while writing.
  std::mutex mu;
  int subscribed = 0;
  std::vector<Listener> listeners;
  std::map<std::string, StateHandler> watches;
  std::map<std::string, ProvisionHandler> provisioned;
  std::map<std::string, WorkHandler> takers;
  std::map<std::string, ProofHandler> provers;

 private:
  enum class Read { kOther, kReply, kMine, kEnd, kLate };
  // Reads one line as the holder of the reader and routes it: a reply into its slot, another
  // message to the reading loop (when `handle` is null) or into `own` (the loop's own read).
  Read readOne(const std::shared_ptr<Slot>& mine, LineReader::Wait wait, std::optional<Incoming>* own);
  // Gives the reader up; the reading loop takes it over when requests sleep.
  void release();
  void await(const std::shared_ptr<Slot>& slot, std::chrono::steady_clock::time_point deadline);
  void readFor(const std::shared_ptr<Slot>& slot, std::chrono::steady_clock::time_point deadline);

  // The intake: who holds the reader, the messages read for the loop, and the end.
  std::mutex im_;
  std::condition_variable loopCv_;
  LineReader reader_;
  bool reading_ = false;
  std::deque<Incoming> handed_;
  int sleeping_ = 0;  // requests that sleep while another thread reads
  std::chrono::steady_clock::time_point quietUntil_{};
  bool ended_ = false;
  base::Status end_;

  std::mutex wmu_;  // the write lock; guards failed_
  int out_;
  bool failed_ = false;
  int64_t next_ = 0;
  std::atomic<int> asking_{0};
  std::unordered_map<std::string, std::shared_ptr<Slot>> waiting_;
};

// Makes `link` the process's current link, replacing any earlier one.
void setCurrent(std::shared_ptr<Channel> link);
// The current link, or the error that no serve loop has started.
base::Result<std::shared_ptr<Channel>> live();

// The time-out of every request of the program (30 seconds unless a test shortened it).
std::chrono::nanoseconds requestTimeout();
// The failure of a request that got no reply in `timeout`.
base::Error timedOut(std::string_view method, std::chrono::nanoseconds timeout);

// Starts `task` in a detached thread of its own; false when no thread could be started.
bool startTask(std::function<void()> task);

}  // namespace wirl::stdio::detail
