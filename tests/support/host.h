// The one scripted host that tests, benchmarks and fuzzers play against the program: it answers
// the program's kept-state requests ("wirl/state.get", ".keys", ".create") with the local host's
// own answering code over an in-memory store, and a script says when and how: delays, faults,
// the order of listed keys, and the counts and log of what was asked.
//
// Three layers, each usable alone:
// - State: the store and the answering code behind one lock, with the log of the requests;
// - Link: the host's ends of one link: every line the program writes handed on in order from a
//   reading thread, every line to the program written whole by one writer, at once or after a
//   pause (so replies come back out of order and a script never blocks on a full pipe);
// - Host: the two together with the usual script (requests answered in order, each reply
//   written after its pause, the other lines kept for the test to read), over a launched
//   program (TestHost) or a serve loop of this process (Served).
// And the lines a host writes and reads, built and read in one place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child.h"
#include "json/json.h"
#include "state/answer.h"
#include "wirl-sdk/stdio/stdio.h"

namespace testhost {

// bucket -> key -> stored value
using Buckets = std::map<std::string, std::map<std::string, json::Raw>>;

// bucket -> key -> stored value as compact JSON text
using TextBuckets = std::map<std::string, std::map<std::string, std::string>>;
Buckets BucketsOf(const TextBuckets& texts);
// A snapshot (buckets to keys to stored values, as the local host loads and dumps them) as
// buckets of texts; none when it is not a JSON object of objects. The same from a file.
std::optional<TextBuckets> SnapshotOf(std::string_view text);
std::optional<TextBuckets> ReadSnapshot(const std::string& path);

// A raw JSON value from its text; the text must be valid JSON (the test's own fixture).
json::Raw RawOf(std::string_view text);

// ---- Lines ----

// A tools/call of `tool` with the arguments object `argsJSON`; `idJSON` is the id as written.
std::string CallLine(const std::string& idJSON, std::string_view tool, std::string_view argsJSON = "{}");
// A reply with the result `result` (a JSON text).
std::string ResultLine(const std::string& idJSON, std::string_view result);
// A reply refusing with the code and message.
std::string ErrorLine(const std::string& idJSON, long long code, std::string_view message);
// The result of a get that finds `value` (a JSON text, written as it is) under `key`.
std::string EntryResult(std::string_view key, std::string_view value, uint64_t revision = 1);
// A JSON text as a JSON string.
std::string Quoted(std::string_view text);

// The text of a tools/call reply: content[0].text and whether "isError" was true. An empty
// text and false when the line is no such reply.
struct ToolReply {
  std::string text;
  bool isError = false;
};
ToolReply ParseToolReply(const std::string& line);
// The same read strictly: a result whose content is exactly one item of type "text", and an
// "isError" that is absent or true; none for any other line.
std::optional<ToolReply> ReadToolReply(const std::string& line);

// ---- State ----

// One kept-state request of the program, as the host read it.
struct Request {
  std::string id;      // the raw id, a JSON text; "" for none
  std::string method;  // "wirl/state.get", ...
  std::string params;  // the raw "params" value
  // The params' "state" and "key" texts ("" when absent), read when asked for.
  std::string bucket() const;
  std::string key() const;
  // "get", "keys" or "create": the method after "wirl/state.".
  std::string word() const { return method.substr(method.rfind('.') + 1); }
};

// The line as a kept-state request; none for any other line.
std::optional<Request> ReadRequest(std::string_view line);

// The store and the local host's answering code, shared between threads.
class State {
 public:
  // The buckets loaded; throws when they do not load.
  explicit State(const Buckets& buckets = {}, devhost::AnswerOptions options = {});

  // The reply line to one request, without its line end; empty when none is due (a notification
  // or a silent fault). `once`, when given, refuses this request alone, before the standing faults.
  // The request goes to the log.
  std::string answer(Request req, const std::optional<devhost::Fault>& once = std::nullopt);

  // Every later request of `method` (and, when given, of the bucket and key) is refused with the
  // code and message (a code of 0: never answered). A later refusal goes before earlier ones.
  void fail(const std::string& method, long long code, const std::string& message, const std::string& bucket = "",
            const std::string& key = "");
  // Sets a stored value, as another writer would; empties a bucket.
  void put(const std::string& bucket, const std::string& key, const json::Raw& value);
  void clear(const std::string& bucket);
  // A copy of the buckets as they stand.
  Buckets buckets() const;
  // Every request answered so far, in the order answered; their number.
  std::vector<Request> requests() const;
  size_t answered() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<devhost::Answerer> answerer_;
  std::vector<Request> log_;
};

// ---- Link ----

// The host's ends of one link to the program.
class Link {
 public:
  // Writes bytes to the program, whole; false when it is gone.
  using Write = std::function<bool(std::string_view)>;
  // Called on the reading thread with each line the program wrote.
  using OnLine = std::function<void(std::string line)>;

  // Reads `from` until its end on a thread of its own, handing each line (with its line end, as
  // the reader gives it) to `onLine`, then calls `onEnd` (when given); writes through `write`;
  // `close` ends the program's input. Whoever owns the link ends the program's output before
  // the link goes.
  Link(base::LineSplitter& from, Write write, std::function<void()> close, OnLine onLine,
       std::function<void()> onEnd = nullptr);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Writes one line (a line end is added) after `pause`, or at `at` (at once when that has
  // passed): each line goes out whole, in the order of the times they are due.
  void send(std::string line, std::chrono::microseconds pause = {});
  void sendAt(std::string line, std::chrono::steady_clock::time_point at);
  // Ends the program's input once everything due by now is written; lines due later are
  // dropped, and so is every line sent until reopen.
  void close();
  // After a close, lines go out again (the owner gave the link a new input to write to).
  void reopen();
  // Waits for the reading thread to meet the end of the program's output.
  void joinReader();

 private:
  void readLoop(base::LineSplitter& from);
  void writeLoop();
  void queue(std::optional<std::string> bytes, std::chrono::steady_clock::time_point at);

  Write write_;
  std::function<void()> close_;
  OnLine onLine_;
  std::function<void()> onEnd_;
  std::mutex mu_;
  std::condition_variable cv_;
  // (due, order of sending) -> the bytes to write; none: the close
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::optional<std::string>> due_;
  uint64_t seq_ = 0;
  bool closed_ = false, stop_ = false;
  std::thread writer_, reader_;
};

// ---- A serve loop of this process ----

// The program's catalogue (or any tools) served in this process over a pipe pair, as the host
// node runs the program: the serve loop on a thread of its own, the host's ends of the pipes.
// Calls run on threads the loop does not wait for, so end it only once every call has answered:
// the output is closed once the loop returns.
class Served {
 public:
  Served(std::string module, std::vector<wirl::stdio::Tool> tools, wirl::stdio::Options options = {});
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int toProgram() const { return toProgram_[1]; }
  base::LineSplitter& fromProgram() { return lines_; }
  // Ends the input and waits for the loop to return, then closes its output, so that the
  // host's reader meets the end; the loop's result.
  base::Status finish();
  // The parts of finish: ending the input (idempotent), and the rest.
  void closeInput();
  base::Status awaitEnd();

 private:
  std::vector<wirl::stdio::Tool> tools_;
  int toProgram_[2] = {-1, -1}, fromProgram_[2] = {-1, -1};
  base::LineSplitter lines_{-1};
  std::thread loop_;
  std::mutex mu_;
  base::Status status_;
  bool ended_ = false;
};

// ---- The host ----

// When replies go out: with the chance `share` after a random pause of up to `most` (zero: at
// once), and `pace` more for every one.
struct Delays {
  double share = 1.0;
  std::chrono::microseconds most{0};
  std::chrono::microseconds pace{0};
};

// Pauses drawn by Delays, from a generator of their own; shared between threads.
class Pauses {
 public:
  // A seed of 0 draws one afresh.
  explicit Pauses(Delays delays = {}, uint64_t seed = 0);
  std::chrono::microseconds next();
  void set(Delays delays);

 private:
  std::mutex mu_;
  Delays delays_;
  std::mt19937_64 rng_;
};

// How the host answers.
struct Script {
  devhost::AnswerOptions answering;  // key order; faults from the start
  Delays delays;
  uint64_t seed = 0;  // of the pauses; 0: drawn afresh
};

// The host with the usual script: each kept-state request answered from the State in the order
// they came, on a thread of the host's own, its reply written once its pause since it came is
// over (so the answering overlaps the pauses, as a host's latency does); every other line kept
// for the test.
class Host {
 public:
  Host(base::LineSplitter& from, Link::Write write, std::function<void()> close, const Buckets& buckets,
       const Script& script = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Writes one line (a line end is added).
  void send(const std::string& line) { link_.send(line); }
  // The next line the program wrote that is not a kept-state request; none when nothing comes
  // within the wait (a guard against hanging, not a timing check).
  std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The reply line whose "id" is exactly `idJSON` (other lines are kept for later reads).
  std::optional<std::string> replyTo(const std::string& idJSON,
                                     std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Sends tools/call of `tool` with the arguments object `argsJSON` and returns the reply line;
  // an empty text when none came within the wait.
  std::string call(int id, const std::string& tool, const std::string& argsJSON = "{}",
                   std::chrono::milliseconds wait = std::chrono::seconds(20));

  // From now on each reply is written after its own random pause of up to `most`, so replies
  // come back out of order.
  void delay(std::chrono::microseconds most);
  State& state() { return state_; }
  Link& link() { return link_; }

 private:
  void onLine(std::string line);
  void answerLoop();

  State state_;
  Pauses pauses_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> lines_;  // id as written, line
  bool eof_ = false;
  // Requests read and not yet answered, each with the time its reply is due.
  std::deque<std::pair<std::chrono::steady_clock::time_point, Request>> asked_;
  std::condition_variable askedCv_;
  bool stop_ = false;
  std::thread answering_;
  Link link_;  // last: its reader calls into the rest
};

// A launched program and its host. Keys are answered in descending byte order, so a program
// that forgets to sort its listings shows it. The inherited environment is cleared of every
// WIRL_ variable, so only what a test hands in reaches the program.
class TestHost {
 public:
  // Starts `program` with no arguments; `env` holds extra "NAME=value" entries (a name given
  // replaces the inherited one). Throws when the buckets do not load or the program cannot start.
  explicit TestHost(const std::string& program, const Buckets& buckets = {}, std::vector<std::string> env = {});
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  void send(const std::string& line) { host_->send(line); }
  std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return host_->readLine(wait);
  }
  std::optional<std::string> replyTo(const std::string& idJSON,
                                     std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return host_->replyTo(idJSON, wait);
  }
  std::string call(int id, const std::string& tool, const std::string& argsJSON = "{}") {
    return host_->call(id, tool, argsJSON);
  }
  void fail(const std::string& method, long long code, const std::string& message, const std::string& bucket = "",
            const std::string& key = "") {
    host_->state().fail(method, code, message, bucket, key);
  }
  void delay(std::chrono::microseconds most) { host_->delay(most); }
  void put(const std::string& bucket, const std::string& key, const json::Raw& value) {
    host_->state().put(bucket, key, value);
  }
  Buckets buckets() const { return host_->state().buckets(); }
  std::vector<Request> requests() const { return host_->state().requests(); }

  // Closes the program's input and waits for it to end; the exit status (-1 when killed by a
  // signal) and what it wrote to standard error.
  int closeAndWait();
  const std::string& stderrText() const { return stderr_; }

 private:
  std::unique_ptr<base::Child> child_;
  std::unique_ptr<Host> host_;
  std::string stderr_;
  bool waited_ = false;
  int status_ = -1;
};

}  // namespace testhost
