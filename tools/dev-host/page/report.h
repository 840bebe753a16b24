// The report mode: the page of the checker's state (page.h), made from the answers of the
// program's own tools through the one-shot link, written to a file or standard output. The tries
// are the ids of the host's own tries bucket, each read through checker_try_read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "page/page.h"
#include "state/answer.h"

namespace devhost {

// The page made afresh from the tools' answers, with what it shows and how long its parts took.
struct MadePage {
  std::string html;
  PageCounts counts;
  long long toolsMillis = 0, pageMillis = 0;
};
// A line on standard error once a second, after the first, while the tools answer: how many
// answers have come of how many, so that a long report shows it is on its way.
std::function<void(size_t, size_t)> ProgressOnStderr();
// `progress` is told each tool's answer as it comes (CallTools); none for a page served.
MadePage MakePage(Answerer& answerer, const std::vector<std::string>& program, const std::string& state,
                  const std::function<void(size_t, size_t)>& progress = ProgressOnStderr());

// Writes the page to file ("-": standard output) and says on standard error where, with how
// long the tools took to answer and the page to write. `statePath` is the state file (empty: in
// memory); the page is never written over it. 0 when the page is written (a tool's failure shows
// in its part), 1 when it cannot be, 2 when the file is the state itself.
int Report(Answerer& answerer, const std::vector<std::string>& program, const std::string& file,
           const std::string& statePath);

}  // namespace devhost
