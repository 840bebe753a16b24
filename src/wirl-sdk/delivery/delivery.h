// Delivery keys and records: the key part alphabet and the escaping that carries any name into
// it and back, the levels of a check, and the version error shared by every stored delivery
// record.
//
// A key part holds only ASCII letters, digits and "-", "/", "_", "="; parts are joined by dots.
// EscapeName writes every other byte (and "=" itself) as "=" and two lowercase hex digits, so
// an escaped name never holds a dot and UnescapeName(EscapeName(x)) == x for every x.
//
// The record units: checker.h (verdicts, verdict and kept keys), source.h (gate source,
// candidates, heads hash), fingerprint2.h, manifests.h, preview.h, steps.h, buildrun/places.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wirl::delivery {

// "delivery: unknown value version"; every version error of a record decoder wraps it.
extern const base::Error ErrUnknownVersion;

// The key part form of any name; never fails, and an empty name gives an empty text.
std::string EscapeName(std::string_view name);
// The name a key part stands for; refuses raw bytes outside the alphabet (a dot included),
// and escapes that are incomplete or not two lowercase hex digits.
base::Result<std::string> UnescapeName(std::string_view part);

// Whether level names a level of a check: "unit" or "integration", exactly (case kept, nothing
// trimmed). Every reader of a level (records, keys, asks of tries) applies this one rule.
bool IsLevel(std::string_view level);
// IsLevel, or the error "delivery: the level %q is not unit or integration".
base::Status checkLevel(std::string_view level);

// The key of a group's candidate: the escaped group name; an empty group is refused.
base::Result<std::string> CandidatesKey(std::string_view group);

}  // namespace wirl::delivery
