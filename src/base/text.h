// Text helpers shared by every message and record: the %q quoting, the single-quoted byte form,
// UTF-8 decoding with Go-like rules, Unicode White_Space trimming, simple lower-casing, and
// the message patterns (%s, %d, %q, %w) that all error texts are made with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// One decoded code point; an invalid or truncated sequence decodes as U+FFFD with width 1.
struct Rune {
  char32_t cp;
  int width;
  bool valid;  // false for an invalid byte (cp is then U+FFFD, width 1)
};
Rune DecodeRune(std::string_view s, size_t at);
// The last code point of s (for trimming from the end).
Rune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t cp);
bool ValidUTF8(std::string_view s);

// True for the characters that stand as they are inside a quoted literal: letters, marks,
// numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t cp);

// A text of a caller or of a stored record that a message quotes or includes is cut to its first
// kEchoBound bytes, back to a character boundary, and followed by "... (<length> bytes)", so that
// a message stays small whatever a caller sends; a text within the bound is written whole.
// Every message writes such texts through AppendEcho: %q and %s of the patterns below, and Quote.
inline constexpr size_t kEchoBound = 1024;
void AppendEcho(std::string& out, std::string_view s, bool quoted);

// The double-quoted literal of %q (cut as AppendEcho says).
std::string Quote(std::string_view s);
// The single-quoted literal of one byte read as the code point of the byte's value.
std::string QuoteByte(unsigned char b);

// Trims Unicode White_Space from both ends.
std::string_view TrimSpace(std::string_view s);
// Simple lower-casing per code point; bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

// The system's message for an errno value, in lower case as every message of the program is.
std::string ErrnoText(int err);

// A text the program composed from several (a list of tries, say), each part already cut where
// it is a caller's or a record's: %s and %q write it whole.
struct Composed {
  std::string_view text;
};

// One argument of a message pattern.
class Arg {
 public:
  Arg(Composed c) : kind_(Whole), text_(c.text) {}
  Arg(const char* s) : kind_(Text), text_(s) {}
  Arg(std::string_view s) : kind_(Text), text_(s) {}
  Arg(const std::string& s) : kind_(Text), text_(s) {}
  Arg(int v) : kind_(Int), int_(v) {}
  Arg(long v) : kind_(Int), int_(v) {}
  Arg(long long v) : kind_(Int), int_(v) {}
  Arg(unsigned v) : kind_(Int), int_(v) {}
  Arg(unsigned long v) : kind_(Uint), uint_(v) {}
  Arg(unsigned long long v) : kind_(Uint), uint_(v) {}
  Arg(const Error& e) : kind_(Err), err_(&e) {}

 private:
  friend struct Formatter;
  enum Kind { Text, Whole, Int, Uint, Err } kind_;
  std::string_view text_;
  long long int_ = 0;
  unsigned long long uint_ = 0;
  const Error* err_ = nullptr;
};

// Fills a pattern: %s a text unchanged, %d an integer in decimal, %q a quoted text, %w the
// text of an error, %% a percent sign. Texts of %s and %q are cut as AppendEcho says; a Composed
// text and an error's text (%w, or an error given to %s) are written whole. A missing or mismatched argument is written
// as
// %!verb so that a wrong pattern shows in the text rather than crashing.
std::string Sprintf(std::string_view pattern, std::initializer_list<Arg> args);
// The same, as an error; when the pattern holds %w the error wraps that argument.
Error Errorf(std::string_view pattern, std::initializer_list<Arg> args);

}  // namespace base
