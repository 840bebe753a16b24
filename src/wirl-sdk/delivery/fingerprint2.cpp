/*
 * Tells whether a text is a fingerprint of the new form, strips its prefix to make a key part, and
 * folds the fingerprints of a candidate's pulls into one short hash, which the candidate's check
 * computes again to compare with the stored one.
 */
#include "wirl-sdk/delivery/fingerprint2.h"

#include <algorithm>

#include "base/text.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

namespace {
constexpr std::string_view kNewForm = "src2:";
}

// The prefix test must come first: substr throws when the text is shorter than the five characters
// it skips.
bool isNewForm(std::string_view fp) { return fp.starts_with(kNewForm) && isHex64(fp.substr(kNewForm.size())); }

base::Result<std::string> FingerprintKeyPart(std::string_view fp) {
  if (isNewForm(fp)) return std::string(fp.substr(kNewForm.size()));
  return base::Fail(base::Errorf("delivery: %q is not a fingerprint of the new form, %s and 64 lowercase hex digits",
                                 {fp, kNewForm}));
}

std::string FingerprintSet(const std::vector<CandidatePull>& pulls) {
  std::vector<std::string> lines;
  for (const CandidatePull& p : pulls) {
    for (const auto& [module, record] : p.Fps) {
      std::string& line = lines.emplace_back(module);
      if (record.FP2.empty()) line.append("=none:").append(record.None2);
      else line.append(1, '=').append(record.FP2);
    }
  }
  // Without this return hashOfLines would hash an empty text and give 12 digits where no
  // fingerprint exists.
  if (lines.empty()) return "";
  // Each distinct line once, as a set holds them.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return hashOfLines(std::move(lines));
}

}  // namespace wirl::delivery
