// The report mode: the page of the checker's state (page.h), made from the answers of the
// program's own tools through the one-shot link, written to a file or standard output. The tries
// are the ids of the host's own tries bucket, each read through checker_try_read.
#pragma once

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
MadePage MakePage(Answerer& answerer, const std::vector<std::string>& program, const std::string& state);

// Writes the page to file ("-": standard output) and says on standard error where, with how
// long the tools took to answer and the page to write. `statePath` is the state file (empty: in
// memory); the page is never written over it. 0 when the page is written (a tool's failure shows
// in its part), 1 when it cannot be, 2 when the file is the state itself.
int Report(Answerer& answerer, const std::vector<std::string>& program, const std::string& file,
           const std::string& statePath);

}  // namespace devhost
