/*
 * Reads the command line into one mode and runs it over a single store: dump it, call a tool, list
 * the tools, make a report, or serve. Main makes its checks before the store opens, then moves the
 * store into an Answerer. Serving uses three threads around one child: the main one reads the
 * program's output and queues kept-state requests, a second answers them, and a detached one
 * relays standard input. They share the locked program input, the queue and the table of open ids,
 * which tells the relay when it may close the input. The end of the program's output closes the
 * queue and yields the exit status.
 */
#include "host.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "answer.h"
#include "base/child.h"
#include "base/io.h"
#include "base/text.h"
#include "call.h"
#include "files.h"
#include "report.h"
#include "store.h"

namespace devhost {

// Printed on standard output for --help and on standard error after a command line that does not
// parse. The figures in it, such as the 30 seconds and the 64 MiB, are plain text, not taken from
// the settings, so a changed limit has to be changed here too.
const char* const kUsage =
    "usage: wirl-dev-host [OPTIONS] [-- PROGRAM [ARGS...]]      serve over standard input and output\n"
    "       wirl-dev-host [OPTIONS] call TOOL [NAME=VALUE | NAME:=JSON]...\n"
    "       wirl-dev-host [OPTIONS] tools\n"
    "       wirl-dev-host [OPTIONS] report [FILE]\n"
    "\n"
    "Serving, it relays the requests and notifications of its caller (an MCP client or a terminal)\n"
    "to the program and the program's lines back, answers the program's kept-state requests from\n"
    "its buckets, and at the end of its input waits for the answers to what it relayed. Lines of\n"
    "the caller without a method are dropped, unless they answer a request the program made.\n"
    "\n"
    "  call TOOL ARGS   call one tool and print its answer as indented JSON; exit 0 on success,\n"
    "                   1 on a failed result (its text on standard error), 2 on a usage error.\n"
    "                   NAME=VALUE sends VALUE as a JSON number, true, false or null when it reads\n"
    "                   as one, else as text; NAME:=JSON sends the JSON as it is (NAME:='\"17\"').\n"
    "  tools            list the tools with their descriptions and arguments\n"
    "  report [FILE]    write a page of the checker's state, made from the tools' answers, to\n"
    "                   FILE (default checker-state.html; - for standard output): one HTML file\n"
    "                   that loads nothing and runs no script\n"
    "\n"
    "  --state FILE     keep the buckets in this SQLite file (a regular file or a new path);\n"
    "                   default: $XDG_STATE_HOME/wirl-delivery-checker-tools/state.db, or\n"
    "                   ~/.local/state/wirl-delivery-checker-tools/state.db without XDG_STATE_HOME.\n"
    "                   Hosts may share one file at once; a write waits up to 5s for another.\n"
    "  --memory         keep the buckets in memory only, gone at exit\n"
    "  --seed SNAPSHOT  load this snapshot when the state holds nothing (a new file, or memory)\n"
    "  --fresh          empty the state first, so that the seed starts it over\n"
    "  --load SNAPSHOT  load a snapshot, replacing the keys it names (repeatable)\n"
    "  --dump[=FILE]    write the state as a snapshot to standard output (or FILE) and exit\n"
    "  --program PATH   the program to launch (default: the built wirl-delivery-checker-tools)\n"
    "  -- PROGRAM ARGS  the program to launch, with its arguments\n"
    "  --delay MS       answer each kept-state request MS milliseconds late (a slow host)\n"
    "  --end-wait SECS  at the end of input, wait at most SECS for the answers (default 30,\n"
    "                   the program's own request time-out)\n"
    "  -h, --help       this text\n"
    "\n"
    "A snapshot is a JSON object of buckets to keys to stored values, a regular file of at most\n"
    "64 MiB.\n";

// Goes to standard error because standard output carries the program's lines while serving, and
// the answer, page or snapshot in other modes. The line is put together first and handed over in
// one write, since the relay thread complains too.
void Complain(std::string_view text) { base::WriteAll(2, "wirl-dev-host: " + std::string(text) + "\n"); }

namespace {

// The program's standard input, written by the relay and by the answering thread: the lock
// keeps each line whole. After a failed write nothing more is written.
class ProgramInput {
 public:
  explicit ProgramInput(std::shared_ptr<base::Child> child) : child_(std::move(child)) {}
  void write(std::string_view line) {
    std::lock_guard<std::mutex> g(mu_);
    child_->write(line);
  }
  // Takes the same lock as write, so the input is not closed in the middle of a line that the
  // answering thread is writing.
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    child_->closeInput();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Child> child_;
};

// Hands kept-state requests from the thread that reads the program to the one that answers them,
// in order of arrival. It has no size limit: push never waits for room, so a slow answer does not
// stop the reading.
class Queue {
 public:
  void push(StateRequest r) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  // The next request; none once the queue is closed.
  std::optional<StateRequest> pop() {
    std::unique_lock<std::mutex> g(mu_);
    // The condition is tested under the lock before sleeping and after each wake-up, so a request
    // pushed before the wait began is not missed and a spurious wake-up does no harm.
    cv_.wait(g, [&] { return closed_ || !items_.empty(); });
    // Closing wins over what is still queued: requests left at that point are dropped, because the
    // program that would read the answers has ended.
    if (closed_) return std::nullopt;
    StateRequest r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StateRequest> items_;
  bool closed_ = false;
};

// What is open between the caller and the program, by id in its written form: the caller's
// requests that the program has not answered yet, and the program's own requests passed to the
// caller, each of which one reply of the caller may answer.
class Open {
 public:
  // Counts instead of setting a mark, since a caller may use an id twice. The key is the id's JSON
  // text, so the number 7 and the string "7" are two different entries.
  void callerAsked(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    ++caller_[id];
  }
  void programAnswered(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    // Wakes the relay only when the last open request goes. An answer whose id is not in the table
    // changes nothing.
    if (take(caller_, id) && caller_.empty()) cv_.notify_all();
  }
  void programAsked(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    ++program_[id];
  }
  // Uses up one request of the program with this id and tells whether there was one, so a second
  // reply to the same request gets false.
  bool callerAnswers(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    return take(program_, id);
  }
  // Releases a relay waiting for answers that can no longer come; without it the wait would run on
  // to its deadline.
  void programEnded() {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until the program has answered every request of the caller, or has ended, or the
  // deadline passes; the ids still unanswered.
  std::vector<std::string> waitAnswered(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_until(g, deadline, [&] { return ended_ || caller_.empty(); });
    std::vector<std::string> left;
    // After the program has ended the list stays empty even if requests were open, so the relay
    // does not complain about them.
    if (!ended_) {
      // An id is listed once for each open request: counts of 2 for id 7 and 1 for id 9 give 7, 7,
      // 9, and the complaint speaks of 3 requests.
      for (const auto& [id, n] : caller_) left.insert(left.end(), static_cast<size_t>(n), id);
    }
    return left;
  }

 private:
  // Lowers the count of an id by one and erases it at zero, so that an empty map means nothing is
  // open. An id asked twice goes from 2 to 1, then away; a third take returns false. The calling
  // method must hold the lock.
  static bool take(std::map<std::string, int>& m, const std::string& id) {
    auto it = m.find(id);
    if (it == m.end()) return false;
    if (--it->second == 0) m.erase(it);
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> caller_, program_;
  bool ended_ = false;
};

// Our input to the program. Only lines with a method pass, and replies to the program's own
// requests that went to the caller: anything else could pass for the host's answer to a
// kept-state request.
void relayCaller(const std::shared_ptr<ProgramInput>& input, const std::shared_ptr<Open>& open, int endWaitSeconds) {
  base::LineReader in(0);
  std::string line;
  // One complaint for the whole session, so that a caller sending many such lines does not flood
  // standard error.
  bool toldDrop = false;
  while (in.next(line)) {
    auto m = ReadMessage(line);
    if (m && !m->method.empty()) {
      // A notification gets no answer, whatever it carries.
      if (m->id && !m->method.starts_with("notifications/")) open->callerAsked(m->id->bytes);
      input->write(line);
    } else if (m && m->id && open->callerAnswers(m->id->bytes)) {
      input->write(line);
    } else if (!toldDrop) {
      toldDrop = true;
      Complain("a line of the caller that is neither a request nor a notification, nor an answer to a request of "
               "the program, was dropped; later ones are dropped without a word");
    }
  }
  // The deadline is counted from the end of the input, not from when each request was sent. With 0
  // seconds the wait returns at once with whatever is open.
  auto left = open->waitAnswered(std::chrono::steady_clock::now() + std::chrono::seconds(endWaitSeconds));
  if (!left.empty()) {
    std::string ids;
    for (const auto& id : left) ids += (ids.empty() ? "" : ", ") + id;
    Complain(base::Sprintf("the input ended and %d requests had no answer within %ds (ids %s); the program's input "
                           "is closed",
                           {static_cast<unsigned long>(left.size()), endWaitSeconds, ids}));
  }
  // Closed only after the wait, because the answers to kept-state requests travel through this
  // same input and the program may need them to finish the calls still open.
  input->close();
}

// Expects at least the program's name in the list, which Main checks before it gets here. Returns
// the program's exit status, or 127, as shells do for a command they cannot find, when it does not
// start.
int serve(Answerer answerer, const std::vector<std::string>& program, int endWaitSeconds) {
  base::ChildOptions options;
  options.argv = program;
  auto started = base::Child::Start(options);
  if (!started) {
    Complain(base::Sprintf("cannot start %q: %s", {program[0], started.error().text()}));
    return 127;
  }
  // Shared with the relay, which may outlive this function (below).
  std::shared_ptr<base::Child> child = std::move(*started);
  auto input = std::make_shared<ProgramInput>(child);
  auto queue = std::make_shared<Queue>();
  auto open = std::make_shared<Open>();

  // Answers run on their own thread so that a slow database never holds up the relay.
  std::thread answering([input, queue, answerer = std::move(answerer)]() mutable {
    // Ends when pop gives none, which happens only after the queue is closed. The thread holds its
    // own references to the queue and the input, and owns the answerer.
    while (auto req = queue->pop()) {
      std::string reply = answerer.Answer(*req);
      // An empty reply means there is nothing to send back, so no line is written.
      if (!reply.empty()) input->write(reply);
    }
  });

  // The thread is left behind when the program ends first: it may sit in read(2) for good,
  // and everything it touches lives as long as it does.
  std::thread(relayCaller, input, open, endWaitSeconds).detach();

  // When nobody reads us any more, the program is still drained, so that it never sticks on
  // a full pipe, until it ends.
  std::string line;
  bool outputOK = true;
  while (child->readLine(line)) {
    auto m = ReadMessage(line);
    if (m && m->method.starts_with(kStatePrefix)) {
      // Kept-state requests stop here and are not shown to the caller. Their parts are moved out
      // of the message, so the rest of the loop must not look at it again.
      queue->push(StateRequest{std::move(m->id), std::move(m->method), std::move(m->params)});
      continue;
    }
    // Once a write has failed no further one is tried, but the loop goes on reading. Lines that do
    // not parse as a message are passed on as well.
    if (outputOK) outputOK = base::WriteAll(1, line);
    if (m && m->id) {
      // An id without a method is an answer to the caller; an id with a method is a request of the
      // program's own, which the caller may answer later.
      if (m->method.empty()) {
        open->programAnswered(m->id->bytes);
      } else {
        open->programAsked(m->id->bytes);
      }
    }
  }
  open->programEnded();

  // Waited for only after its output has been read to the end, so the program cannot be stuck
  // writing to a full pipe meanwhile. When no status can be had, 1 stands in.
  int status = child->wait().value_or(1);
  // Must come before the join: the answering thread sleeps in pop until a request or the close
  // arrives, and the join would wait for good. An answer already under way is finished first.
  queue->close();
  answering.join();
  return status;
}

// Reads decimal digits only, from 0 up to the given limit; a sign, a space or a point is refused.
// The text "250" runs through 2, 25 and 250.
base::Result<int> number(const std::string& option, const std::string& text, int most) {
  int n = 0;
  // Nine digits reach 999999999 at most, which fits a 32-bit int, so the sum below cannot overflow
  // before the limit is checked.
  if (text.empty() || text.size() > 9)
    return base::Fail(base::Sprintf("%s takes a whole number, not %q", {option, text}));
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail(base::Sprintf("%s takes a whole number, not %q", {option, text}));
    n = n * 10 + (c - '0');
  }
  if (n > most) return base::Fail(base::Sprintf("%s takes at most %d", {option, most}));
  return n;
}

// The command line as read so far: the options, and what is settled only at its end.
struct Parsing {
  Options o;
  // Kept apart from the mode because they may stand before or after the mode's word; ParseArgs
  // settles them once the whole line is read.
  bool programFlag = false, dump = false, help = false;
};

// One option that is neither a mode nor the program after --; one that takes a value takes
// args[++i].
base::Status option(const std::vector<std::string>& args, size_t& i, Parsing& p) {
  Options& o = p.o;
  // Refers to the option's own element, so it still names the option in messages after value has
  // moved i on to the next word.
  const std::string& a = args[i];
  // Takes the next word whatever it looks like: in "--seed --fresh" the seed is a file called
  // --fresh. Moving i makes the loop in ParseArgs skip the word.
  auto value = [&](std::string& into) -> base::Status {
    if (i + 1 >= args.size()) return base::Fail(base::Sprintf("%s needs a value", {a}));
    into = args[++i];
    return {};
  };
  std::string v;
  if (a == "--state") {
    if (auto st = value(o.state); !st) return st;
    if (o.state.empty()) return base::Fail("--state names no file");
  } else if (a == "--memory") {
    o.memory = true;
  } else if (a == "--seed") {
    if (auto st = value(o.seed); !st) return st;
  } else if (a == "--fresh") {
    o.fresh = true;
  } else if (a == "--load") {
    if (auto st = value(v); !st) return st;
    o.loads.push_back(std::move(v));
  } else if (a == "--program") {
    if (auto st = value(v); !st) return st;
    o.program = {std::move(v)};
    p.programFlag = true;
  } else if (a == "--dump") {
    p.dump = true;
  } else if (a.starts_with("--dump=")) {
    p.dump = true;
    o.dumpFile = a.substr(7);
    if (o.dumpFile.empty()) return base::Fail("--dump= names no file");
  } else if (a == "--delay") {
    if (auto st = value(v); !st) return st;
    auto n = number(a, v, 600000);
    if (!n) return base::Fail(n.error());
    o.delayMillis = *n;
  } else if (a == "--end-wait") {
    if (auto st = value(v); !st) return st;
    auto n = number(a, v, 3600);
    if (!n) return base::Fail(n.error());
    o.endWaitSeconds = *n;
  } else if (a == "--help" || a == "-h") {
    p.help = true;
  } else {
    return base::Fail(base::Sprintf("unknown option %q", {a}));
  }
  return {};
}

}  // namespace

base::Result<Options> ParseArgs(const std::vector<std::string>& args, const std::string& defaultProgram) {
  Parsing p;
  Options& o = p.o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // A later --program cannot occur, since reading stops at the double dash, so testing for an
      // earlier one is enough.
      if (p.programFlag) return base::Fail("give the program either with --program or after --, not both");
      o.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (o.program.empty()) return base::Fail("-- names no program");
      break;
    }
    if (a == "call" || a == "tools" || a == "report") {
      // Serve doubles as "no mode chosen yet", so any second mode word that is reached here is
      // refused, also a different one, as in "tools report".
      if (o.mode != Mode::Serve) return base::Fail(base::Sprintf("%q is given twice", {a}));
      if (a == "report") {
        o.mode = Mode::Report;
        o.reportFile = kReportFile;
        // The next word is the file unless it begins with two dashes, so a single dash for
        // standard output is taken and "report --memory" keeps the default file.
        if (i + 1 < args.size() && !args[i + 1].starts_with("--")) o.reportFile = args[++i];
        if (o.reportFile.empty()) return base::Fail("report names no file");
        continue;
      }
      if (a == "tools") {
        o.mode = Mode::Tools;
        continue;
      }
      o.mode = Mode::Call;
      if (i + 1 >= args.size()) return base::Fail("call names no tool");
      o.tool = args[++i];
      // Everything after the tool is an argument of the call.
      o.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      // Options for the host must therefore come before the word call: in "call NAME --memory" the
      // last word goes to the tool's arguments.
      break;
    }
    if (auto st = option(args, i, p); !st) return base::Fail(st.error());
  }
  // Conflicts are looked for after the loop, so the order in which the options were given does not
  // matter.
  if (!o.state.empty() && o.memory) return base::Fail("give either --state FILE or --memory, not both");
  if (p.dump && o.mode == Mode::Report) return base::Fail("--dump does not go with report");
  if (p.dump && o.mode != Mode::Serve) return base::Fail("--dump goes with neither call nor tools");
  if (p.dump) o.mode = Mode::Dump;
  // Set last, so help wins over the other modes, but only on a command line that passed the checks
  // above.
  if (p.help) o.mode = Mode::Help;
  if (o.program.empty() && !defaultProgram.empty()) o.program = {defaultProgram};
  return o;
}

namespace {

// The store the options name, seeded and loaded. Every file is checked and read before the
// state is touched. A failure's text is the complaint.
base::Result<Store> openStore(const Options& o) {
  std::string seed;
  if (!o.seed.empty()) {
    auto text = ReadSnapshot(o.seed, "snapshot");
    if (!text) return base::Fail(text.error());
    seed = std::move(*text);
  }
  std::vector<std::string> loads;
  for (const auto& path : o.loads) {
    auto text = ReadSnapshot(path, "snapshot");
    if (!text) return base::Fail(text.error());
    loads.push_back(std::move(*text));
  }

  std::string statePath;
  if (!o.memory) {
    if (!o.state.empty()) {
      statePath = o.state;
    } else {
      auto p = UserStatePath();
      if (!p) return base::Fail(p.error());
      statePath = *p;
    }
    // Skipped with --memory, where no path is set.
    if (auto st = CheckOutputPath(statePath, "the state"); !st) return base::Fail(st.error());
  }
  auto store = Store::Open(statePath);
  if (!store) return base::Fail(base::Sprintf("the state %q cannot be opened: %s", {statePath, store.error().text()}));
  if (!o.seed.empty() || o.fresh) {
    // With --fresh and no seed, an empty snapshot is given, so the state is emptied and nothing is
    // put in its place.
    if (auto st = store->Seed(o.seed.empty() ? std::string_view("{}") : std::string_view(seed), o.fresh); !st) {
      return base::Fail(base::Sprintf("snapshot %q: %s", {o.seed, st.error().text()}));
    }
  }
  // Loads come after the seed and in the order given, so where two snapshots name the same key the
  // later one stays.
  for (size_t i = 0; i < loads.size(); ++i) {
    if (auto st = store->Load(loads[i]); !st) {
      return base::Fail(base::Sprintf("snapshot %q: %s", {o.loads[i], st.error().text()}));
    }
  }
  return store;
}

// Writes the state's snapshot to the dump file, or to the output when none is named.
int dump(Store& store, const Options& o) {
  auto snapshot = store.Dump();
  if (!snapshot) {
    Complain(snapshot.error().text());
    return 1;
  }
  if (o.dumpFile.empty()) return base::WriteAll(1, *snapshot + "\n") ? 0 : 1;
  if (auto st = WriteFileWhole(o.dumpFile, "the dump file", *snapshot + "\n"); !st) {
    Complain(st.error().text());
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
#ifdef WIRL_DEVHOST_PROGRAM
  const std::string defaultProgram = WIRL_DEVHOST_PROGRAM;
#else
  // Left empty when the build names no program; the command line must then give one, except for a
  // dump or the help.
  const std::string defaultProgram;
#endif
  auto opts = ParseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), defaultProgram);
  if (!opts) {
    Complain(opts.error().text());
    base::WriteAll(2, kUsage);
    return 2;
  }
  if (opts->mode == Mode::Help) {
    base::WriteAll(1, kUsage);
    return 0;
  }
  // Filled only in call mode, the one mode that reads it below. Parsing the words this early means
  // a mistake in them ends the run before the state is opened or a program started.
  std::optional<json::Raw> callArgs;
  if (opts->mode == Mode::Call) {
    auto a = CallArguments(opts->args);
    if (!a) {
      Complain(a.error().text());
      return 2;
    }
    callArgs = std::move(*a);
  }
  if (opts->mode != Mode::Dump && opts->program.empty()) {
    Complain("no program to launch: give --program PATH or -- PROGRAM [ARGS...]");
    return 2;
  }
  if (!opts->dumpFile.empty()) {
    // Checked before the store is opened, since opening may also seed, empty or load the state,
    // and a bad dump path should not cost that.
    if (auto st = CheckOutputPath(opts->dumpFile, "the dump file"); !st) {
      Complain(st.error().text());
      return 2;
    }
  }
  auto store = openStore(*opts);
  if (!store) {
    Complain(store.error().text());
    return 2;
  }
  // Runs after seeding and loading, so the snapshot includes them: --memory with --seed and --dump
  // prints the seeded state without touching a state file. No program is needed.
  if (opts->mode == Mode::Dump) return dump(*store, *opts);

  AnswerOptions answering;
  answering.delay = std::chrono::milliseconds(opts->delayMillis);
  // The store moves into the answerer here and must not be used through the old variable
  // afterwards; the dump, which needs it directly, has already returned.
  Answerer answerer(std::move(*store), std::move(answering));
  if (opts->mode == Mode::Call) return CallTool(answerer, opts->program, opts->tool, *callArgs);
  if (opts->mode == Mode::Tools) return ListTools(answerer, opts->program);
  if (opts->mode == Mode::Report) return Report(answerer, opts->program, opts->reportFile, StateName(*opts));
  return serve(std::move(answerer), opts->program, opts->endWaitSeconds);
}

}  // namespace devhost
