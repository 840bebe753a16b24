// End-to-end figures of the program, printed (this is a driver, not a test). The built program is
// launched over pipes as the host node launches it, and the driver plays the host with the local
// host's answering code over a store in memory. Every scenario prints its figure beside a baseline measured in the
// same run (a line echo over the same pipes, or simdjson on the same bytes) and their ratio:
//   1 pings      100,000 pipelined pings answered per second, beside the echo's lines per second
//   2 trips      checker_verdicts over 2,000 verdicts and their candidates: program time per host
//                round trip, beside the echo's round trip
//   3 pulls      5,000 checker_pull calls at once while the host holds its replies: every answer
//                checked, peak RSS, and the time from the host's last held reply to the last answer
//   4 start      exec to the initialize reply, median of 50, beside the echo's first line
//   5 rest       RSS after initialize and tools/list, beside the echo's
//   6 line       one 16 MiB tools/call line read and dispatched, beside simdjson's DOM parse
//   7 paced      as 2, with a host (and an echo) that answers each line 1 ms after it read it
//   8 answer     checker_verdicts over 10,000 verdicts: peak memory above rest beside the answer's
//                length
//   9 threads    20 checker_kept calls whose gets the host holds: the program's threads, through
//                /proc, beside its own at rest
//  10 intake     a call's request waits while the host stops reading the program's output and
//                writes 400 pings of 1 MiB: the rise of resident memory beside the intake's bound;
//                then the host reads again and every answer must come
//  11 eof        the same state with one ping, then the input closed: the time to the exit and its
//                status, 10 runs, beside the 1 s goal
//  12 broken     the host closes its end of the program's output, then asks a call that reads a
//                key: the time the call's thread takes to end, beside the request time-out
//  13 next       a ping and a call sent right after a call's answer, beside the same at rest
//  14 busy       a ping's p99 while checker_kept calls run without pause against a host that
//                answers 1 ms after it reads, beside its p99 at rest in the same program
// Arguments name the scenarios to run (numbers or names); none runs them all. BENCH_E2E_WRAP
// names a command that runs the program (a profiler); its figures are then the profiler's.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child.h"
#include "base/io.h"
#include "e2e/fixture.h"
#include "json/json.h"
#include "support/host.h"

namespace {

using Clock = std::chrono::steady_clock;

double usSince(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_e2e: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A child with pipes on its standard input and output; standard error is inherited.
using Proc = std::unique_ptr<base::Child>;

Proc launch(const char* path, std::vector<std::string> args = {}, bool keepOutputWriter = false) {
  base::ChildOptions options;
  options.keepOutputWriter = keepOutputWriter;
  // BENCH_E2E_WRAP runs the program under a profiler ("valgrind --tool=callgrind", say).
  if (const char* w = std::getenv("BENCH_E2E_WRAP"); w && path == std::string_view(WIRL_PROGRAM)) {
    for (std::string_view rest = w; !rest.empty();) {
      size_t sp = rest.find(' ');
      if (sp != 0) options.argv.emplace_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
  }
  options.argv.emplace_back(path);
  for (auto& a : args) options.argv.push_back(std::move(a));
  // The program reads WIRL_ settings; none of the driver's own may reach it.
  options.clearWirl = true;
  auto child = base::Child::Start(options);
  if (!child) die(std::string("spawn ") + path + ": " + child.error().text());
  return std::move(*child);
}

void writeAll(const Proc& p, std::string_view data) {
  if (!p->write(data)) die("the child's input closed");
}

// Closes the input and waits for the end.
void finish(const Proc& p) {
  p->closeInput();
  p->wait();
}

// The lines a child writes, read through the launcher.
class Lines {
 public:
  explicit Lines(const Proc& p) : child_(*p) {}

  // The next line without its "\n", valid until the next call; false at the end.
  bool next(std::string_view& line) {
    if (!child_.readLine(buf_)) return false;
    if (!buf_.empty() && buf_.back() == '\n') buf_.pop_back();
    line = buf_;
    return true;
  }

 private:
  base::Child& child_;
  std::string buf_;
};

// kB figures of /proc/<pid>/status ("VmRSS", "VmHWM", "RssAnon", "RssFile").
long statusKB(pid_t pid, const char* field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) die("cannot read the status of the child");
  char line[256];
  long kb = -1;
  size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') kb = std::strtol(line + len + 1, nullptr, 10);
  }
  std::fclose(f);
  if (kb < 0) die(std::string("no ") + field + " in the child's status");
  return kb;
}

// bucket -> key -> stored JSON text
using benchfix::Buckets;

// The host's kept state: the test host's, the local host's own answering code over an in-memory
// store. The driver answers on its own thread, one request at a time, so that it can time them.
class Store {
 public:
  explicit Store(const Buckets& b) : state_(testhost::BucketsOf(b)) {}

  // For a kept-state request line, its reply line (with its line end); false for other lines.
  bool reply(std::string_view line, std::string& out) {
    // A quote inside a JSON string is escaped, so only a request holds this at its top level;
    // the program's answers are not parsed here.
    if (line.find("\"method\":\"wirl/state.") == std::string_view::npos) return false;
    auto req = testhost::ReadRequest(line);
    if (!req || req->id.empty()) die("a kept-state request without id: " + std::string(line.substr(0, 200)));
    if (req->method != "wirl/state.get" && req->method != "wirl/state.keys")
      die("the program asked " + req->method + ", which no scenario expects");
    out = state_.answer(std::move(*req));
    out += '\n';
    return true;
  }

 private:
  testhost::State state_;
};

// The text of a tools/call answer and whether it is a failure.
struct Answer {
  std::string id;  // the "id" as written
  std::string text;
  bool isError = false;
};

Answer readAnswer(std::string_view line) {
  auto doc = json::Parse(std::string(line));
  if (!doc) die("an answer that is not JSON");
  Answer a;
  json::Value root = doc->root();
  if (auto id = root.find("id")) a.id = std::string(id->source());
  auto result = root.find("result");
  if (!result) die("an answer without result: " + std::string(line.substr(0, 200)));
  if (auto e = result->find("isError"); e && e->isBool()) a.isError = e->boolean();
  if (auto content = result->find("content"); content && content->isArray()) {
    for (json::Value c : content->elements()) {
      if (auto t = c.find("text")) a.text = t->str();
      break;
    }
  }
  return a;
}

std::string callLine(const std::string& id, std::string_view tool, std::string_view args) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/call\",\"params\":{\"name\":\"";
  line += tool;
  line += "\",\"arguments\":";
  line += args;
  line += "}}\n";
  return line;
}

// One tools/call answered while the driver serves the program's requests, one at a time.
struct Served {
  double us = 0;                // from the call's first byte out to its answer in
  double hostUs = 0;            // the driver's own work on the program's requests
  std::vector<double> tripsUs;  // each reply's first byte out to the program's next request in
  double tailUs = 0;            // from the call's last byte out to its answer in
  size_t requests = 0;          // the program's requests to the host
  Answer answer;
};

// A host that answers each request `pace` after it read it (zero: at once).
Served serveCall(const Proc& p, Lines& lines, Store& store, const std::string& line, const std::string& id,
                 std::chrono::microseconds pace = {}) {
  Served s;
  std::string reply;
  auto t0 = Clock::now();
  Clock::time_point wrote;
  // A long call line is written beside the reading, so that neither side's pipe fills up.
  std::thread writer;
  if (line.size() > 4096) {
    writer = std::thread([&] {
      writeAll(p, line);
      wrote = Clock::now();
    });
  } else {
    writeAll(p, line);
    wrote = Clock::now();
  }
  std::string_view got;
  std::optional<Clock::time_point> replied;
  for (;;) {
    if (!lines.next(got)) die("the program ended while a call ran");
    auto h0 = Clock::now();
    bool request = store.reply(got, reply);
    if (request) {
      if (replied) s.tripsUs.push_back(std::chrono::duration<double, std::micro>(h0 - *replied).count());
      ++s.requests;
      auto h1 = Clock::now();
      s.hostUs += std::chrono::duration<double, std::micro>(h1 - h0).count();
      if (pace.count() > 0) {
        std::this_thread::sleep_until(h0 + pace);
        h1 = Clock::now();
      }
      replied = h1;
      writeAll(p, reply);
      continue;
    }
    s.answer = readAnswer(got);
    if (s.answer.id == id) break;
  }
  auto answered = Clock::now();
  s.us = std::chrono::duration<double, std::micro>(answered - t0).count();
  if (writer.joinable()) writer.join();
  s.tailUs = std::chrono::duration<double, std::micro>(answered - wrote).count();
  return s;
}

// A round trip with the child before timing, so that its start is not counted.
void awaitUp(const Proc& p, Lines& lines) {
  writeAll(p, "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n");
  std::string_view got;
  if (!lines.next(got)) die("the child ended before its first line");
}

const char* verdictOf(bool met) { return met ? "met" : "MISSED"; }

// ---- 1: pings ----

void pings() {
  constexpr size_t kPings = 100000;
  std::string input;
  for (size_t i = 1; i <= kPings; i++)
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  auto run = [&](const char* path) {
    Proc p = launch(path);
    Lines lines(p);
    awaitUp(p, lines);
    auto t0 = Clock::now();
    std::thread writer([&] { writeAll(p, input); });
    std::string_view got;
    std::string last;
    for (size_t n = 0; n < kPings; n++) {
      if (!lines.next(got)) die("the child stopped answering pings");
    }
    last = std::string(got);
    double us = usSince(t0);
    writer.join();
    finish(p);
    if (last.find("\"id\":100000") == std::string::npos) die("the last answer is not the last ping's: " + last);
    return kPings / (us / 1e6);
  };
  double program = 0, echo = 0;
  for (int round = 0; round < 5; round++) {
    echo = std::max(echo, run(WIRL_ECHO_BINARY));
    program = std::max(program, run(WIRL_PROGRAM));
  }
  std::printf("1. pings: %zu pipelined, best of 5\n", kPings);
  std::printf("   program %.0f answers/s | echo %.0f lines/s | ratio %.2f (goal >= 1.00: %s)\n", program, echo,
              program / echo, verdictOf(program / echo >= 1.0));
}

// ---- 2: host round trips ----

// A paced host answers each line `pace` after it read it: the program's waits are then long
// enough that no spinning catches a reply, and every reply meets a sleeping reader.
void tripsAt(const char* title, std::chrono::microseconds pace, int kRounds, int kEchoTrips) {
  constexpr int kGroups = 2000;
  Buckets b;
  std::string echoLine;
  for (int i = 0; i < kGroups; i++) {
    auto g = benchfix::MakeGroup(i, 1 + i % 3);
    b["verdicts"][g.verdictKey] = g.verdictJSON;
    b["wirl-delivery-indexer.candidates"][g.candidateKey] = g.candidateJSON;
    if (i == 2)
      echoLine = "{\"id\":\"bundle-2\",\"jsonrpc\":\"2.0\",\"result\":{\"key\":\"" + g.verdictKey +
                 "\",\"revision\":1,\"value\":" + g.verdictJSON + "}}\n";
  }
  Store store(b);

  // The echo: one line out, the same line back, one after the other, at the same pace.
  auto echoTrips = [&] {
    Proc p = launch(WIRL_ECHO_BINARY);
    Lines lines(p);
    awaitUp(p, lines);
    std::string_view got;
    std::vector<double> us;
    us.reserve(kEchoTrips);
    for (int i = 0; i < kEchoTrips; i++) {
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
      auto t0 = Clock::now();
      writeAll(p, echoLine);
      if (!lines.next(got)) die("the echo ended");
      us.push_back(usSince(t0));
    }
    finish(p);
    return us;
  };
  // The machine is shared: the median of a run's round trips is the figure, a run's mean beside
  // it shows what the stalls of other work add.
  struct Figure {
    double median = 1e300, mean = 1e300;
    void add(const std::vector<double>& us) {
      double sum = 0;
      for (double u : us) sum += u;
      median = std::min(median, ::median(us));
      mean = std::min(mean, sum / double(us.size()));
    }
  } program, echo;

  Proc p = launch(WIRL_PROGRAM);
  Lines lines(p);
  awaitUp(p, lines);
  Served shown;
  for (int round = 1; round <= kRounds; round++) {
    echo.add(echoTrips());
    std::string id = std::to_string(round);
    Served s = serveCall(p, lines, store, callLine(id, "checker_verdicts", "{}"), id, pace);
    if (s.answer.isError) die("checker_verdicts failed: " + s.answer.text);
    auto doc = json::Parse(s.answer.text);
    if (!doc) die("checker_verdicts answered what is not JSON");
    auto rows = doc->root().find("verdicts");
    if (!rows || rows->size() != size_t(kGroups)) die("checker_verdicts did not answer every verdict");
    for (json::Value row : rows->elements()) {
      if (row.find("note") || !row.find("reports"))
        die("a verdict row without its reports: " + std::string(row.source().substr(0, 600)));
    }
    // Each reply out to the next request in; the answer's own making is not a round trip.
    program.add(s.tripsUs);
    if (round == 1 || s.us < shown.us) shown = s;
  }
  finish(p);
  std::printf("%s: checker_verdicts over %d verdicts, %zu requests one at a time, best of %d runs\n", title, kGroups,
              shown.requests, kRounds);
  std::printf(
      "   program %.1f us per round trip (mean %.1f) | echo %.1f us (mean %.1f) | ratio %.2f, of the means %.2f "
      "(goal <= 1.50: %s)\n",
      program.median, program.mean, echo.median, echo.mean, program.median / echo.median, program.mean / echo.mean,
      verdictOf(program.median / echo.median <= 1.5));
  std::printf("   the whole call %.1f ms, of which the host's own work %.1f ms\n", shown.us / 1000,
              shown.hostUs / 1000);
}

void trips() { tripsAt("2. host round trips, a host that answers at once", {}, 7, 4000); }
void paced() {
  tripsAt("7. host round trips, a host that answers each request after 1 ms", std::chrono::microseconds(1000), 3, 1000);
}

// ---- 3: thousands of calls at once ----

struct PullWant {
  std::string repository;
  int64_t number;
  std::string key;
  std::string verdict;
};

// Stores groups of passing verdicts, perGroup pull requests each, into b; the pull requests,
// each with the verdict that must judge it.
std::vector<PullWant> passingGroups(Buckets& b, int groups, int perGroup) {
  std::vector<PullWant> wants;
  for (int i = 0; i < groups; i++) {
    auto g = benchfix::MakeGroup(i, perGroup);
    if (g.verdict.State == "fail") g.verdict.State = "pass", g.verdict.Failed = {};
    json::Writer vw;
    Write(vw, g.verdict);
    g.verdictJSON = vw.take();
    b["verdicts"][g.verdictKey] = g.verdictJSON;
    b["wirl-delivery-indexer.candidates"][g.candidateKey] = g.candidateJSON;
    for (const auto& [repo, number] : g.pulls) wants.push_back({repo, number, g.verdictKey, g.verdictJSON});
  }
  return wants;
}

// Whether an answer of checker_pull is the row of w's verdict with w's report and no note.
bool rightPull(const Answer& a, const PullWant& w) {
  auto row = json::Parse(a.text);
  if (a.isError || !row || !row->root().isObject()) return false;
  auto key = row->root().find("key");
  auto verdict = row->root().find("verdict");
  auto reports = row->root().find("reports");
  std::string pull = w.repository + "#" + std::to_string(w.number);
  return key && key->strEquals(w.key) && verdict && verdict->source() == w.verdict && reports && reports->find(pull) &&
         !row->root().find("note");
}

void pulls() {
  constexpr int kCalls = 5000, kGroups = 10, kPerGroup = 10;
  Buckets b;
  std::vector<PullWant> wants = passingGroups(b, kGroups, kPerGroup);
  Store store(b);

  std::string input;
  for (int id = 1; id <= kCalls; id++) {
    const PullWant& w = wants[size_t(id) % wants.size()];
    json::Writer args;
    args.beginObject().key("repository").str(w.repository).key("number").integer(w.number).endObject();
    input += callLine(std::to_string(id), "checker_pull", args.text());
  }

  Proc p = launch(WIRL_PROGRAM);
  Lines lines(p);
  awaitUp(p, lines);
  long restKB = statusKB(p->pid(), "VmRSS");

  auto t0 = Clock::now();
  std::thread writer([&] { writeAll(p, input); });
  std::vector<std::string> held;
  bool holding = true;
  Clock::time_point released, last;
  size_t requests = 0, answered = 0, wrong = 0;
  std::vector<bool> seen(kCalls + 1);
  std::string reply, burst;
  std::string_view got;
  while (answered < size_t(kCalls)) {
    if (!lines.next(got)) die("the program ended before answering every call");
    if (store.reply(got, reply)) {
      ++requests;
      if (!holding) {
        writeAll(p, reply);
        continue;
      }
      held.push_back(reply);
      if (held.size() + answered < size_t(kCalls)) continue;
      // Every call now waits on the host: answer them all at once.
      for (const auto& r : held) burst += r;
      writeAll(p, burst);
      released = Clock::now();
      holding = false;
      continue;
    }
    Answer a = readAnswer(got);
    int id = std::atoi(a.id.c_str());
    ++answered;
    last = Clock::now();
    if (id < 1 || id > kCalls || seen[size_t(id)]) {
      ++wrong;
      continue;
    }
    seen[size_t(id)] = true;
    if (!rightPull(a, wants[size_t(id) % wants.size()])) ++wrong;
  }
  double totalMs = usSince(t0) / 1000;
  long peakKB = statusKB(p->pid(), "VmHWM");
  writer.join();
  finish(p);
  if (holding) die("the host never held every call");
  double drainMs = std::chrono::duration<double, std::milli>(last - released).count();
  double intakeMs = std::chrono::duration<double, std::milli>(released - t0).count();
  std::printf("3. %d checker_pull calls at once, the host holding its replies until all %d wait, then instant "
              "(%zu requests in all)\n",
              kCalls, kCalls, requests);
  std::printf("   answered %zu, right %zu, wrong or unknown id %zu (goal: all right: %s)\n", answered, answered - wrong,
              wrong, verdictOf(wrong == 0 && answered == size_t(kCalls)));
  std::printf("   peak RSS %.1f MiB (at rest %.1f MiB) | goal 256 MiB | ratio %.2f (%s)\n", peakKB / 1024.0,
              restKB / 1024.0, peakKB / (256.0 * 1024), verdictOf(peakKB <= 256L * 1024));
  std::printf("   all %d waiting %.1f ms after the first call was sent; from the host's last held reply to the last "
              "answer %.1f ms (%.1f us per call); %.1f ms in all\n",
              kCalls, intakeMs, drainMs, drainMs * 1000 / kCalls, totalMs);
}

// ---- 4: start ----

void start() {
  constexpr int kStarts = 50;
  const std::string init = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n";
  auto once = [&](const char* path) {
    auto t0 = Clock::now();
    Proc p = launch(path);
    writeAll(p, init);
    Lines lines(p);
    std::string_view got;
    if (!lines.next(got)) die(std::string(path) + " wrote nothing");
    double us = usSince(t0);
    if (path == std::string_view(WIRL_PROGRAM) &&
        got.find("\"protocolVersion\":\"2025-03-26\"") == std::string_view::npos)
      die("the initialize reply is not the program's");
    finish(p);
    return us;
  };
  std::vector<double> program, echo;
  for (int i = 0; i < kStarts; i++) {
    echo.push_back(once(WIRL_ECHO_BINARY));
    program.push_back(once(WIRL_PROGRAM));
  }
  double mp = median(program) / 1000, me = median(echo) / 1000;
  std::printf("4. start: exec to the initialize reply, median of %d\n", kStarts);
  std::printf("   program %.2f ms | echo %.2f ms | ratio %.2f | goal 5 ms (%s)\n", mp, me, mp / me, verdictOf(mp <= 5));
}

// ---- 5: at rest ----

void rest() {
  Proc p = launch(WIRL_PROGRAM);
  Lines lines(p);
  std::string_view got;
  writeAll(p, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
  if (!lines.next(got)) die("no initialize reply");
  writeAll(p, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  if (!lines.next(got)) die("no tools/list reply");
  std::vector<std::string> names;
  if (auto doc = json::Parse(std::string(got))) {
    if (auto result = doc->root().find("result")) {
      if (auto tools = result->find("tools")) {
        for (json::Value t : tools->elements())
          if (auto n = t.find("name")) names.push_back(n->str());
      }
    }
  }
  long rss = statusKB(p->pid(), "VmRSS"), anon = statusKB(p->pid(), "RssAnon"), file = statusKB(p->pid(), "RssFile");
  finish(p);

  Proc e = launch(WIRL_ECHO_BINARY);
  Lines elines(e);
  awaitUp(e, elines);
  long erss = statusKB(e->pid(), "VmRSS");
  finish(e);

  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  std::printf("5. at rest after initialize and tools/list (%zu tools: %s)\n", names.size(), list.c_str());
  std::printf("   program RSS %.2f MiB (anonymous %.2f, file %.2f) | echo %.2f MiB | ratio %.2f | goal 8 MiB (%s)\n",
              rss / 1024.0, anon / 1024.0, file / 1024.0, erss / 1024.0, double(rss) / double(erss),
              verdictOf(rss <= 8L * 1024));
}

// ---- 6: one 16 MiB line ----

void line() {
  constexpr int kRounds = 15;
  const std::string head =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"checker_previews","arguments":{"repository":")";
  const std::string tail = "\"}}}";
  // The line with its line end fits in 16 MiB, the program's bound.
  std::string text = head + std::string((size_t(16) << 20) - 256 - head.size() - tail.size(), 'x') + tail;
  std::string withEnd = text + "\n";
  std::string second = withEnd;
  second.replace(second.find("\"id\":1"), 6, "\"id\":2");
  Store store(Buckets{});  // no previews: the tool lists the bucket once and answers an empty list

  // Best of the rounds: the whole call, and its part after the driver wrote the last byte.
  struct Best {
    double all = 1e300, tail = 1e300;
    void add(double a, double t) { all = std::min(all, a), tail = std::min(tail, t); }
  } first, again, floor;
  Proc ack = launch(WIRL_ECHO_BINARY, {"ack"});
  Lines ackLines(ack);
  // The pipe alone: the same bytes into a buffer that is already touched, before and after each
  // program, so that both meet the same state of the machine.
  auto pipeAlone = [&] {
    auto t0 = Clock::now();
    Clock::time_point wrote;
    std::thread writer([&] {
      writeAll(ack, withEnd);
      wrote = Clock::now();
    });
    std::string_view got;
    if (!ackLines.next(got)) die("the echo ended");
    auto acked = Clock::now();
    writer.join();
    floor.add(std::chrono::duration<double, std::micro>(acked - t0).count(),
              std::chrono::duration<double, std::micro>(acked - wrote).count());
  };
  for (int round = 0; round < kRounds; round++) {
    pipeAlone();
    // The program: a fresh process per round, its first such line and then a second one.
    Proc p = launch(WIRL_PROGRAM);
    Lines lines(p);
    awaitUp(p, lines);
    for (int n = 1; n <= 2; n++) {
      Served s = serveCall(p, lines, store, n == 1 ? withEnd : second, std::to_string(n));
      if (s.answer.isError || s.answer.text != R"({"previews":[],"unreadable":null})")
        die("checker_previews answered " + s.answer.text.substr(0, 200));
      (n == 1 ? first : again).add(s.us, s.tailUs);
    }
    finish(p);
    pipeAlone();
  }
  finish(ack);

  double theirs = 1e300;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (int round = 0; round < kRounds; round++) {
    auto t0 = Clock::now();
    auto doc = parser.parse(padded);
    if (doc.error() || !doc.is_object()) die("simdjson refused the line");
    theirs = std::min(theirs, usSince(t0));
  }

  std::printf("6. one %.1f MiB tools/call line (checker_previews with a 16 MiB repository), best of %d\n",
              withEnd.size() / 1048576.0, kRounds);
  std::printf("   simdjson::dom::parser::parse %.2f ms | the bytes through the pipe alone %.2f ms (%.2fx simdjson), "
              "their last byte to the echo's ack %.2f ms\n",
              theirs / 1000, floor.all / 1000, floor.all / theirs, floor.tail / 1000);
  // The program's own share is at least what follows the last byte, and at least what its whole
  // time exceeds the pipe alone by; the goal is judged on the larger.
  for (int n = 1; n <= 2; n++) {
    const Best& b = n == 1 ? first : again;
    double over = b.all - floor.all, share = std::max(over, b.tail);
    std::printf("   program, %s: %.2f ms in all (%.2fx simdjson); beyond the pipe alone %.2f ms; after the last "
                "byte %.2f ms; its own share %.2fx simdjson%s\n",
                n == 1 ? "first line of a fresh process" : "a second line in the same process", b.all / 1000,
                b.all / theirs, over / 1000, b.tail / 1000, share / theirs,
                n == 1 ? (share / theirs <= 3 ? " (goal <= 3: met)" : " (goal <= 3: MISSED)") : "");
  }
}

// ---- 8: a long answer ----

void answer() {
  constexpr int kGroups = 10000;
  Buckets b = benchfix::MakeBuckets(kGroups);
  Store store(b);
  double worst = 0;
  long lineBytes = 0, peakAbove = 0, rest = 0;
  for (int round = 0; round < 3; round++) {
    Proc p = launch(WIRL_PROGRAM);
    Lines lines(p);
    awaitUp(p, lines);
    long restKB = statusKB(p->pid(), "VmRSS");
    // The answer's line is measured as it comes: readAnswer keeps only its text.
    std::string reply;
    std::string_view got;
    writeAll(p, callLine("1", "checker_verdicts", "{}"));
    size_t len = 0;
    for (;;) {
      if (!lines.next(got)) die("the program ended while checker_verdicts ran");
      if (store.reply(got, reply)) {
        writeAll(p, reply);
        continue;
      }
      len = got.size() + 1;
      Answer a = readAnswer(got);
      if (a.isError) die("checker_verdicts failed: " + a.text);
      break;
    }
    long peakKB = statusKB(p->pid(), "VmHWM");
    finish(p);
    double ratio = double(peakKB - restKB) * 1024 / double(len);
    if (ratio > worst) worst = ratio, lineBytes = long(len), peakAbove = peakKB - restKB, rest = restKB;
  }
  std::printf("8. checker_verdicts over %d verdicts, a host that answers at once, worst of 3 processes\n", kGroups);
  std::printf("   answer line %.1f MB | peak above rest %.1f MiB (rest %.1f MiB) | ratio %.2f (goal <= 2.00: %s)\n",
              lineBytes / 1e6, peakAbove / 1024.0, rest / 1024.0, worst, verdictOf(worst <= 2.0));
}

// ---- 9 to 12: the host link under a slow, a stalled and a broken host ----

// The next line within `ms`; false when none came (or the output ended).
bool nextWithin(const Proc& p, std::string& line, int ms) {
  if (!p->readLine(line, base::After(std::chrono::milliseconds(ms)))) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

// Kept verdicts of one level, n of them.
Buckets keptBuckets(int n) {
  Buckets b;
  for (int i = 0; i < n; i++)
    b["kept"]["unit." + benchfix::Hex(uint64_t(i) + 1, 64)] = "{\"n\":" + std::to_string(i) + "}";
  return b;
}

void threads() {
  constexpr int kCalls = 20, kKeys = 200;
  Buckets b = keptBuckets(kKeys);
  Store store(b);
  Proc p = launch(WIRL_PROGRAM);
  Lines lines(p);
  awaitUp(p, lines);
  long rest = statusKB(p->pid(), "Threads");
  std::string input;
  for (int id = 1; id <= kCalls; id++) input += callLine(std::to_string(id), "checker_kept", "{}");
  writeAll(p, input);
  // Keys are answered at once, gets held: every call then waits on the host with all it reads.
  std::vector<std::string> held;
  std::string line, reply;
  while (nextWithin(p, line, 500)) {
    if (!store.reply(line, reply)) die("an answer before the host answered a get: " + line.substr(0, 200));
    if (line.find("wirl/state.keys") != std::string::npos) {
      writeAll(p, reply);
    } else {
      held.push_back(reply);
    }
  }
  long most = statusKB(p->pid(), "Threads");
  std::string burst;
  for (const auto& r : held) burst += r;
  writeAll(p, burst);
  int answered = 0;
  while (answered < kCalls) {
    if (!nextWithin(p, line, 20000)) die("a checker_kept call did not end");
    if (store.reply(line, reply)) {
      writeAll(p, reply);
      continue;
    }
    Answer a = readAnswer(line);
    auto doc = json::Parse(a.text);
    auto kept = doc ? doc->root().find("kept") : std::nullopt;
    if (a.isError || !kept || kept->size() != size_t(kKeys)) die("checker_kept answered " + a.text.substr(0, 200));
    ++answered;
  }
  finish(p);
  double perCall = double(most - rest) / kCalls;
  std::printf("9. threads: %d checker_kept calls over %d kept verdicts each, the host holding every get (%zu held)\n",
              kCalls, kKeys, held.size());
  std::printf("   program %ld threads while they wait | its own at rest %ld | %.1f a call beyond rest "
              "(goal <= 2: %s); every answer whole\n",
              most, rest, perCall, verdictOf(perCall <= 2));
}

// A state in which the reading loop cannot write while a request reads the input: a checker_kept
// call lists its bucket (answered at once, after which the loop leaves the input to the call) and
// gets its one key (held unanswered: its request then holds the reader), and the program's output
// pipe is full.
struct Stalled {
  Proc p;
  std::string get;  // the held request's reply
  long restKB = 0;
};

Stalled stall(Store& store) {
  Stalled s{launch(WIRL_PROGRAM, {}, true), {}, 0};
  Lines lines(s.p);
  awaitUp(s.p, lines);
  s.restKB = statusKB(s.p->pid(), "VmRSS");
  writeAll(s.p, callLine("1", "checker_kept", "{}"));
  std::string line, reply;
  if (!nextWithin(s.p, line, 5000) || !store.reply(line, reply)) die("no keys request of the kept call");
  writeAll(s.p, reply);
  if (!nextWithin(s.p, line, 5000) || !store.reply(line, s.get)) die("no get of the kept call");
  // Filled from our own write end; the lines are "fill", read past later.
  int w = s.p->outputWriterFd();
  ::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) | O_NONBLOCK);
  // Lines of PIPE_BUF bytes: a non-blocking write of one is whole or refused.
  std::string fill(4095, 'f');
  fill += '\n';
  while (::write(w, fill.data(), fill.size()) == ssize_t(fill.size())) {
  }
  return s;
}

std::string pingLine(int id, size_t pad) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                     ",\"method\":\"ping\",\"params\":{\"pad\":\"";
  line += std::string(pad, 'p');
  line += "\"}}\n";
  return line;
}

void intake() {
  constexpr int kPings = 400;
  constexpr double kBoundMiB = 64;
  Buckets b = keptBuckets(1);
  Store store(b);
  Stalled s = stall(store);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; i <= kPings; i++) {
      if (!s.p->write(pingLine(100 + i, (size_t(1) << 20) - 64))) return;
      ++written;
    }
  });
  // Until the writer is done or has made no progress for two seconds: the program holds what it took.
  for (int last = -1; written.load() < kPings && written.load() != last;) {
    last = written.load();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  long stalledKB = statusKB(s.p->pid(), "VmRSS");
  int taken = written.load();
  // The host reads again: every ping is answered, and the call too once its get is.
  auto t0 = Clock::now();
  std::string line, reply;
  int pings = 0;
  bool call = false, answeredGet = false;
  while (pings < kPings || !call) {
    if (!nextWithin(s.p, line, 20000)) die("the program stopped answering after the host read again");
    if (line.empty() || line[0] == 'f') continue;
    // The get's reply goes once every ping is written: two writers would mix their bytes.
    if (!answeredGet && written.load() == kPings) {
      writer.join();
      writeAll(s.p, s.get);
      answeredGet = true;
    }
    if (line.find("\"id\":1,") != std::string::npos) {
      call = true;
    } else if (line.find("\"result\":{}") != std::string::npos) {
      ++pings;
    } else {
      die("an unexpected line: " + line.substr(0, 200));
    }
  }
  double againMs = usSince(t0) / 1000;
  if (writer.joinable()) writer.join();
  long peakKB = statusKB(s.p->pid(), "VmHWM");
  finish(s.p);
  double rise = (stalledKB - s.restKB) / 1024.0, peakRise = std::max(rise, (peakKB - s.restKB) / 1024.0);
  std::printf("10. intake: %d pings of 1 MiB written while a call's request waits and the host reads nothing\n",
              kPings);
  std::printf("   taken in before the program stopped reading: %d pings | resident %.1f -> %.1f MiB, a rise of %.1f "
              "MiB (peak %.1f) | the bound %.0f MiB | beyond it %.1f MiB (goal <= 64: %s)\n",
              taken, s.restKB / 1024.0, stalledKB / 1024.0, rise, peakRise, kBoundMiB, peakRise - kBoundMiB,
              verdictOf(peakRise - kBoundMiB <= 64));
  std::printf("   once the host read again: every ping and the call answered in %.1f ms\n", againMs);
}

void eof() {
  constexpr int kRuns = 10;
  Buckets b = keptBuckets(1);
  Store store(b);
  int inTime = 0;
  double worst = 0;
  std::string statuses;
  for (int run = 0; run < kRuns; run++) {
    Stalled s = stall(store);
    writeAll(s.p, pingLine(7, 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    s.p->closeInput();
    auto status = s.p->wait(base::After(std::chrono::milliseconds(10000)));
    double ms = usSince(t0) / 1000;
    if (!status) s.p->kill(), s.p->wait();
    worst = std::max(worst, ms);
    if (status && *status == 0 && ms <= 1000) ++inTime;
    statuses += (statuses.empty() ? "" : " ") + (status ? std::to_string(*status) : std::string("running"));
  }
  std::printf("11. end of input while the reading loop's write is blocked, %d runs\n", kRuns);
  std::printf(
      "   exit status: %s | worst %.1f ms to exit (10 s at most waited) | in 1 s with status 0: %d of %d (%s)\n",
      statuses.c_str(), worst, inTime, kRuns, verdictOf(inTime == kRuns));
}

void broken() {
  Buckets b = keptBuckets(1);
  Store store(b);
  Proc p = launch(WIRL_PROGRAM);
  Lines lines(p);
  awaitUp(p, lines);
  long rest = statusKB(p->pid(), "Threads");
  p->closeOutput();
  // The ping's answer meets the closed pipe: the output has failed before the call asks.
  writeAll(p, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = Clock::now();
  writeAll(p, callLine("3", "checker_kept", R"({"level":"unit","digest":")" + benchfix::Hex(1, 64) + "\"}"));
  // The call's thread is counted until it ends; done once the count stays at rest for 200 ms.
  Clock::time_point lastAbove = t0, quietSince = Clock::now();
  bool seen = false;
  while (Clock::now() - quietSince < std::chrono::milliseconds(200) && usSince(t0) < 40e6) {
    if (statusKB(p->pid(), "Threads") > rest) {
      seen = true;
      lastAbove = Clock::now();
      quietSince = lastAbove;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double ms = std::chrono::duration<double, std::milli>(lastAbove - t0).count();
  p->closeInput();
  auto status = p->wait(base::After(std::chrono::milliseconds(5000)));
  if (!status) p->kill(), p->wait();
  std::printf("12. a broken output: the host closed its end, then a checker_kept call reads a key\n");
  std::printf("   the call's thread ended %.1f ms after the call was sent%s | the request time-out 30000 ms | "
              "goal <= 1000 ms (%s); exit at the end of input: %s\n",
              ms, seen ? "" : " (never seen running: it ended within the poll)", verdictOf(ms <= 1000),
              status ? ("status " + std::to_string(*status)).c_str() : "none in 5 s");
}

// ---- 13: the next line after a call's answer ----

// A ping, and a checker_pull call, each timed at rest (5 ms after the last answer) and sent at
// once after a call's answer; medians of 400 each. A reading loop that leaves the input alone
// for a while after a call shows in the second of each pair.
void next() {
  Buckets b;
  auto g = benchfix::MakeGroup(0, 1);
  b["verdicts"][g.verdictKey] = g.verdictJSON;
  b["wirl-delivery-indexer.candidates"][g.candidateKey] = g.candidateJSON;
  Store store(b);
  const auto& [repo, number] = g.pulls.front();
  std::string args = "{\"number\":" + std::to_string(number) + ",\"repository\":\"" + repo + "\"}";
  Proc p = launch(WIRL_PROGRAM);
  Lines lines(p);
  awaitUp(p, lines);
  int n = 0;
  auto call = [&] {
    std::string id = std::to_string(1000 + ++n);
    Served s = serveCall(p, lines, store, callLine(id, "checker_pull", args), id);
    if (s.answer.isError) die("checker_pull failed: " + s.answer.text);
    return s.us;
  };
  auto ping = [&] {
    std::string_view got;
    auto t0 = Clock::now();
    writeAll(p, "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
    if (!lines.next(got)) die("the program stopped answering pings");
    return usSince(t0);
  };
  constexpr int kRounds = 400;
  std::vector<double> pingRest, pingAfter, callRest, callAfter;
  for (int i = 0; i < kRounds; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pingRest.push_back(ping());
    call();
    pingAfter.push_back(ping());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    callRest.push_back(call());
    callAfter.push_back(call());
  }
  finish(p);
  double pr = median(pingRest), pa = median(pingAfter), cr = median(callRest), ca = median(callAfter);
  std::printf("13. the next line after a call's answer, medians of %d\n", kRounds);
  std::printf("   ping: %.1f us right after a call | %.1f us at rest | ratio %.2f (goal <= 1.20: %s)\n", pa, pr,
              pa / pr, verdictOf(pa / pr <= 1.2));
  std::printf("   call: %.1f us right after a call | %.1f us at rest | ratio %.2f (goal <= 1.20: %s)\n", ca, cr,
              ca / cr, verdictOf(ca / cr <= 1.2));
}

// ---- 14: a ping beside busy listing calls ----

double percentile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(share * double(v.size())))];
}

// The program with a host that answers every request `pace` after it read it, from a thread of
// its own, and keeps `calls` checker_kept calls running while asked to (each answer sends the
// next call); pings sent one at a time beside them.
class BusyHost {
 public:
  BusyHost(const Buckets& b, int keys, std::chrono::microseconds pace)
      : store_(b), p_(launch(WIRL_PROGRAM)), lines_(p_), keys_(keys), pace_(pace) {
    awaitUp(p_, lines_);
    replier_ = std::thread([this] { replyLoop(); });
    reader_ = std::thread([this] { readLoop(); });
  }
  BusyHost(const BusyHost&) = delete;
  BusyHost& operator=(const BusyHost&) = delete;
  ~BusyHost() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    replier_.join();
    finish(p_);
    reader_.join();
  }

  // Each ping's time from its line out to its answer in, `n` of them one after another.
  std::vector<double> pings(int n) {
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
      auto t0 = Clock::now();
      write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
            "\n");
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ponged_; })) die("a ping was not answered");
      ponged_ = false;
      us.push_back(usSince(t0));
    }
    return us;
  }
  // Starts `calls` calls that run on until stopCalls, once `warm` answers have come.
  void startCalls(int calls, int warm) {
    running_ = true;
    for (int i = 0; i < calls; i++) startCall();
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answered_ >= warm; }))
      die("the checker_kept calls did not answer");
  }
  // Lets the running calls end; the calls answered in all.
  int stopCalls() {
    running_ = false;
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answered_ == started_; }))
      die("a checker_kept call did not end");
    return answered_;
  }
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  void write(std::string_view bytes) {
    std::lock_guard lock(wmu_);
    writeAll(p_, bytes);
  }
  void startCall() {
    int id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++started_;
    }
    write(callLine(std::to_string(id), "checker_kept", "{}"));
  }
  void replyLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !due_.empty(); });
      if (due_.empty()) return;
      auto [at, reply] = std::move(due_.front());
      due_.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(at);
      write(reply);
      lock.lock();
    }
  }
  void readLoop() {
    const std::string pong = R"({"id":"p","jsonrpc":"2.0","result":{}})";
    std::string_view got;
    std::string reply;
    while (lines_.next(got)) {
      auto read = Clock::now();
      if (store_.reply(got, reply)) {
        std::lock_guard lock(mu_);
        due_.emplace_back(read + pace_, reply);
        cv_.notify_all();
      } else if (got == pong) {
        std::lock_guard lock(mu_);
        ponged_ = true;
        cv_.notify_all();
      } else {
        Answer a = readAnswer(got);
        auto doc = json::Parse(a.text);
        auto kept = doc ? doc->root().find("kept") : std::nullopt;
        if (a.isError || !kept || kept->size() != size_t(keys_)) die("checker_kept answered " + a.text.substr(0, 200));
        {
          std::lock_guard lock(mu_);
          ++answered_;
          cv_.notify_all();
        }
        if (running_) startCall();
      }
    }
  }

  Store store_;
  Proc p_;
  Lines lines_;
  int keys_;
  std::chrono::microseconds pace_;
  std::mutex wmu_;  // one writer of the program's input at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, std::string>> due_;  // the host's replies, in the order read
  bool stop_ = false, ponged_ = false;
  int started_ = 0, answered_ = 0;
  std::atomic<bool> running_{false};
  std::thread replier_, reader_;
};

// Pings sent one after another, 2,000 at rest, then 2,000 while 4 checker_kept calls over 100
// kept verdicts each run without pause, the host answering every request 1 ms after it read it.
// The pings share the program's reader, dispatch and output with the calls' gets and answers.
void busy() {
  constexpr int kCalls = 4, kKeys = 100, kPings = 2000;
  BusyHost host(keptBuckets(kKeys), kKeys, std::chrono::milliseconds(1));
  auto rest = host.pings(kPings);
  host.startCalls(kCalls, 2 * kCalls);
  int before = host.answered();
  auto beside = host.pings(kPings);
  int calls = host.stopCalls() - before;
  double r99 = percentile(rest, 0.99), b99 = percentile(beside, 0.99);
  std::printf("14. a ping beside %d checker_kept calls over %d kept verdicts each, the host answering 1 ms after it "
              "reads; %d pings each\n",
              kCalls, kKeys, kPings);
  std::printf("   p99 %.1f us beside the calls (%d calls answered meanwhile) | %.1f us at rest | ratio %.2f "
              "(goal <= 2: %s); p50 %.1f | %.1f us\n",
              b99, calls, r99, b99 / r99, verdictOf(b99 / r99 <= 2), percentile(beside, 0.5), percentile(rest, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::pair<const char*, void (*)()> scenarios[] = {
      {"pings", pings}, {"trips", trips},   {"pulls", pulls},   {"start", start},     {"rest", rest},
      {"line", line},   {"paced", paced},   {"answer", answer}, {"threads", threads}, {"intake", intake},
      {"eof", eof},     {"broken", broken}, {"next", next},     {"busy", busy},
  };
  std::set<std::string> chosen(argv + 1, argv + argc);
  for (size_t i = 0; i < std::size(scenarios); i++) {
    auto [name, run] = scenarios[i];
    if (chosen.empty() || chosen.contains(name) || chosen.contains(std::to_string(i + 1))) {
      run();
      std::fflush(stdout);
    }
  }
}
