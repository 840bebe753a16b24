// Internal to the delivery records (and their tests): name, key and hex checks, the options of
// the patterns, the digests, the versioned decoding that every record decoder shares, and each
// record's checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "json/json.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/delivery/steps.h"

namespace wirl::delivery {

// The name must be non-empty and wholly of the key part alphabet; kind is the word the message
// uses ("head", "trunk commit", "node").
base::Status checkName(std::string_view kind, std::string_view name);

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

// Settles the version of a stored value, looking only at "v": version 1 passes.
base::Status checkVersion(json::Value root);
// The same over stored bytes, parsed once.
base::Status checkVersion(std::string_view data);

// checkVersion, then `read` of the value into `into`, its error wrapped as a shape error.
base::Status decodeWith(json::Value root, base::Status (*read)(json::Value, void*), void* into);
template <class T>
base::Status decode(json::Value root, T& into) {
  return decodeWith(
      root, [](json::Value v, void* p) { return Read(v, *static_cast<T*>(p)); }, &into);
}

// decode, then the record's checks; on error the record is empty.
template <class T>
base::Result<T> decodeChecked(json::Value root, base::Status (*checked)(const T&)) {
  T record;
  if (auto st = decode(root, record); !st) return base::Fail(st.error());
  if (auto st = checked(record); !st) return base::Fail(st.error());
  return record;
}

// Stored bytes parsed for their decoder, in place: the caller keeps data alive while the
// document lives. A refusal of the reader is the version stage's error, "not JSON".
base::Result<json::Document> parseStored(std::string_view data);

// The bytes form of every record decoder: one parse, then the decoder of the parsed value.
template <class T>
base::Result<T> decodeStored(std::string_view data, base::Result<T> (*decodeValue)(json::Value)) {
  auto doc = parseStored(data);
  if (!doc) return base::Fail(doc.error());
  return decodeValue(doc->root());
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
