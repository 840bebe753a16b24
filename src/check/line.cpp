/*
 * Words the report of one pull request from its verdict. parts fills the pieces that the verdict's
 * state calls for and leaves the others empty, and join puts the non-empty ones in their fixed
 * order. The smaller functions turn counts, durations and failures into text and share no state. A
 * state other than pass or running is worded as a failure.
 */
#include "check/line.h"

#include <charconv>
#include <cstdio>
#include <initializer_list>

#include "base/text.h"

namespace check {

namespace dl = wirl::delivery;

namespace {

std::string joinNonEmpty(std::initializer_list<const std::string*> items, std::string_view sep) {
  std::string out;
  size_t size = 0;
  for (const std::string* s : items) size += s->size() + sep.size();
  out.reserve(size);
  for (const std::string* s : items) {
    if (s->empty()) continue;
    // The separator is written only after earlier text, so the items empty, a, empty, b give a and
    // b with one separator and none at the ends.
    if (!out.empty()) out += sep;
    out += *s;
  }
  return out;
}

}  // namespace

// The view points into the caller's text and is valid only as long as that text is.
std::string_view first12(std::string_view s) { return s.substr(0, 12); }

std::string short12(std::string_view s) { return std::string(first12(s)); }

std::string seconds(int64_t ms) {
  if (ms < 1000) return base::Sprintf("%dms", {ms});
  if (ms >= 10000) {
    // Half up, written so that the largest durations cannot overflow.
    return base::Sprintf("%ds", {ms / 1000 + (ms % 1000 >= 500 ? 1 : 0)});
  }
  // "%.1f" of ms / 1000; only a tie (a hundredth of exactly 50) rounds as the double's binary
  // value says, so only a tie goes to the formatter.
  if (ms % 100 != 50) {
    // 2349 gives 23 tenths and 2.3s. 9960 rounds up to 100 tenths and 10.0s, so the whole part can
    // take two digits.
    int64_t tenths = ms / 100 + (ms % 100 > 50 ? 1 : 0);
    char buf[8] = {};
    auto r = std::to_chars(buf, buf + 4, tenths / 10);
    *r.ptr++ = '.';
    *r.ptr++ = char('0' + tenths % 10);
    *r.ptr++ = 's';
    return std::string(buf, r.ptr);
  }
  // 1450 gives 1.4s, as the double nearest to 1.45 lies just below it.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
  return buf;
}

namespace {

void appendInt(std::string& out, int64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

}  // namespace

std::string levelWords(std::string_view level, const dl::LevelResult& r) {
  std::string out;
  out.reserve(level.size() + 48);
  out.append(level).append(1, ' ');
  appendInt(out, r.Run);
  out.append(" run, ");
  appendInt(out, r.Kept);
  out.append(" kept");
  if (r.Skipped > 0) {
    out.append(", ");
    appendInt(out, r.Skipped);
    out.append(" skipped");
  }
  return out;
}

std::string firstFailed(const dl::Verdict& v) {
  const auto& f = v.Failed;
  const std::string& what = !f.Test.empty() ? f.Test : f.Machine;
  if (what.empty()) return f.Words;
  return f.Words.empty() ? what : what + ": " + f.Words;
}

std::string compositionWords(const std::optional<dl::Composition>& c) {
  if (!c || c->State == "not-run") return "composition not yet run";
  if (c->State == "pass") return "composition passed with " + short12(c->SDK);
  return "composition failed: " + c->Words;
}

pieces parts(const dl::Verdict& v, const Case* c, const Pull& p) {
  pieces out;
  std::string commits;
  commits.reserve(28);
  commits.append(first12(p.Head)).append(" on ").append(first12(p.Trunk));
  bool running = v.State == "running";
  if (v.State == "pass") {
    out.head.reserve(5 + commits.size());
    out.head.append("pass ").append(commits);
  } else if (running) {
    out.head.reserve(9 + commits.size());
    out.head.append("checking ").append(commits);
  } else {
    out.head = "failed: " + firstFailed(v);
    // For a failure the commits are a piece of their own, after the words that say what failed.
    out.commits = std::move(commits);
  }

  std::string unit, integration;
  // Levels are looked up by name, so unit comes before integration and another level is not shown;
  // a missing one stays empty and is dropped by the join.
  if (auto l = v.Levels.find("unit"); l != v.Levels.end()) unit = levelWords("unit", l->second);
  if (auto l = v.Levels.find("integration"); l != v.Levels.end()) integration = levelWords("integration", l->second);
  out.counts = joinNonEmpty({&unit, &integration}, " | ");

  if (!running) {
    const auto& t = v.Took;
    std::string times;
    const std::pair<const char*, int64_t> took[] = {
        {"queue", t.Queue},
        {"clone", t.Clone},
        {"unit", t.Unit},
        {"int setup", t.IntegrationSetup},
        {"int run", t.IntegrationRun},
        {"composition", t.Composition},
    };
    for (const auto& [label, ms] : took) {
      // A stage without a positive time is left out, so the piece can read "queue 850ms, unit
      // 2.3s".
      if (ms <= 0) continue;
      if (!times.empty()) times += ", ";
      times.append(label).append(1, ' ').append(seconds(ms));
    }
    out.times = std::move(times);
  }

  if (!v.OverBound.empty()) {
    out.over = "over bound: ";
    for (size_t i = 0; i < v.OverBound.size(); ++i) out.over += (i ? ", " : "") + v.OverBound[i];
  }

  if (!running) out.composition = compositionWords(v.Composition);

  // A pull request alone in its case, or given without a case, gets no group piece. The size named
  // on a pass counts the judged pull requests, not those in Left; in other states the piece names
  // the pull request itself.
  if (c != nullptr && c->Pulls.size() > 1) {
    if (v.State == "pass") {
      out.group = "group " + c->Group + " of " + std::to_string(c->Pulls.size()) + " pull requests";
    } else {
      out.group = PullName(p.Repository, p.Number) + " in group " + c->Group;
    }
  }
  return out;
}

std::string pieces::join() const {
  return joinNonEmpty({&head, &commits, &counts, &times, &over, &group, &composition}, " | ");
}

std::string Report(const dl::Verdict& v, const Case* c, const Pull& p) { return parts(v, c, p).join(); }

}  // namespace check
