// Heap allocations of the program per host request, counted (a driver, not a test): the
// program's catalogue serves in-process over pipes, and this driver plays the host with an
// instant store in memory, as bench_e2e does. Every operator new of the program's threads is
// counted while checker_verdicts runs over 2,000 verdicts (4,001 requests one at a time); the
// driver's own allocations are not. Then the allocations of 200 requests in a row (100 verdicts'
// and their candidates') are traced to where they were made, and the host link's own share (its
// request line, the routed reply, the entry read from it) is printed apart from the tool's
// decoding and answer. With the argument "where", the traced allocations are broken down by
// the function that made them, the link's stack by stack.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "catalogue.h"
#include "e2e/fixture.h"
#include "json/json.h"
#include "wirl-sdk/stdio/stdio.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
thread_local bool notCounted = false;  // the driver's thread, and the stack walk itself

// The stacks recorded while `tracing` is set: depth 8, at most kStacks distinct.
constexpr int kDepth = 8, kStacks = 4096;
constexpr long kTraced = 200;  // requests traced in a row
std::atomic<bool> tracing{false};
struct Stack {
  std::array<void*, kDepth> frames{};
  int depth = 0;
  long count = 0;
};
Stack stacks[kStacks];
std::atomic<int> stackCount{0};
std::atomic_flag stackLock = ATOMIC_FLAG_INIT;

void record() {
  notCounted = true;
  std::array<void*, kDepth + 2> raw{};
  int n = ::backtrace(raw.data(), int(raw.size()));
  // The first two frames are record() and operator new.
  int depth = std::max(0, n - 2);
  while (stackLock.test_and_set(std::memory_order_acquire)) {
  }
  int count = stackCount.load(std::memory_order_relaxed);
  bool found = false;
  for (int i = 0; i < count && !found; i++) {
    if (stacks[i].depth == depth && std::equal(raw.begin() + 2, raw.begin() + 2 + depth, stacks[i].frames.begin())) {
      stacks[i].count++;
      found = true;
    }
  }
  if (!found && count < kStacks) {
    std::copy(raw.begin() + 2, raw.begin() + 2 + depth, stacks[count].frames.begin());
    stacks[count].depth = depth;
    stacks[count].count = 1;
    stackCount.store(count + 1, std::memory_order_relaxed);
  }
  stackLock.clear(std::memory_order_release);
  notCounted = false;
}

void* counted(std::size_t n) {
  if (counting.load(std::memory_order_relaxed) && !notCounted) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (tracing.load(std::memory_order_relaxed)) record();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_allocs: %s\n", why.c_str());
  std::exit(1);
}

std::string symbol(void* at) {
  Dl_info info{};
  if (::dladdr(at, &info) == 0 || info.dli_sname == nullptr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", at);
    return buf;
  }
  int status = 0;
  char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : info.dli_sname;
  std::free(plain);
  if (out.size() > 110) out = out.substr(0, 107) + "...";
  return out;
}

// Reads lines from the program's output.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      if (size_t nl = buf_.find('\n', from_); nl != std::string::npos) {
        line.assign(buf_, from_, nl - from_);
        from_ = nl + 1;
        return true;
      }
      buf_.erase(0, from_);
      from_ = 0;
      char chunk[1 << 16];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t from_ = 0;
};

using benchfix::Buckets;

// The host's reply line to one kept-state request of the program, from the buckets.
std::string replyTo(const json::Value& root, Buckets& buckets, std::map<std::string, std::string>& keyLists,
                    std::string_view method) {
  auto params = root.find("params");
  std::string bucket = params->find("state")->str();
  std::string reply = "{\"id\":";
  reply += root.find("id")->source();
  reply += ",\"jsonrpc\":\"2.0\",\"result\":";
  if (method == "wirl/state.keys") {
    reply += keyLists[bucket];
  } else {
    std::string key = params->find("key")->str();
    auto& values = buckets[bucket];
    auto it = values.find(key);
    if (it == values.end()) {
      reply += "null";
    } else {
      reply += "{\"key\":";
      json::AppendString(reply, key);
      reply += ",\"revision\":1,\"value\":" + it->second + "}";
    }
  }
  reply += "}\n";
  return reply;
}

// The innermost function of the program's own units (the host link, the delivery records, the
// checker views) that a traced stack passes, helpers of json, base and std aside.
std::string unitOf(const Stack& st) {
  for (int f = 0; f < st.depth; f++) {
    std::string name = symbol(st.frames[size_t(f)]);
    if (name.rfind("wirl::", 0) == 0 || name.rfind("check::", 0) == 0) return name.substr(0, name.find('('));
  }
  return "(elsewhere)";
}

bool ofTheLink(const std::string& unit) { return unit.rfind("wirl::stdio::", 0) == 0; }

// Prints the traced allocations per host request: the link's own apart from the tool's; with
// `where`, by where they were made.
void printTraced(bool where) {
  int count = stackCount.load();
  std::vector<int> order(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) order[size_t(i)] = i;
  std::sort(order.begin(), order.end(), [](int a, int b) { return stacks[a].count > stacks[b].count; });
  long total = 0, link = 0;
  std::map<std::string, long> byUnit;
  std::vector<int> linkStacks;
  for (int i : order) {
    std::string at = unitOf(stacks[i]);
    total += stacks[i].count;
    byUnit[at] += stacks[i].count;
    if (ofTheLink(at)) {
      link += stacks[i].count;
      linkStacks.push_back(i);
    }
  }
  double per = double(kTraced);
  std::printf("of %ld host requests traced: %.1f allocations per host request; the host link's own %.1f (goal <= "
              "10: %s), the tool's decoding and answer %.1f\n",
              kTraced, double(total) / per, double(link) / per, double(link) / per <= 10 ? "met" : "MISSED",
              double(total - link) / per);
  if (!where) return;
  std::vector<std::pair<long, std::string>> rows;
  rows.reserve(byUnit.size());
  for (const auto& [at, n] : byUnit) rows.emplace_back(n, at);
  std::sort(rows.rbegin(), rows.rend());
  std::printf("per host request, by the innermost function of the program's own units:\n");
  for (const auto& [n, at] : rows) std::printf("%6.2f  %s\n", double(n) / per, at.c_str());
  std::printf("the host link's own, stack by stack:\n");
  for (int i : linkStacks) {
    std::printf("%6.2f", double(stacks[i].count) / per);
    for (int f = 0; f < stacks[i].depth; f++) std::printf("  %s\n      ", symbol(stacks[i].frames[size_t(f)]).c_str());
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  notCounted = true;
  signal(SIGPIPE, SIG_IGN);
  bool where = argc > 1 && std::string_view(argv[1]) == "where";
  constexpr int kGroups = 2000;
  Buckets buckets = benchfix::MakeBuckets(kGroups);
  std::map<std::string, std::string> keyLists;
  for (const auto& [name, values] : buckets) {
    json::Writer w;
    w.beginArray();
    for (const auto& kv : values) w.str(kv.first);
    w.endArray();
    keyLists[name] = w.take();
  }

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  auto tools = Catalogue();
  std::thread loop([&] { (void)wirl::stdio::ServeOn("bench", tools, in[0], out[1]); });
  Lines lines(out[0]);

  auto once = [&](int id, bool trace) {
    allocations = 0;
    counting = true;
    base::WriteAll(in[1],
                   "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                       ",\"method\":\"tools/call\",\"params\":{\"name\":\"checker_verdicts\",\"arguments\":{}}}\n");
    long requests = 0;
    std::string line;
    for (;;) {
      if (!lines.next(line)) die("the loop ended");
      auto doc = json::Parse(line);
      if (!doc) die("a line that is not JSON");
      auto method = doc->root().find("method");
      if (!method) break;  // the answer
      ++requests;
      // What the program allocates from a reply to its next request: kTraced requests from
      // the 1,001st on (a verdict's, then its candidate's, and so on).
      tracing = trace && requests > 1001 && requests <= 1001 + kTraced;
      std::string reply = replyTo(doc->root(), buckets, keyLists, method->str());
      base::WriteAll(in[1], reply);
    }
    counting = false;
    tracing = false;
    if (line.find("\"isError\"") != std::string::npos) die("checker_verdicts failed: " + line.substr(0, 300));
    return std::make_pair(allocations.load(), requests);
  };

  once(1, false);  // the first call also makes what lives for the process
  long best = 0, requests = 0;
  for (int round = 2; round <= 4; round++) {
    auto [n, r] = once(round, false);
    if (round == 2 || n < best) best = n, requests = r;
  }
  std::printf("checker_verdicts over %d verdicts: %ld requests, %ld heap allocations: %.1f per host request "
              "(goal <= 10: %s)\n",
              kGroups, requests, best, double(best) / double(requests),
              double(best) / double(requests) <= 10 ? "met" : "MISSED");
  once(5, true);
  printTraced(where);
  ::close(in[1]);
  loop.join();
  std::fflush(stdout);
  std::_Exit(0);
}
