// The soak: many mixed calls of all seven tools from many concurrent callers against the
// program's own catalogue, served in-process over a pipe pair, with a host that answers after
// random delays (so replies come back out of order) and refuses a share of the requests with a
// numbered fault. Every answer is checked against what the host said: the same tool run alone
// over the same buckets in memory, with the same requests failing. Then asks of tries under
// contention against an empty tries bucket, to count how many the racing listings admit; then
// calls whose requests time out about as often as they are answered.
//
//   soak [calls] [rounds] [callers] [races] [fault %]
//   defaults: 5000 calls, 3 rounds, 64 callers, 1000 races, 1 % of the mixed calls' requests refused
//
// Prints its figures and exits 0 when every check held; under AddressSanitizer the leak check
// runs at the normal exit, under ThreadSanitizer any race fails the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "catalogue.h"
#include "check/read.h"
#include "check/try.h"
#include "json/json.h"
#include "json/member.h"
#include "state/answer.h"
#include "support/host.h"
#include "tools.h"
#include "trytools.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/stdio/stdio.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// bucket -> key -> stored JSON text (compact)
using Buckets = testhost::TextBuckets;

std::atomic<int> problems{0};

void problem(const std::string& what) {
  static std::mutex m;
  std::lock_guard lock(m);
  if (++problems <= 20) std::fprintf(stderr, "soak: %s\n", what.c_str());
}

// A watch on the whole run, so that a hang anywhere (a reply that never comes, a loop that does not
// end, a thread that is never joined) fails the soak instead of stalling it: every reply and the
// start of each phase count as moving, and nothing moving for kStall ends the process with a
// failure. However long the run, a healthy one moves many times a second.
constexpr auto kStall = 60s;

class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  static void moved() { last_ = Clock::now().time_since_epoch().count(); }
  static void phase(const char* name) {
    phase_ = name;
    moved();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 1s, [this] { return done_; })) {
      auto still = Clock::now() - Clock::time_point(Clock::duration(last_.load()));
      if (still < kStall) continue;
      std::fprintf(stderr, "soak: nothing moved for %lld s in the %s phase: a hang\n",
                   (long long)std::chrono::duration_cast<std::chrono::seconds>(still).count(), phase_.load());
      std::fflush(stdout);
      std::_Exit(1);
    }
  }

  static inline std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
  static inline std::atomic<const char*> phase_{"start"};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

const std::string kOpenHead = "4b72b0f1bc57264d1b844735c7a35ba67cc8eaf8a1fa2e080c04eabb83dffad4";

// The sample state, with six more tries waiting so that no ask of the soak is admitted even when
// faults hide some of them from its listing (eight are open; a fifth write needs five faults).
Buckets fixture() {
  auto sample = testhost::ReadSnapshot(WIRL_SAMPLE_STATE);
  if (!sample) {
    std::fprintf(stderr, "soak: the sample state does not read\n");
    std::exit(2);
  }
  Buckets b = std::move(*sample);
  for (int i = 0; i < 6; ++i) {
    check::Try t;
    t.ID = "try-17429850000000000" + std::to_string(10 + i);
    t.Repository = i % 2 ? "acme/api" : "acme/tools";
    char head[41];
    std::snprintf(head, sizeof head, "%040x", 0xbeef00 + i);
    t.Head = head;
    t.Trunk = i % 2 ? "0f1e2d3c4b5a69788796a5b4c3d2e1f001234567" : "6b6d1e575c5913bab1622dc6c215437e214e506f";
    t.State = i % 3 ? "queued" : "running";
    t.Asked = base::Time::FromUnixNanos(1742985000000000000 + i);
    b["tries"][t.ID] = check::encodeTry(t);
  }
  // A foreign value and an empty one: neither counts nor answers.
  b["tries"]["try-9"] = R"({"note":"not a try"})";
  return b;
}

// ---- The expected answers ----

struct Sig {
  std::string word;  // get, keys or create
  std::string bucket;
  std::string key;
  friend bool operator==(const Sig&, const Sig&) = default;
  friend bool operator<(const Sig& a, const Sig& b) {
    return std::tie(a.word, a.bucket, a.key) < std::tie(b.word, b.bucket, b.key);
  }
  std::string text() const { return word + " " + bucket + (key.empty() ? "" : " " + key); }
};

struct Answer {
  std::string text;
  bool isError = false;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The host's words for fault k.
std::string faultText(uint64_t k) { return "injected fault #" + std::to_string(k); }
// Stand-ins for the fault numbers in an expected answer: the request's place plus this.
constexpr uint64_t kPlace = 900000000000;

// One run of a tool over the buckets in memory: the requests it makes, in order, with the
// chosen ones failing as the host refuses them, each with the words of fault kPlace + its place.
struct Eval {
  const Buckets* buckets;
  std::set<size_t> failing;
  std::vector<Sig> requests;
  bool created = false;

  base::Status fault(Sig s) {
    requests.push_back(std::move(s));
    size_t at = requests.size() - 1;
    if (failing.contains(at)) return base::Fail(faultText(kPlace + at));
    return {};
  }
  base::Result<std::vector<std::string>> keys(const std::string& bucket) {
    if (auto st = fault({"keys", bucket, ""}); !st) return base::Fail(st.error());
    std::vector<std::string> out;
    if (auto b = buckets->find(bucket); b != buckets->end())
      for (const auto& [k, v] : b->second) out.push_back(k);
    std::reverse(out.begin(), out.end());
    return out;
  }
  base::Result<json::Held> get(const std::string& bucket, std::string_view key) {
    if (auto st = fault({"get", bucket, std::string(key)}); !st) return base::Fail(st.error());
    if (auto b = buckets->find(bucket); b != buckets->end())
      if (auto v = b->second.find(std::string(key)); v != b->second.end()) return *json::Hold(v->second);
    return json::Held{};
  }
};

check::StateRead readOf(Eval* e, const std::string& bucket) {
  return check::StateRead{
      [e, bucket] { return e->keys(bucket); },
      [e, bucket](std::string_view key) { return e->get(bucket, key); },
  };
}

class EvalStore final : public check::TryStore {
 public:
  explicit EvalStore(Eval* e) : e_(e) {}
  base::Status Create(std::string_view key, std::string_view) const override {
    e_->created = true;
    return e_->fault({"create", "tries", std::string(key)});
  }
  base::Result<json::Held> Get(std::string_view key) const override { return e_->get("tries", key); }
  base::Result<std::vector<std::string>> Keys() const override { return e_->keys("tries"); }

 private:
  Eval* e_;
};

struct Plan {
  std::string tool;
  std::string args;
};

const std::vector<Plan>& plans() {
  static const std::vector<Plan> p = {
      {"checker_verdicts", "{}"},
      {"checker_verdicts", R"({"group":"release/2.4"})"},
      {"checker_verdicts", R"({"group":"nope"})"},
      {"checker_pull", R"({"repository":"acme/api","number":17})"},
      {"checker_pull", R"({"repository":"brimble/hq","number":412})"},
      {"checker_pull", R"({"repository":"acme/web","number":4.9})"},
      {"checker_pull", R"({"repository":"acme/web","number":33})"},
      {"checker_pull", R"({"repository":"acme/api","number":999})"},
      {"checker_kept", "{}"},
      {"checker_kept", R"({"level":"unit"})"},
      {"checker_kept",
       R"({"level":"unit","digest":"1722ddd76c4af785f44b8a87e53d51883a83b1d3038bad65f6b4539c128b49a0"})"},
      {"checker_kept", R"({"level":"unit","digest":"0a1b2c3d"})"},
      {"checker_kept", R"({"level":"system","digest":"0a1b2c3d"})"},
      {"checker_previews", "{}"},
      {"checker_previews", R"({"repository":"acme/api"})"},
      {"checker_previews", R"({"head":"9e8d7c6"})"},
      {"checker_previews", R"({"head":"9e8d"})"},
      {"checker_status", "{}"},
      {"checker_status", R"({"ignored":true})"},
      {"checker_try", R"({"repository":"acme/web","head":")" + kOpenHead + R"(","level":"integration"})"},
      {"checker_try",
       R"({"repository":" Acme/Web.git ","head":")" + kOpenHead + R"(","level":"integration","trunk":"main"})"},
      {"checker_try", R"({"repository":"acme/api","head":"0123456789abcdef0123456789abcdef01234567"})"},
      {"checker_try", R"({"repository":"brimble/hq","head":"0123456789abcdef0123456789abcdef01234567"})"},
      {"checker_try", R"({"repository":"acme/nope","head":"0123456789abcdef0123456789abcdef01234567"})"},
      {"checker_try", R"({"repository":"acme/api","head":"0123"})"},
      {"checker_try_read", R"({"id":"try-1742983200500000000"})"},
      {"checker_try_read", R"({"id":"try-1742985000000000011"})"},
      {"checker_try_read", R"({"id":"try-1"})"},
      {"checker_try_read", R"({"id":"try-1x"})"},
  };
  return p;
}

// Runs plan over the buckets with the given requests failing: the answer and the requests made.
Answer evaluate(const Plan& plan, Eval& e) {
  check::Reader r;
  r.VerdictState = readOf(&e, "verdicts");
  r.KeptState = readOf(&e, "kept");
  r.CandidateState = readOf(&e, "wirl-delivery-indexer.candidates");
  r.PreviewState = readOf(&e, "previews");
  r.PlansState = readOf(&e, "wirl-controller.plans-building");
  r.StepStates = {{"wirl-build-go", readOf(&e, "wirl-build-go.steps")},
                  {"wirl-build-node", readOf(&e, "wirl-build-node.steps")}};
  r.Capacity = Capacity;
  check::Trying trying;
  trying.Tries = std::make_shared<EvalStore>(&e);
  // The model's requests are counted in the order they are made: one at a time.
  trying.ReadWindow = 1;
  // The gate's trunk heads as the program reads them.
  trying.Trunks = [&e]() -> base::Result<check::TrunkHeads> {
    auto v = e.get("wirl-delivery-gate.source", "main");
    if (!v) return base::Fail(v.error());
    if (v->empty()) return check::TrunkHeads{};
    auto s = wirl::delivery::DecodeSource(**v);
    if (!s) return base::Fail(s.error());
    return s->Heads;
  };
  std::vector<wirl::stdio::Tool> tools = Tools(r);
  for (auto& t : TryTools(trying)) tools.push_back(std::move(t));
  for (const auto& t : tools) {
    if (t.Name != plan.tool) continue;
    auto doc = json::Parse(plan.args);
    auto got = t.Run(wirl::stdio::Call{}, doc->root());
    return got ? Answer{*got, false} : Answer{got.error().text(), true};
  }
  return {"no tool " + plan.tool, true};
}

// ---- The host ----

struct Fault {
  Sig sig;
};

// The soak's script for the test host: the local host's own answering code over an in-memory
// store of the buckets, listing keys in an order of its own each time, with numbered faults on
// a share of the requests and a share of the replies delayed.
class Host {
 public:
  Host(const Buckets& buckets, double faultRate, uint64_t seed)
      : state_(testhost::BucketsOf(buckets), shuffled(seed)),
        pauses_({0.6, std::chrono::microseconds(3000), {}}, seed),
        faultRate_(faultRate),
        rng_(seed) {}
  ~Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The link the replies go out on, once it is up.
  void attach(testhost::Link* link) { link_ = link; }
  // Writes one line to the program, whole.
  void write(const std::string& line) { link_->send(line); }

  void setFaultRate(double r) { faultRate_ = r; }
  // A share of the replies waits up to `most` before it is written.
  void setDelays(double share, std::chrono::microseconds most) { pauses_.set({share, most, {}}); }
  void put(const std::string& bucket, const std::string& key, std::string value) {
    state_.put(bucket, key, json::Raw{std::move(value)});
  }
  void clearTries() { state_.clear("tries"); }
  // key -> stored value of one bucket as it stands.
  std::map<std::string, std::string> bucket(const std::string& name) {
    testhost::Buckets all = state_.buckets();
    std::map<std::string, std::string> out;
    for (auto& [k, v] : all[name]) out[k] = std::move(v.bytes);
    return out;
  }

  // A request line of the program, from the reading thread.
  void request(const std::string& line) {
    auto req = testhost::ReadRequest(line);
    if (!req) {
      problem("a request that is no kept-state request: " + line.substr(0, 200));
      return;
    }
    auto idv = json::Parse(req->id.empty() ? "null" : req->id);
    if (!idv || !idv->root().isString() || idv->root().str().rfind("bundle-", 0) != 0) {
      problem("a request without a bundle id");
      return;
    }
    std::string id = idv->root().str();
    uint64_t n = std::strtoull(id.c_str() + 7, nullptr, 10);
    if (n >= seen_.size()) seen_.resize(std::max<size_t>(n + 1, seen_.size() * 2), false);
    if (seen_[n]) problem("the request id " + id + " came twice");
    seen_[n] = true;
    Sig sig{req->word(), req->bucket(), req->key()};

    std::optional<devhost::Fault> fault;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < faultRate_) {
      std::lock_guard lock(fmu_);
      fault = devhost::Fault{req->method, "", "", -32000, faultText(faults_.size())};
      faults_.push_back({sig});
    } else if (sig.word == "create") {
      ++creates_;
    }
    if (std::string reply = state_.answer(std::move(*req), fault); !reply.empty())
      link_->send(std::move(reply), pauses_.next());
  }

  uint64_t requests() const { return state_.answered(); }
  std::vector<Fault> faults() {
    std::lock_guard lock(fmu_);
    return faults_;
  }
  std::optional<Sig> fault(uint64_t k) {
    std::lock_guard lock(fmu_);
    if (k >= faults_.size()) return std::nullopt;
    return faults_[k].sig;
  }
  uint64_t creates() const { return creates_; }

 private:
  static devhost::AnswerOptions shuffled(uint64_t seed) {
    devhost::AnswerOptions options;
    options.shuffleSeed = seed;
    return options;
  }

  testhost::State state_;
  testhost::Pauses pauses_;
  testhost::Link* link_ = nullptr;
  std::atomic<double> faultRate_;
  std::mt19937_64 rng_;  // the reading thread's alone
  std::vector<bool> seen_;
  std::atomic<uint64_t> creates_{0};
  std::mutex fmu_;
  std::vector<Fault> faults_;
};

// ---- The callers ----

// The replies of the program to the callers' calls, by id.
class Replies {
 public:
  void expect(const std::string& id) {
    std::lock_guard lock(mu_);
    slots_[id];
  }
  // From the reading thread.
  void deliver(const std::string& id, std::string line) {
    Watchdog::moved();
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) {
      problem("a reply for " + id + ", which nobody sent");
      ++unexpected_;
      return;
    }
    if (it->second.count++ > 0) {
      problem(id + " was answered twice");
      ++unexpected_;
      return;
    }
    it->second.line = std::move(line);
    cv_.notify_all();
  }
  std::optional<std::string> await(const std::string& id, std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    auto& slot = slots_[id];
    if (!cv_.wait_for(lock, bound, [&] { return slot.count > 0; })) return std::nullopt;
    return std::move(slot.line);
  }
  uint64_t unexpected() {
    std::lock_guard lock(mu_);
    return unexpected_;
  }

 private:
  struct Slot {
    int count = 0;
    std::string line;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Slot> slots_;
  uint64_t unexpected_ = 0;
};

std::optional<Answer> answerIn(const std::string& line) {
  auto r = testhost::ReadToolReply(line);
  if (!r) return std::nullopt;
  return Answer{std::move(r->text), r->isError};
}

// What one checked answer needed from the host's faults.
struct Claim {
  int64_t k = -1;            // the fault the answer names; -1 when the answer does not show it
  std::vector<Sig> options;  // the requests whose failure gives the answer
};

struct Stats {
  uint64_t calls = 0, right = 0, wrong = 0, clean = 0, faulted = 0, unanswered = 0;
  uint64_t silentSuccess = 0;  // wrong answers that report success over a failed read they do not tell
  std::vector<Claim> claims;
  std::map<std::string, uint64_t> byTool;
};

// The fault numbers an answer names, in the order it names them, and the answer with each
// number taken out.
std::vector<uint64_t> faultsNamed(const std::string& text, std::string* bare = nullptr) {
  std::vector<uint64_t> out;
  if (bare) bare->clear();
  size_t from = 0;
  for (size_t at; (at = text.find("injected fault #", from)) != std::string::npos;) {
    size_t digits = at + 16, end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.push_back(std::strtoull(text.c_str() + digits, nullptr, 10));
    if (bare) bare->append(text, from, digits - from);
    from = end;
  }
  if (bare) bare->append(text, from);
  return out;
}

// The tools of the checker views tell every failed read their answer depends on, so a success of
// theirs that differs from the answer without faults must name each fault it stands on. The try
// tools keep passing over a try that cannot be got (the limit's listing), so their silent faults
// are not held against them.
bool tellsFailedReads(const Plan& plan) { return plan.tool.rfind("checker_try", 0) != 0; }

// Whether the expected run e gives the answer got once fault numbers are taken out, and each
// fault got names was injected on the request that e fails at that point. Adds the claims. With
// `strict`, every failing request of e must be named by the answer.
bool explains(Host& host, const Eval& e, const Answer& expected, const Answer& got, std::vector<Claim>& claims,
              bool strict = false) {
  if (e.created || expected.isError != got.isError) return false;
  std::string bareWant, bareGot;
  std::vector<uint64_t> places = faultsNamed(expected.text, &bareWant);
  std::vector<uint64_t> named = faultsNamed(got.text, &bareGot);
  if (bareWant != bareGot || places.size() != named.size()) return false;
  std::vector<Claim> out;
  std::set<size_t> shown;
  for (size_t i = 0; i < named.size(); ++i) {
    size_t at = size_t(places[i] - kPlace);
    if (places[i] < kPlace || !e.failing.contains(at)) return false;
    auto sig = host.fault(named[i]);
    if (!sig || !(*sig == e.requests[at])) return false;
    out.push_back({int64_t(named[i]), {e.requests[at]}});
    shown.insert(at);
  }
  for (size_t at : e.failing) {
    if (shown.contains(at)) continue;
    if (strict) return false;
    out.push_back({-1, {e.requests[at]}});
  }
  claims.insert(claims.end(), out.begin(), out.end());
  return true;
}

// Looks for `depth` failing requests, each after the one before in the run that fails those
// before it, that explain the answer: a depth-first walk kept on a stack of its own. The claims
// of the first run found that explains it, if any.
std::optional<std::vector<Claim>> search(Host& host, const Plan& plan, const Eval& clean, int depth, const Answer& got,
                                         bool strict) {
  // runs[k] is the run whose requests level k chooses from; next[k] the request it tries next.
  std::vector<Eval> runs{clean};
  std::vector<size_t> next{0};
  while (!next.empty()) {
    size_t k = next.size() - 1;
    size_t j = next[k];
    if (j >= runs[k].requests.size()) {
      runs.pop_back();
      next.pop_back();
      continue;
    }
    next[k] = j + 1;
    Eval e{runs[k].buckets, runs[k].failing, {}};
    e.failing.insert(j);
    Answer want = evaluate(plan, e);
    if (int(k) + 1 == depth) {
      if (std::vector<Claim> claims; explains(host, e, want, got, claims, strict)) return claims;
      continue;
    }
    runs.push_back(std::move(e));
    next.push_back(j + 1);
  }
  return std::nullopt;
}

// The run that fails, in order, the requests the faults named by the answer were injected on:
// each named fault fails the first request after the previous one that matches its request.
// Answers that name many faults (a status over a flaky host notes each) are explained this way
// at the cost of one run per fault.
bool followsNamed(Host& host, const Plan& plan, const Eval& clean, const Answer& got, std::vector<Claim>& claims,
                  bool strict) {
  std::vector<uint64_t> named = faultsNamed(got.text);
  if (named.empty()) return false;
  Eval e{clean.buckets, {}, clean.requests};
  size_t from = 0;
  for (uint64_t k : named) {
    auto sig = host.fault(k);
    if (!sig) return false;
    size_t at = from;
    while (at < e.requests.size() && !(e.requests[at] == *sig)) ++at;
    if (at == e.requests.size()) return false;
    Eval next{clean.buckets, e.failing, {}};
    next.failing.insert(at);
    evaluate(plan, next);
    e = std::move(next);
    from = at + 1;
  }
  Eval last{clean.buckets, e.failing, {}};
  Answer want = evaluate(plan, last);
  return explains(host, last, want, got, claims, strict);
}

// Checks one answer against the host's faults: true, with the faults it needs claimed, when the
// answer is the tool's own over the buckets with some of its requests failing (those it names,
// or up to four found by search).
bool check(const Buckets& buckets, Host& host, const Plan& plan, const Answer& got, Stats& st) {
  Eval clean{&buckets, {}, {}};
  if (evaluate(plan, clean) == got && !clean.created) {
    ++st.clean;
    return true;
  }
  bool strict = !got.isError && tellsFailedReads(plan);
  // One failing request that the answer does not name may be any of several alike.
  if (faultsNamed(got.text).empty()) {
    Claim one{-1, {}};
    for (size_t i = 0; i < clean.requests.size(); ++i) {
      Eval e{&buckets, {i}, {}};
      std::vector<Claim> c;
      if (explains(host, e, evaluate(plan, e), got, c)) one.options.push_back(clean.requests[i]);
    }
    if (!one.options.empty() && strict) {
      // A success over a failed read that it does not tell.
      ++st.silentSuccess;
      return false;
    }
    if (!one.options.empty()) {
      st.claims.push_back(one);
      ++st.faulted;
      return true;
    }
  }
  if (followsNamed(host, plan, clean, got, st.claims, strict)) {
    ++st.faulted;
    return true;
  }
  for (int n = 1; n <= 4; ++n) {
    if (auto found = search(host, plan, clean, n, got, strict)) {
      st.claims.insert(st.claims.end(), found->begin(), found->end());
      ++st.faulted;
      return true;
    }
  }
  return false;
}

// Matches the answers' claims to the host's faults: each fault reached exactly one request, so
// no fault may be claimed twice. False when the claims cannot all be met.
bool settle(const std::vector<Claim>& claims, const std::vector<Fault>& faults, uint64_t& shown, uint64_t& named) {
  std::map<Sig, int64_t> left;
  for (const auto& f : faults) ++left[f.sig];
  std::set<int64_t> taken;
  bool ok = true;
  std::vector<const Claim*> silent;
  for (const auto& c : claims) {
    if (c.k < 0) {
      silent.push_back(&c);
      continue;
    }
    if (!taken.insert(c.k).second) {
      problem("fault #" + std::to_string(c.k) + " is named by two answers");
      ok = false;
    }
    --left[c.options.front()];
    ++named;
  }
  // The answers with one possible request first.
  std::stable_sort(silent.begin(), silent.end(),
                   [](const Claim* a, const Claim* b) { return a->options.size() < b->options.size(); });
  for (const Claim* c : silent) {
    bool met = false;
    for (const auto& sig : c->options) {
      if (left[sig] > 0) {
        --left[sig];
        met = true;
        break;
      }
    }
    if (!met) {
      problem("an answer needs a failed " + c->options.front().text() + ", but no such fault is left");
      ok = false;
    }
  }
  shown = named + silent.size();
  return ok;
}

struct Rig {
  Host host;
  Replies replies;
  testhost::Served served;
  testhost::Link link;

  explicit Rig(const Buckets& buckets, uint64_t seed, const wirl::stdio::Options& options = {})
      : host(buckets, 0.0, seed),
        served("", Catalogue(), options),
        link(
            served.fromProgram(), [this](std::string_view bytes) { return base::WriteAll(served.toProgram(), bytes); },
            [this] { served.closeInput(); }, [this](std::string line) { onLine(std::move(line)); }) {
    host.attach(&link);
  }

  void onLine(std::string line) {
    // A last piece without its line end is no line.
    if (line.back() != '\n') return;
    line.pop_back();
    auto doc = json::Parse(line);
    if (!doc || !doc->root().isObject() || !base::ValidUTF8(line)) {
      problem("the program wrote a line that is no JSON object: " + line.substr(0, 200));
      return;
    }
    json::Value root = doc->root();
    if (root.find("method")) {
      host.request(line);
    } else if (auto id = root.find("id")) {
      replies.deliver(std::string(id->source()), std::move(line));
    } else {
      problem("a line that is neither a request nor a reply");
    }
  }

  // Ends the input; the loop returns, then its output is closed so the reader ends. Every call
  // has answered by now, so neither side writes any more.
  void finish() {
    link.close();
    if (auto served_ = served.awaitEnd(); !served_) problem("the serve loop failed: " + served_.error().text());
    link.joinReader();
  }
};

// The callers' figures and claims together.
Stats total(const std::vector<Stats>& stats) {
  Stats all;
  for (const auto& s : stats) {
    all.calls += s.calls;
    all.right += s.right;
    all.wrong += s.wrong;
    all.clean += s.clean;
    all.faulted += s.faulted;
    all.unanswered += s.unanswered;
    all.silentSuccess += s.silentSuccess;
    all.claims.insert(all.claims.end(), s.claims.begin(), s.claims.end());
    for (const auto& [t, n] : s.byTool) all.byTool[t] += n;
  }
  return all;
}

void soak(Rig& rig, const Buckets& buckets, uint64_t calls, int callers, double faultRate) {
  rig.host.setFaultRate(faultRate);
  std::atomic<uint64_t> next{0};
  std::vector<Stats> stats(static_cast<size_t>(callers));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(size_t(callers));
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      Stats& st = stats[size_t(c)];
      for (uint64_t i; (i = next++) < calls;) {
        const Plan& plan = plans()[i % plans().size()];
        // Ids alternate between numbers and texts: each must come back as the same JSON value.
        std::string id = i % 2 ? std::to_string(i) : "\"c-" + std::to_string(i) + "\"";
        rig.replies.expect(id);
        rig.host.write(testhost::CallLine(id, plan.tool, plan.args));
        ++st.calls;
        ++st.byTool[plan.tool];
        auto line = rig.replies.await(id, 120s);
        if (!line) {
          problem("no reply to " + id + " (" + plan.tool + ")");
          ++st.unanswered;
          ++st.wrong;
          continue;
        }
        auto got = answerIn(*line);
        if (!got) {
          problem("the reply to " + id + " is no tool result: " + line->substr(0, 200));
          ++st.wrong;
          continue;
        }
        if (check(buckets, rig.host, plan, *got, st)) {
          ++st.right;
        } else {
          ++st.wrong;
          problem("wrong answer to " + plan.tool + " " + plan.args + ": " + got->text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  Stats all = total(stats);
  auto faults = rig.host.faults();
  uint64_t shown = 0, named = 0;
  bool settled = settle(all.claims, faults, shown, named);
  uint64_t requests = rig.host.requests();
  uint64_t checked = all.right + all.wrong, silent = shown - named;
  std::printf("soak: %llu calls from %d callers in %.1f s (%.0f calls/s), %llu host requests (%.1f per call)\n",
              (unsigned long long)all.calls, callers, secs, double(all.calls) / secs, (unsigned long long)requests,
              double(requests) / double(all.calls));
  std::printf("  calls by tool:");
  for (auto& [t, n] : all.byTool) std::printf(" %s %llu", t.c_str(), (unsigned long long)n);
  std::printf("\n  faults injected: %zu (%.2f%% of requests); shown in answers: %llu (named by the answer: %llu, "
              "silent: %llu); without a visible effect: %llu\n",
              faults.size(), 100.0 * double(faults.size()) / double(requests), (unsigned long long)shown,
              (unsigned long long)named, (unsigned long long)silent,
              (unsigned long long)(faults.size() - std::min<uint64_t>(shown, faults.size())));
  std::printf("  answers checked: %llu; right: %llu (as without faults: %llu, as with the host's faults: %llu); "
              "wrong: %llu (successes over a failed read they do not tell: %llu)\n",
              (unsigned long long)checked, (unsigned long long)all.right, (unsigned long long)all.clean,
              (unsigned long long)all.faulted, (unsigned long long)all.wrong, (unsigned long long)all.silentSuccess);
  std::printf("  replies: calls without one: %llu; replies to no call or a second one: %llu; faults settled: %s; "
              "tries written: %llu\n",
              (unsigned long long)all.unanswered, (unsigned long long)rig.replies.unexpected(), settled ? "yes" : "no",
              (unsigned long long)rig.host.creates());
  if (rig.host.creates() != 0) problem("the soak's asks wrote a try");
  if (!settled) problem("the answers' faults do not settle with the host's");
}

// Fifty asks of distinct heads at once against an empty tries bucket, round after round.
void contention(Rig& rig, int rounds) {
  rig.host.setFaultRate(0.0);
  std::vector<int> admittedBy;
  for (int round = 0; round < rounds; ++round) {
    rig.host.clearTries();
    constexpr int kAsks = 50;
    std::vector<std::string> heads(kAsks);
    std::vector<std::thread> askers;
    std::vector<std::optional<Answer>> answers(kAsks);
    for (int i = 0; i < kAsks; ++i) {
      char head[41];
      std::snprintf(head, sizeof head, "%040lx", 0xc0ffee000L + round * 100L + i);
      heads[size_t(i)] = head;
      askers.emplace_back([&, i] {
        std::string id = "\"ask-" + std::to_string(round) + "-" + std::to_string(i) + "\"";
        rig.replies.expect(id);
        rig.host.write(
            testhost::CallLine(id, "checker_try", R"({"repository":"acme/api","head":")" + heads[size_t(i)] + "\"}"));
        auto line = rig.replies.await(id, 120s);
        if (line) answers[size_t(i)] = answerIn(*line);
      });
    }
    for (auto& t : askers) t.join();
    auto tries = rig.host.bucket("tries");
    std::map<std::string, int> admitted;
    int refused = 0, lost = 0;
    for (int i = 0; i < kAsks; ++i) {
      const auto& a = answers[size_t(i)];
      if (!a) {
        problem("an ask got no answer");
        continue;
      }
      if (!a->isError) {
        auto doc = json::Parse(a->text);
        std::string id = doc ? json::TextMember(doc->root(), "id").value_or("") : "";
        if (!admitted.emplace(id, i).second) problem(id + " was answered to two asks");
      } else if (a->text.find(" tries wait or run, the most at once: ") != std::string::npos) {
        ++refused;
      } else if (a->text.rfind("the try try-", 0) == 0) {
        ++lost;
      } else {
        problem("an ask was refused with: " + a->text);
      }
    }
    for (const auto& [key, value] : tries) {
      auto t = check::DecodeTry(json::Raw{value});
      auto asked = admitted.find(key);
      if (!t || asked == admitted.end() || t->Head != heads[size_t(asked->second)])
        problem(key + " is stored but was not admitted for its head");
    }
    for (const auto& [id, i] : admitted)
      if (!tries.contains(id)) problem(id + " was answered but not stored");
    std::printf("tries: round %d: %zu of %d asks admitted, %d refused at the limit, %d lost to a same-nanosecond id\n",
                round + 1, admitted.size(), kAsks, refused, lost);
    admittedBy.push_back(int(admitted.size()));
  }
  if (!admittedBy.empty()) {
    std::sort(admittedBy.begin(), admittedBy.end());
    std::printf("tries: admitted per round of 50: min %d, median %d, max %d (the limit the listings aim at: 4)\n",
                admittedBy.front(), admittedBy[admittedBy.size() / 2], admittedBy.back());
  }
}

// Calls whose requests time out about as often as they are answered: the wait is set from the
// round trip measured first, and the host answers every request after up to twice the wait, so
// that many replies come late, some at the very moment the wait ends. Each call reads a key of
// its own whose value names it: its answer is its own value or the time-out's words, never
// another call's value, and a late reply reaches nobody.
// The digest that call i reads: 16 hex digits.
std::string raceDigest(uint64_t i) {
  char d[17];
  std::snprintf(d, sizeof d, "%016llx", (unsigned long long)i);
  return std::string(d);
}

struct RaceCounts {
  std::atomic<uint64_t> own{0}, timedOut{0};
  bool timed = false;         // whether the round trips are kept
  std::vector<double> trips;  // in milliseconds, in the order they ended
};

// Calls from..to by all callers.
void raceBatch(Rig& rig, int callers, uint64_t from, uint64_t to, const std::string& words, RaceCounts& n) {
  std::atomic<uint64_t> next{from};
  std::mutex tm;
  std::vector<std::thread> threads;
  threads.reserve(size_t(callers));
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (uint64_t i; (i = next++) < to;) {
        std::string id = "\"race-" + std::to_string(i) + "\"";
        rig.replies.expect(id);
        auto sent = Clock::now();
        rig.host.write(testhost::CallLine(id, "checker_kept", R"({"level":"unit","digest":")" + raceDigest(i) + "\"}"));
        auto line = rig.replies.await(id, 120s);
        if (n.timed) {
          std::lock_guard lock(tm);
          n.trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        auto got = line ? answerIn(*line) : std::nullopt;
        if (!got) {
          problem("no answer to " + id);
        } else if (!got->isError &&
                   got->text == R"({"kept":{"unit.)" + raceDigest(i) + R"(":{"digest":")" + raceDigest(i) + R"("}}})") {
          ++n.own;
        } else if (got->isError && got->text == words) {
          ++n.timedOut;
        } else {
          problem("the answer to " + id + " is another's: " + got->text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

void racing(Rig& rig, const Buckets& buckets, uint64_t calls, int callers) {
  const uint64_t probes = 512;
  auto fill = [&](Rig& r) {
    for (uint64_t i = 0; i < calls + probes; ++i)
      r.host.put("kept", "unit." + raceDigest(i), R"({"digest":")" + raceDigest(i) + R"("})");
    r.host.setFaultRate(0.0);
  };
  fill(rig);

  RaceCounts probe;
  probe.timed = true;
  rig.host.setDelays(0.0, 1us);
  raceBatch(rig, callers, calls, calls + probes, "", probe);
  std::vector<double>& trips = probe.trips;
  std::sort(trips.begin(), trips.end());
  double median = trips.empty() ? 1.0 : trips[trips.size() / 2];
  auto wait = std::chrono::milliseconds(std::max<int64_t>(5, int64_t(3 * median) + 1));
  std::string words = "the runtime did not answer wirl/state.get in " +
                      base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());

  // A loop of its own whose requests wait that long.
  RaceCounts n;
  wirl::stdio::Options shortWait;
  shortWait.RequestTimeout = wait;
  Rig timed(buckets, 20250327, shortWait);
  fill(timed);
  timed.host.setDelays(1.0, std::chrono::duration_cast<std::chrono::microseconds>(2 * wait));
  raceBatch(timed, callers, 0, calls, words, n);
  timed.finish();
  std::printf("racing: %llu calls, each request waiting %lld ms (3 times the median round trip of %.2f ms) for a "
              "host that answers after up to %lld ms: %llu got their own value, %llu timed out, %llu other\n",
              (unsigned long long)calls, (long long)wait.count(), median, (long long)(2 * wait).count(),
              (unsigned long long)n.own.load(), (unsigned long long)n.timedOut.load(),
              (unsigned long long)(calls - n.own - n.timedOut));
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int callers = argc > 3 ? std::atoi(argv[3]) : 64;
  uint64_t races = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
  double faultRate = argc > 5 ? std::atof(argv[5]) / 100 : 0.01;
  ::unsetenv("WIRL_CHECKER_SETTINGS");
  ::unsetenv("WIRL_SERVED_MODULE");
  ::setenv("WIRL_CHECKER_CAPACITY", "ci-1=2, ci-2=1, ci-3=0", 1);
  Watchdog watchdog;
  Buckets buckets = fixture();
  {
    Rig rig(buckets, 20250326);
    Watchdog::phase("soak");
    soak(rig, buckets, calls, callers, faultRate);
    Watchdog::phase("contention");
    contention(rig, rounds);
    Watchdog::phase("racing");
    racing(rig, buckets, races, callers);
    Watchdog::phase("end");
    rig.finish();
  }
  if (problems > 0) {
    std::printf("soak: %d problems\n", problems.load());
    return 1;
  }
  std::printf("soak: every check held\n");
  return 0;
}
