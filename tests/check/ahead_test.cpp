// Reading listings ahead: results are used in key order whatever order the host answers in, from
// the caller's thread alone, the window bounds the reads on the way, a stop starts nothing more;
// and the answers of the status, the kept verdicts and the previews read ahead are byte for byte
// those read one at a time, over a host that answers out of order.
#include "check/ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "check/read.h"
#include "support/memory.h"

namespace check {
namespace {

// Sleeps up to `most` microseconds, differently on each thread, so that reads end out of order.
void jitter(int most) {
  thread_local std::mt19937 rng(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(rng)));
}

// Counts the reads on the way (started, and neither awaited nor dropped yet) and the most at once;
// each is counted in `also` too when set (one bucket's reads within all of them).
struct Flight {
  std::atomic<int> now{0}, most{0}, started{0};
  Flight* also = nullptr;
  void enter() {
    count();
    if (also) also->count();
  }
  void leave() {
    --now;
    if (also) --also->now;
  }
  void count() {
    ++started;
    int n = ++now;
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
};

// A host that answers the reads sent to it on a few threads of its own, each after a random
// delay, so that answers come in another order than the reads were sent.
class Host {
 public:
  explicit Host(int threads = 8) {
    for (int t = 0; t < threads; ++t) workers_.emplace_back([this] { serve(); });
  }
  ~Host() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Sends a read whose answer `answer` gives; what awaits it, counted in `f` until it is awaited
  // or dropped.
  template <class T>
  std::function<T()> send(Flight& f, std::function<T()> answer, int most = 300) {
    f.enter();
    auto promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> result = promise->get_future().share();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([promise, answer = std::move(answer), most] {
        jitter(most);
        try {
          promise->set_value(answer());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    cv_.notify_one();
    std::shared_ptr<void> onTheWay(nullptr, [&f](void*) { f.leave(); });
    return [result, onTheWay] { return result.get(); };
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

TEST(ReadAhead, uses_every_result_in_order_within_the_window_from_the_callers_thread) {
  struct {
    size_t n, window;
  } rows[] = {{0, 64}, {1, 64}, {5, 1}, {100, 3}, {1000, 64}, {10, 200}, {0, 0}, {1, 0}, {50, 0}};
  Host host;
  for (const auto& row : rows) {
    Flight f;
    std::vector<size_t> used;
    std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
    ReadAhead(
        row.n, row.window,
        [&](size_t i) {
          onCaller = onCaller && std::this_thread::get_id() == caller;
          return host.send<std::string>(
              f, [i] { return "r" + std::to_string(i); }, 200);
        },
        [&](size_t i, std::string&& r) {
          onCaller = onCaller && std::this_thread::get_id() == caller;
          EXPECT_EQ(r, "r" + std::to_string(i));
          used.push_back(i);
          return true;
        });
    std::vector<size_t> want(row.n);
    for (size_t i = 0; i < row.n; ++i) want[i] = i;
    EXPECT_EQ(used, want) << row.n << "/" << row.window;
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(f.now, 0);
    EXPECT_LE(size_t(f.most), std::max<size_t>(1, row.window)) << row.n << "/" << row.window;
    if (row.n >= 100 && row.window > 1) {
      EXPECT_EQ(size_t(f.most), row.window) << "the window was not filled";
    }
  }
}

TEST(ReadAhead, starts_nothing_after_a_stop) {
  Host host;
  Flight f;
  std::vector<size_t> used;
  ReadAhead(
      10000, 16,
      [&](size_t i) {
        return host.send<size_t>(
            f, [i] { return i; }, 100);
      },
      [&](size_t i, size_t&&) {
        used.push_back(i);
        return i < 40;
      });
  EXPECT_EQ(used.size(), 41u);
  EXPECT_EQ(used.back(), 40u);
  // The reads still on the way were dropped, and none started beyond the window of the last used.
  EXPECT_EQ(f.now, 0);
  EXPECT_LE(f.started, 41 + 16);
}

// Lists 1000 keys whose read of index 30 throws when awaited, counting the results used.
void listFailingAt30(Host& host, size_t window, Flight& f, size_t& used) {
  ReadAhead(
      1000, window,
      [&](size_t i) {
        return host.send<size_t>(
            f,
            [i]() -> size_t {
              if (i == 30) throw std::bad_alloc();
              return i;
            },
            50);
      },
      [&](size_t, size_t&&) {
        ++used;
        return true;
      });
}

TEST(ReadAhead, a_failed_read_stops_the_listing_and_reaches_the_caller) {
  Host host;
  for (size_t window : {size_t(1), size_t(8)}) {
    Flight f;
    size_t used = 0;
    EXPECT_THROW(listFailingAt30(host, window, f, used), std::bad_alloc);
    EXPECT_EQ(f.now, 0);
    EXPECT_EQ(used, 30u);
    EXPECT_LE(f.started, 31 + int(window));
  }
}

// Buckets whose gets are sent to a host that answers out of order.
struct Store {
  std::map<std::string, std::map<std::string, std::string>> values;
  std::map<std::string, std::map<std::string, std::string>> getErrors;
  Flight flight;                                // every bucket's reads
  std::map<std::string, Flight> bucketFlights;  // each bucket's own
  Host host;

  base::Result<json::Held> get(const std::string& bucket, const std::string& key) {
    // Only read here: the maps are not changed while a listing runs.
    const auto& errs = getErrors.at(bucket);
    if (auto e = errs.find(key); e != errs.end()) return base::Fail(e->second);
    const auto& vals = values.at(bucket);
    auto v = vals.find(key);
    if (v == vals.end()) return json::Held{};
    return memory::HeldOf(v->second);
  }

  StateRead of(const std::string& bucket) {
    Flight& own = bucketFlights[bucket];
    own.also = &flight;
    return {[this, bucket]() -> base::Result<std::vector<std::string>> {
              std::vector<std::string> keys;
              keys.reserve(values[bucket].size());
              for (const auto& kv : values[bucket]) keys.push_back(kv.first);
              std::reverse(keys.begin(), keys.end());
              return keys;
            },
            [this, bucket](std::string_view key) { return get(bucket, std::string(key)); },
            [this, bucket, &own](std::string_view key) -> GetLater {
              return host.send<base::Result<json::Held>>(
                  own, [this, bucket, key = std::string(key)] { return get(bucket, key); });
            }};
  }
  Reader reader(size_t window) {
    for (const char* b : {memory::kVerdicts, memory::kKept, memory::kCandidates, memory::kPreviews, memory::kPlans,
                          memory::kGoSteps, memory::kNodeSteps}) {
      values[b];
      getErrors[b];
    }
    Reader r;
    r.VerdictState = of(memory::kVerdicts);
    r.KeptState = of(memory::kKept);
    r.CandidateState = of(memory::kCandidates);
    r.PreviewState = of(memory::kPreviews);
    r.PlansState = of(memory::kPlans);
    r.StepStates = {{"wirl-build-go", of(memory::kGoSteps)}, {"wirl-build-node", of(memory::kNodeSteps)}};
    r.Capacity = [] { return base::Result<std::string>("n1=2"); };
    r.ReadWindow = window;
    return r;
  }
};

std::string step(int i, const std::string& state) {
  return R"({"v":1,"id":"s)" + std::to_string(i) + R"(","tool":"go-test","node":"n)" + std::to_string(i % 5) +
         R"(","state":")" + state + R"(","started":"2025-03-26T09:05:07Z"})";
}

// Every kind of record, note and failure the three listings meet, many times over.
void fill(Store& s) {
  for (int i = 0; i < 300; ++i) {
    std::string k = "k" + std::to_string(1000 + i);
    const char* steps = i % 2 ? memory::kGoSteps : memory::kNodeSteps;
    switch (i % 6) {
      case 0:
        s.values[steps][k] = step(i, "running");
        break;
      case 1:
        s.values[steps][k] = step(i, "passed");
        break;
      case 2:
        s.values[steps][k] = "";
        break;
      case 3:
        s.values[steps][k] = R"({"v":1,"id":"BAD"})";
        break;
      case 4:
        s.values[steps][k] = "";
        s.getErrors[steps][k] = "step refused " + k;
        break;
      default:
        s.values[steps][k] = step(i, "running");
    }
    std::vector<memory::PR> pulls = {{"acme/api", i, "h" + std::to_string(i)}};
    std::string vkey = "g" + std::to_string(i) + "." + memory::HashOf(pulls);
    auto& c = s.values[memory::kCandidates];
    switch (i % 7) {
      case 0:
        c[k] = memory::CandidateJSON("g" + std::to_string(i), pulls);
        break;  // unjudged
      case 1:
        c[k] = memory::CandidateJSON("g" + std::to_string(i), pulls);
        s.values[memory::kVerdicts][vkey] = R"({"v":1})";  // judged
        break;
      case 2:
        c[k] = "";
        break;
      case 3:
        c[k] = R"({"v":1})";
        break;
      case 4:
        c[k] = "";
        s.getErrors[memory::kCandidates][k] = "candidate refused " + k;
        break;
      case 5:
        c[k] = memory::CandidateJSON("g" + std::to_string(i), pulls);
        s.getErrors[memory::kVerdicts][vkey] = "verdict refused " + vkey;
        break;
      default:
        c[k] = memory::CandidateJSON("", pulls);  // no verdict key
    }
    s.values[memory::kKept][(i % 2 ? "unit." : "integration.") + std::to_string(100000 + i)] = i % 5
                                                                                                   ? R"({"n":)" +
                                                                                                         std::to_string(
                                                                                                             i) +
                                                                                                         "}"
                                                                                                   : "";
    s.values[memory::kKept]["junk" + std::to_string(i)] = "1";
    std::string head = i % 3 ? "4f2a9c0" + std::to_string(i) : "abcdef0" + std::to_string(i);
    s.values[memory::kPreviews][(i % 2 ? "acme/api." : "acme/web.") + head + ".t" + std::to_string(i)] =
        i % 4 ? R"({"m":)" + std::to_string(i) + "}" : "";
    if (i % 50 == 0) s.values[memory::kPreviews]["bad" + std::to_string(i)] = "1";
  }
  s.values[memory::kPlans]["p"] = "1";
}

template <class T>
std::string text(const base::Result<T>& r) {
  return r ? json::Encode(*r) : "error: " + r.error().text();
}

std::vector<std::string> answers(const Reader& r) {
  return {text(r.Status()),
          text(r.Kept("", "")),
          text(r.Kept("unit", "")),
          text(r.Previews("", "")),
          text(r.Previews("acme/api", "4f2a9c0")),
          text(r.Previews("acme/web", ""))};
}

TEST(ReadAheadAnswers, equal_those_read_one_at_a_time) {
  Store s;
  fill(s);
  auto one = answers(s.reader(1));
  EXPECT_EQ(s.flight.most, 1);
  // The fixture shows every note and row it is meant to.
  for (const char* part : {"cannot be read, so it is not counted: step refused", "the candidate k1004 cannot be read",
                           "of the candidate k1005 cannot be read", R"("unjudged_candidates":["g0",)"})
    EXPECT_NE(one[0].find(part), std::string::npos) << part;
  // A window of 0 reads one at a time, as 1 does.
  for (size_t window : {size_t(0), size_t(3), kReadAhead}) {
    for (int round = 0; round < 3; ++round) EXPECT_EQ(answers(s.reader(window)), one) << window;
  }
  EXPECT_GT(s.flight.most, 1) << "nothing was read ahead";

  // A failed get fails the kept and previews listings with the first failure in key order.
  s.getErrors[memory::kKept]["unit.100201"] = "second kept refused";
  s.getErrors[memory::kKept]["integration.100200"] = "first kept refused";
  s.getErrors[memory::kPreviews]["acme/web.abcdef0150.t150"] = "second preview refused";
  s.getErrors[memory::kPreviews]["acme/api.4f2a9c0133.t133"] = "first preview refused";
  one = answers(s.reader(1));
  EXPECT_EQ(one[1], "error: first kept refused");
  EXPECT_EQ(one[2], "error: second kept refused");
  EXPECT_EQ(one[3], "error: first preview refused");
  EXPECT_EQ(one[5], "error: second preview refused");
  for (size_t window : {size_t(0), size_t(3), kReadAhead}) EXPECT_EQ(answers(s.reader(window)), one) << window;
}

// The status reads both a candidate and its verdict ahead: each of the two reads keeps within the
// window, and fills it. Every candidate here has a verdict to read, so that one verdict read past
// the window shows.
TEST(ReadAheadAnswers, the_status_reads_candidates_and_verdicts_within_the_window) {
  Store s;
  for (int i = 0; i < 200; ++i) {
    std::vector<memory::PR> pulls = {{"acme/api", i, "h" + std::to_string(i)}};
    s.values[memory::kCandidates]["k" + std::to_string(1000 + i)] = memory::CandidateJSON("g" + std::to_string(i),
                                                                                          pulls);
    if (i % 2) s.values[memory::kVerdicts]["g" + std::to_string(i) + "." + memory::HashOf(pulls)] = R"({"v":1})";
  }
  const std::string one = text(s.reader(1).Status());
  EXPECT_NE(one.find(R"("unjudged_candidates":["g0","g2","g4",)"), std::string::npos) << one;
  for (size_t window : {size_t(0), size_t(1), size_t(2), size_t(8), kReadAhead}) {
    SCOPED_TRACE(window);
    Reader r = s.reader(window);
    Flight& candidates = s.bucketFlights[memory::kCandidates];
    Flight& verdicts = s.bucketFlights[memory::kVerdicts];
    candidates.most = verdicts.most = 0;
    EXPECT_EQ(text(r.Status()), one);
    const int bound = int(std::max<size_t>(window, 1));
    EXPECT_EQ(candidates.most, bound);
    EXPECT_EQ(verdicts.most, bound);
    EXPECT_EQ(candidates.now + verdicts.now, 0);
  }
}

}  // namespace
}  // namespace check
