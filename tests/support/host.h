// A host node for process-level tests: launches a program with pipes on its standard input and
// output, answers its kept-state requests ("wirl/state.get", ".keys", ".create") with the local
// host's own answering code over an in-memory store, records every request it saw, and hands
// back the other lines the program writes (replies to the test's own requests).
//
// Keys are answered in descending byte order, so a program that forgets to sort its listings
// shows it. The inherited environment is cleared of every WIRL_ variable, so only what a test
// hands in reaches the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answer.h"
#include "base/child.h"
#include "json/json.h"

namespace testhost {

// bucket -> key -> stored value
using Buckets = std::map<std::string, std::map<std::string, json::Raw>>;

// One request line of the program, as the host saw it.
struct Request {
  std::string method;
  std::string params;  // the raw "params" value
};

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

// A raw JSON value from its text; the text must be valid JSON (the test's own fixture).
json::Raw RawOf(std::string_view text);

class TestHost {
 public:
  // Starts `program` with no arguments; `env` holds extra "NAME=value" entries (a name given
  // replaces the inherited one). Throws when the buckets do not load or the program cannot start.
  explicit TestHost(const std::string& program, const Buckets& buckets = {}, std::vector<std::string> env = {});
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Writes one line (a line end is added).
  void send(const std::string& line);
  // The next line the program wrote that is not a kept-state request; none when nothing comes
  // within the wait (a guard against hanging, not a timing check).
  std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The reply line whose "id" is exactly `idJSON` (other lines are kept for later reads).
  std::optional<std::string> replyTo(const std::string& idJSON,
                                     std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Sends tools/call of `tool` with the arguments object `argsJSON` and returns the reply line;
  // an empty text when none came.
  std::string call(int id, const std::string& tool, const std::string& argsJSON = "{}");

  // Every later request of `method` ("wirl/state.get", ...) is refused with the code and message
  // (a code of 0: never answered). With a bucket (and a key), only requests for that bucket (and
  // key) are refused. A later refusal goes before earlier ones.
  void fail(const std::string& method, long long code, const std::string& message, const std::string& bucket = "",
            const std::string& key = "");
  // From now on each kept-state request is answered after its own random pause of up to `most`,
  // so replies come back out of order and a request is served at the end of its pause.
  void delay(std::chrono::microseconds most);
  // Sets a stored value, as another writer would.
  void put(const std::string& bucket, const std::string& key, const json::Raw& value);
  // A copy of the buckets as they stand.
  Buckets buckets() const;
  // Every kept-state request seen so far, in order.
  std::vector<Request> requests() const;

  // Closes the program's input and waits for it to end; the exit status (-1 when killed by a
  // signal) and what it wrote to standard error.
  int closeAndWait();
  const std::string& stderrText() const { return stderr_; }

 private:
  void readLoop();
  void delayLoop();
  void answer(const devhost::StateRequest& req);
  void write(const std::string& line);

  std::unique_ptr<base::Child> child_;
  std::thread reader_;
  std::string stderr_;
  bool waited_ = false;
  int status_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  std::unique_ptr<devhost::Answerer> answerer_;
  std::vector<Request> requests_;
  std::chrono::microseconds delay_{0};
  // due -> request
  std::multimap<std::chrono::steady_clock::time_point, devhost::StateRequest> delayed_;
  bool stopDelays_ = false;
  std::condition_variable delayCv_;
  std::thread delayer_;
  std::mutex wmu_;
};

}  // namespace testhost
