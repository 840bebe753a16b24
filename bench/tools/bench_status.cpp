// Figures of checker_status over a large state with a slow host, printed (not a test): 10,000
// candidates (half with a verdict) and 10,000 steps (half of each module), every get answered
// after 1 ms, so 30,004 requests in all.
// 1. Status over StateReads whose Get sleeps 1 ms, one at a time beside read-ahead windows;
// 2. the checker_status call through the real host link (an in-process serve loop over pipes, its
//    requests answered by a host that replies to each 1 ms after it came), one at a time beside
//    the program's window.
// Each answer must equal the one read one at a time; the run fails otherwise.
//
//   bench_status [link]    link: only the figures through the host link
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "catalogue.h"
#include "check/ahead.h"
#include "check/read.h"
#include "e2e/fixture.h"
#include "json/json.h"
#include "tools.h"
#include "wirl-sdk/stdio/stdio.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A reader must be able to tell the windows apart at 1 ms per get: these two counts put a run with
// one get at a time in the tens of seconds.
constexpr int kCandidates = 10000;
constexpr int kSteps = 10000;

// bucket -> key -> stored JSON text
using Buckets = std::map<std::string, std::map<std::string, std::string>>;

Buckets state() {
  Buckets b;
  for (int i = 0; i < kCandidates; ++i) {
    // The second argument cycles through 1, 2 and 3, so i = 0, 1, 2, 3 gives 1, 2, 3, 1.
    auto g = benchfix::MakeGroup(i, 1 + i % 3);
    b["wirl-delivery-indexer.candidates"][g.candidateKey] = g.candidateJSON;
    if (i % 2 == 0) b["verdicts"][g.verdictKey] = g.verdictJSON;
  }
  for (int i = 0; i < kSteps; ++i) {
    char rec[256];
    // A step is running when i % 4 is 0, which makes 2,500 of them. Those i are even, so the
    // running steps all land in the node bucket below, on ci-0 and ci-4, and the go bucket holds
    // passed steps only.
    std::snprintf(
        rec, sizeof rec,
        R"({"v":1,"id":"s%05d","tool":"go-test","node":"ci-%d","state":"%s","started":"2025-03-26T09:05:07Z"})", i,
        i % 8, i % 4 ? "passed" : "running");
    b[i % 2 ? "wirl-build-go.steps" : "wirl-build-node.steps"]["s" + std::to_string(i)] = rec;
  }
  b["wirl-controller.plans-building"]["delivery-1"] = "{}";
  return b;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- 1. Over StateReads that sleep ----

check::StateRead sleeping(const std::map<std::string, std::string>& bucket) {
  // Both lambdas keep a reference to the bucket, so the map must outlive the StateRead. Listing
  // the keys does not sleep.
  return {[&bucket]() -> base::Result<std::vector<std::string>> {
            std::vector<std::string> keys;
            keys.reserve(bucket.size());
            for (const auto& [k, v] : bucket) keys.push_back(k);
            return keys;
          },
          [&bucket](std::string_view key) -> base::Result<json::Held> {
            // The sleep blocks the calling thread, so a wider window gains time only by running
            // several Gets at once. They may overlap without a lock because they only read the
            // map. A key that is absent costs the same 1 ms.
            std::this_thread::sleep_for(1ms);
            auto it = bucket.find(std::string(key));
            if (it == bucket.end()) return json::Held{};
            return json::Hold(it->second);
          }};
}

// Takes the buckets as non-const because operator[] may insert. One Reader serves all the windows,
// with nothing but ReadWindow changed between runs.
void overStateReads(Buckets& b) {
  check::Reader r;
  r.VerdictState = sleeping(b["verdicts"]);
  r.CandidateState = sleeping(b["wirl-delivery-indexer.candidates"]);
  r.PlansState = sleeping(b["wirl-controller.plans-building"]);
  r.StepStates = {{"wirl-build-go", sleeping(b["wirl-build-go.steps"])},
                  {"wirl-build-node", sleeping(b["wirl-build-node.steps"])}};
  r.Capacity = [] { return base::Result<std::string>("ci-1=2"); };
  std::printf("Status over StateReads whose Get sleeps 1 ms (%d candidates, half judged; %d steps):\n", kCandidates,
              kSteps);
  std::optional<std::string> first;
  double base = 0;
  // The window of 1 must stay first: its answer and its time are what the later windows are
  // compared with.
  for (size_t window : {size_t(1), size_t(16), check::kReadAhead, size_t(256)}) {
    r.ReadWindow = window;
    auto t0 = Clock::now();
    auto st = r.Status();
    // Taken before the answer is encoded, so encoding is not part of the figure.
    double s = secondsSince(t0);
    if (!st) {
      std::fprintf(stderr, "bench_status: %s\n", st.error().text().c_str());
      std::exit(1);
    }
    std::string answer = json::Encode(*st);
    if (!first) first = answer, base = s;
    if (answer != *first) {
      std::fprintf(stderr, "bench_status: the answer read with a window of %zu differs\n", window);
      std::exit(1);
    }
    std::printf("  window %3zu: %7.3f s  (%.1fx faster than one at a time; %zu bytes, the same answer)\n", window, s,
                base / s, answer.size());
  }
}

// ---- 2. Through the host link ----

// A host for an in-process serve loop: answers each kept-state request 1 ms after it came, from
// the buckets, and hands every other line to the caller.
class PacedHost {
 public:
  // The threads start in the body, when all members are constructed. Started from the initialiser
  // list, loop_, timer_ and reader_ could use mu_ and cv_ before those exist, since they are
  // declared earlier.
  PacedHost(const Buckets& b, std::vector<wirl::stdio::Tool> tools) : buckets_(b) {
    if (::pipe2(toProgram_, O_CLOEXEC) != 0 || ::pipe2(fromProgram_, O_CLOEXEC) != 0) std::exit(2);
    loop_ = std::thread([this, tools = std::move(tools)] {
      auto st = wirl::stdio::ServeOn("", tools, toProgram_[0], fromProgram_[1]);
      if (!st) std::fprintf(stderr, "bench_status: serving failed: %s\n", st.error().text().c_str());
    });
    // The delay has a thread of its own so that waits overlap. If the reader slept instead, 256
    // requests arriving together would take 256 ms rather than about 1 ms.
    timer_ = std::thread([this] { timerLoop(); });
    reader_ = std::thread([this] { readLoop(); });
  }
  PacedHost(const PacedHost&) = delete;
  PacedHost& operator=(const PacedHost&) = delete;
  ~PacedHost() {
    {
      // Set under mu_, or the timer could test stop_, miss the notification and then wait for
      // good.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The timer writes to the program's input, so it must end before that descriptor is closed.
    // Replies still due are dropped.
    timer_.join();
    ::close(toProgram_[1]);
    // Closing the write end above gives the serve loop its end of input, which lets this join
    // return. Its own two ends are closed only afterwards.
    loop_.join();
    ::close(toProgram_[0]);
    ::close(fromProgram_[1]);
    // The reader ends on the end of file that comes once the last write end, fromProgram_[1], is
    // closed.
    reader_.join();
    ::close(fromProgram_[0]);
  }

  // The text of the reply to one tools/call.
  std::string call(const std::string& tool) {
    std::string id = std::to_string(++calls_);
    write("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
          "\",\"arguments\":{}}}\n");
    std::unique_lock lock(mu_);
    // The predicate also covers a reply that arrived before the wait began. The timer waits on the
    // same cv_, so notifiers use notify_all: waking one thread could wake the wrong one.
    cv_.wait(lock, [&] { return replies_.contains(id); });
    return replies_[id];
  }
  uint64_t requests() const { return requests_; }

 private:
  void write(const std::string& line) {
    // call() and the timer thread share this pipe, and long lines could interleave. The lock is
    // not mu_, so a write blocked on a full pipe does not stop the reader.
    std::lock_guard lock(wmu_);
    base::WriteAll(toProgram_[1], line);
  }
  std::string answer(const json::Value& msg) {
    // The id goes back exactly as written in the request, so a string id keeps its quotes.
    std::string id(msg.find("id")->source());
    std::string method = msg.find("method")->str();
    json::Value params = *msg.find("params");
    // Runs on the reader thread alone, so buckets_ needs no lock. An unknown bucket is inserted
    // empty and answers [] or null.
    const auto& bucket = buckets_[params.find("state")->str()];
    std::string result;
    if (method == "wirl/state.keys") {
      result = "[";
      for (const auto& [k, v] : bucket) {
        if (result.size() > 1) result += ",";
        json::AppendString(result, k);
      }
      result += "]";
    } else {
      std::string key = params.find("key")->str();
      auto it = bucket.find(key);
      if (it == bucket.end()) {
        result = "null";
      } else {
        result = "{\"key\":";
        json::AppendString(result, key);
        // The stored text is spliced in as JSON, not as a string: delivery-1 gives
        // {"key":"delivery-1","revision":1,"value":{}}.
        result += ",\"revision\":1,\"value\":" + it->second + "}";
      }
    }
    return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + result + "}\n";
  }
  void readLoop() {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      ssize_t n = ::read(fromProgram_[0], chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk.data(), size_t(n));
      size_t start = 0;
      // One read may hold several lines and part of another. From "ab\ncd" the line "ab" is taken,
      // start becomes 3, and the erase below leaves "cd" for the next read.
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto doc = json::Parse(buf.substr(start, nl - start));
        if (!doc) continue;
        json::Value root = doc->root();
        if (root.find("method")) {
          ++requests_;
          std::string line = answer(root);
          std::lock_guard lock(mu_);
          // seq_ breaks ties, so replies due at the same instant leave in order of arrival.
          due_.push({Clock::now() + 1ms, seq_++, std::move(line)});
          cv_.notify_all();
        } else if (auto id = root.find("id")) {
          // Stays empty for a reply without a result or content, which still wakes call() and then
          // fails the caller's check of the answer.
          std::string text;
          if (auto r = root.find("result"))
            if (auto c = r->find("content")) text = (*c->elements().begin()).find("text")->str();
          std::lock_guard lock(mu_);
          replies_[std::string(id->source())] = std::move(text);
          cv_.notify_all();
        }
      }
      buf.erase(0, start);
    }
  }
  void timerLoop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() < due_.top().at) {
        cv_.wait_until(lock, due_.top().at);
        continue;
      }
      std::string line = due_.top().line;
      due_.pop();
      // Released for the write: were mu_ held on a full pipe, the reader could not drain the
      // program's output, and both sides could block.
      lock.unlock();
      write(line);
      lock.lock();
    }
  }

  struct Due {
    Clock::time_point at;
    uint64_t seq;
    std::string line;
    // With std::greater this puts the earliest reply on top of the queue.
    bool operator>(const Due& o) const { return std::tie(at, seq) > std::tie(o.at, o.seq); }
  };
  Buckets buckets_;
  int toProgram_[2] = {-1, -1}, fromProgram_[2] = {-1, -1};
  std::thread loop_, timer_, reader_;
  // mu_ guards due_, seq_, stop_ and replies_; wmu_ guards writes to the program's input.
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::map<std::string, std::string> replies_;
  int calls_ = 0;
  std::atomic<uint64_t> requests_{0};
};

void throughTheLink(const Buckets& b) {
  std::printf("checker_status through the host link, each request answered 1 ms after it came:\n");
  std::optional<std::string> first;
  double base = 0;
  for (size_t window : {size_t(1), size_t(16), check::kReadAhead, size_t(256)}) {
    check::Reader r = MakeReader();
    r.ReadWindow = window;
    // A new host for each window starts the request count at zero. It is declared after r, so its
    // threads are joined before r is destroyed.
    PacedHost host(b, Tools(r));
    auto t0 = Clock::now();
    std::string answer = host.call("checker_status");
    double s = secondsSince(t0);
    if (!first) first = answer, base = s;
    // The prefix test matters most in the first pass, where the comparison holds trivially: an
    // error text or an empty reply would otherwise become the reference.
    if (answer != *first || answer.rfind("{\"capacity\"", 0) != 0) {
      std::fprintf(stderr, "bench_status: the answer through the link with a window of %zu differs: %.200s\n", window,
                   answer.c_str());
      std::exit(1);
    }
    std::printf("  window %3zu: %7.3f s for %llu requests  (%.1fx faster than one at a time; the same answer)\n",
                window, s, (unsigned long long)host.requests(), base / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("WIRL_CHECKER_SETTINGS");
  ::setenv("WIRL_CHECKER_CAPACITY", "ci-1=2", 1);
  // The environment is set before this point, ahead of MakeReader and of the first thread, as
  // setenv must not race with threads that read it.
  Buckets b = state();
  bool linkOnly = argc > 1 && std::string(argv[1]) == "link";
  if (!linkOnly) overStateReads(b);
  throughTheLink(b);
  return 0;
}
