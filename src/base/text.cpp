/*
 * Decodes and encodes UTF-8 and builds the quoted, trimmed, lower-cased and formatted texts that
 * rest on it. DecodeRune is the base: quoting, trimming, lower-casing and the validity check step
 * through a text by the width it returns, and an invalid byte is passed over singly or ends the
 * walk. Sprintf and Errorf share one formatter, which sends plain text arguments through
 * AppendEcho so that long ones are cut. No state is kept between calls; results are appended to
 * the caller's string, returned as new values, or are views into the input.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>

#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace base {

// The caller keeps at <= s.size(), since a larger value would wrap the unsigned n. At the exact
// end the width is 0, so a loop that advances by width has to test for the end itself.
Rune DecodeRune(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  size_t n = s.size() - at;
  if (n == 0) return {0xFFFD, 0, false};
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Rune bad{0xFFFD, 1, false};
  // The index is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. A result below 0x800 is overlong and D800 to
    // DFFF are surrogates; UTF-8 allows neither.
    char32_t cp = (b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t cp = (b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    // F0 can still begin an overlong form and F4 a value past 0x10FFFF, so the decoded value is
    // checked as well as the lead byte.
    if (cp < 0x10000 || cp > 0x10FFFF) return bad;
    return {cp, 4, true};
  }
  return bad;
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  size_t start = s.size() - 1;
  // Step back over at most three continuation bytes to find a lead byte.
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s, start);
  // The sequence must end exactly where s ends. For 'a' followed by a stray 0x80 the step back
  // reaches 'a', whose width of 1 does not cover the last byte, so that byte is reported as
  // invalid.
  if (start + r.width != s.size()) return {0xFFFD, 1, false};
  return r;
}

void AppendRune(std::string& out, char32_t cp) {
  // Replaced before encoding, so that the bytes appended are valid UTF-8 whatever cp holds.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII eight bytes at a time: long texts are mostly ASCII.
    while (i + 8 <= s.size()) {
      uint64_t x;
      // memcpy allows the eight bytes to lie at any alignment. The mask then tests the top bit of
      // each, which is clear in ASCII.
      std::memcpy(&x, s.data() + i, 8);
      if ((x & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

bool IsPrint(char32_t cp) {
  // The mask below leaves out the separator categories, so the ASCII space needs its own test,
  // while a space such as U+00A0 is escaped.
  if (cp == 0x20) return true;
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(UChar32(cp)) & kGraphic) != 0;
}

namespace {

void appendHex(std::string& out, const char* prefix, unsigned long v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lx", digits, v);
  out += prefix;
  out += buf;
}

// The escape of one code point inside a quoted literal; `quote` is the delimiter.
void appendEscaped(std::string& out, char32_t cp, char quote) {
  // This comes before the IsPrint test because the delimiter and the backslash are printable and
  // would otherwise go out bare, ending or changing the literal.
  if (cp == char32_t(quote) || cp == '\\') {
    out.push_back('\\');
    out.push_back(char(cp));
    return;
  }
  if (IsPrint(cp)) {
    AppendRune(out, cp);
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    appendHex(out, "\\x", cp, 2);
  } else if (cp < 0x10000) {
    appendHex(out, "\\u", cp, 4);
  } else {
    appendHex(out, "\\U", cp, 8);
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    appendEscaped(out, r.cp, '"');
    i += r.width;
  }
  out.push_back('"');
}

}  // namespace

void AppendEcho(std::string& out, std::string_view s, bool quoted) {
  std::string_view shown = s;
  if (s.size() > kEchoBound) {
    size_t at = kEchoBound;
    // A character that straddles the bound is left out whole; bytes that are not UTF-8 are cut
    // where the bound falls.
    for (size_t back = 1; back <= 3; ++back) {
      Rune r = DecodeRune(s, at - back);
      // A three-byte character starting at 1022 is found at back = 2; its width 3 reaches past the
      // bound, so the cut moves to 1022. One starting at 1021 ends exactly at 1024 and stays.
      if (r.valid && r.width > int(back)) {
        at -= back;
        break;
      }
    }
    shown = s.substr(0, at);
  }
  if (quoted) {
    appendQuoted(out, shown);
  } else {
    out.append(shown);
  }
  // Equal sizes mean nothing was cut. Otherwise the note goes after the closing quote and gives
  // the length of the whole text, not of the part shown.
  if (shown.size() == s.size()) return;
  char len[24];
  out.append("... (").append(len, std::to_chars(len, len + sizeof len, s.size()).ptr).append(" bytes)");
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kEchoBound) + 2);
  AppendEcho(out, s, true);
  return out;
}

std::string QuoteByte(unsigned char b) {
  std::string out = "'";
  // The byte is taken as a code point, not as UTF-8: 0xE9 becomes U+00E9 and is written as that
  // letter's two bytes.
  appendEscaped(out, b, '\'');
  out.push_back('\'');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s, 0);
    // An invalid byte ends the trimming at that side, so it is kept along with whatever lies
    // inside it.
    if (!r.valid || !u_isUWhiteSpace(UChar32(r.cp))) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!r.valid || !u_isUWhiteSpace(UChar32(r.cp))) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? char(b + 32) : char(b));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    // The lower-case form can have another byte length: U+212A takes three bytes and becomes the
    // one-byte 'k'. Offsets into s therefore need not fit the result.
    AppendRune(out, char32_t(u_tolower(UChar32(r.cp))));
    i += r.width;
  }
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] + 32);
  return text;
}

// An Arg holds views and pointers, so what it refers to must live until run returns. A verb other
// than %% uses up one argument even when the kind does not match, and arguments left over are
// ignored.
struct Formatter {
  static std::string run(std::string_view pattern, std::initializer_list<Arg> args, const Error** wrapped) {
    std::string out;
    size_t need = pattern.size();
    for (const Arg& a : args)
      need += a.kind_ == Arg::Text    ? std::min(a.text_.size(), kEchoBound + 24)
              : a.kind_ == Arg::Whole ? a.text_.size()
                                      : 20;
    out.reserve(need);
    const auto* it = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
      // The text up to the next verb in one piece.
      size_t pct = pattern.find('%', i);
      // A lone percent sign at the very end has no verb and is written as it stands.
      if (pct == std::string_view::npos || pct + 1 == pattern.size()) {
        out.append(pattern.substr(i));
        break;
      }
      out.append(pattern.substr(i, pct - i));
      // In "a%d b" the sign is at 1 and the verb at 2; the loop's own increment then resumes at 3.
      i = pct;
      char verb = pattern[++i];
      if (verb == '%') {
        out.push_back('%');
        continue;
      }
      if (it == args.end()) {
        out += "%!";
        out.push_back(verb);
        continue;
      }
      const Arg& a = *it++;
      switch (verb) {
        case 's':
          if (a.kind_ == Arg::Text) AppendEcho(out, a.text_, false);
          else if (a.kind_ == Arg::Whole) out += a.text_;
          else if (a.kind_ == Arg::Err) out += a.err_->text();
          else out += "%!s";
          break;
        case 'q':
          if (a.kind_ == Arg::Text) AppendEcho(out, a.text_, true);
          else if (a.kind_ == Arg::Whole) appendQuoted(out, a.text_);
          else out += "%!q";
          break;
        case 'd': {
          char buf[24];
          std::to_chars_result r{buf, std::errc()};
          if (a.kind_ == Arg::Int) r = std::to_chars(buf, buf + sizeof buf, a.int_);
          else if (a.kind_ == Arg::Uint) r = std::to_chars(buf, buf + sizeof buf, a.uint_);
          // to_chars writes at least one digit, so an unmoved pointer means the argument was not
          // an integer.
          if (r.ptr != buf) out.append(buf, r.ptr);
          else out += "%!d";
          break;
        }
        case 'w':
          if (a.kind_ == Arg::Err) {
            out += a.err_->text();
            // The first %w becomes the cause; later ones add only their text. The pointer refers
            // to the caller's error, so it has to be used while that error lives.
            if (wrapped != nullptr && *wrapped == nullptr) *wrapped = a.err_;
          } else {
            out += "%!w";
          }
          break;
        default:
          out += "%!";
          out.push_back(verb);
      }
    }
    return out;
  }
};

std::string Sprintf(std::string_view pattern, std::initializer_list<Arg> args) {
  return Formatter::run(pattern, args, nullptr);
}

Error Errorf(std::string_view pattern, std::initializer_list<Arg> args) {
  const Error* wrapped = nullptr;
  std::string text = Formatter::run(pattern, args, &wrapped);
  // Wrap takes its cause by value, so the new error holds a copy and does not depend on the
  // argument's lifetime.
  if (wrapped != nullptr) return Error::Wrap(std::move(text), *wrapped);
  return Error(std::move(text));
}

}  // namespace base
