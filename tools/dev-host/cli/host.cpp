#include "cli/host.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/io.h"
#include "base/text.h"
#include "cli/args.h"
#include "cli/call.h"
#include "common/installed.h"
#include "common/say.h"
#include "http/front.h"
#include "link/relay.h"
#include "page/report.h"
#include "state/answer.h"
#include "state/files.h"
#include "state/store.h"
#include "state/tryend.h"

namespace devhost {

namespace {

// The state file the options name; empty for memory.
base::Result<std::string> statePath(const Options& o) {
  if (o.memory) return std::string();
  if (!o.state.empty()) return o.state;
  return UserStatePath();
}

// The store at the state path, seeded and loaded. Every file is checked and read before the
// state is touched. A failure's text is the complaint.
base::Result<Store> openStore(const Options& o, const std::string& path) {
  std::string seed;
  if (!o.seed.empty()) {
    auto text = ReadSnapshot(o.seed, "snapshot");
    if (!text) return base::Fail(text.error());
    seed = std::move(*text);
  }
  std::vector<std::string> loads;
  for (const auto& p : o.loads) {
    auto text = ReadSnapshot(p, "snapshot");
    if (!text) return base::Fail(text.error());
    loads.push_back(std::move(*text));
  }
  if (!path.empty()) {
    if (auto st = CheckOutputPath(path, "the state"); !st) return base::Fail(st.error());
    if (auto st = MakeFolderOf(path); !st) return base::Fail(st.error());
  }
  auto store = Store::Open(path);
  if (!store) {
    std::string why = store.error().text();
    // A snapshot given where the database goes.
    if (why.find("file is not a database") != std::string::npos) {
      why += "; a snapshot (JSON) goes to --seed or --load, the state file is the host's own database";
    }
    return base::Fail(base::Sprintf("the state %q cannot be opened: %s", {path, why}));
  }
  if (!o.seed.empty() || o.fresh) {
    if (auto st = store->Seed(o.seed.empty() ? std::string_view("{}") : std::string_view(seed), o.fresh); !st) {
      return base::Fail(base::Sprintf("snapshot %q: %s", {o.seed, st.error().text()}));
    }
  }
  for (size_t i = 0; i < loads.size(); ++i) {
    if (auto st = store->Load(loads[i]); !st) {
      return base::Fail(base::Sprintf("snapshot %q: %s", {o.loads[i], st.error().text()}));
    }
  }
  return store;
}

// A state file as the host names it: absolute, so that it can be copied into a client's
// configuration as it stands.
std::string shownPath(const std::string& path) {
  std::string shown = path;
  if (!shown.starts_with('/')) {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (!ec) shown = (here / shown).lexically_normal().string();
  }
  return shown;
}

// Which state the host serves, and what it holds: one line, so that a terminal and a client
// can tell whether they share one.
std::string stateLine(Store& store, const std::string& path) {
  auto counts = store.Counts();
  std::string held;
  if (!counts) {
    held = counts.error().text();
  } else if (counts->empty()) {
    held = "no keys";
  } else {
    for (const auto& [bucket, n] : *counts) {
      held += (held.empty() ? "buckets: " : ", ") +
              base::Sprintf(n == 1 ? "%s %d key" : "%s %d keys", {bucket, static_cast<unsigned long long>(n)});
    }
  }
  if (path.empty()) return "state in memory, gone at exit (" + held + ")";
  return "state " + shownPath(path) + " (" + held + ")";
}

base::Status notTheState(const std::string& dumpFile, const std::string& state) {
  return NotTheState(dumpFile, "the dump file", state, "none for standard output");
}

// Writes the state's snapshot, indented, to the dump file, or to the output when none is named.
int dump(Store& store, const Options& o) {
  auto snapshot = store.Dump();
  if (!snapshot) {
    Complain(snapshot.error().text());
    return 1;
  }
  std::string text = Indented(*snapshot).value_or(*snapshot) + "\n";
  if (o.dumpFile.empty()) return base::WriteAll(1, text) ? 0 : 1;
  if (auto st = WriteFileWhole(o.dumpFile, "the dump file", text); !st) {
    Complain(st.error().text());
    return 1;
  }
  size_t keys = 0, buckets = 0;
  if (auto counts = store.Counts()) {
    for (const auto& [bucket, n] : *counts) {
      ++buckets;
      keys += n;
    }
  }
  Complain(base::Sprintf("wrote the state's snapshot to %s (%d %s, %d %s)",
                         {o.dumpFile, static_cast<unsigned long long>(buckets), buckets == 1 ? "bucket" : "buckets",
                          static_cast<unsigned long long>(keys), keys == 1 ? "key" : "keys"}));
  return 0;
}

int endTry(Store& store, const Options& o) {
  auto record = EndTry(store, o.tryID, o.tryEnd);
  if (!record) {
    Complain(record.error().text());
    return 1;
  }
  return base::WriteAll(1, Indented(*record).value_or(*record) + "\n") ? 0 : 1;
}

// --trace: one line for each kept-state request answered, with the calls it may serve: the
// program's request names none, so when several were open they are all named.
void trace(const Answered& a) {
  char took[32];
  std::snprintf(took, sizeof took, "%.3fms", std::chrono::duration<double, std::milli>(a.took).count());
  std::string key = a.key.empty() ? std::string() : " " + base::Sprintf("%q", {a.key});
  std::string call = a.during.empty()                           ? std::string("no call")
                     : a.during.find(", ") == std::string::npos ? "call " + a.during
                                                                : "one of calls " + a.during;
  Complain(
      base::Sprintf("trace (%s): %s %q%s: %s in %s", {call, a.method, a.bucket, key, a.outcome, std::string(took)}));
}

// The token of an HTTP server: from the environment or a file, never the command line, where
// every user sees it. The variable is dropped, so that the program does not inherit it.
base::Result<std::string> httpToken(const Options& o) {
  const char* env = std::getenv("WIRL_DEV_HOST_TOKEN");
  std::string token = env != nullptr ? env : "";
  ::unsetenv("WIRL_DEV_HOST_TOKEN");
  if (!o.tokenFile.empty()) {
    auto text = ReadSnapshot(o.tokenFile, "the token file");
    if (!text) return base::Fail(text.error());
    token = text->substr(0, text->find_first_of("\r\n"));
    if (token.empty()) return base::Fail(base::Sprintf("the token file %q holds no token", {o.tokenFile}));
  }
  return token;
}

int serveHttp(Answerer& answerer, const Options& o, const std::string& path, const std::string& said) {
  HttpOptions http;
  if (auto st = ParseListen(o.http, http); !st) {
    Complain(st.error().text());
    return 2;
  }
  auto token = httpToken(o);
  if (!token) {
    Complain(token.error().text());
    return 2;
  }
  http.token = std::move(*token);
  http.idleSeconds = o.idleSeconds;
  http.mostSessions = static_cast<size_t>(o.sessions);
  return ServeHttp(
      answerer, o.program, http, path.empty() ? "in memory" : shownPath(path), [&](const std::string& url) {
        Complain(said);
        Complain(base::Sprintf("serving MCP at %s/mcp and the page of the state at %s/%s",
                               {url, url, http.token.empty() ? "" : " (every request carries the token)"}));
      });
}

}  // namespace

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto opts = ParseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), DefaultProgram());
  if (!opts) {
    // The reason alone, and where the rest is: the whole usage text would scroll it away.
    Complain(opts.error().text());
    base::WriteAll(2, "run 'wirl-dev-host --help' for its modes and options\n");
    return 2;
  }
  if (opts->mode == Mode::Help) {
    base::WriteAll(1, kUsage);
    return 0;
  }
  if (opts->sample) {
    opts->seed = DefaultSample();
    if (opts->seed.empty()) {
      Complain("--sample: no sample state beside this host nor in its build; give --seed SNAPSHOT");
      return 2;
    }
  }
  bool launches = opts->mode == Mode::Serve || opts->mode == Mode::Call || opts->mode == Mode::Tools ||
                  opts->mode == Mode::Report;
  if (launches && opts->program.empty()) {
    Complain("no program to launch: give --program PATH or -- PROGRAM [ARGS...]");
    return 2;
  }
  auto path = statePath(*opts);
  if (!path) {
    Complain(path.error().text());
    return 2;
  }
  if (!opts->dumpFile.empty()) {
    if (auto st = CheckOutputPath(opts->dumpFile, "the dump file"); !st) {
      Complain(st.error().text());
      return 2;
    }
    if (auto st = notTheState(opts->dumpFile, *path); !st) {
      Complain(st.error().text());
      return 2;
    }
  }
  auto store = openStore(*opts, *path);
  if (!store) {
    Complain(store.error().text());
    return 2;
  }
  if (opts->mode == Mode::Dump) {
    // Asked again now that a new state file exists: it may be the dump file by another path.
    if (auto st = notTheState(opts->dumpFile, *path); !opts->dumpFile.empty() && !st) {
      Complain(st.error().text());
      return 2;
    }
    return dump(*store, *opts);
  }
  if (opts->mode == Mode::TryEnd) return endTry(*store, *opts);

  // Told once the program runs: a terminal and a client see whether they share one state.
  std::string said = opts->mode == Mode::Serve ? stateLine(*store, *path) : std::string();
  AnswerOptions answering;
  answering.delay = std::chrono::milliseconds(opts->delayMillis);
  if (opts->trace) answering.observe = trace;
  Answerer answerer(std::move(*store), std::move(answering));
  if (opts->mode == Mode::Call) return CallTool(answerer, opts->program, opts->tool, opts->args);
  if (opts->mode == Mode::Tools) return ListTools(answerer, opts->program);
  if (opts->mode == Mode::Report) {
    return Report(answerer, opts->program, opts->reportFile, *path);
  }
  if (!opts->http.empty()) return serveHttp(answerer, *opts, *path, said);
  return Serve(answerer, opts->program, opts->endWaitSeconds, [&] { Complain(said); });
}

}  // namespace devhost
