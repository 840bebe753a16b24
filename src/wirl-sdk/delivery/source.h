// The gate's source (the trunk head of each repository) and the indexer's candidate (one group
// of pull requests with their heads and module fingerprints), their versioned decoders, and the
// heads hash that ties a candidate to its verdicts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "json/record.h"

namespace wirl::delivery {

// The gate's record, stored under "main".
struct Source {
  int64_t V = 0;                             // "v", always
  std::string Group;                         // always; carried, not tested
  std::map<std::string, std::string> Heads;  // repository -> trunk head commit; always

  friend bool operator==(const Source&, const Source&) = default;
};

// One pull request's head. The head commit's JSON key is "head"; the member cannot share the
// name of its struct in C++, hence Commit.
struct Head {
  std::string Repository;  // "<owner>/<name>"
  int64_t Number = 0;
  std::string Commit;  // "head"

  friend bool operator==(const Head&, const Head&) = default;
};

// The fingerprint record of one module: exactly one of FP2 and None2 is set.
struct CandidateModule {
  std::string FP2;       // "fp2": "src2:" and 64 lowercase hex digits; left out when empty
  std::string None2;     // "none2": set instead of FP2; left out when empty
  std::string Manifest;  // 64 lowercase hex digits; left out when empty

  friend bool operator==(const CandidateModule&, const CandidateModule&) = default;
};

// One pull request of a candidate: the members of its Head at the object's own top level
// ("repository", "number", "head"), then its modules and their fingerprints.
struct CandidatePull : Head {
  std::vector<std::string> Modules;            // always
  std::map<std::string, CandidateModule> Fps;  // module -> record; left out when empty

  friend bool operator==(const CandidatePull&, const CandidatePull&) = default;
};

// The indexer's record of one group, stored under CandidatesKey(group).
struct Candidate {
  int64_t V = 0;                     // "v", always
  std::string Group;                 // always
  uint64_t Base = 0;                 // always; carried, not interpreted
  std::string HeadsHash;             // "heads": the heads hash of Pulls; always
  std::vector<CandidatePull> Pulls;  // always, in the indexer's order
  std::string FPSet;                 // "fpset": FingerprintSet(Pulls); left out when empty

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// 12 lowercase hex digits naming a set of heads, whatever their order: the first 12 hex digits
// of the SHA-256 of the sorted lines "<repository>#<number>=<head>" joined by line feeds.
// Nothing is trimmed or lowered. An empty list is refused.
base::Result<std::string> HeadsHash(const std::vector<Head>& heads);

// Versioned decoders with the records' checks, from the stored bytes or from the value already
// parsed where it stands (the same steps and messages); on error the record is empty.
base::Result<Source> DecodeSource(std::string_view data);
base::Result<Source> DecodeSource(json::Value value);
base::Result<Candidate> DecodeCandidate(std::string_view data);
base::Result<Candidate> DecodeCandidate(json::Value value);

// The members of each record, in the order they are written: the one place of their keys, for
// reading and writing alike (json/record.h), and of the message of a required member left empty.
constexpr auto FieldsOf(json::Of<Source>) {
  return json::Fields(json::Always("v", &Source::V), json::Always("group", &Source::Group),
                      json::Required("heads", &Source::Heads, "delivery: a source names no repository"));
}
constexpr auto FieldsOf(json::Of<Head>) {
  return json::Fields(json::Always("repository", &Head::Repository), json::Always("number", &Head::Number),
                      json::Always("head", &Head::Commit));
}
constexpr auto FieldsOf(json::Of<CandidateModule>) {
  return json::Fields(json::UnlessEmpty("fp2", &CandidateModule::FP2),
                      json::UnlessEmpty("none2", &CandidateModule::None2),
                      json::UnlessEmpty("manifest", &CandidateModule::Manifest));
}
// The head's members stand at the pull's own level, so they bind in the same pass.
constexpr auto FieldsOf(json::Of<CandidatePull>) {
  return std::tuple_cat(FieldsOf(json::Of<Head>{}), json::Fields(json::Always("modules", &CandidatePull::Modules),
                                                                 json::UnlessEmpty("fps", &CandidatePull::Fps)));
}
constexpr auto FieldsOf(json::Of<Candidate>) {
  return json::Fields(json::Always("v", &Candidate::V), json::Always("group", &Candidate::Group),
                      json::Always("base", &Candidate::Base), json::Always("heads", &Candidate::HeadsHash),
                      json::Required("pulls", &Candidate::Pulls, "delivery: a candidate names no pull request"),
                      json::UnlessEmpty("fpset", &Candidate::FPSet));
}

}  // namespace wirl::delivery
