/*
 * Turns stored source and candidate records into checked values and computes the digests that
 * these checks compare. The byte decoders parse once and hand the value to the decoders of parsed
 * values, which read the record and then run its check. A candidate's check derives the heads hash
 * and the fingerprint set again from its pulls, so a record whose parts disagree is refused. Both
 * a list of heads and a candidate's pulls go through one template, which keeps their line format
 * the same.
 */
#include "wirl-sdk/delivery/source.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <openssl/evp.h>

#include "base/text.h"
#include "wirl-sdk/delivery/detail.h"
#include "wirl-sdk/delivery/fingerprint2.h"
#include "wirl-sdk/delivery/manifests.h"

namespace wirl::delivery {

std::string sha256Hex(std::string_view data) {
  // The implementation is fetched once and the context kept per thread: fetching anew for each
  // digest, as the one-shot EVP_Digest does, costs more than hashing a few lines.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // EVP_DigestInit_ex starts the kept context afresh, so nothing of an earlier digest on this
  // thread carries over.
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // It fails only when the library cannot allocate, which leaves md unset.
  if (sha256 == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1)
    n = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[2 * EVP_MAX_MD_SIZE];
  // The high half of a byte comes first: 0xaf becomes "af", and the 32 bytes of a digest become 64
  // digits.
  for (size_t i = 0; i < n; ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 15];
  }
  return std::string(hex, size_t{2} * n);
}

// Takes the lines by value, since it sorts them. Equal lines are all hashed, so a caller that
// wants a set must remove duplicates first.
std::string hashOfLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The line feed stands between lines and not after the last: "a" and "b" hash as the three
    // bytes "a\nb".
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  return sha256Hex(joined).substr(0, 12);
}

namespace {

// The heads hash of any list of heads (a candidate's pulls are heads too, so they need no copy):
// the lines "<repository>#<number>=<head>".
template <class H>
base::Result<std::string> headsHashOf(const std::vector<H>& heads) {
  // Without this refusal an empty list would get the hash of the empty text, which looks like any
  // other.
  if (heads.empty()) return base::Fail("delivery: a heads hash needs at least one pull request");
  std::vector<std::string> lines;
  lines.reserve(heads.size());
  for (const Head& h : heads) {
    // 24 bytes hold any int64_t in decimal, which takes at most 20 characters with its sign.
    char number[24];
    auto* end = std::to_chars(number, number + sizeof number, h.Number).ptr;
    std::string& line = lines.emplace_back();
    // The 2 is for "#" and "=": repository "o/r", number 7 and commit "abc" make the 9 bytes
    // "o/r#7=abc".
    line.reserve(h.Repository.size() + size_t(end - number) + h.Commit.size() + 2);
    line.append(h.Repository).append(1, '#').append(number, end).append(1, '=').append(h.Commit);
  }
  return hashOfLines(std::move(lines));
}

}  // namespace

base::Result<std::string> HeadsHash(const std::vector<Head>& heads) { return headsHashOf(heads); }

// Either text may be empty, which means it was left out of the record.
base::Status checkNewForm(std::string_view fp2, std::string_view manifest) {
  // Valid forms pass without making the keys; only a refusal needs their messages.
  if (!fp2.empty() && !isNewForm(fp2))
    if (auto k = FingerprintKeyPart(fp2); !k) return base::Fail(k.error());
  if (!manifest.empty() && !isHex64(manifest))
    if (auto k = ManifestsKey(manifest); !k) return base::Fail(k.error());
  return {};
}

base::Status check(const CandidateModule& m) {
  if (!m.FP2.empty() && !m.None2.empty()) return base::Fail("delivery: a module has both fp2 and none2");
  if (m.FP2.empty() && m.None2.empty()) return base::Fail("delivery: a module has neither fp2 nor none2");
  return checkNewForm(m.FP2, m.Manifest);
}

base::Status check(const Source& s) {
  // Refuses an empty Heads with the message given in FieldsOf, so the loop below has at least one
  // entry.
  if (auto st = json::CheckRequired(s); !st) return st;
  for (const auto& [repo, head] : s.Heads) {
    if (repo.empty()) return base::Fail("delivery: a source names a repository with no name");
    if (head.empty()) return base::Fail(base::Errorf("delivery: the source's head of %s is empty", {repo}));
  }
  return {};
}

base::Status check(const Candidate& c) {
  // Must precede the heads hash: an empty list of pulls then gets the record's own message, not
  // that of headsHashOf.
  if (auto st = json::CheckRequired(c); !st) return st;
  auto hash = headsHashOf(c.Pulls);
  if (!hash) return base::Fail(hash.error());
  if (*hash != c.HeadsHash)
    return base::Fail(
        base::Errorf("delivery: the candidate's heads hash %q is not the hash %q of its pull requests' heads",
                     {c.HeadsHash, *hash}));
  // The first record seen for each module; the pointers stay valid because c is not changed here.
  std::map<std::string, const CandidateModule*> given;
  for (const CandidatePull& p : c.Pulls) {
    for (const auto& [module, record] : p.Fps) {
      if (std::find(p.Modules.begin(), p.Modules.end(), module) == p.Modules.end())
        return base::Fail(base::Errorf(
            "delivery: the candidate gives a fingerprint of the module %q, which pull request %s#%d does not touch",
            {module, p.Repository, p.Number}));
      if (auto st = check(record); !st)
        return base::Fail(base::Errorf("delivery: the candidate's module %q: %w", {module, st.error()}));
      // emplace keeps an entry that is already there, so a later pull is compared with the first
      // record of the module. The whole record counts: the same FP2 with another Manifest is
      // refused too.
      auto [at, fresh] = given.emplace(module, &record);
      if (!fresh && !(*at->second == record))
        return base::Fail(base::Errorf(
            "delivery: two pull requests of the candidate give the module %q different fingerprints", {module}));
    }
  }
  // With no fingerprints in any pull the set is empty, and so a candidate without "fpset" passes.
  std::string set = FingerprintSet(c.Pulls);
  if (set != c.FPSet)
    return base::Fail(
        base::Errorf("delivery: the candidate's fpset %q is not the hash %q of its fingerprints", {c.FPSet, set}));
  return {};
}

base::Result<Source> DecodeSource(json::Value value) { return decodeChecked<Source>(value, check); }

base::Result<Candidate> DecodeCandidate(json::Value value) { return decodeChecked<Candidate>(value, check); }

// The overload that takes a json::Value is the one passed on, chosen by the parameter type of
// decodeStored.
base::Result<Source> DecodeSource(std::string_view data) { return decodeStored<Source>(data, DecodeSource); }

base::Result<Candidate> DecodeCandidate(std::string_view data) {
  return decodeStored<Candidate>(data, DecodeCandidate);
}

}  // namespace wirl::delivery
