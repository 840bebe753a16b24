// The status report of one pull request: the one line, made of pieces joined by " | ", that its
// status wirl/check carries. The words, separators and number formats are fixed, and the line is
// never cut, whatever its length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check/case.h"
#include "wirl-sdk/delivery/checker.h"

namespace check {

// The pieces of one report, each empty when it is not shown.
struct pieces {
  std::string head;
  std::string commits;
  std::string counts;
  std::string times;
  std::string over;
  std::string composition;
  std::string group;

  // The non-empty pieces in the line's order (group before composition), joined by " | ".
  std::string join() const;
};

// The report of one pull request of the case (which may be absent) for the verdict.
std::string Report(const wirl::delivery::Verdict& v, const Case* c, const Pull& p);
pieces parts(const wirl::delivery::Verdict& v, const Case* c, const Pull& p);

// 850ms below a second; 2.3s below ten seconds ("%.1f"); whole seconds, rounded half up, above.
std::string seconds(int64_t ms);
// The first 12 bytes of a longer text, else the text itself; first12 without a copy.
std::string_view first12(std::string_view s);
std::string short12(std::string_view s);
// "unit 412 run, 380 kept", with ", 2 skipped" when tests were skipped.
std::string levelWords(std::string_view level, const wirl::delivery::LevelResult& r);
// The test, else the machine, with ": " and the words when there are words; else the words.
std::string firstFailed(const wirl::delivery::Verdict& v);
std::string compositionWords(const std::optional<wirl::delivery::Composition>& c);

}  // namespace check
