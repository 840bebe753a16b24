// Read access of the checker views: StateRead over one bucket and the Reader that bundles all
// of it, with the views' operations over it (verdicts and pull requests, kept verdicts, merge
// previews, the checker's status) and the writers of their answers. The program entry binds each
// StateRead to a bucket of the host; tests bind them to maps. Every operation reads the buckets
// afresh and keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "check/ahead.h"
#include "json/held.h"
#include "json/json.h"
#include "json/record.h"

namespace check {

// A get on its way, as StateRead::Ask hands it back: called once, it waits for what Get gives.
// Dropped uncalled, the get is given up.
using GetLater = std::function<base::Result<json::Held>()>;

// Read access to one bucket. Either of Keys and Get may be unset (an empty std::function): the
// bucket cannot be read from this process. Get gives an empty value, and no error, for an absent
// key; a stored value comes parsed where it stands in its reply, and the views decode it from
// there. Ask starts a get and hands back what awaits it, so that a listing reads ahead from one
// thread; unset, a get asked is made when it is awaited. Tasks of several calls use one
// StateRead at once.
struct StateRead {
  std::function<base::Result<std::vector<std::string>>()> Keys;
  std::function<base::Result<json::Held>(std::string_view key)> Get;
  std::function<GetLater(std::string_view key)> Ask = {};

  // Ask, or a get made when awaited; Get must be set.
  GetLater ask(std::string_view key) const;
};

// One verdict as the tools give it. Reports and Note are left out when empty.
struct VerdictRead {
  std::string Key;                             // the verdict key, or the candidate's for hq
  json::Held Verdict;                          // as stored; null when the row has none
  std::map<std::string, std::string> Reports;  // "<repository>#<number>" -> report or reason
  std::string Note;
};

// One merge preview, with the parts of its key.
struct PreviewRead {
  std::string Key;
  std::string Repository;  // unescaped
  std::string Head;
  std::string Trunk;
  json::Held Preview;  // as stored
};

// The previews found, and the keys of the bucket that are no preview keys.
struct PreviewsRead {
  std::vector<PreviewRead> Previews;
  std::vector<std::string> Unreadable;
};

// One step that a build module runs now.
struct RunningStep {
  std::string Module;
  std::string Node;
  std::string ID;
  std::string Tool;
  std::string Since;  // the start in whole UTC seconds; left out when empty
};

// The controller's plans in their build phase.
struct PlansBuilding {
  bool Readable = false;
  std::optional<std::vector<std::string>> Keys;  // null when the bucket was not listed
  bool Holds = false;
};

// What holds the checker back and what runs.
struct Status {
  std::map<std::string, int64_t> Capacity;
  std::string CapacityNote;  // left out when empty
  int64_t DefaultPerNode = 1;
  check::PlansBuilding PlansBuilding;
  std::vector<RunningStep> Running;
  std::map<std::string, int64_t> RunningByNode;
  std::vector<std::string> Unjudged;  // groups of candidates without a verdict for their heads
  std::vector<std::string> Notes;     // left out when empty
};

// Everything the views read, copied into each tool; nobody changes it after start.
struct Reader {
  StateRead VerdictState;
  StateRead KeptState;
  StateRead CandidateState;
  StateRead PreviewState;
  StateRead PlansState;
  std::map<std::string, StateRead> StepStates;          // build module name -> its steps bucket
  std::function<base::Result<std::string>()> Capacity;  // the capacity setting; may be unset
  // How many gets of one listing Status, Kept and Previews may have on the way at once (ReadAhead,
  // check/ahead.h); 1 reads one at a time. Their answers are the same either way. Verdicts and
  // Pull always read one request at a time. The same default as the tries' listing.
  size_t ReadWindow = kReadAhead;

  // The row of a stored verdict joined to its group's candidate; an error when the value is no
  // verdict.
  base::Result<VerdictRead> read(std::string_view key, json::Held value) const;
  // The stored verdicts in key order, of one group when group is not empty.
  base::Result<std::vector<VerdictRead>> Verdicts(std::string_view group) const;
  // The same, each row handed to `each` as soon as it is made and not kept: an answer written
  // row by row holds one stored value at a time. On a failure the rows handed so far are moot.
  base::Status Verdicts(std::string_view group, const std::function<void(VerdictRead&&)>& each) const;
  // The verdict that judges one pull request, found through the candidates.
  base::Result<VerdictRead> Pull(std::string_view repository, int64_t number) const;
  // The kept verdicts by key: all, one level's, or with a digest exactly one.
  base::Result<std::map<std::string, json::Held>> Kept(std::string_view level, std::string_view digest) const;
  // The same, each kept verdict handed to `each` in key order (a key listed twice, once).
  base::Status Kept(std::string_view level, std::string_view digest,
                    const std::function<void(std::string&& key, json::Held&& value)>& each) const;
  // The merge previews of a repository (all when empty) whose head begins with head.
  base::Result<PreviewsRead> Previews(std::string_view repository, std::string_view head) const;
  // The same, each preview handed to `each` in key order; the answer holds the unreadable keys.
  base::Result<std::vector<std::string>> Previews(std::string_view repository, std::string_view head,
                                                  const std::function<void(PreviewRead&&)>& each) const;
  // Fails only when the candidates cannot be listed.
  base::Result<check::Status> Status() const;
};

// The members of each answer, in the order they are written: the one place of their keys.
constexpr auto FieldsOf(json::Of<VerdictRead>) {
  return json::Fields(json::Always("key", &VerdictRead::Key), json::Always("verdict", &VerdictRead::Verdict),
                      json::UnlessEmpty("reports", &VerdictRead::Reports),
                      json::UnlessEmpty("note", &VerdictRead::Note));
}
constexpr auto FieldsOf(json::Of<PreviewRead>) {
  return json::Fields(json::Always("key", &PreviewRead::Key), json::Always("repository", &PreviewRead::Repository),
                      json::Always("head", &PreviewRead::Head), json::Always("trunk", &PreviewRead::Trunk),
                      json::Always("preview", &PreviewRead::Preview));
}
constexpr auto FieldsOf(json::Of<PreviewsRead>) {
  return json::Fields(json::Always("previews", &PreviewsRead::Previews),
                      json::Always("unreadable", &PreviewsRead::Unreadable).NullWhenEmpty());
}
constexpr auto FieldsOf(json::Of<RunningStep>) {
  return json::Fields(json::Always("module", &RunningStep::Module), json::Always("node", &RunningStep::Node),
                      json::Always("id", &RunningStep::ID), json::Always("tool", &RunningStep::Tool),
                      json::UnlessEmpty("since", &RunningStep::Since));
}
constexpr auto FieldsOf(json::Of<PlansBuilding>) {
  return json::Fields(json::Always("readable", &PlansBuilding::Readable), json::Always("keys", &PlansBuilding::Keys),
                      json::Always("holds", &PlansBuilding::Holds));
}
constexpr auto FieldsOf(json::Of<Status>) {
  return json::Fields(
      json::Always("capacity", &Status::Capacity), json::UnlessEmpty("capacity_note", &Status::CapacityNote),
      json::Always("default_per_node", &Status::DefaultPerNode), json::Always("plans_building", &Status::PlansBuilding),
      json::Always("running_steps", &Status::Running), json::Always("running_by_node", &Status::RunningByNode),
      json::Always("unjudged_candidates", &Status::Unjudged), json::UnlessEmpty("notes", &Status::Notes));
}

// Writers of the answers by their tables (json::WriteRecord).
void Write(json::Writer& w, const VerdictRead& v);
void Write(json::Writer& w, const PreviewRead& v);
void Write(json::Writer& w, const PreviewsRead& v);
// The previews answer written into w row by row as Reader::Previews reads them: what Write of
// its PreviewsRead writes. On a failure w holds a part and is not to be used.
base::Status WritePreviews(json::Writer& w, const Reader& r, std::string_view repository, std::string_view head);
void Write(json::Writer& w, const RunningStep& v);
void Write(json::Writer& w, const PlansBuilding& v);
void Write(json::Writer& w, const Status& v);

}  // namespace check
