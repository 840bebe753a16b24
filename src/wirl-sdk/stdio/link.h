// The link of one running serve loop, shared inside the host link only: the write side (say),
// the program's own requests to the host with their waiting table, and the handler tables of
// the platform notifications. Nothing outside src/wirl-sdk/stdio includes this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "wirl-sdk/stdio/notify.h"

namespace wirl::stdio::detail {

// The "result" of a host reply where it stands in the reply's parsed line, so that the request
// reads it without parsing it again and the reading loop does no more than route the line.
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

// Whether to spin a moment for what is due before sleeping on it, judged from how the last
// spins went: begin() before a spin (false: sleep at once), end() after it.
class Patience {
 public:
  bool begin();
  void end(bool paid);

 private:
  std::atomic<int> skip_{0};
  std::atomic<int> misses_{0};
};

// The one-slot queue of one waiting request.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Reply> reply;
  std::atomic<bool> filled{false};  // set with reply, so that a waiter can watch without the lock

  void put(Reply r);
};

struct Listener {
  int n = 0;
  std::string pattern;
  EventHandler handle;
};

class Channel {
 public:
  explicit Channel(int out) : out_(out) {}

  // Writes one message, given as the JSON text of an object that already holds "jsonrpc",
  // with its line end in one write. After the first failed write nothing more is written.
  void say(std::string line);

  // The next request id: "bundle-" and the raised counter.
  std::string newID();
  // askAs with a new id, the result left where it stands in the reply's line.
  base::Result<Returned> ask(std::string_view method, std::string_view params,
                             std::chrono::nanoseconds timeout);
  // Writes the request {"id","method","params"} and waits for the reply or the time-out;
  // the raw "result" of the reply, or a refusal, or the time-out's error.
  base::Result<json::Raw> askAs(const std::string& id, std::string_view method,
                                std::string_view params, std::chrono::nanoseconds timeout);
  base::Result<Returned> await(const std::string& id, std::string_view method,
                               std::string_view params, std::chrono::nanoseconds timeout);
  // Takes the waiting entry of id out of the table, so that it receives exactly one reply;
  // none when nobody waits for id.
  std::shared_ptr<Slot> claim(const std::string& id);

  // The program's requests written and not yet answered or given up, and the calls running:
  // while there are any, the reading loop expects a reply soon.
  std::atomic<int> asking{0};
  std::atomic<int> calls{0};

  // Guards next_, waiting_ and the handler tables below; never held while writing.
  std::mutex mu;
  int subscribed = 0;
  std::vector<Listener> listeners;
  std::map<std::string, StateHandler> watches;
  std::map<std::string, ProvisionHandler> provisioned;
  std::map<std::string, WorkHandler> takers;
  std::map<std::string, ProofHandler> provers;

 private:
  std::mutex wmu_;  // the write lock; guards failed_
  int out_;
  bool failed_ = false;
  int64_t next_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Slot>> waiting_;
};

// Makes `link` the process's current link, replacing any earlier one.
void setCurrent(std::shared_ptr<Channel> link);
// The current link, or the error that no serve loop has started.
base::Result<std::shared_ptr<Channel>> live();

// The time-out of every request of the program (30 seconds unless a test shortened it).
std::chrono::nanoseconds requestTimeout();

// The reply lines, "jsonrpc":"2.0" included. An empty id is written as null.
std::string resultLine(const json::Raw& id, std::string_view result);
std::string errorLine(const json::Raw& id, long long code, std::string_view message);

// The platform notifications: each reads its params, looks at the tables under mu and either
// answers at once with an error or starts a task that calls the handler and answers.
void dispatchEvent(const std::shared_ptr<Channel>& link, const json::Raw& id,
                   std::optional<json::Value> params);
void dispatchState(const std::shared_ptr<Channel>& link, const json::Raw& id,
                   std::optional<json::Value> params);
void dispatchProvision(const std::shared_ptr<Channel>& link, const json::Raw& id,
                       std::optional<json::Value> params);
void dispatchWork(const std::shared_ptr<Channel>& link, const json::Raw& id,
                  std::optional<json::Value> params);
void dispatchProof(const std::shared_ptr<Channel>& link, const json::Raw& id,
                   std::optional<json::Value> params);

// Cuts a dotted name at every "."; an empty text gives one empty token, two dots in a row an
// empty token between them.
std::vector<std::string_view> splitDots(std::string_view s);

// Starts `task` in a detached thread of its own; false when no thread could be started.
bool startTask(std::function<void()> task);

}  // namespace wirl::stdio::detail
