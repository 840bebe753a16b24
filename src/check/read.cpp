#include "check/read.h"

#include <algorithm>
#include <charconv>
#include <deque>

#include "base/text.h"
#include "base/time.h"
#include "check/ahead.h"
#include "check/case.h"
#include "check/line.h"
#include "wirl-sdk/delivery/buildrun/places.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/preview.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace check {

namespace dl = wirl::delivery;

GetLater StateRead::ask(std::string_view key) const {
  if (Ask) return Ask(key);
  return [this, key = std::string(key)] { return Get(key); };
}

namespace {

// A listing needs both functions, and the code after this test calls them without testing again.
// Where only one is called, as for the keys of PlansState, that one is tested alone.
bool readable(const StateRead& s) { return s.Keys && s.Get; }

// The bucket's keys in ascending byte order, whatever order the host gives them in.
base::Result<std::vector<std::string>> sortedKeys(const StateRead& s) {
  // A failed listing is passed on as it is. Duplicate keys stay in the result, next to each other
  // after the sort.
  auto keys = s.Keys();
  if (!keys) return keys;
  std::sort(keys->begin(), keys->end());
  return keys;
}

constexpr std::string_view kNoLongerHeld = "the candidate no longer holds these heads";
constexpr std::string_view kNoVerdictYet = "no verdict yet for the heads of its candidate";
constexpr std::string_view kHeldNote =
    "the steps the checker holds waiting for a place are in its process and in no bucket: a "
    "candidate without a verdict while a plan key exists, or while its node runs as many steps as "
    "its capacity, is held";

// Whether a stored candidate has a verdict for its heads: the group when it has none, a note when
// a read failed, neither when the candidate is judged or passed over.
struct Judged {
  std::string unjudged;
  std::string note;
};

// A candidate read, on its way to being judged: done already, or with the get of its verdict on
// the way.
struct Judging {
  Judged done;
  std::string key, vkey, group;
  GetLater verdict;
};

Judging startJudging(const StateRead& verdicts, const std::string& key, base::Result<json::Held> got) {
  auto c = candidateIn(std::move(got));
  Judging j;
  if (!c) {
    j.done.note = base::Sprintf("the candidate %s cannot be read, so it is not listed: %w", {key, c.error()});
    return j;
  }
  if (!*c) return j;
  auto vkey = dl::CheckerVerdictKey((*c)->Group, (*c)->HeadsHash);
  if (!vkey) return j;
  j.key = key;
  j.vkey = std::move(*vkey);
  j.group = std::move((*c)->Group);
  j.verdict = verdicts.ask(j.vkey);
  return j;
}

Judged judged(Judging&& j) {
  if (!j.verdict) return std::move(j.done);
  auto verdict = j.verdict();
  if (!verdict)
    return {{},
            base::Sprintf("the verdict %s of the candidate %s cannot be read, so the candidate is not listed: %w",
                          {j.vkey, j.key, verdict.error()})};
  if (verdict->empty()) return {std::move(j.group), {}};
  return {};
}

// Judges the candidates under keys in key order into the status's notes and unjudged groups.
// Both reads of a candidate (its value, then its verdict) are read ahead: the candidates in the
// window, and each verdict as soon as its candidate is read, at most a window of those on the
// way too.
void judgeInOrder(const Reader& r, const std::vector<std::string>& keys, check::Status& st) {
  std::deque<Judging> open;
  auto judgeFirst = [&] {
    Judged j = judged(std::move(open.front()));
    open.pop_front();
    if (!j.note.empty()) st.Notes.push_back(std::move(j.note));
    if (!j.unjudged.empty()) st.Unjudged.push_back(std::move(j.unjudged));
  };
  size_t window = std::max<size_t>(r.ReadWindow, 1);
  ReadAhead(
      keys.size(), window, [&](size_t i) { return r.CandidateState.ask(keys[i]); },
      [&](size_t i, base::Result<json::Held>&& got) {
        if (open.size() >= window) judgeFirst();
        open.push_back(startJudging(r.VerdictState, keys[i], std::move(got)));
        // One at a time, each candidate is judged before the next is read.
        if (window == 1) judgeFirst();
        return true;
      });
  while (!open.empty()) judgeFirst();
}

}  // namespace

// Only an empty value or one that is not a verdict is an error. After that the row is returned
// whatever happens, with a note when the candidate cannot be read or no longer matches, and with
// reports when a case can be made.
base::Result<VerdictRead> Reader::read(std::string_view key, json::Held value) const {
  if (value.empty()) return base::Fail(base::Sprintf("%s holds no value", {key}));
  auto v = dl::DecodeVerdict(*value);
  // The value is decoded before it is moved into the row, which keeps the stored form for the
  // writer.
  VerdictRead row{std::string(key), std::move(value), {}, {}};
  if (!v) return base::Fail(base::Errorf("%s holds what is not a verdict: %w", {key, v.error()}));
  auto c = candidate(*this, v->Group);
  // A failed read is no absent candidate: nothing is known of its heads.
  if (!c) {
    row.Note = base::Sprintf("the candidate of %q cannot be read: %w", {v->Group, c.error()});
    return row;
  }
  // The gate's form is computed only when the stored form does not match.
  if (!*c || (v->Heads != (*c)->HeadsHash && v->Heads != GateHeads(**c))) {
    // An absent candidate gets the same note as one whose heads match in neither form.
    row.Note = kNoLongerHeld;
    return row;
  }
  // The trunk heads are those recorded in the verdict, so the reports name what was judged and not
  // where the trunks stand now. The candidate is given away here and must not be read afterwards.
  auto kase = CaseOf(std::move(**c), v->Trunk);
  if (!kase) return row;
  for (const auto& p : kase->Pulls) row.Reports[PullName(p.Repository, p.Number)] = Report(*v, &*kase, p);
  for (const auto& line : kase->Left) {
    // The first ": " ends the name, so a later one stays in the reason: "brimble/hq#7: hq: judged"
    // splits into "brimble/hq#7" and "hq: judged".
    size_t at = line.find(": ");
    if (at == std::string::npos) continue;  // every left line is made with ": "
    row.Reports[line.substr(0, at)] = line.substr(at + 2);
  }
  return row;
}

base::Result<std::vector<VerdictRead>> Reader::Verdicts(std::string_view group) const {
  std::vector<VerdictRead> rows;
  // Collects what the streaming overload hands over; when that fails, the rows gathered so far are
  // dropped.
  auto st = Verdicts(group, [&](VerdictRead&& row) { rows.push_back(std::move(row)); });
  if (!st) return base::Fail(st.error());
  return rows;
}

base::Status Reader::Verdicts(std::string_view group, const std::function<void(VerdictRead&&)>& each) const {
  if (!readable(VerdictState)) return base::Fail("the verdicts state cannot be read here");
  auto keys = sortedKeys(VerdictState);
  if (!keys) return base::Fail(keys.error());
  for (const auto& key : *keys) {
    // The filter works on the key alone, so the values of other groups are not fetched. A key that
    // does not parse is skipped only when a group is asked for; without one its value is read like
    // the others.
    if (!group.empty()) {
      auto parsed = dl::ParseCheckerVerdictKey(key);
      if (!parsed || parsed->Group != group) continue;
    }
    auto value = VerdictState.Get(key);
    if (!value) return base::Fail(value.error());
    if (value->empty()) continue;
    auto row = read(key, std::move(*value));
    // One value that is not a verdict ends the listing, though the rows before it have already
    // been handed to each.
    if (!row) return base::Fail(row.error());
    each(std::move(*row));
  }
  return {};
}

base::Result<VerdictRead> Reader::Pull(std::string_view repository, int64_t number) const {
  if (!readable(CandidateState)) return base::Fail("the candidates state cannot be read here");
  auto keys = sortedKeys(CandidateState);
  if (!keys) return base::Fail(keys.error());
  // The first candidate that could not be read: when no other holds the pull request, that one
  // might have, and the answer says so rather than that none does.
  std::optional<std::pair<std::string, base::Error>> unread;
  for (const auto& key : *keys) {
    auto stored = storedCandidate(CandidateState, key);
    if (!stored) {
      // The search goes on, since a later candidate may hold the pull request and then this error
      // does not matter.
      if (!unread) unread.emplace(key, std::move(stored.error()));
      continue;
    }
    if (!*stored) continue;
    auto& c = *stored;
    bool holds = std::any_of(c->Pulls.begin(), c->Pulls.end(), [&](const dl::CandidatePull& p) {
      return p.Repository == repository && p.Number == number;
    });
    if (!holds) continue;
    // Answered before the verdict is looked up, so it needs no readable verdicts state. The row's
    // key is the candidate's here, not a verdict's.
    if (repository == kHQ) return VerdictRead{key, {}, {}, std::string(kHQReason)};
    auto vkey = dl::CheckerVerdictKey(c->Group, c->HeadsHash);
    if (!vkey) return base::Fail(vkey.error());
    // Tested only once a candidate is found, so a pull request that no candidate holds is reported
    // as such even when verdicts cannot be read.
    if (!VerdictState.Get) return base::Fail("the verdicts state cannot be read here");
    auto verdict = VerdictState.Get(*vkey);
    if (!verdict) return base::Fail(verdict.error());
    if (verdict->empty()) return VerdictRead{*vkey, {}, {}, std::string(kNoVerdictYet)};
    // read gets the candidate again by the verdict's group, so a candidate replaced since the
    // search shows up in the note.
    return read(*vkey, std::move(*verdict));
  }
  if (unread)
    return base::Fail(
        base::Errorf("no candidate that could be read holds %s#%d, and the candidate %s cannot be read: %w",
                     {repository, number, unread->first, unread->second}));
  return base::Fail(base::Sprintf("no candidate holds %s#%d", {repository, number}));
}

base::Result<std::map<std::string, json::Held>> Reader::Kept(std::string_view level, std::string_view digest) const {
  std::map<std::string, json::Held> kept;
  auto st = Kept(level, digest,
                 [&](std::string&& key, json::Held&& value) { kept.emplace(std::move(key), std::move(value)); });
  if (!st) return base::Fail(st.error());
  return kept;
}

base::Status Reader::Kept(std::string_view level, std::string_view digest,
                          const std::function<void(std::string&&, json::Held&&)>& each) const {
  if (!readable(KeptState)) return base::Fail("the kept state cannot be read here");
  if (!digest.empty()) {
    auto key = dl::KeptKey(level, digest);
    if (!key) return base::Fail(key.error());
    auto value = KeptState.Get(*key);
    if (!value) return base::Fail(value.error());
    if (value->empty()) return base::Fail(base::Sprintf("no kept verdict %s", {*key}));
    each(std::move(*key), std::move(*value));
    return {};
  }
  auto keys = sortedKeys(KeptState);
  if (!keys) return base::Fail(keys.error());
  // A table has each key once, however often the host lists it.
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  std::vector<std::string> wanted;
  for (auto& key : *keys) {
    auto parsed = dl::ParseKeptKey(key);
    if (!parsed) continue;
    if (!level.empty() && parsed->Level != level) continue;
    wanted.push_back(std::move(key));
  }
  std::optional<base::Error> failed;
  ReadAhead(
      wanted.size(), ReadWindow, [&](size_t i) { return KeptState.ask(wanted[i]); },
      [&](size_t i, base::Result<json::Held>&& value) {
        if (!value) {
          failed = std::move(value.error());
          return false;
        }
        if (!value->empty()) each(std::move(wanted[i]), std::move(*value));
        return true;
      });
  if (failed) return base::Fail(std::move(*failed));
  return {};
}

base::Result<PreviewsRead> Reader::Previews(std::string_view repository, std::string_view head) const {
  PreviewsRead out;
  auto unreadable = Previews(repository, head, [&](PreviewRead&& row) { out.Previews.push_back(std::move(row)); });
  if (!unreadable) return base::Fail(unreadable.error());
  out.Unreadable = std::move(*unreadable);
  return out;
}

base::Result<std::vector<std::string>> Reader::Previews(std::string_view repository, std::string_view head,
                                                        const std::function<void(PreviewRead&&)>& each) const {
  if (!readable(PreviewState)) return base::Fail("the previews state cannot be read here");
  auto keys = sortedKeys(PreviewState);
  if (!keys) return base::Fail(keys.error());
  std::vector<std::string> unreadable;
  std::vector<PreviewRead> wanted;  // the rows to read, in key order, without their values
  for (auto& key : *keys) {
    // Before any filter, so that every key that is no preview key is named.
    auto parsed = dl::ParsePreviewKey(key);
    if (!parsed) {
      unreadable.push_back(std::move(key));
      continue;
    }
    if (!repository.empty() && parsed->Repository != repository) continue;
    if (!head.empty() && parsed->Head.compare(0, head.size(), head) != 0) continue;
    wanted.push_back(
        {std::move(key), std::move(parsed->Repository), std::move(parsed->Head), std::move(parsed->Trunk), {}});
  }
  std::optional<base::Error> failed;
  ReadAhead(
      wanted.size(), ReadWindow, [&](size_t i) { return PreviewState.ask(wanted[i].Key); },
      [&](size_t i, base::Result<json::Held>&& value) {
        if (!value) {
          failed = std::move(value.error());
          return false;
        }
        if (value->empty()) return true;
        // Out of the listing, so that the row and its value are gone once handed over.
        PreviewRead row = std::move(wanted[i]);
        row.Preview = std::move(*value);
        each(std::move(row));
        return true;
      });
  if (failed) return base::Fail(std::move(*failed));
  return unreadable;
}

base::Result<check::Status> Reader::Status() const {
  check::Status st;

  if (!Capacity) {
    st.CapacityNote = "the capacity setting cannot be read from here";
  } else if (auto setting = Capacity(); !setting) {
    st.CapacityNote = "the capacity setting cannot be read: " + setting.error().text();
  } else if (auto parsed = dl::ParseCapacity(*setting); !parsed) {
    st.CapacityNote = "the capacity setting is not valid: " + parsed.error().text();
  } else {
    st.Capacity = std::move(*parsed);
  }

  // The notes write the bucket's name with an underscore where the bucket has a dot.
  if (!PlansState.Keys) {
    st.Notes.emplace_back("wirl-controller_plans-building is not readable here (absent), so it is read as empty: "
                          "no delivery holds the checker");
  } else if (auto keys = sortedKeys(PlansState); !keys) {
    st.Notes.push_back("wirl-controller_plans-building cannot be listed, so it is read as empty: " +
                       keys.error().text());
  } else {
    st.PlansBuilding.Readable = true;
    st.PlansBuilding.Holds = !keys->empty();
    st.PlansBuilding.Keys = std::move(*keys);
  }

  // The table is ordered by module name already.
  for (const auto& entry : StepStates) {
    // Names, not a structured binding: lambdas below capture them.
    const std::string& module = entry.first;
    const StateRead& steps = entry.second;
    if (!readable(steps)) continue;
    auto keys = sortedKeys(steps);
    if (!keys) {
      st.Notes.push_back("the steps of " + module + " cannot be listed: " + keys.error().text());
      continue;
    }
    ReadAhead(
        keys->size(), ReadWindow, [&](size_t i) { return steps.ask((*keys)[i]); },
        [&](size_t i, base::Result<json::Held>&& value) {
          if (!value) {
            st.Notes.push_back(base::Sprintf("the step %s of %s cannot be read, so it is not counted: %w",
                                             {(*keys)[i], module, value.error()}));
            return true;
          }
          if (value->empty()) return true;
          auto step = dl::DecodeStep(**value);
          if (!step || step->State != "running") return true;
          std::string since = step->Started.IsZero() ? "" : base::FormatRFC3339Seconds(step->Started);
          st.Running.push_back({module, step->Node, step->ID, step->Tool, std::move(since)});
          ++st.RunningByNode[step->Node];
          return true;
        });
  }

  if (readable(CandidateState) && VerdictState.Get) {
    auto keys = sortedKeys(CandidateState);
    if (!keys) return base::Fail(keys.error());
    judgeInOrder(*this, *keys, st);
  }

  st.Notes.emplace_back(kHeldNote);
  return st;
}

// ---- Writers ----

void Write(json::Writer& w, const VerdictRead& v) { json::WriteRecord(w, v); }
void Write(json::Writer& w, const PreviewRead& v) { json::WriteRecord(w, v); }
void Write(json::Writer& w, const PreviewsRead& v) { json::WriteRecord(w, v); }

// What Write of the PreviewsRead writes, its rows written as they are read.
base::Status WritePreviews(json::Writer& w, const Reader& r, std::string_view repository, std::string_view head) {
  w.beginObject().key(json::KeyOf(&PreviewsRead::Previews)).beginArray();
  PreviewsRead rest;
  auto unreadable = r.Previews(repository, head, [&](PreviewRead&& row) { Write(w, row); });
  if (!unreadable) return base::Fail(unreadable.error());
  w.endArray();
  rest.Unreadable = std::move(*unreadable);
  json::WriteMember(w, rest, &PreviewsRead::Unreadable);
  w.endObject();
  return {};
}

void Write(json::Writer& w, const RunningStep& v) { json::WriteRecord(w, v); }
void Write(json::Writer& w, const PlansBuilding& v) { json::WriteRecord(w, v); }
void Write(json::Writer& w, const Status& v) { json::WriteRecord(w, v); }

}  // namespace check
