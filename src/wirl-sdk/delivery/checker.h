// The checker's records: the verdict it stores per group and set of heads, with its versioned
// decoder and its checks, and the keys of the verdicts and kept verdicts buckets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "json/record.h"

namespace wirl::delivery {

// What failed first; every member is left out when empty.
struct FailedFirst {
  std::string Test;
  std::string Machine;
  std::string Words;

  bool IsZero() const { return Test.empty() && Machine.empty() && Words.empty(); }
  friend bool operator==(const FailedFirst&, const FailedFirst&) = default;
};

// The test counts of one level (also kept in try records).
struct LevelResult {
  int64_t Run = 0;
  int64_t Kept = 0;
  int64_t Skipped = 0;  // left out when 0

  friend bool operator==(const LevelResult&, const LevelResult&) = default;
};

// Whole milliseconds of each part of a check; all six are written whenever one is not 0.
struct Took {
  int64_t Queue = 0;             // "queue"
  int64_t Clone = 0;             // "clone"
  int64_t Unit = 0;              // "unit"
  int64_t IntegrationSetup = 0;  // "integration-setup"
  int64_t IntegrationRun = 0;    // "integration-run"
  int64_t Composition = 0;       // "composition"

  bool IsZero() const {
    return Queue == 0 && Clone == 0 && Unit == 0 && IntegrationSetup == 0 && IntegrationRun == 0 && Composition == 0;
  }
  friend bool operator==(const Took&, const Took&) = default;
};

// The result of the composition.
struct Composition {
  std::string State;                  // "not-run", "pass" or "fail"; always written
  std::string Words;                  // left out when empty
  std::string SDK;                    // "sdk", left out when empty
  std::vector<std::string> Machines;  // left out when empty

  friend bool operator==(const Composition&, const Composition&) = default;
};

// The checker's verdict on one group for one set of heads, stored as "<group>.<heads hash>".
struct Verdict {
  int64_t V = 0;                                             // "v", always
  std::string Group;                                         // always
  std::string Heads;                                         // the heads hash, always
  std::map<std::string, std::string> Trunk;                  // repository -> trunk head; left out when empty
  std::string State;                                         // "running", "pass" or "fail"; always
  FailedFirst Failed;                                        // left out when zero
  std::map<std::string, LevelResult> Levels;                 // level -> counts; left out when empty
  ::wirl::delivery::Took Took;                               // left out when zero
  std::vector<std::string> Machines;                         // left out when empty
  std::string SDK;                                           // "sdk", left out when empty
  std::optional<::wirl::delivery::Composition> Composition;  // left out when absent
  std::vector<std::string> OverBound;                        // "over-bound", left out when empty

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// Reads the stored bytes of a verdict: version 1 only (other versions fail with an error that
// wraps ErrUnknownVersion), then the record, then its checks. On error the verdict is empty.
base::Result<Verdict> DecodeVerdict(std::string_view data);
// The same from the stored value already parsed where it stands, such as in a host reply.
base::Result<Verdict> DecodeVerdict(json::Value value);

// The key of a verdict: the escaped group, ".", the heads hash (12 lowercase hex digits).
base::Result<std::string> CheckerVerdictKey(std::string_view group, std::string_view headsHash);

struct VerdictKey {
  std::string Group;
  std::string HeadsHash;
  friend bool operator==(const VerdictKey&, const VerdictKey&) = default;
};
// The inverse of CheckerVerdictKey; the heads hash is what follows the last dot.
base::Result<VerdictKey> ParseCheckerVerdictKey(std::string_view key);

// The key of a kept verdict: the level ("unit" or "integration"), ".", the digest (lowercase
// hex of any length from one digit).
base::Result<std::string> KeptKey(std::string_view level, std::string_view digest);

struct KeptKeyParts {
  std::string Level;
  std::string Digest;
  friend bool operator==(const KeptKeyParts&, const KeptKeyParts&) = default;
};
// The inverse of KeptKey; the level is what precedes the first dot.
base::Result<KeptKeyParts> ParseKeptKey(std::string_view key);

// The members of each record, in the order they are written: the one place of their keys, for
// reading and writing alike (json/record.h), and of the message of a required member left
// empty. Readers follow json's member rules and fail on a member of the wrong type; writers
// leave out the members marked UnlessEmpty while empty or zero.
constexpr auto FieldsOf(json::Of<FailedFirst>) {
  return json::Fields(json::UnlessEmpty("test", &FailedFirst::Test),
                      json::UnlessEmpty("machine", &FailedFirst::Machine),
                      json::UnlessEmpty("words", &FailedFirst::Words));
}
constexpr auto FieldsOf(json::Of<LevelResult>) {
  return json::Fields(json::Always("run", &LevelResult::Run), json::Always("kept", &LevelResult::Kept),
                      json::UnlessEmpty("skipped", &LevelResult::Skipped));
}
constexpr auto FieldsOf(json::Of<Took>) {
  return json::Fields(json::Always("queue", &Took::Queue), json::Always("clone", &Took::Clone),
                      json::Always("unit", &Took::Unit), json::Always("integration-setup", &Took::IntegrationSetup),
                      json::Always("integration-run", &Took::IntegrationRun),
                      json::Always("composition", &Took::Composition));
}
constexpr auto FieldsOf(json::Of<Composition>) {
  return json::Fields(json::Always("state", &Composition::State), json::UnlessEmpty("words", &Composition::Words),
                      json::UnlessEmpty("sdk", &Composition::SDK),
                      json::UnlessEmpty("machines", &Composition::Machines));
}
constexpr auto FieldsOf(json::Of<Verdict>) {
  return json::Fields(
      json::Always("v", &Verdict::V), json::Required("group", &Verdict::Group, "delivery: a verdict names no group"),
      json::Always("heads", &Verdict::Heads), json::UnlessEmpty("trunk", &Verdict::Trunk),
      json::Always("state", &Verdict::State), json::UnlessEmpty("failed", &Verdict::Failed),
      json::UnlessEmpty("levels", &Verdict::Levels), json::UnlessEmpty("took", &Verdict::Took),
      json::UnlessEmpty("machines", &Verdict::Machines), json::UnlessEmpty("sdk", &Verdict::SDK),
      json::UnlessEmpty("composition", &Verdict::Composition), json::UnlessEmpty("over-bound", &Verdict::OverBound));
}

}  // namespace wirl::delivery
