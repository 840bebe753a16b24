// The checker's case of one candidate: the pull requests that a verdict judged, each with the
// trunk head it was judged against, and a line for each pull request the case leaves out.
// Also the gate's form of a candidate's heads hash, and the lookup of a group's candidate.
// Nothing here fails: what cannot be made is empty, absent or not found.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "check/read.h"
#include "wirl-sdk/delivery/source.h"

namespace check {

// The one repository the checker never judges, and why.
inline constexpr std::string_view kHQ = "brimble/hq";
inline constexpr std::string_view kHQReason = "hq: judged by merge-check until issue 1296";

// Where a running case stands; both texts are guarded by mu.
struct Progress {
  std::mutex mu;
  std::string stage;
  std::string node;
};

// The level and run pattern of a case that runs a try.
struct TryOptions {
  std::string Level;
  std::string Run;
};

// One pull request of a case.
struct Pull {
  std::string Repository;
  int64_t Number = 0;
  std::string Head;
  std::string Trunk;  // the trunk head of its repository that the case judges it against
  std::vector<std::string> Modules;
  std::map<std::string, wirl::delivery::CandidateModule> Fps;
};

struct Case {
  std::string Key;  // the verdict key of Group and HeadsHash
  std::string Group;
  std::string HeadsHash;                     // the candidate's stored heads hash
  std::string Heads;                         // GateHeads of the candidate; empty when it cannot be computed
  std::vector<Pull> Pulls;                   // by repository (byte order), then number
  std::map<std::string, std::string> Trunk;  // repository -> trunk head
  std::vector<std::string> Left;             // "<repository>#<number>: <reason>", candidate order
  // Queued, Try and Progress stay because the record of a case has them: they are the running
  // checker's part of it, which nothing in this program sets or reads.
  base::Time Queued;
  std::optional<TryOptions> Try;
  std::unique_ptr<check::Progress> Progress = std::make_unique<check::Progress>();
};

// "<repository>#<number>", the name of a pull request in reports and their lines. Written whole,
// however long: a report is never cut, unlike the texts a message echoes.
std::string PullName(std::string_view repository, int64_t number);

// The heads hash of the candidate's pull requests with repositories and head commits lowercased,
// as the gate computes it; empty for a candidate without pull requests.
std::string GateHeads(const wirl::delivery::Candidate& c);

// The case of a candidate judged against the trunk heads by repository (exact names); none when
// the verdict key cannot be made or every pull request is left out.
std::optional<Case> CaseOf(const wirl::delivery::Candidate& c, const std::map<std::string, std::string>& trunk);
// The same, taking the candidate's modules and fingerprints over instead of copying them.
std::optional<Case> CaseOf(wirl::delivery::Candidate&& c, const std::map<std::string, std::string>& trunk);

// The decoded candidate stored under a key of the candidates bucket (whose Get is set): an error
// when the get fails; none when the value is empty or does not decode (passed over, unreported).
base::Result<std::optional<wirl::delivery::Candidate>> storedCandidate(const StateRead& candidates,
                                                                       std::string_view key);
// The same from what a get of the candidates bucket gave.
base::Result<std::optional<wirl::delivery::Candidate>> candidateIn(base::Result<json::Held> held);

// The decoded candidate stored for the group: an error when its get fails; none when its key
// cannot be made, CandidateState cannot be got from, or the value is empty or does not decode.
// Calls only Get of CandidateState.
base::Result<std::optional<wirl::delivery::Candidate>> candidate(const Reader& r, std::string_view group);

}  // namespace check
