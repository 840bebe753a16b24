/*
 * Turns the command line into an Options, or into the first error met, without opening or
 * launching anything. One index walks the words, and each word is offered to the mode words, then
 * to the HTTP options, then to the remaining options. The helpers share that index by reference
 * and move it past whatever value they take, so a value is not read again as an option. What
 * depends on the whole line, such as conflicting options, the dump and help modes and the default
 * program, is settled after the walk.
 */
#include "cli/args.h"

#include "base/text.h"

namespace devhost {

// The defaults and limits in this text are typed by hand, so a change to a constant or an initial
// value in args.h, such as the 600 seconds of --idle or the 1024 of --sessions, has to be made
// here too.
const char* const kUsage =
    "usage: wirl-dev-host [OPTIONS] [-- PROGRAM [ARGS...]]      serve over standard input and output\n"
    "       wirl-dev-host [OPTIONS] serve --http [ADDR:]PORT [-- PROGRAM [ARGS...]]\n"
    "       wirl-dev-host [OPTIONS] call TOOL [NAME=VALUE | NAME:=JSON]...\n"
    "       wirl-dev-host [OPTIONS] tools\n"
    "       wirl-dev-host [OPTIONS] report [FILE]\n"
    "       wirl-dev-host [OPTIONS] try-end ID pass|fail|error\n"
    "\n"
    "Serving, it relays the requests and notifications of its caller (an MCP client or a terminal)\n"
    "to the program and the program's lines back, answers the program's kept-state requests from\n"
    "its buckets, and at the end of its input waits for the answers to what it relayed. Lines of\n"
    "the caller without a method are dropped, unless they answer a request the program made. At\n"
    "start it says on standard error which state it uses and how many keys each bucket holds.\n"
    "\n"
    "  serve --http [ADDR:]PORT\n"
    "                   serve MCP over Streamable HTTP at http://ADDR:PORT/mcp (ADDR 127.0.0.1\n"
    "                   unless given; PORT 0 takes a free port), one launch of the program a\n"
    "                   session, and the page of the state at /. An ADDR beyond this machine\n"
    "                   needs a token, from $WIRL_DEV_HOST_TOKEN or --token-file FILE, that\n"
    "                   every request then carries as \"Authorization: Bearer TOKEN\"\n"
    "    --token-file FILE  read the token from FILE (its first line)\n"
    "    --idle SECS    end a session idle for SECS (default 600)\n"
    "    --sessions N   keep at most N sessions open at once (default 128, at most 1024)\n"
    "  call TOOL ARGS   call one tool and print its answer as indented JSON; exit 0 on success,\n"
    "                   1 on a failed result (its text on standard error), 2 on a usage error.\n"
    "                   NAME=VALUE sends VALUE as the type the tool's input schema gives NAME\n"
    "                   (a string stays text whatever it looks like, an integer is checked);\n"
    "                   NAME:=JSON sends the JSON as it is (NAME:='\"17\"'). Options come before call.\n"
    "  tools            list the tools with their descriptions and arguments\n"
    "  report [FILE]    write a page of the checker's state, made from the tools' answers, to\n"
    "                   FILE (default checker-state.html; - for standard output): one HTML file\n"
    "                   that loads nothing and runs no script\n"
    "  try-end ID END   end a waiting or running try as the platform's checker would: pass, fail\n"
    "                   or error (it could not run), with the time it ended\n"
    "\n"
    "  --state FILE     keep the buckets in this SQLite file (a regular file or a new path);\n"
    "                   default: $XDG_STATE_HOME/wirl-delivery-checker-tools/state.db, or\n"
    "                   ~/.local/state/wirl-delivery-checker-tools/state.db without XDG_STATE_HOME.\n"
    "                   Hosts may share one file at once; a write waits up to 5s for another.\n"
    "  --memory         keep the buckets in memory only, gone at exit\n"
    "  --seed SNAPSHOT  load this snapshot when the state holds nothing (a new file, or memory)\n"
    "  --sample         seed from the sample state that comes with the program\n"
    "  --fresh          empty the state first, so that the seed starts it over\n"
    "  --load SNAPSHOT  load a snapshot, replacing the keys it names (repeatable)\n"
    "  --dump [FILE]    write the state as an indented snapshot to standard output (or FILE,\n"
    "                   never the state file itself; also --dump=FILE) and exit\n"
    "  --program PATH   the program to launch (default: the wirl-delivery-checker-tools installed\n"
    "                   beside this host, else the one of its build)\n"
    "  -- PROGRAM ARGS  the program to launch, with its arguments\n"
    "  --delay MS       answer each kept-state request MS milliseconds late (a slow host; at most\n"
    "                   600000)\n"
    "  --end-wait SECS  at the end of input, wait at most SECS for the answers (default 30,\n"
    "                   the program's own request time-out; at most 3600)\n"
    "  --trace          tell on standard error each kept-state request of the program: the call\n"
    "                   it serves (every call then open), its method, bucket and key, how it was\n"
    "                   answered and how long that took\n"
    "  -h, --help       this text\n"
    "\n"
    "A snapshot is a JSON object of buckets to keys to stored values, a regular file of at most\n"
    "64 MiB.\n";

namespace {

// A whole number of at most `most`, which is allowed.
base::Result<int> number(const std::string& option, const std::string& text, int most) {
  int n = 0;
  // Nine digits at most keep n within an int: 999999999 still fits, so the multiplication below
  // cannot overflow before the limit is checked. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9)
    return base::Fail(base::Sprintf("%s takes a whole number, not %q", {option, text}));
  for (char c : text) {
    // Only digits pass, so a sign, a space or a decimal point is refused: neither "-5" nor "1.5"
    // is a whole number here.
    if (c < '0' || c > '9') return base::Fail(base::Sprintf("%s takes a whole number, not %q", {option, text}));
    // "250" builds up as 2, 25, 250.
    n = n * 10 + (c - '0');
  }
  if (n > most) return base::Fail(base::Sprintf("%s takes at most %d", {option, most}));
  return n;
}

// The command line as read so far: the options, and what is settled only at its end.
struct Parsing {
  Options o;
  // These stay apart from the Options because mode() reads o.mode to detect an earlier mode word,
  // and because an empty dumpFile is a valid request for standard output and so cannot show
  // whether --dump was given.
  bool programFlag = false, dump = false, help = false;
};

// The options of serving over HTTP: true when args[i] is one (its value args[++i]).
base::Result<bool> httpOption(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string& a = args[i];
  // Returning false leaves i where it was, so the caller can offer the same word to option().
  if (a != "--http" && a != "--token-file" && a != "--idle" && a != "--sessions") return false;
  // The next word is the value whatever it looks like, even when it begins with a dash; only the
  // end of the line counts as a missing value.
  if (i + 1 >= args.size()) return base::Fail(base::Sprintf("%s needs a value", {a}));
  const std::string& v = args[++i];
  if (a == "--idle" || a == "--sessions") {
    bool idle = a == "--idle";
    auto n = number(a, v, idle ? kMostIdleSeconds : kMostSessions);
    if (!n) return base::Fail(n.error());
    // number() accepts 0, which --delay and --end-wait allow, so the lower bound of these two is
    // checked here.
    if (*n == 0) return base::Fail(base::Sprintf("%s takes at least 1", {a}));
    (idle ? o.idleSeconds : o.sessions) = *n;
    return true;
  }
  // An empty http or tokenFile means "not given" to the checks at the end of ParseArgs, so an
  // empty value has to be refused before it is stored.
  if (v.empty()) return base::Fail(base::Sprintf("%s names nothing", {a}));
  (a == "--http" ? o.http : o.tokenFile) = v;
  return true;
}

// One option that is neither a mode nor the program after --; one that takes a value takes
// args[++i].
base::Status option(const std::vector<std::string>& args, size_t& i, Parsing& p) {
  Options& o = p.o;
  const std::string& a = args[i];
  // Moves the caller's index onto the value. The reference a still names the option itself, which
  // the error messages rely on.
  auto value = [&](std::string& into) -> base::Status {
    if (i + 1 >= args.size()) return base::Fail(base::Sprintf("%s needs a value", {a}));
    into = args[++i];
    return {};
  };
  // Writes the target only once the number has passed, so a refused value leaves the default in
  // place.
  auto bounded = [&](int& into, int most) -> base::Status {
    std::string v;
    if (auto st = value(v); !st) return st;
    auto n = number(a, v, most);
    if (!n) return base::Fail(n.error());
    into = *n;
    return {};
  };
  std::string v;
  if (a == "--state") {
    if (auto st = value(o.state); !st) return st;
    // An empty state stands for the user's own state file, so letting an empty name through would
    // quietly select that file.
    if (o.state.empty()) return base::Fail("--state names no file");
  } else if (a == "--memory") {
    o.memory = true;
  } else if (a == "--seed") {
    if (auto st = value(o.seed); !st) return st;
  } else if (a == "--sample") {
    o.sample = true;
  } else if (a == "--fresh") {
    o.fresh = true;
  } else if (a == "--load") {
    if (auto st = value(v); !st) return st;
    o.loads.push_back(std::move(v));
  } else if (a == "--program") {
    if (auto st = value(v); !st) return st;
    // Replaces the whole list with one word: --program carries no arguments for the program, and
    // the last of several wins.
    o.program = {std::move(v)};
    p.programFlag = true;
  } else if (a == "--dump") {
    // The word after it is the file, unless it is an option, the program or a mode word.
    p.dump = true;
    if (i + 1 < args.size()) {
      const std::string& next = args[i + 1];
      bool word = next == "call" || next == "tools" || next == "report" || next == "try-end" || next == "serve";
      // "--dump out.json" consumes the file name, while in "--dump --trace" the second word is
      // left for the loop. A file named like a mode word can still be given as --dump=tools.
      if (!next.empty() && !next.starts_with("-") && !word) o.dumpFile = args[++i];
    }
  } else if (a.starts_with("--dump=")) {
    p.dump = true;
    // 7 is the length of "--dump=", so "--dump=out.json" leaves "out.json".
    o.dumpFile = a.substr(7);
    if (o.dumpFile.empty()) return base::Fail("--dump= names no file");
  } else if (a == "--delay") {
    return bounded(o.delayMillis, kMostDelayMillis);
  } else if (a == "--end-wait") {
    return bounded(o.endWaitSeconds, kMostEndWaitSeconds);
  } else if (a == "--trace") {
    o.trace = true;
  } else if (a == "--help" || a == "-h") {
    // Only noted: the words after it are still parsed, and a mistake among them is reported
    // instead of the help.
    p.help = true;
  } else {
    return base::Fail(base::Sprintf("unknown option %q", {a}));
  }
  return {};
}

// A mode word and what follows it; false when args[i] is no mode word. The words after call's
// tool, and after try-end's two, end the command line.
base::Result<bool> mode(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string& a = args[i];
  if (a != "call" && a != "tools" && a != "report" && a != "try-end" && a != "serve") return false;
  // A mode other than the initial Serve shows that an earlier word has already set one.
  if (o.mode != Mode::Serve) return base::Fail(base::Sprintf("%q is given twice", {a}));
  if (a == "serve") return true;  // serving is the mode without a word too
  if (a == "report") {
    // The one word after it, unless an option or the program, is the file.
    o.mode = Mode::Report;
    o.reportFile = kReportFile;
    // Only a double dash marks an option here, so a lone "-" is taken as the file and stands for
    // standard output.
    if (i + 1 < args.size() && !args[i + 1].starts_with("--")) o.reportFile = args[++i];
    if (o.reportFile.empty()) return base::Fail("report names no file");
    return true;
  }
  if (a == "tools") {
    o.mode = Mode::Tools;
    return true;
  }
  // Copies the words after position i as it stands at the time of the call; the list is empty when
  // i is at the last word.
  auto rest = [&] { return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()); };
  if (a == "try-end") {
    o.mode = Mode::TryEnd;
    auto words = rest();
    // The count is tested first, so words[1] is read only when it exists.
    if (words.size() != 2 || (words[1] != "pass" && words[1] != "fail" && words[1] != "error")) {
      return base::Fail("try-end takes a try's id and its end: try-end ID pass|fail|error");
    }
    o.tryID = words[0];
    o.tryEnd = words[1];
    i = args.size();  // the loop ends here
    return true;
  }
  o.mode = Mode::Call;
  if (i + 1 >= args.size()) return base::Fail("call names no tool");
  o.tool = args[++i];
  // i now stands on the tool, so the rest begins with its first argument. In "call echo a=1 -- x"
  // the arguments are "a=1", "--" and "x": with call, the program can be named only by --program
  // ahead of it.
  o.args = rest();
  i = args.size();
  return true;
}

}  // namespace

base::Result<Options> ParseArgs(const std::vector<std::string>& args, const std::string& defaultProgram) {
  Parsing p;
  Options& o = p.o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Has to be caught before the helpers, since option() would refuse "--" as unknown. Everything
    // after it belongs to the program, even words spelled like this host's options.
    if (a == "--") {
      if (p.programFlag) return base::Fail("give the program either with --program or after --, not both");
      o.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (o.program.empty()) return base::Fail("-- names no program");
      break;
    }
    // Values were skipped by the helper that took them, so in "--state tools" the second word is a
    // file name and never reaches this test.
    auto isMode = mode(args, i, o);
    if (!isMode) return base::Fail(isMode.error());
    if (*isMode) continue;
    auto isHttp = httpOption(args, i, o);
    if (!isHttp) return base::Fail(isHttp.error());
    if (*isHttp) continue;
    if (auto st = option(args, i, p); !st) return base::Fail(st.error());
  }
  // The conflicts are checked after the loop so that the order in which the options were given
  // makes no difference.
  if (!o.state.empty() && o.memory) return base::Fail("give either --state FILE or --memory, not both");
  if (!o.seed.empty() && o.sample) return base::Fail("give either --seed SNAPSHOT or --sample, not both");
  if (p.dump && o.mode == Mode::Report) return base::Fail("--dump does not go with report");
  if (p.dump && o.mode != Mode::Serve) return base::Fail("--dump goes with neither call, tools nor try-end");
  // With --dump the mode is still Serve at this point, hence the separate test of p.dump; this
  // check has to run before the mode is changed below.
  if ((!o.http.empty() || !o.tokenFile.empty()) && (o.mode != Mode::Serve || p.dump)) {
    return base::Fail("--http and --token-file go with serving only");
  }
  if (!o.tokenFile.empty() && o.http.empty()) return base::Fail("--token-file goes with --http");
  if (p.dump) o.mode = Mode::Dump;
  // Set last, so help wins over a mode word and over --dump, though the conflicts above are still
  // reported first.
  if (p.help) o.mode = Mode::Help;
  // The default fills in only when neither --program nor "--" gave a program. If the default is
  // empty too, the list stays empty and no error is raised here.
  if (o.program.empty() && !defaultProgram.empty()) o.program = {defaultProgram};
  return o;
}

}  // namespace devhost
