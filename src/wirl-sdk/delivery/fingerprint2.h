// Module fingerprints of the new form ("src2:" and 64 lowercase hex digits): their key part,
// and the fingerprint set that a candidate carries over the fingerprints of its pulls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wirl-sdk/delivery/source.h"

namespace wirl::delivery {

// The 64 digits after "src2:"; anything else is refused.
base::Result<std::string> FingerprintKeyPart(std::string_view fp);

// 12 lowercase hex digits over the distinct lines "<module>=<fp2>" (or "<module>=none:<none2>")
// of every Fps entry of every pull, sorted; empty when no pull gives a fingerprint.
std::string FingerprintSet(const std::vector<CandidatePull>& pulls);

}  // namespace wirl::delivery
