// The host's side of the program's kept-state requests: how a line reads as one (by the rules
// the program reads its own input with, wirl::stdio::ReadMessage), and the reply line to each,
// answered from a Store. The answering options (key order,
// delays, faults) let tests, benchmarks and fuzzers use the same code as their host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "state/store.h"

namespace devhost {

inline constexpr std::string_view kStatePrefix = "wirl/state.";

// One request of the program whose method begins with "wirl/state.".
struct StateRequest {
  std::optional<json::Raw> id;  // none for a notification, which gets no reply
  std::string method;
  json::Raw params;
  // The caller's calls open when it came (their ids, ", " between), one of which it serves;
  // empty when none was.
  std::string during;
};

// The line as a kept-state request, or none when it is anything else (to be relayed as it is).
std::optional<StateRequest> ReadStateRequest(std::string_view line);

// A refusal to answer with: requests of the method (and, when given, of the bucket and key)
// get an error reply with the code and message; a code of 0 gets no reply at all, as from a
// host that never answers.
struct Fault {
  std::string method;  // "wirl/state.get", ...
  std::string bucket, key;
  long long code = 0;
  std::string message;
};

// One request answered, as --trace tells it.
struct Answered {
  std::string_view method;
  std::string bucket, key;           // empty when the request named none
  std::string during;                // the calls it may serve (StateRequest::during)
  std::string outcome;               // "revision 4", "nothing", "3 keys", "error -32010", "no reply"
  std::chrono::nanoseconds took{0};  // from the request to its reply, any delay included
};

struct AnswerOptions {
  bool descendingKeys = false;  // keys listed in descending byte order
  // Nonzero: each listing in an order of its own, drawn from a generator seeded with this at
  // construction (descendingKeys then does not matter).
  uint64_t shuffleSeed = 0;
  std::chrono::milliseconds delay{0};  // slept before each answer
  std::vector<Fault> faults;           // the first that matches applies
  // Called after each answer, on the answering thread (for --trace).
  std::function<void(const Answered&)> observe;
};

// Answers requests from one Store. Shared by the sessions of one host: one answer at a time, so
// that the store's one connection and the options are used by one thread at once.
class Answerer {
 public:
  explicit Answerer(Store store, AnswerOptions options = {})
      : store_(std::move(store)), opts_(std::move(options)), rng_(opts_.shuffleSeed) {}

  // The reply line, ended by "\n"; empty when none is due (a notification, or a silent fault).
  // Unknown "wirl/state." methods get -32601, malformed params -32602, a create of a key that
  // holds a value kCodeExists, a failing database -32603.
  std::string Answer(const StateRequest& req);

  // The store, for a reader beside the answers (the page's listing of tries): f(store) runs
  // between two answers.
  template <class F>
  auto WithStore(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return f(store_);
  }
  // The store, when no answer can run beside its use.
  Store& store() { return store_; }
  // The options, changed between answers (a test refusing from now on).
  AnswerOptions& options() { return opts_; }

 private:
  std::string answer(const StateRequest& req, Answered& seen);
  std::mutex mu_;
  Store store_;
  AnswerOptions opts_;
  std::mt19937_64 rng_;
};

}  // namespace devhost
