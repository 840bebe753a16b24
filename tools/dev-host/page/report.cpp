/*
 * Lists the ids of the tries bucket, makes one batch of tool calls, puts the answers back into the
 * parts of PageInput by position and has WritePage turn them into HTML. Report adds the path
 * checks, which run before any tool is called, and the closing line on standard error. A tool's
 * failure travels inside its ToolAnswer, so MakePage has a page to return either way.
 */
#include "page/report.h"

#include <chrono>

#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "common/say.h"
#include "link/link.h"
#include "page/page.h"
#include "state/files.h"

namespace devhost {
namespace {

// Whole milliseconds, cut toward zero: 1.9 ms counts as 1.
long long millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::function<void(size_t, size_t)> ProgressOnStderr() {
  auto start = std::chrono::steady_clock::now();
  auto told = start;
  return [start, told](size_t done, size_t total) mutable {
    auto now = std::chrono::steady_clock::now();
    // Answers at 0.4 s, 1.2 s, 1.5 s and 2.3 s give lines at 1.2 and 2.3 only; were the one at 1.5
    // the last, done == total would let it through. A run that ends within the first second stays
    // silent.
    if (now - start < std::chrono::seconds(1) || (now - told < std::chrono::seconds(1) && done < total)) return;
    told = now;
    Complain(base::Sprintf("the tools have answered %d of %d calls",
                           {static_cast<unsigned long>(done), static_cast<unsigned long>(total)}));
  };
}

MadePage MakePage(Answerer& answerer, const std::vector<std::string>& program, const std::string& state,
                  const std::function<void(size_t, size_t)>& progress) {
  PageInput in;
  in.state = state;
  in.made = base::FormatRFC3339Seconds(base::Now());

  std::vector<ToolCall> calls = {
      {"checker_verdicts", {}}, {"checker_kept", {}}, {"checker_previews", {}}, {"checker_status", {}}};
  // The ids are the host's own listing; what each try holds is checker_try_read's answer.
  std::vector<std::string> ids;
  // Read straight from the store, so in byte order whatever order the answering options ask for.
  // The lock is given back when WithStore returns, before the tools are called.
  if (auto keys = answerer.WithStore([](Store& s) { return s.Keys("tries"); })) {
    ids = std::move(*keys);
  } else {
    in.triesFailure = keys.error().text();
  }
  for (const std::string& id : ids) {
    json::Writer w;
    w.beginObject().key("id").str(id).endObject();
    calls.push_back({"checker_try_read", json::Raw{w.take()}});
  }

  auto asked = std::chrono::steady_clock::now();
  auto called = CallTools(answerer, program, calls, progress);
  MadePage made;
  made.toolsMillis = millisSince(asked);
  // When the link itself fails, no part has an answer: each shows why.
  std::vector<ToolAnswer> answers = called ? std::move(*called)
                                           : std::vector<ToolAnswer>(calls.size(),
                                                                     ToolAnswer{called.error().text(), true});
  // Position ties an answer to its call: the first four follow the order of calls, and ids[0] has
  // answers[4]. The fallback holds calls.size() entries, so these indexes hold there too.
  in.verdicts = std::move(answers[0]);
  in.kept = std::move(answers[1]);
  in.previews = std::move(answers[2]);
  in.status = std::move(answers[3]);
  for (size_t i = 0; i < ids.size(); ++i) in.tries.emplace_back(ids[i], std::move(answers[4 + i]));

  auto writing = std::chrono::steady_clock::now();
  made.html = WritePage(in, &made.counts);
  made.pageMillis = millisSince(writing);
  return made;
}

int Report(Answerer& answerer, const std::vector<std::string>& program, const std::string& file,
           const std::string& statePath) {
  if (file != "-") {
    // Tested first because an existing state file is a regular file and would pass
    // CheckOutputPath.
    if (auto st = NotTheState(file, "the page", statePath, "- for standard output"); !st) {
      Complain(st.error().text());
      return 2;
    }
    if (auto st = CheckOutputPath(file, "the page"); !st) {
      Complain(st.error().text());
      return 1;
    }
  }
  MadePage made = MakePage(answerer, program, statePath.empty() ? std::string("in memory") : statePath);
  std::string where = file == "-" ? std::string("standard output") : file;
  if (file == "-") {
    if (!base::WriteAll(1, made.html)) return 1;
  } else if (auto st = WriteFileWhole(file, "the page", made.html); !st) {
    Complain(st.error().text());
    return 1;
  }
  std::string failed = made.counts.failed == 0
                           ? std::string()
                           : base::Sprintf("; failures shown in their parts: %d", {made.counts.failed});
  // Goes to standard error, so that with "-" standard output carries the HTML alone.
  Complain(base::Sprintf("wrote the page of the checker's state to %s (%d verdicts, %d kept, %d previews, %d running "
                         "steps, %d tries%s); the tools answered in %d ms, the page was written in %d ms",
                         {where, made.counts.verdicts, made.counts.kept, made.counts.previews, made.counts.steps,
                          made.counts.tries, failed, made.toolsMillis, made.pageMillis}));
  return 0;
}

}  // namespace devhost
