// The writer: compact JSON with the writer's escapes, and the written form of parsed values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "json/json.h"
#include "json/scan.h"

namespace json {

using detail::isWS;
using detail::kUnspaced;
using detail::Node;
using detail::scanString;

namespace {

// Byte masks of SWAR tests over eight bytes: each has its high bit set where the byte is c
// (or below c), possibly also in bytes above such a byte; a zero mask means no byte is.
constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
inline uint64_t bytesEqual(uint64_t x, unsigned char c) {
  uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y;
}
inline uint64_t bytesBelow(uint64_t x, unsigned char c) { return (x - kOnes * c) & ~x; }

// True when none of the eight bytes needs the writer's attention inside a string: no quote,
// backslash, control character, "<", ">", "&", nor any byte of a multi-byte character.
bool plain8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  uint64_t hit = bytesBelow(x, 0x20) | bytesEqual(x, '"') | bytesEqual(x, '\\') | bytesEqual(x, '<') |
                 bytesEqual(x, '>') | bytesEqual(x, '&') | x;
  return (hit & kHighs) == 0;
}

// True when the bytes of a value without white space between its tokens are its written form
// already: its strings hold no "<", ">" or "&", and every multi-byte character is valid UTF-8
// other than U+2028 and U+2029. Outside strings a value holds none of these bytes.
bool writtenAsIs(std::string_view s) {
  size_t i = 0;
  bool wide = false;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (((bytesEqual(x, '<') | bytesEqual(x, '>') | bytesEqual(x, '&')) & kHighs) != 0) return false;
    wide |= (x & kHighs) != 0;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '<' || c == '>' || c == '&') return false;
    wide |= c >= 0x80;
  }
  if (!wide) return true;
  return base::ValidUTF8(s) && s.find("\xE2\x80\xA8") == std::string_view::npos &&
         s.find("\xE2\x80\xA9") == std::string_view::npos;
}

// Appends the bytes between a string's quotes with the writer's rules: `s` is a text to escape,
// or, with `keepEscapes`, the body of a string of the source whose escapes are copied as they
// stand.
void appendStringBody(std::string& out, std::string_view s, bool keepEscapes) {
  size_t i = 0, run = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    while (i + 8 <= s.size() && plain8(s.data() + i)) i += 8;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      base::Rune r = base::DecodeRune(s, i);
      if (r.valid && r.cp != 0x2028 && r.cp != 0x2029) {
        i += r.width;
        continue;
      }
      flush();
      if (!r.valid) out += "\\ufffd";
      else out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.width;
      run = i;
      continue;
    }
    flush();
    if (c == '\\' && keepEscapes) {
      // An escape of the source: copied whole.
      size_t len = s[i + 1] == 'u' ? 6 : 2;
      out.append(s.data() + i, len);
      i += len;
      run = i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
    ++i;
    run = i;
  }
  flush();
}

void appendCompact(std::string& out, std::string_view src) {
  out.reserve(out.size() + src.size());
  size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (isWS(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      size_t j = i;
      while (j < src.size() && src[j] != '"' && !isWS(src[j])) ++j;
      out.append(src.data() + i, j - i);
      i = j;
      continue;
    }
    // A string: find its closing quote, stepping over escapes.
    size_t j = i + 1;
    for (;;) {
      uint64_t seen = 0;
      j = scanString(src.data(), j, src.size(), &seen);
      if (src[j] == '"') break;
      j += 2;  // a backslash and the byte after it; \u's digits are plain bytes
    }
    out.push_back('"');
    appendStringBody(out, src.substr(i + 1, j - i - 1), true);
    out.push_back('"');
    i = j + 1;
  }
}

// Walks with a stack of its own, so that any depth the reader takes is written. The frames of
// the stack are kept when a container closes, so their member lists are allocated once a depth.
void appendSorted(std::string& out, Value root) {
  struct Open {
    bool object = false;
    Value::Range elements{Value::Iterator(nullptr, 0, false), Value::Iterator(nullptr, 0, false)};
    std::vector<std::pair<std::string, Value>> members;  // by decoded key, the last of duplicates
    size_t next = 0;
  };
  std::vector<Open> stack;
  size_t depth = 0;
  auto enter = [&](Value v) {
    if (!v.isArray() && !v.isObject()) {
      out += v.raw().bytes;
      return;
    }
    if (depth == stack.size()) stack.emplace_back();
    Open& o = stack[depth++];
    o.object = v.isObject();
    o.next = 0;
    o.members.clear();
    if (!o.object) {
      out.push_back('[');
      o.elements = v.elements();
      return;
    }
    out.push_back('{');
    for (Value k : v.keys()) o.members.emplace_back(k.str(), k.memberValue());
    // Stable, so that of equal keys the last one read stays last; it alone is kept.
    std::stable_sort(o.members.begin(), o.members.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    size_t kept = 0;
    for (size_t i = 0; i < o.members.size(); ++i) {
      if (i + 1 < o.members.size() && o.members[i].first == o.members[i + 1].first) continue;
      if (kept != i) o.members[kept] = std::move(o.members[i]);
      ++kept;
    }
    o.members.resize(kept);
  };
  enter(root);
  while (depth > 0) {
    Open& o = stack[depth - 1];
    Value next;
    if (!o.object) {
      if (!(o.elements.b != o.elements.e)) {
        out.push_back(']');
        --depth;
        continue;
      }
      if (o.next++ > 0) out.push_back(',');
      next = *o.elements.b;
      ++o.elements.b;
    } else {
      if (o.next == o.members.size()) {
        out.push_back('}');
        --depth;
        continue;
      }
      if (o.next > 0) out.push_back(',');
      auto& [key, value] = o.members[o.next++];
      AppendString(out, key);
      out.push_back(':');
      next = value;
    }
    enter(next);  // may grow the stack: o is not used after this
  }
}

}  // namespace

Raw Sorted(Value v) {
  Raw r;
  appendSorted(r.bytes, v);
  return r;
}

base::Result<Raw> Compact(std::string_view text) {
  auto doc = Parse(std::string(text));
  if (!doc) return base::Fail(doc.error());
  return doc->root().raw();
}

void Value::appendWritten(std::string& out) const {
  std::string_view s = source();
  const Node& n = node();
  bool container = n.kind == Kind::Array || n.kind == Kind::Object;
  // Stored values and replies come compact as a rule: then the written form is a copy.
  if ((!container || (n.flags & kUnspaced) != 0) && writtenAsIs(s)) {
    out.append(s);
    return;
  }
  appendCompact(out, s);
}

Raw Value::raw() const {
  Raw r;
  appendWritten(r.bytes);
  return r;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendStringBody(out, s, false);
  out.push_back('"');
}

void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  sep();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  sep();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  AppendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}
Writer& Writer::str(std::string_view s) {
  sep();
  AppendString(out_, s);
  return *this;
}
Writer& Writer::integer(int64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::uinteger(uint64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::number(double v) {
  sep();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}
Writer& Writer::boolean(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(const Raw& r) {
  sep();
  out_ += r.empty() ? std::string_view("null") : std::string_view(r.bytes);
  return *this;
}
Writer& Writer::value(Value v) {
  sep();
  v.appendWritten(out_);
  return *this;
}
Writer& Writer::reserve(size_t n) {
  out_.reserve(out_.size() + n);
  return *this;
}
Writer& Writer::time(const base::Time& t) { return str(base::FormatRFC3339(t)); }

void Write(Writer& w, const std::string& s) { w.str(s); }
void Write(Writer& w, int64_t v) { w.integer(v); }
void Write(Writer& w, const Raw& r) { w.raw(r); }

}  // namespace json