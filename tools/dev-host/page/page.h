// The page of the checker's state: one self-contained HTML file made from the tools' own
// answers, for a person to look at rather than read as JSON. It loads nothing and runs nothing
// (a content security policy says so to the browser); every text of an answer is escaped for
// where it stands (html.h). A part whose tool failed shows the failure; the others stand.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "link/link.h"

namespace devhost {

struct PageInput {
  ToolAnswer verdicts, kept, previews, status;  // checker_verdicts, _kept, _previews, _status
  // checker_try_read's answer for each id of the tries bucket, in key order; or why the
  // bucket could not be listed.
  std::vector<std::pair<std::string, ToolAnswer>> tries;
  std::string triesFailure;
  std::string made;   // when, RFC 3339
  std::string state;  // which state: a path, of which the page shows the file name only
};

// How many rows the parts show, and how many parts show a failure instead. A verdict is
// current when it judges the heads its candidate holds now, stale when the candidate moved on.
struct PageCounts {
  size_t verdicts = 0, current = 0, stale = 0, pulls = 0, kept = 0, previews = 0, steps = 0, tries = 0, failed = 0;
  std::map<std::string, size_t> verdictStates;  // current verdicts by state
};

std::string WritePage(const PageInput& in, PageCounts* counts = nullptr);

}  // namespace devhost
