/*
 * Fixes the text form of the delivery keys in both directions. Names are escaped into parts, parts
 * are joined by dots, and the parsers split a key and undo the escapes; since an escaped name
 * holds no raw dot, a dot in a key can serve as the separator. Worked examples pin what the makers
 * write, and a table pins the message of each refusal, including which of two faults is told
 * first. Outcome turns results of different types into one string, kOK or the error's text, so
 * that they fit one table. The closing tests cover the cause kept inside a wrapped error and the
 * shared rule for levels.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "outcome.h"
#include "wirl-sdk/delivery/checker.h"
#include "wirl-sdk/delivery/delivery.h"
#include "wirl-sdk/delivery/detail.h"
#include "wirl-sdk/delivery/fingerprint2.h"
#include "wirl-sdk/delivery/manifests.h"
#include "wirl-sdk/delivery/preview.h"

namespace wirl::delivery {
namespace {

using testing::kOK;
using testing::Outcome;

// A valid digest at full length; the tests cut a digit from it or add one to get lengths just
// outside the rule.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 56 zeros and 8 digits make the 64 that must follow the src2: prefix.
const std::string kFp = "src2:" + std::string(56, '0') + "a1b2c3d4";

// An escape is "=" and two lowercase hex digits for one byte: a space is 0x20 and gives =20, a dot
// is 0x2e and gives =2e. The equals sign itself becomes =3d, or the way back would be ambiguous.
// Letters, digits, "-", "/" and "_" stay as they are.
TEST(Escape, worked_examples_and_their_way_back) {
  struct Row {
    // Held as std::string because one name contains a zero byte, and its row gives the length 4 so
    // that the text does not end there. Characters beyond ASCII are escaped byte by byte, so the
    // two bytes c3 bc become =c3=bc.
    std::string name, part;
  } rows[] = {
      {"release 2.4", "release=202=2e4"},
      {"feature/login v2.1", "feature/login=20v2=2e1"},
      {"a=b", "a=3db"},
      {"\xc3\xbc"
       "ber",
       "=c3=bcber"},
      {"team.core", "team=2ecore"},
      {"", ""},
      {"Az09-/_", "Az09-/_"},
      {std::string("\x00\x7f\xff\n", 4), "=00=7f=ff=0a"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(EscapeName(r.name), r.part) << r.name;
    auto back = UnescapeName(r.part);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(back) << r.part << ": " << back.error().text();
    EXPECT_EQ(*back, r.name);
  }
}

// Reading is wider than writing: =61 decodes to a plain "a", which EscapeName leaves unescaped.
// Two different parts can thus mean the same name, so compare decoded names, not the parts.
TEST(Escape, any_escape_is_accepted_but_makers_write_the_short_form) {
  EXPECT_EQ(*UnescapeName("=61"), "a");
  EXPECT_EQ(*UnescapeName("x=2fy"), "x/y");
  // A candidates key is just the escaped group, with no further part.
  EXPECT_EQ(*CandidatesKey("release 2.4"), "release=202=2e4");
}

TEST(Keys, worked_examples) {
  // Run through Outcome first, so that a refusal shows its message.
  EXPECT_EQ(Outcome(CheckerVerdictKey("release 2.4", "3f9a0c12b7de")), kOK);
  // The heads hash is appended as it is; its 12 hex digits need no escaping.
  EXPECT_EQ(*CheckerVerdictKey("release 2.4", "3f9a0c12b7de"), "release=202=2e4.3f9a0c12b7de");
  // Parsing gives back the group with its space and dot restored, not the escaped part.
  auto vk = ParseCheckerVerdictKey("release=202=2e4.3f9a0c12b7de");
  ASSERT_TRUE(vk) << vk.error().text();
  EXPECT_EQ(*vk, (VerdictKey{"release 2.4", "3f9a0c12b7de"}));
  // The last dot separates the heads hash, and an escaped dot in the group comes back.
  EXPECT_EQ(*ParseCheckerVerdictKey("a=2eb.0123456789ab"), (VerdictKey{"a.b", "0123456789ab"}));

  EXPECT_EQ(*KeptKey("unit", "0a1b2c3d"), "unit.0a1b2c3d");
  EXPECT_EQ(*ParseKeptKey("unit.0a1b2c3d"), (KeptKeyParts{"unit", "0a1b2c3d"}));
  // One digit is enough: a kept digest must be lowercase hex but has no fixed length, unlike a
  // heads hash.
  EXPECT_EQ(*ParseKeptKey("integration.0"), (KeptKeyParts{"integration", "0"}));

  // The dot in acme.io is escaped, while the slash between owner and name stays raw. The finished
  // key therefore has exactly two raw dots, which is what the parser splits on.
  EXPECT_EQ(*PreviewKey("acme.io/web_app", "4f2a9c01", "9b1d0733"), "acme=2eio/web_app.4f2a9c01.9b1d0733");
  EXPECT_EQ(*ParsePreviewKey("acme=2eio/web_app.4f2a9c01.9b1d0733"),
            (PreviewKeyParts{"acme.io/web_app", "4f2a9c01", "9b1d0733"}));
  // Heads may hold "=" and "/", which stand in a key as they are.
  EXPECT_EQ(*ParsePreviewKey("a/b.h=1/x.t"), (PreviewKeyParts{"a/b", "h=1/x", "t"}));

  // The digest serves as the key unchanged, once its length and digits have been checked.
  EXPECT_EQ(*ManifestsKey(kHex64), kHex64);
  // The src2: prefix is checked and then dropped, leaving the 64 digits.
  EXPECT_EQ(*FingerprintKeyPart(kFp), std::string(56, '0') + "a1b2c3d4");
}

// Owner and name are escaped, but the one slash between them is kept, so the way back can still
// check for exactly one.
TEST(Keys, repository_parts) {
  EXPECT_EQ(*escapeRepository("my org/web.app"), "my=20org/web=2eapp");
  EXPECT_EQ(*unescapeRepository("my=20org/web=2eapp"), "my org/web.app");
}

TEST(Hex, lengths_and_case) {
  EXPECT_TRUE(isHex12("0123456789ab"));
  // Upper-case digits are refused, not lowered, so one hash cannot appear under two spellings.
  EXPECT_FALSE(isHex12("0123456789aB"));
  // One digit short here and one too many below pin the length from both sides.
  EXPECT_FALSE(isHex12("0123456789a"));
  EXPECT_FALSE(isHex12("0123456789abc"));
  // "g" is the first letter after the hex digits, so a range check that reaches one too far fails
  // here.
  EXPECT_FALSE(isHex12("0123456789ag"));
  EXPECT_TRUE(isHex64(kHex64));
  EXPECT_FALSE(isHex64(kHex64.substr(1)));
  EXPECT_FALSE(isHex64(kHex64 + "0"));
}

// One row per rule of the names and keys, with the exact message, or kOK.
TEST(Keys, messages) {
  // Where an input breaks two rules, the row fixes which is told. CheckerVerdictKey with an empty
  // group and a bad hash reports the group, while ParseCheckerVerdictKey("a.b.x") reports the hash
  // "x" and not the raw dot in "a.b". PreviewKey checks the head before the trunk commit.
  struct Row {
    // Printed when a row fails, as the messages alone may not tell which call was made.
    const char* what;
    // A function, not a ready string, so that calls returning different result types share one
    // table and each runs when the loop reaches its row.
    std::function<std::string()> run;
    // The whole message. Quoted input shows control and stray bytes as escapes, yet names the
    // offending character by its value: the lone byte 0xE9 is quoted as \xe9 and then told as é. A
    // parser adds its own line in front of the inner one, as in "is not a kept key: " followed by
    // the reason the digest was refused.
    std::string want;
  } rows[] = {
      {"incomplete, one digit", [] { return Outcome(UnescapeName("ab=4")); },
       R"(delivery: "ab=4" ends in an incomplete escape)"},
      {"incomplete, no digit", [] { return Outcome(UnescapeName("ab=")); },
       R"(delivery: "ab=" ends in an incomplete escape)"},
      {"upper-case hex", [] { return Outcome(UnescapeName("a=3Db")); },
       R"(delivery: "a=3Db" holds a malformed escape "=3D")"},
      {"not hex", [] { return Outcome(UnescapeName("a=g1")); }, R"(delivery: "a=g1" holds a malformed escape "=g1")"},
      {"escape of a dot", [] { return Outcome(UnescapeName("=.1x")); },
       R"(delivery: "=.1x" holds a malformed escape "=.1")"},
      {"raw dot", [] { return Outcome(UnescapeName("a.b")); },
       R"(delivery: "a.b" holds '.', which a key part escapes)"},
      {"raw tab", [] { return Outcome(UnescapeName("a\tb")); },
       R"(delivery: "a\tb" holds '\t', which a key part escapes)"},
      {"raw byte 0xE9", [] { return Outcome(UnescapeName("caf\xe9")); },
       R"(delivery: "caf\xe9" holds 'é', which a key part escapes)"},
      {"raw single quote", [] { return Outcome(UnescapeName("a'")); },
       R"(delivery: "a'" holds '\'', which a key part escapes)"},
      {"raw space", [] { return Outcome(UnescapeName("a b")); },
       R"(delivery: "a b" holds ' ', which a key part escapes)"},

      {"empty name", [] { return Outcome(checkName("head", "")); }, "delivery: the head name is empty"},
      {"dotted name", [] { return Outcome(checkName("trunk commit", "a.b")); },
       R"(delivery: the trunk commit name "a.b" holds a dot, a wildcard, whitespace or a character a key refuses)"},
      {"final line break", [] { return Outcome(checkName("node", "n1\n")); },
       R"(delivery: the node name "n1\n" holds a dot, a wildcard, whitespace or a character a key refuses)"},
      {"wildcard", [] { return Outcome(checkName("node", "n*")); },
       R"(delivery: the node name "n*" holds a dot, a wildcard, whitespace or a character a key refuses)"},
      {"non-ASCII", [] { return Outcome(checkName("node", "n\xc3\xa9")); },
       R"(delivery: the node name "né" holds a dot, a wildcard, whitespace or a character a key refuses)"},
      {"= and / pass", [] { return Outcome(checkName("head", "a=b/c")); }, kOK},

      {"level in capitals", [] { return Outcome(checkLevel("Unit")); },
       R"(delivery: the level "Unit" is not unit or integration)"},
      {"level", [] { return Outcome(checkLevel("integration")); }, kOK},

      {"empty group", [] { return Outcome(CandidatesKey("")); }, "delivery: the group name is empty"},
      {"empty group part", [] { return Outcome(parseGroupKey("")); }, "delivery: the group name is empty"},

      {"no slash", [] { return Outcome(escapeRepository("acme")); },
       R"(delivery: the repository "acme" is not <owner>/<name>, with exactly one slash)"},
      {"no name", [] { return Outcome(escapeRepository("acme/")); },
       R"(delivery: the repository "acme/" is not <owner>/<name>, with exactly one slash)"},
      {"no owner", [] { return Outcome(escapeRepository("/web")); },
       R"(delivery: the repository "/web" is not <owner>/<name>, with exactly one slash)"},
      {"two slashes", [] { return Outcome(escapeRepository("acme/web/x")); },
       R"(delivery: the repository "acme/web/x" is not <owner>/<name>, with exactly one slash)"},
      {"two slashes in a part", [] { return Outcome(unescapeRepository("a/b/c")); },
       R"(delivery: the repository "a/b/c" is not <owner>/<name>, with exactly one slash)"},
      {"raw dot in a repository part", [] { return Outcome(unescapeRepository("a.b/c")); },
       R"(delivery: "a.b" holds '.', which a key part escapes)"},

      {"group before heads hash", [] { return Outcome(CheckerVerdictKey("", "nothex")); },
       "delivery: the group name is empty"},
      {"upper-case heads hash", [] { return Outcome(CheckerVerdictKey("g", "3F9A0C12B7DE")); },
       R"(delivery: "3F9A0C12B7DE" is not a heads hash, 12 lowercase hex digits)"},
      {"11 digits", [] { return Outcome(CheckerVerdictKey("g", "3f9a0c12b7d")); },
       R"(delivery: "3f9a0c12b7d" is not a heads hash, 12 lowercase hex digits)"},
      {"13 digits", [] { return Outcome(CheckerVerdictKey("g", "3f9a0c12b7dee")); },
       R"(delivery: "3f9a0c12b7dee" is not a heads hash, 12 lowercase hex digits)"},

      {"verdict key without a dot", [] { return Outcome(ParseCheckerVerdictKey("3f9a0c12b7de")); },
       R"(delivery: "3f9a0c12b7de" is not a verdict key, <group>.<heads hash>)"},
      {"verdict key with a raw dot in the group", [] { return Outcome(ParseCheckerVerdictKey("a.b.0123456789ab")); },
       R"(delivery: "a.b.0123456789ab" is not a verdict key: delivery: "a.b" holds '.', which a key part escapes)"},
      {"verdict key with an empty group", [] { return Outcome(ParseCheckerVerdictKey(".0123456789ab")); },
       R"(delivery: ".0123456789ab" is not a verdict key: delivery: the group name is empty)"},
      {"verdict key with an upper-case hash",
       [] { return Outcome(ParseCheckerVerdictKey("release=202=2e4.3F9A0C12B7DE")); },
       R"(delivery: "release=202=2e4.3F9A0C12B7DE" is not a verdict key: "3F9A0C12B7DE" is not a heads hash, 12 lowercase hex digits)"},
      {"heads hash before group", [] { return Outcome(ParseCheckerVerdictKey("a.b.x")); },
       R"(delivery: "a.b.x" is not a verdict key: "x" is not a heads hash, 12 lowercase hex digits)"},

      {"kept level", [] { return Outcome(KeptKey("smoke", "ab")); },
       R"(delivery: the level "smoke" is not unit or integration)"},
      {"kept digest upper-case", [] { return Outcome(KeptKey("unit", "AB")); },
       R"(delivery: "AB" is not a digest, lowercase hex)"},
      {"kept key without a dot", [] { return Outcome(ParseKeptKey("unit")); },
       R"(delivery: "unit" is not a kept key, <level>.<digest>)"},
      {"kept key of another level", [] { return Outcome(ParseKeptKey("smoke.ab")); },
       R"(delivery: "smoke.ab" is not a kept key: delivery: the level "smoke" is not unit or integration)"},
      {"kept key without digest", [] { return Outcome(ParseKeptKey("unit.")); },
       R"(delivery: "unit." is not a kept key: delivery: "" is not a digest, lowercase hex)"},
      {"kept key with a second dot", [] { return Outcome(ParseKeptKey("unit.ab.cd")); },
       R"(delivery: "unit.ab.cd" is not a kept key: delivery: "ab.cd" is not a digest, lowercase hex)"},

      {"preview repository", [] { return Outcome(PreviewKey("acme", "h", "t")); },
       R"(delivery: the repository "acme" is not <owner>/<name>, with exactly one slash)"},
      {"preview head", [] { return Outcome(PreviewKey("acme/web", "feature.x", "t")); },
       R"(delivery: the head name "feature.x" holds a dot, a wildcard, whitespace or a character a key refuses)"},
      {"preview head before trunk", [] { return Outcome(PreviewKey("acme/web", "", "")); },
       "delivery: the head name is empty"},
      {"preview trunk", [] { return Outcome(PreviewKey("acme/web", "h", "")); },
       "delivery: the trunk commit name is empty"},
      {"preview key of four pieces", [] { return Outcome(ParsePreviewKey("a/b.h.t.x")); },
       R"(delivery: "a/b.h.t.x" is not a preview key, <repository>.<head>.<trunk>)"},
      {"preview key of two pieces", [] { return Outcome(ParsePreviewKey("a/b.h")); },
       R"(delivery: "a/b.h" is not a preview key, <repository>.<head>.<trunk>)"},
      {"preview key with an escaped slash", [] { return Outcome(ParsePreviewKey("a=2fb/c.h.t")); },
       R"(delivery: "a=2fb/c.h.t" is not a preview key: delivery: the repository "a/b/c" is not <owner>/<name>, with exactly one slash)"},
      {"preview key with a bad repository part", [] { return Outcome(ParsePreviewKey("acme.h.t")); },
       R"(delivery: "acme.h.t" is not a preview key: delivery: the repository "acme" is not <owner>/<name>, with exactly one slash)"},
      {"preview key with an empty head", [] { return Outcome(ParsePreviewKey("a/b..t")); },
       R"(delivery: "a/b..t" is not a preview key: delivery: the head name is empty)"},

      {"manifest of 63 digits", [] { return Outcome(ManifestsKey(kHex64.substr(1))); },
       R"(delivery: "123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" is not a manifest digest, 64 lowercase hex digits)"},
      {"fingerprint without prefix", [] { return Outcome(FingerprintKeyPart(kHex64)); },
       "delivery: \"" + kHex64 + "\" is not a fingerprint of the new form, src2: and 64 lowercase hex digits"},
      {"fingerprint of 63 digits", [] { return Outcome(FingerprintKeyPart("src2:" + kHex64.substr(1))); },
       "delivery: \"src2:" + kHex64.substr(1) +
           "\" is not a fingerprint of the new form, src2: and 64 lowercase hex digits"},
      {"fingerprint of 65 digits", [] { return Outcome(FingerprintKeyPart("src2:" + kHex64 + "0")); },
       "delivery: \"src2:" + kHex64 + "0\" is not a fingerprint of the new form, src2: and 64 lowercase hex digits"},
      {"fingerprint in upper case", [] { return Outcome(FingerprintKeyPart("src2:" + std::string(64, 'A'))); },
       "delivery: \"src2:" + std::string(64, 'A') +
           "\" is not a fingerprint of the new form, src2: and 64 lowercase hex digits"},
  };
  // The rows also show how the parsers split. A kept key is cut at its first dot, so unit.ab.cd
  // leaves the digest "ab.cd", which is refused. A verdict key is cut at its last dot, so
  // a.b.0123456789ab leaves the group part "a.b". A preview key must have exactly three pieces,
  // and its repository is judged after decoding: a=2fb/c becomes a/b/c and fails for its two
  // slashes.
  for (const auto& r : rows) EXPECT_EQ(r.run(), r.want) << r.what;
}

// A wrapped error carries the inner one as its cause as well as repeating its text, so a caller
// can reach the reason without cutting up the message.
TEST(Keys, wrapped_messages_keep_their_cause) {
  auto k = ParseKeptKey("unit.ab.cd");
  // error() is meaningful just when the result holds no value, so each block first makes sure that
  // the parse failed.
  ASSERT_FALSE(k);
  // The next line follows this pointer, so a missing cause must end the test here.
  ASSERT_NE(k.error().cause(), nullptr);
  // The cause keeps its own full text, with its own "delivery:" in front, and without the outer
  // words about the kept key.
  EXPECT_EQ(k.error().cause()->text(), R"(delivery: "ab.cd" is not a digest, lowercase hex)");

  auto v = ParseCheckerVerdictKey(".0123456789ab");
  ASSERT_FALSE(v);
  ASSERT_NE(v.error().cause(), nullptr);
  EXPECT_EQ(v.error().cause()->text(), "delivery: the group name is empty");

  // The escaped slash passes the splitting into three pieces and fails later, in the repository,
  // so this cause comes from the step that undoes the escapes.
  auto p = ParsePreviewKey("a=2fb/c.h.t");
  ASSERT_FALSE(p);
  ASSERT_NE(p.error().cause(), nullptr);
}

// The one level rule that every reader of a level shares: exact, nothing trimmed or lowered.
TEST(Level, only_unit_and_integration_exactly) {
  // These two words are also what checkLevel accepts and what the first part of a kept key may be.
  for (const char* level : {"unit", "integration"}) EXPECT_TRUE(IsLevel(level)) << level;
  // Covers the near misses: empty text, other case, a space on either side and a final line break.
  // "unit.x" shows that a valid level at the start of a longer text is not enough.
  for (const char* other : {"", "Unit", "UNIT", " unit", "unit ", "integration\n", "smoke", "unit.x"})
    EXPECT_FALSE(IsLevel(other)) << other;
}

}  // namespace
}  // namespace wirl::delivery
