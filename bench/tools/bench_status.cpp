// Figures of checker_status over a large state with a slow host, printed (not a test): 10,000
// candidates (half with a verdict) and 10,000 steps (half of each module), every get answered
// after 1 ms, so 30,004 requests in all.
// 1. Status over StateReads whose Get sleeps 1 ms, one at a time beside read-ahead windows;
// 2. the checker_status call through the real host link (an in-process serve loop over pipes, its
//    requests answered by the test host 1 ms after each came), one at a time beside the
//    program's window.
// Each answer must equal the one read one at a time; the run fails otherwise.
//
//   bench_status [link]    link: only the figures through the host link

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "catalogue.h"
#include "check/ahead.h"
#include "check/read.h"
#include "e2e/fixture.h"
#include "json/json.h"
#include "support/host.h"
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
using Buckets = testhost::TextBuckets;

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

// The program's tools served in this process, and the test host answering each kept-state
// request 1 ms after it came.
class PacedHost {
 public:
  PacedHost(const Buckets& b, std::vector<wirl::stdio::Tool> tools)
      : served_("", std::move(tools)),
        host_(
            served_.fromProgram(),
            [this](std::string_view bytes) { return base::WriteAll(served_.toProgram(), bytes); },
            [this] { served_.closeInput(); }, testhost::BucketsOf(b), paced()) {}
  PacedHost(const PacedHost&) = delete;
  PacedHost& operator=(const PacedHost&) = delete;
  ~PacedHost() {
    host_.link().close();
    // How the loop ended is no figure of this driver.
    (void)served_.awaitEnd();
  }

  // The text of the reply to one tools/call.
  std::string call(const std::string& tool) {
    // One at a time takes about 30 s; the bound only guards against a hang.
    auto line = host_.call(++calls_, tool, "{}", std::chrono::minutes(10));
    return testhost::ParseToolReply(line).text;
  }
  uint64_t requests() { return host_.state().answered(); }

 private:
  static testhost::Script paced() {
    testhost::Script s;
    s.delays.pace = 1ms;
    return s;
  }
  testhost::Served served_;
  testhost::Host host_;
  int calls_ = 0;
};

void throughTheLink(const Buckets& b) {
  std::printf("checker_status through the host link, each request answered 1 ms after it came:\n");
  std::optional<std::string> first;
  double base = 0;
  for (size_t window : {size_t(1), size_t(16), check::kReadAhead, size_t(256)}) {
    PacedHost host(b, Tools([window](const wirl::stdio::Call& call) {
                     auto r = MakeReader(call);
                     r->ReadWindow = window;
                     return std::shared_ptr<const check::Reader>(std::move(r));
                   }));
    auto t0 = Clock::now();
    std::string answer = host.call("checker_status");
    double s = secondsSince(t0);
    if (!first) first = answer, base = s;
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
