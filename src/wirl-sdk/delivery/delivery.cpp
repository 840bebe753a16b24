#include "wirl-sdk/delivery/delivery.h"

#include <array>

#include <re2/re2.h>

#include "base/text.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

// The version errors below wrap this value, so a caller can tell an unknown version from a
// malformed value.
const base::Error ErrUnknownVersion = base::Error::Named("delivery: unknown value version");

// With Latin-1 each byte counts as one character, so text that is not valid UTF-8 is still matched
// byte by byte.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

namespace {

const RE2 nameOK("^[-/_=a-zA-Z0-9]+$", byteOptions());

constexpr int kVersion = 1;

bool plainByte(unsigned char b) {
  // The equals sign is left out because it opens an escape, so a literal one must itself be
  // escaped, as "=3d".
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '/' || b == '_';
}

// The alphabet of nameOK, byte by byte: what UnescapeName lets stand unescaped.
bool alphabetByte(unsigned char b) { return plainByte(b) || b == '='; }

// Uppercase digits give -1, so UnescapeName reads "=2e" but refuses "=2E".
int lowerHexDigit(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return -1;
}

bool allLowerHex(std::string_view s) {
  // A table, since commits, digests and fingerprints are checked byte by byte on every read.
  static constexpr auto kHexByte = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
    return t;
  }();
  // The unsigned type keeps the index within 0 to 255, where a plain char could be negative. An
  // empty text passes, so callers check the length themselves.
  for (unsigned char b : s)
    if (!kHexByte[b]) return false;
  return true;
}

// owner and name of "<owner>/<name>", or false when the text is not of that form.
bool splitRepository(std::string_view s, std::string_view& owner, std::string_view& name) {
  // Cuts at the first slash and then looks for another in the rest: "a/b" passes, while "/b", "a/"
  // and "a/b/c" fail. The views may be set even when the result is false, so use them only on
  // true.
  size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return false;
  owner = s.substr(0, slash);
  name = s.substr(slash + 1);
  return name.find('/') == std::string_view::npos;
}

base::Error repositoryError(std::string_view s) {
  return base::Errorf("delivery: the repository %q is not <owner>/<name>, with exactly one slash", {s});
}

base::Status versionOf(json::Value root) {
  std::optional<int64_t> v;
  if (auto st = json::ReadObject(root, {json::F("v", v)}); !st)
    return base::Fail(base::Errorf("delivery: value is not JSON: %w", {st.error()}));
  if (!v)
    return base::Fail(base::Errorf("%w: no version in the value, this reader reads %d", {ErrUnknownVersion, kVersion}));
  if (*v != kVersion)
    return base::Fail(
        base::Errorf("%w: the value is version %d, this reader reads %d", {ErrUnknownVersion, *v, kVersion}));
  return {};
}

}  // namespace

std::string EscapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  // Reading bytes as unsigned keeps the shift below within the 16 hex digits, also for bytes from
  // 0x80 up.
  for (unsigned char b : name) {
    if (plainByte(b)) {
      out.push_back(char(b));
    } else {
      out.push_back('=');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

base::Result<std::string> UnescapeName(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size();) {
    unsigned char b = part[i];
    if (b == '=') {
      // Both digits must exist before they are read: in "ab=2" only one byte follows the equals
      // sign, so the part is refused.
      if (part.size() - i - 1 < 2) return base::Fail(base::Errorf("delivery: %q ends in an incomplete escape", {part}));
      int hi = lowerHexDigit(part[i + 1]), lo = lowerHexDigit(part[i + 2]);
      if (hi < 0 || lo < 0)
        return base::Fail(base::Errorf("delivery: %q holds a malformed escape %q", {part, part.substr(i, 3)}));
      // For "=2e" the digits are 2 and 14, and 2 << 4 | 14 is 46, the dot.
      out.push_back(char(hi << 4 | lo));
      i += 3;
      continue;
    }
    if (!alphabetByte(b))
      return base::Fail(base::Errorf("delivery: %q holds %s, which a key part escapes", {part, base::QuoteByte(b)}));
    out.push_back(char(b));
    ++i;
  }
  return out;
}

base::Status checkName(std::string_view kind, std::string_view name) {
  if (name.empty()) return base::Fail(base::Errorf("delivery: the %s name is empty", {kind}));
  // The view is passed with its length, so a zero byte inside the name is seen and refused rather
  // than ending the text.
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), nameOK))
    return base::Fail(base::Errorf(
        "delivery: the %s name %q holds a dot, a wildcard, whitespace or a character a key refuses", {kind, name}));
  return {};
}

bool IsLevel(std::string_view level) { return level == "unit" || level == "integration"; }

base::Status checkLevel(std::string_view level) {
  if (IsLevel(level)) return {};
  return base::Fail(base::Errorf("delivery: the level %q is not %s or %s", {level, "unit", "integration"}));
}

base::Result<std::string> groupKey(std::string_view group) {
  if (group.empty()) return base::Fail("delivery: the group name is empty");
  return EscapeName(group);
}

base::Result<std::string> parseGroupKey(std::string_view part) {
  if (part.empty()) return base::Fail("delivery: the group name is empty");
  return UnescapeName(part);
}

base::Result<std::string> CandidatesKey(std::string_view group) { return groupKey(group); }

base::Result<std::string> escapeRepository(std::string_view repository) {
  std::string_view owner, name;
  if (!splitRepository(repository, owner, name)) return base::Fail(repositoryError(repository));
  // EscapeName lets a slash stand, so the split has to come first to ensure there is exactly one:
  // "a.b/c" becomes "a=2eb/c".
  return EscapeName(owner) + "/" + EscapeName(name);
}

base::Result<std::string> unescapeRepository(std::string_view part) {
  std::string_view owner, name;
  if (!splitRepository(part, owner, name)) return base::Fail(repositoryError(part));
  auto o = UnescapeName(owner);
  if (!o) return o;
  auto n = UnescapeName(name);
  if (!n) return n;
  return *o + "/" + *n;
}

bool isHex12(std::string_view s) { return s.size() == 12 && allLowerHex(s); }
bool isHex64(std::string_view s) { return s.size() == 64 && allLowerHex(s); }

base::Result<json::Document> parseStored(std::string_view data) {
  auto doc = json::ParseBorrowed(data);
  if (!doc) return base::Fail(base::Errorf("delivery: value is not JSON: %w", {doc.error()}));
  return doc;
}

base::Status checkVersion(json::Value root) { return versionOf(root); }

base::Status checkVersion(std::string_view data) {
  auto doc = parseStored(data);
  if (!doc) return base::Fail(doc.error());
  // The document is a local that lives until the check of its root has returned.
  return checkVersion(doc->root());
}

// The reader gets its target as an untyped pointer, so into must point to the very type that read
// expects; the compiler cannot check this.
base::Status decodeWith(json::Value root, base::Status (*read)(json::Value, void*), void* into) {
  // The version is settled before any field is read.
  if (auto st = checkVersion(root); !st) return st;
  if (auto st = read(root, into); !st)
    return base::Fail(base::Errorf("delivery: value does not fit its shape: %w", {st.error()}));
  return {};
}

}  // namespace wirl::delivery
