#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace {

// The NUL row passes its length, because a string built from a plain literal would end at the NUL
// and come out empty. A hex escape in a literal takes every hex digit behind it, so a letter from
// a to f placed right after one would change the byte.
TEST(Quote, shows_every_byte_that_does_not_print_as_an_escape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\xe9t\xc3", R"("\xe9t\xc3")"},                 // bytes that are not UTF-8
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // é prints
      {"\xc2\xa0", R"("\u00a0")"},                     // no-break space does not print
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a tag character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD prints
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is not UTF-8
      {"\xc0\x80", R"("\xc0\x80")"},            // an overlong NUL is not UTF-8
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},    // nor an overlong "/"
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

// 0xE9 is read as U+00E9 and printed as its two UTF-8 bytes, where Quote shows the same lone byte
// as \xe9. The quote marks swap roles too: here the single one is escaped and the double one is
// not.
TEST(QuoteByte, reads_the_byte_as_a_code_point) {
  struct Case {
    unsigned char b;
    std::string want;
  } cases[] = {
      {'.', "'.'"},        {' ', "' '"},          {'\t', R"('\t')"},     {0xE9, "'\xc3\xa9'"},
      {'\'', R"('\'')"},   {'\\', R"('\\')"},     {'"', "'\"'"},         {0x00, R"('\x00')"},
      {0x7F, R"('\x7f')"}, {0x85, R"('\u0085')"}, {0xA0, R"('\u00a0')"}, {0xAD, R"('\u00ad')"},
  };
  // The cast makes a failure print the byte's number instead of a raw character.
  for (const auto& c : cases) EXPECT_EQ(base::QuoteByte(c.b), c.want) << int(c.b);
}

TEST(TrimSpace, trims_unicode_white_space_only) {
  EXPECT_EQ(base::TrimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(base::TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");      // ideographic space, no-break space
  EXPECT_EQ(base::TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not White_Space
  // Bytes that are not UTF-8 are not white space, so they stay at both ends.
  EXPECT_EQ(base::TrimSpace("\xffx\xff"), "\xffx\xff");
  EXPECT_EQ(base::TrimSpace("   "), "");
}

TEST(ToLower, lowers_per_code_point) {
  EXPECT_EQ(base::ToLower("Owner/Repo.GIT"), "owner/repo.git");
  // É is the bytes c3 89 and é is c3 a9: lowering only ASCII letters would change the T and leave
  // both É as they were.
  EXPECT_EQ(base::ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(base::ToLower("A\xff"), "a\xff");
}

TEST(Errorf, fills_patterns_and_wraps_the_cause) {
  base::Error named = base::Error::Named("delivery: unknown value version");
  base::Error e = base::Errorf("%w: the value is version %d, this reader reads %d", {named, 2, 1});
  EXPECT_EQ(e.text(), "delivery: unknown value version: the value is version 2, this reader reads 1");
  EXPECT_TRUE(base::Is(e, named));
  base::Error outer = base::Errorf("%s holds what is not a verdict: %w", {"k", e});
  EXPECT_TRUE(base::Is(outer, named));
  // An error matches by identity, not by wording: a fresh error with the very same text is not the
  // named one.
  EXPECT_FALSE(base::Is(base::Error("delivery: unknown value version"), named));
  EXPECT_EQ(base::Sprintf("%q and %s, 100%%", {"a\"b", "c"}), R"("a\"b" and c, 100%)");
  // A placeholder without an argument stays visible in the text as %!d.
  EXPECT_EQ(base::Sprintf("%d %d", {1}), "1 %!d");
}

// A text a message echoes is cut at the bound, never inside a character; an error's text is not.
TEST(Echo, long_texts_are_cut_at_a_character_boundary_and_errors_never) {
  const std::string a1024(1024, 'a'), a1023(1023, 'a');
  const std::string e = "\xc3\xa9";          // two bytes
  const std::string g = "\xf0\x9f\x98\x80";  // four bytes, U+1F600
  struct Case {
    std::string in, plain, quoted;
  } cases[] = {
      {"", "", R"("")"},
      {a1024, a1024, '"' + a1024 + '"'},
      {a1024 + "b", a1024 + "... (1025 bytes)", '"' + a1024 + "\"... (1025 bytes)"},
      // The bound falls inside é: the cut keeps the character out whole.
      {a1023 + e + "z", a1023 + "... (1026 bytes)", '"' + a1023 + "\"... (1026 bytes)"},
      {a1023 + "\n" + std::string(5000, '<'), a1023 + "\n... (6024 bytes)", '"' + a1023 + "\\n\"... (6024 bytes)"},
      // A four-byte character with one, two or three of its bytes within the bound is left out
      // whole; one that ends at the bound is kept.
      {std::string(1023, 'a') + g + "z", a1023 + "... (1028 bytes)", '"' + a1023 + "\"... (1028 bytes)"},
      {std::string(1022, 'a') + g + "z", std::string(1022, 'a') + "... (1027 bytes)",
       '"' + std::string(1022, 'a') + "\"... (1027 bytes)"},
      {std::string(1021, 'a') + g + "z", std::string(1021, 'a') + "... (1026 bytes)",
       '"' + std::string(1021, 'a') + "\"... (1026 bytes)"},
      {std::string(1020, 'a') + g + "z", std::string(1020, 'a') + g + "... (1025 bytes)",
       '"' + std::string(1020, 'a') + g + "\"... (1025 bytes)"},
      // Bytes that are not UTF-8 at the bound are cut where the bound falls.
      {a1023 + std::string(4, '\x80'), a1023 + "\x80... (1027 bytes)", '"' + a1023 + "\\x80\"... (1027 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Sprintf("%s", {c.in}), c.plain) << c.in.size();
    EXPECT_EQ(base::Sprintf("%q", {c.in}), c.quoted) << c.in.size();
    EXPECT_EQ(base::Quote(c.in), c.quoted) << c.in.size();
  }
  const std::string huge(16 << 20, '<');
  base::Error cause(huge);
  base::Error wrapped = base::Errorf("%q: %w", {huge, cause});
  EXPECT_EQ(wrapped.text(), '"' + std::string(1024, '<') + "\"... (16777216 bytes): " + huge);
  EXPECT_EQ(base::Sprintf("%s", {cause}), huge);
  // A text the program composed is written whole, as %s or %q.
  const std::string list = std::string(3000, 'l');
  EXPECT_EQ(base::Sprintf("[%s]", {base::Composed{list}}), "[" + list + "]");
  EXPECT_EQ(base::Sprintf("%q", {base::Composed{list + "\n"}}), '"' + list + "\\n\"");
}

TEST(Errors, an_alias_counts_as_the_named_error) {
  base::Error changed = base::Error::Named("the key was written by another writer first");
  base::Error refused = base::Error::Alias("taken", changed, -32010);
  EXPECT_TRUE(base::Is(refused, changed));
  EXPECT_EQ(refused.text(), "taken");
  EXPECT_EQ(refused.code(), -32010);
  // Equal text does not make an alias: this error carries only a code and names no other error.
  // Channel::await relies on the difference when it turns code -32010 into ErrChanged.
  EXPECT_FALSE(base::Is(base::Error::WithCode("taken", -32000), changed));
}

// Output is in UTC with trailing zeros of the fraction dropped. In the -00:30 row, half an hour is
// added to 23:59:59 on 29 February, which carries into 1 March.
TEST(Time, reads_and_writes_rfc3339_within_four_digit_years) {
  struct Case {
    std::string in, want;
  } ok[] = {
      {"2025-03-26T09:05:07Z", "2025-03-26T09:05:07Z"},
      {"2025-03-26T09:05:07.900Z", "2025-03-26T09:05:07.9Z"},
      {"2025-03-26T11:05:07.000000001+02:00", "2025-03-26T09:05:07.000000001Z"},
      {"2024-02-29T23:59:59-00:30", "2024-03-01T00:29:59Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},  // a century divisible by 400 is a leap year
      {"1900-02-28T12:00:00Z", "1900-02-28T12:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : ok) {
    auto t = base::ParseRFC3339(c.in);
    // Ends the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(base::FormatRFC3339(*t), c.want);
  }
  // The zero time is the start of year 1, not the Unix epoch.
  EXPECT_TRUE(base::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // The fraction is dropped, not rounded: 7.9 seconds stay 07.
  EXPECT_EQ(base::FormatRFC3339Seconds(*base::ParseRFC3339("2025-03-26T09:05:07.9Z")), "2025-03-26T09:05:07Z");
  for (const char* bad : {"2024-05-01 10:00:00", "2024-05-01T10:00:00", "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z",
                          "1900-02-29T00:00:00Z", "2100-02-29T00:00:00Z",  // other centuries are not
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zx", "2024-5-01T10:00:00Z", "",
                          // valid in their own zone, but outside the four-digit years in UTC
                          "9999-12-31T23:59:59-01:00", "0000-01-01T00:00:00+00:01"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, counts_nanoseconds_since_the_epoch) {
  base::Time t = base::Time::FromUnixNanos(1742979907123456789);
  EXPECT_EQ(t.UnixNanos(), 1742979907123456789);
  EXPECT_EQ(base::FormatRFC3339(t), "2025-03-26T09:05:07.123456789Z");
}

// 64 bits of nanoseconds end in 1677 and 2262; instants past either end give that end, and the
// last instants within are exact.
TEST(Time, nanoseconds_since_the_epoch_stop_at_both_ends_of_64_bits) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max(), kLeast = std::numeric_limits<int64_t>::min();
  auto at = [](const char* text) { return base::ParseRFC3339(text).value().UnixNanos(); };
  struct Case {
    const char* time;
    int64_t want;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", kMost},
      {"2262-04-11T23:47:16.854775806Z", kMost - 1},
      {"2262-04-11T23:47:16.854775808Z", kMost},
      {"2262-04-11T23:47:17Z", kMost},
      {"9999-12-31T23:59:59.999999999Z", kMost},
      {"1677-09-21T00:12:43.145224192Z", kLeast},
      {"1677-09-21T00:12:43.145224193Z", kLeast + 1},
      {"1677-09-21T00:12:43.145224191Z", kLeast},
      {"1677-09-21T00:12:43Z", kLeast},
      {"0001-01-01T00:00:00Z", kLeast},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.time), c.want) << c.time;
  EXPECT_EQ(base::Time{}.UnixNanos(), kLeast);
  EXPECT_EQ(base::Time::FromUnixNanos(kMost).UnixNanos(), kMost);
  EXPECT_EQ(base::Time::FromUnixNanos(kLeast).UnixNanos(), kLeast);
}

// Each unit begins at exactly one of itself: 1ms, not 1000µs; 1h0m0s, not 60m0s.
TEST(FormatDuration, writes_the_short_form_in_the_largest_unit) {
  // Hours are the largest unit, so a week is 168h0m0s. From one minute up the smaller units are
  // written even when zero, while below a minute a single unit carries a decimal fraction.
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {30'000'000'000, "30s"},
      {168LL * 3600 * 1'000'000'000, "168h0m0s"},
      {90'000'000'000, "1m30s"},
      {1'500'000'000, "1.5s"},
      {0, "0s"},
      {150'000'000, "150ms"},
      {1'500, "1.5\xc2\xb5s"},
      {999, "999ns"},
      {1'000, "1\xc2\xb5s"},
      {999'999, "999.999\xc2\xb5s"},
      {1'000'000, "1ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {60'000'000'000, "1m0s"},
      {3'599'000'000'000, "59m59s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'000'000, "-1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.nanos), c.want) << c.nanos;
}

}  // namespace
