// Internal to the delivery records (and their tests): name and key checks, the versioned
// decoding shared by every record decoder, and each record's checks. The tries also use
// checkLevel.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "json/json.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace wirl::delivery {

// The name must be non-empty and wholly of the key part alphabet; kind is the word the message
// uses ("head", "trunk commit", "node").
base::Status checkName(std::string_view kind, std::string_view name);
// "unit" or "integration", exactly.
base::Status checkLevel(std::string_view level);

base::Result<std::string> groupKey(std::string_view group);
base::Result<std::string> parseGroupKey(std::string_view part);
base::Result<std::string> escapeRepository(std::string_view repository);
base::Result<std::string> unescapeRepository(std::string_view part);

// Options of the package's patterns: Latin-1, so that every byte is one character and a byte of
// 0x80 or more is simply outside every class, whatever UTF-8 it may be part of.
RE2::Options byteOptions();

bool isHex12(std::string_view s);
bool isHex64(std::string_view s);
// "src2:" and 64 lowercase hex digits: what FingerprintKeyPart takes.
bool isNewForm(std::string_view fp);

// The SHA-256 of data in 64 lowercase hex digits.
std::string sha256Hex(std::string_view data);
// The first 12 hex digits of the SHA-256 of the lines, sorted by bytes and joined by line feeds.
std::string hashOfLines(std::vector<std::string> lines);

// Settles the version of stored bytes, looking only at "v": version 1 passes.
base::Status checkVersion(std::string_view data);

// checkVersion, then `read` on the parsed value, its error wrapped as a shape error.
base::Status decodeWith(std::string_view data, const std::function<base::Status(json::Value)>& read);
template <class T>
base::Status decode(std::string_view data, T& into) {
  return decodeWith(data, [&into](json::Value v) { return Read(v, into); });
}

base::Status check(const Verdict& v);
base::Status check(const std::optional<Composition>& c);
base::Status check(const Source& s);
base::Status check(const CandidateModule& m);
base::Status check(const Candidate& c);
base::Status check(const Step& s);

base::Status checkNewForm(std::string_view fp2, std::string_view manifest);
base::Status checkStepID(std::string_view id);

}  // namespace wirl::delivery
