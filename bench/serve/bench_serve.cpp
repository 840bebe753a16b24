// Figures of the serve loop, printed (not a test):
// 1. pings answered per second over a pipe: 100,000 pipelined pings to the built program;
// 2. reading and dispatching one 16 MiB line (a tools/call whose argument is one ~16 MiB
//    string, to an in-process serve loop whose tool reads that argument), beside simdjson's
//    DOM parse of the same bytes, and their ratio;
// 3. an embedded loop over the memory transport with 100 calls waiting on a get each: the time
//    from the end of the input to the last of them failed, beside the 10 ms goal;
// 4. 5,000 calls waiting on a get each from a host that never answers, with a short request
//    time-out: from the first time-out to the last, beside the time-out and the time the calls
//    took to go in.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <simdjson.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/child.h"
#include "base/io.h"
#include "json/json.h"
#include "wirl-sdk/stdio/state.h"
#include "wirl-sdk/stdio/stdio.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void writeAll(int fd, const std::string& data) {
  if (!base::WriteAll(fd, data)) {
    std::perror("write");
    std::exit(1);
  }
}

void pings() {
  constexpr size_t kPings = 100000;
  std::string input;
  for (size_t i = 1; i <= kPings; i++) {
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  }
  double best = 1e300;
  for (int round = 0; round < 5; round++) {
    base::ChildOptions options;
    options.argv = {WIRL_PROGRAM};
    options.clearWirl = true;
    auto child = base::Child::Start(options);
    if (!child) {
      std::fprintf(stderr, "cannot start the program: %s\n", child.error().text().c_str());
      std::exit(1);
    }
    base::Child& c = **child;
    auto t0 = Clock::now();
    std::thread writer([&] {
      if (!c.write(input)) std::exit(1);
      c.closeInput();
    });
    std::string line;
    size_t got = 0;
    while (got < kPings && c.readLine(line)) ++got;
    double ms = millisSince(t0);
    writer.join();
    c.wait();
    if (got < kPings) {
      std::fprintf(stderr, "the program stopped answering\n");
      std::exit(1);
    }
    best = std::min(best, ms);
  }
  std::printf("pings: %zu pipelined over a pipe to the program in %.1f ms (best of 5): %.0f pings/s\n", kPings, best,
              kPings / (best / 1000.0));
}

// The time the bytes alone take through a pipe into a buffer already touched: a floor that no
// reader of a pipe goes under.
double pipeFloor(const std::string& withEnd, int rounds) {
  std::unique_ptr<char[]> buf(new char[withEnd.size()]);
  std::memset(buf.get(), 0, withEnd.size());
  double best = 1e300;
  for (int round = 0; round < rounds; round++) {
    int p[2];
    if (::pipe(p) != 0) std::exit(1);
    auto t0 = Clock::now();
    std::thread writer([&] { writeAll(p[1], withEnd); });
    size_t got = 0;
    while (got < withEnd.size()) {
      ssize_t n = ::read(p[0], buf.get() + got, withEnd.size() - got);
      if (n <= 0) std::exit(1);
      got += size_t(n);
    }
    best = std::min(best, millisSince(t0));
    writer.join();
    ::close(p[0]);
    ::close(p[1]);
  }
  return best;
}

// The best of `rounds` parses of line by simdjson's DOM parser.
double simdjsonMillis(const std::string& line, int rounds) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(line);
  double best = 1e300;
  size_t sink = 0;
  for (int round = 0; round < rounds; round++) {
    auto t0 = Clock::now();
    auto doc = parser.parse(padded);
    if (doc.error()) std::exit(1);
    sink += doc.is_object();
    best = std::min(best, millisSince(t0));
  }
  if (sink == 0) std::puts("");
  return best;
}

void bigLine() {
  constexpr int kRounds = 15;
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read","arguments":{"text":")";
  std::string tail = "\"}}}";
  std::string line = head + std::string(16 * 1024 * 1024 - 256 - head.size() - tail.size(), 'x') + tail;
  std::string withEnd = line + "\n";
  const size_t want = line.size() - head.size() - tail.size();

  std::atomic<size_t> seen{0};
  wirl::stdio::Tool read;
  read.Name = "read";
  read.Run = [&seen](const wirl::stdio::Call&, json::Value args) -> base::Result<std::string> {
    auto text = args.find("text");
    seen = text ? text->str().size() : 0;
    return std::to_string(seen.load());
  };
  std::vector<wirl::stdio::Tool> tools{read};

  // Over a pipe, as the host writes: one serve loop, a line per round.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  std::thread loop([&] { (void)wirl::stdio::ServeOn("bench", tools, in[0], out[1]); });
  base::LineSplitter answers(out[0]);
  std::string answer;
  double overPipe = 1e300;
  for (int round = 0; round < kRounds; round++) {
    seen = 0;
    auto t0 = Clock::now();
    std::thread writer([&] { writeAll(in[1], withEnd); });
    bool answered = answers.next(answer);
    double ms = millisSince(t0);
    writer.join();
    if (!answered || seen != want) {
      std::fprintf(stderr, "the tool did not read the argument\n");
      std::exit(1);
    }
    overPipe = std::min(overPipe, ms);
  }
  ::close(in[1]);
  loop.join();

  // From a file in memory: the same loop work without the pipe's copying (a new loop per round,
  // so its buffer grows from 1 MiB each time).
  double fromFile = 1e300;
  for (int round = 0; round < kRounds; round++) {
    int fd = ::memfd_create("line", 0);
    writeAll(fd, withEnd);
    ::lseek(fd, 0, SEEK_SET);
    seen = 0;
    auto t0 = Clock::now();
    (void)wirl::stdio::ServeOn("bench", tools, fd, out[1]);
    bool answered = answers.next(answer);
    double ms = millisSince(t0);
    ::close(fd);
    if (!answered || seen != want) {
      std::fprintf(stderr, "the tool did not read the argument\n");
      std::exit(1);
    }
    fromFile = std::min(fromFile, ms);
  }

  double theirs = simdjsonMillis(line, kRounds);
  double floor = pipeFloor(withEnd, kRounds);

  std::printf("one %.1f MiB line (best of %d): simdjson::dom::parser::parse %.2f ms\n", line.size() / 1048576.0,
              kRounds, theirs);
  std::printf("  read over a pipe and dispatched, the tool reading the string: %.2f ms, %.2fx simdjson\n", overPipe,
              overPipe / theirs);
  std::printf("    of which the bytes through the pipe alone take %.2f ms (%.2fx); the rest %.2f ms (%.2fx)\n", floor,
              floor / theirs, overPipe - floor, (overPipe - floor) / theirs);
  std::printf(
      "  read from a file in memory by a new loop (its buffer grows from 1 MiB) and dispatched: %.2f ms, %.2fx simdjson\n",
      fromFile, fromFile / theirs);
}

}  // namespace

namespace {

void endReachesWaiters() {
  constexpr int kCalls = 100;
  auto host = std::make_shared<wirl::stdio::MemoryTransport>();
  std::atomic<int> failed{0};
  std::atomic<int64_t> lastNs{0};
  wirl::stdio::Tool get;
  get.Name = "get";
  get.Run = [&](const wirl::stdio::Call& call, json::Value) -> base::Result<std::string> {
    auto e = wirl::stdio::KeptState(call, "b").Get("k");
    if (!e) {
      lastNs.store(Clock::now().time_since_epoch().count());
      failed.fetch_add(1);
    }
    return std::string("null");
  };
  std::vector<wirl::stdio::Tool> tools{get};
  std::thread loop([&] { (void)wirl::stdio::ServeOver("bench", tools, host, {}); });
  for (int i = 0; i < kCalls; i++)
    host->Send("{\"id\":" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"get"}})");
  for (int i = 0; i < kCalls; i++) {
    if (!host->Next(std::chrono::seconds(10))) {
      std::fprintf(stderr, "bench_serve: a call sent no request\n");
      std::exit(1);
    }
  }
  auto t0 = Clock::now();
  host->CloseInput();
  loop.join();
  while (failed.load() < kCalls && millisSince(t0) < 5000) std::this_thread::yield();
  double ms = failed.load() == kCalls ? double(lastNs.load() - t0.time_since_epoch().count()) / 1e6 : -1;
  std::printf("3. the end of the input with %d requests waiting (embedded, memory transport)\n", kCalls);
  std::printf("   %d of %d failed, the last %.3f ms after the end | goal 10 ms (%s)\n", failed.load(), kCalls, ms,
              ms >= 0 && ms <= 10 ? "met" : "MISSED");
}

}  // namespace

namespace {

void silentHost() {
  constexpr int kCalls = 5000;
  constexpr auto kTimeout = std::chrono::milliseconds(500);
  auto host = std::make_shared<wirl::stdio::MemoryTransport>();
  std::atomic<int> timedOut{0};
  wirl::stdio::Tool get;
  get.Name = "get";
  get.Run = [&](const wirl::stdio::Call& call, json::Value) -> base::Result<std::string> {
    auto e = wirl::stdio::KeptState(call, "b").Get("k");
    if (!e) timedOut.fetch_add(1);
    return std::string("null");
  };
  std::vector<wirl::stdio::Tool> tools{get};
  wirl::stdio::Options options;
  options.RequestTimeout = kTimeout;
  std::thread loop([&] { (void)wirl::stdio::ServeOver("bench", tools, host, options); });
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; i++)
    host->Send("{\"id\":" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"get"}})");
  // Every line the loop writes is a get (never answered) or a call's answer, which comes once its
  // get timed out: the answers' times are the time-outs'.
  int requests = 0, answers = 0;
  double lastRequest = 0, first = 0, last = 0;
  while (answers < kCalls) {
    auto line = host->Next(std::chrono::seconds(30));
    if (!line) {
      std::fprintf(stderr, "bench_serve: %d of %d calls answered, then nothing for 30 s\n", answers, kCalls);
      std::exit(1);
    }
    double at = millisSince(t0);
    if (line->find("\"method\":\"wirl/state.get\"") != std::string::npos) {
      ++requests;
      lastRequest = at;
      continue;
    }
    if (answers++ == 0) first = at;
    last = at;
  }
  host->CloseInput();
  loop.join();
  std::printf("4. %d calls, each waiting on a get of a host that never answers, a request time-out of %lld ms\n",
              kCalls, static_cast<long long>(kTimeout.count()));
  std::printf("   %d gets sent, the last %.1f ms after the first call went in; %d of %d timed out\n", requests,
              lastRequest, timedOut.load(), kCalls);
  std::printf("   first time-out %.1f ms, last %.1f ms: %.1f ms from first to last | beside the time-out %lld ms "
              "(%.2fx) and the gets' spread %.1f ms\n",
              first, last, last - first, static_cast<long long>(kTimeout.count()),
              (last - first) / double(kTimeout.count()), lastRequest);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  pings();
  bigLine();
  endReachesWaiters();
  silentHost();
}
