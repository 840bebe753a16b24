#include "json/json.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace json {

using detail::kEscaped;
using detail::kInteger;
using detail::kTrue;
using detail::kUnspaced;
using detail::kWide;
using detail::Node;
using detail::Tape;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A decoding error keeps what its text was made of as its cause: the reason (the text after
// "json: "), or, once a member of an object has failed, that member's key. The levels above
// then name the member from these values, never by reading the text back.
const base::Error& reasonTag() {
  static const base::Error tag = base::Error::Named("json: a reason");
  return tag;
}
const base::Error& memberTag() {
  static const base::Error tag = base::Error::Named("json: a member");
  return tag;
}

// The error of the member `key` whose value failed with `err`. The first member error keeps
// its key: a member of a member that failed is named alone.
base::Error memberError(std::string_view key, const base::Error& err) {
  const base::Error* made = err.cause();
  if (made != nullptr && made->identity() == memberTag().identity()) return err;
  bool ours = made != nullptr && made->identity() == reasonTag().identity();
  const std::string& reason = ours ? made->text() : err.text();
  return base::Error::Wrap("json: the member " + base::Quote(key) + ": " + reason,
                           base::Error::Alias(std::string(key), memberTag(), 0));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the first byte at or after `i` that is '"', '\\' or a control character, and ORs
// every byte before it into *seen (so that its high bit tells whether any was above 0x7F).
// Sixteen bytes at a time (eight without SSE2), since strings are where a long line spends its
// bytes.
size_t scanString(const char* s, size_t i, size_t n, uint64_t* seen) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  uint64_t acc = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time where the target has SSE2 (every x86-64).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  unsigned high = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    unsigned hits = unsigned(_mm_movemask_epi8(stop)), wide = unsigned(_mm_movemask_epi8(x));
    if (hits != 0) {
      unsigned k = unsigned(__builtin_ctz(hits));
      if ((high | (wide & ((1u << k) - 1))) != 0) *seen |= 0x80;
      return i + k;
    }
    high |= wide;
  }
  if (high != 0) acc |= 0x80;
#endif
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
    uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x)) & highs;
    if (hit != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      // A borrow can mark bytes after a hit, never before one: the lowest mark is the first hit.
      unsigned k = unsigned(__builtin_ctzll(hit)) >> 3;
      if (k > 0) acc |= x & ((uint64_t(1) << (8 * k)) - 1);
      *seen |= acc;
      return i + k;
#else
      break;
#endif
    }
    acc |= x;
    i += 8;
  }
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    acc |= c;
    ++i;
  }
  *seen |= acc;
  return i;
}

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

// The reader. Its steps return false on failure, with the message in err_, so that the hot
// path carries no error value from token to token.
class Parser {
 public:
  explicit Parser(Tape& t) : t_(t), s_(t.text.data()), n_(t.text.size()) {}

  base::Status run() {
    if (parse()) return {};
    return base::Fail(DecodeError(std::move(err_)));
  }

 private:
  bool parse() {
    if (n_ >= kNone) return fail("the text is too long");
    skipWS();
    if (pos_ == n_) return fail("unexpected end of input");
    // stack_ holds each open container.
    for (;;) {
      if (!value()) return false;
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack_.empty()) {
          skipWS();
          if (pos_ != n_) return fail(describe("after the top-level value"));
          return true;
        }
        Kind open = t_.nodes[stack_.back().node].kind;
        skipWS();
        if (pos_ == n_) return fail("unexpected end of input");
        char c = s_[pos_];
        if (c == ',') {
          ++pos_;
          skipWS();
          if (open == Kind::Object && !key()) return false;
          break;
        }
        if ((open == Kind::Object && c == '}') || (open == Kind::Array && c == ']')) {
          ++pos_;
          close();
          continue;
        }
        return fail(describe(open == Kind::Object ? "after an object member" : "after an array element"));
      }
    }
  }

  [[gnu::cold]] bool fail(std::string_view why) {
    err_.assign(why);
    err_ += " at offset " + std::to_string(pos_);
    return false;
  }
  [[gnu::cold]] std::string describe(const char* where) {
    if (pos_ >= n_) return std::string("unexpected end of input ") + where;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    return "invalid character " + base::QuoteByte(c) + " " + where;
  }
  void skipWS() {
    if (pos_ < n_ && isWS(s_[pos_])) {
      ++spaced_;
      do ++pos_;
      while (pos_ < n_ && isWS(s_[pos_]));
    }
  }
  [[gnu::always_inline]] uint32_t push(Kind k, uint8_t flags, size_t begin, size_t end) {
    uint32_t i = uint32_t(t_.nodes.size());
    t_.nodes.push_back(Node{uint32_t(begin), uint32_t(end), i + 1, k, flags});
    return i;
  }
  void close() {
    Open o = stack_.back();
    stack_.pop_back();
    Node& n = t_.nodes[o.node];
    n.end = uint32_t(pos_);
    n.next = uint32_t(t_.nodes.size());
    // No white space was skipped since the container opened: its bytes are already compact.
    if (spaced_ == o.spaced) n.flags |= kUnspaced;
  }
  // An object key and its colon, leaving pos_ at the member's value.
  bool key() {
    if (pos_ == n_) return fail("unexpected end of input");
    if (s_[pos_] != '"') return fail(describe("looking for the beginning of an object key"));
    if (!string()) return false;
    skipWS();
    if (pos_ == n_ || s_[pos_] != ':') return fail(describe("after an object key"));
    ++pos_;
    skipWS();
    return true;
  }
  // One value; an opening bracket leaves its container open on the stack.
  bool value() {
    for (;;) {
      if (pos_ == n_) return fail("unexpected end of input");
      char c = s_[pos_];
      if (c == '"') return string();
      if (c == '{' || c == '[') {
        uint32_t i = push(c == '{' ? Kind::Object : Kind::Array, 0, pos_, pos_ + 1);
        stack_.push_back(Open{i, spaced_});
        ++pos_;
        skipWS();
        if (pos_ < n_ && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          close();
          return true;
        }
        if (c == '{' && !key()) return false;
        continue;  // the first element
      }
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      if (literal("true", 4)) return push(Kind::Bool, kTrue, pos_ - 4, pos_), true;
      if (literal("false", 5)) return push(Kind::Bool, 0, pos_ - 5, pos_), true;
      if (literal("null", 4)) return push(Kind::Null, 0, pos_ - 4, pos_), true;
      return fail(describe("looking for the beginning of a value"));
    }
  }
  bool literal(const char* word, size_t len) {
    if (n_ - pos_ >= len && std::memcmp(s_ + pos_, word, len) == 0) {
      pos_ += len;
      return true;
    }
    return false;
  }
  bool string() {
    size_t begin = pos_++;
    uint8_t flags = 0;
    uint64_t seen = 0;
    for (;;) {
      pos_ = scanString(s_, pos_, n_, &seen);
      if (pos_ == n_) return fail("unexpected end of input in a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return fail(describe("in a string"));
      // A backslash escape.
      flags = kEscaped;
      if (pos_ + 1 >= n_) return fail("unexpected end of input in a string escape");
      char e = s_[pos_ + 1];
      if (e == 'u') {
        for (int k = 2; k < 6; ++k) {
          if (pos_ + k >= n_) return fail("unexpected end of input in a string escape");
          if (hexVal(s_[pos_ + k]) < 0) {
            pos_ += k;
            return fail(describe("in a \\u escape"));
          }
        }
        pos_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        pos_ += 2;
      } else {
        pos_ += 1;
        return fail(describe("in a string escape"));
      }
    }
    ++pos_;
    // Escapes are ASCII: a high bit seen is a byte above 0x7F in the string itself.
    if ((seen & 0x8080808080808080ULL) != 0) flags |= kWide;
    push(Kind::String, flags, begin, pos_);
    return true;
  }
  bool number() {
    size_t begin = pos_;
    bool integer = true;
    if (s_[pos_] == '-') ++pos_;
    auto digit = [&] { return pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return fail(describe("in a number"));
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < n_ && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return fail(describe("after the decimal point of a number"));
      while (digit()) ++pos_;
    }
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail(describe("in the exponent of a number"));
      while (digit()) ++pos_;
    }
    push(Kind::Number, integer ? kInteger : 0, begin, pos_);
    return true;
  }

  // An open container: its tape index and the count of white space runs when it opened.
  struct Open {
    uint32_t node;
    uint32_t spaced;
  };
  // The open containers; the first levels in place, since most lines nest a few deep. Any depth
  // that fits in the text is read: the stack grows on the heap, never on the C stack.
  class Stack {
   public:
    bool empty() const { return depth_ == 0; }
    size_t size() const { return depth_; }
    const Open& back() const { return depth_ <= kInPlace ? near_[depth_ - 1] : far_.back(); }
    void push_back(Open o) {
      if (depth_ < kInPlace) near_[depth_] = o;
      else far_.push_back(o);
      ++depth_;
    }
    void pop_back() {
      if (depth_ > kInPlace) far_.pop_back();
      --depth_;
    }

   private:
    static constexpr size_t kInPlace = 32;
    Open near_[kInPlace]{};
    std::vector<Open> far_;
    size_t depth_ = 0;
  };

  Tape& t_;
  const char* s_;
  size_t n_;
  size_t pos_ = 0;
  uint32_t spaced_ = 0;  // runs of white space skipped so far
  Stack stack_;
  std::string err_;
};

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

}  // namespace

base::Result<Document> Document::parse(std::unique_ptr<Tape> tape) {
  Document d;
  d.tape_ = std::move(tape);
  // A token takes at least two bytes; reserving a quarter of that bound avoids most regrowth,
  // and pages of the reserve that no token touches are never committed.
  d.tape_->nodes.reserve(d.tape_->text.size() / 8 + 8);
  Parser p(*d.tape_);
  if (auto st = p.run(); !st) return tl::unexpected(st.error());
  return d;
}

base::Result<Document> Parse(std::string text) {
  auto tape = std::make_unique<Tape>();
  tape->owned = std::move(text);
  tape->text = tape->owned;
  return Document::parse(std::move(tape));
}

base::Result<Document> ParseBorrowed(std::string_view text) {
  auto tape = std::make_unique<Tape>();
  tape->borrowed = true;
  tape->text = text;
  return Document::parse(std::move(tape));
}

void Document::own() {
  if (!tape_->borrowed) return;
  tape_->owned.assign(tape_->text);
  tape_->text = tape_->owned;
  tape_->borrowed = false;
}

base::Result<Document> Parse(std::shared_ptr<const char> block, std::string_view text) {
  auto tape = std::make_unique<Tape>();
  tape->block = std::move(block);
  tape->text = text;
  return Document::parse(std::move(tape));
}

namespace {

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
  if (!doc) return tl::unexpected(doc.error());
  return doc->root().raw();
}

// ---- Value ----

const Tape detail::kNullTape = [] {
  Tape t;
  t.nodes.push_back(Node{.begin = 0, .end = 0, .next = 1, .kind = Kind::Null, .flags = 0});
  return t;
}();

std::string_view Value::source() const {
  const Node& n = node();
  return t_->text.substr(n.begin, n.end - n.begin);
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

bool Value::plainStr(std::string_view& out) const {
  const Node& n = node();
  if (n.kind != Kind::String || (n.flags & kEscaped) != 0) return false;
  out = t_->text.substr(n.begin + 1, n.end - n.begin - 2);
  return true;
}

namespace {

// The bytes between a string's quotes, and whether they are its decoded bytes already.
std::string_view bodyOf(const Tape& t, const Node& n, bool& plain) {
  std::string_view body = t.text.substr(n.begin + 1, n.end - n.begin - 2);
  plain = (n.flags & kEscaped) == 0 && ((n.flags & kWide) == 0 || base::ValidUTF8(body));
  return body;
}

}  // namespace

std::string_view Value::strView(std::string& scratch) const {
  const Node& n = node();
  if (n.kind != Kind::String) return {};
  bool plain;
  std::string_view body = bodyOf(*t_, n, plain);
  if (plain) return body;
  scratch = str();
  return scratch;
}

std::string Value::str() const {
  const Node& n = node();
  if (n.kind != Kind::String) return {};
  bool plain;
  std::string_view body = bodyOf(*t_, n, plain);
  if (plain) return std::string(body);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x80 && c != '\\') {
      size_t j = i + 1;
      while (j < body.size() && static_cast<unsigned char>(body[j]) < 0x80 && body[j] != '\\') ++j;
      out.append(body.data() + i, j - i);
      i = j;
      continue;
    }
    if (c >= 0x80) {
      base::Rune r = base::DecodeRune(body, i);
      if (r.valid) out.append(body.data() + i, r.width);
      else base::AppendRune(out, 0xFFFD);
      i += r.width;
      continue;
    }
    char e = body[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          out.push_back(e);
      }
      i += 2;
      continue;
    }
    auto hex4 = [&](size_t at) {
      return char32_t(hexVal(body[at]) << 12 | hexVal(body[at + 1]) << 8 | hexVal(body[at + 2]) << 4 |
                      hexVal(body[at + 3]));
    };
    char32_t cp = hex4(i + 2);
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
        char32_t lo = hex4(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          cp = 0xFFFD;
        }
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    base::AppendRune(out, cp);
  }
  return out;
}

bool Value::strEquals(std::string_view s) const {
  if (!isString()) return false;
  std::string scratch;
  return strView(scratch) == s;
}

double Value::toDouble() const {
  if (!isNumber()) return 0;
  std::string_view lit = source();
  double d = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Either too large (infinity) or too small (zero) for a double.
    bool neg = lit[0] == '-';
    size_t e = lit.find_first_of("eE");
    bool tiny = e != std::string_view::npos && lit[e + 1] == '-';
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  return d;
}

size_t Value::size() const {
  size_t n = 0;
  if (isArray()) {
    for (auto it = elements().begin(); it != elements().end(); ++it) ++n;
  } else if (isObject()) {
    for (auto it = keys().begin(); it != keys().end(); ++it) ++n;
  }
  return n;
}

Value::Iterator& Value::Iterator::operator++() {
  // A key is followed by its value; step over both.
  i_ = t_->nodes[i_].next;
  if (members_) i_ = t_->nodes[i_].next;
  return *this;
}

Value::Range Value::elements() const {
  if (!isArray()) return Range{Iterator(t_, 0, false), Iterator(t_, 0, false)};
  return Range{Iterator(t_, i_ + 1, false), Iterator(t_, node().next, false)};
}

Value::Range Value::keys() const {
  if (!isObject()) return Range{Iterator(t_, 0, true), Iterator(t_, 0, true)};
  return Range{Iterator(t_, i_ + 1, true), Iterator(t_, node().next, true)};
}

std::optional<Value> Value::find(std::string_view key) const {
  std::optional<Value> found;
  for (Value k : keys()) {
    if (k.strEquals(key)) found = k.memberValue();
  }
  return found;
}

// ---- Binding ----

namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

}  // namespace

base::Error DecodeError(std::string reason) {
  std::string text = "json: " + reason;
  return base::Error::Wrap(std::move(text), base::Error::Alias(std::move(reason), reasonTag(), 0));
}

base::Error KindError(Value v, std::string_view want) {
  return DecodeError(std::string("cannot read ") + kindName(v.kind()) + " as " + std::string(want));
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = a[i], cb = b[j];
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && (ca | 0x20) != (cb | 0x20)) return false;
      if (ca != cb && !((ca | 0x20) >= 'a' && (ca | 0x20) <= 'z')) return false;
      ++i, ++j;
      continue;
    }
    base::Rune ra = base::DecodeRune(a, i), rb = base::DecodeRune(b, j);
    if (ra.cp != rb.cp &&
        u_foldCase(UChar32(ra.cp), U_FOLD_CASE_DEFAULT) != u_foldCase(UChar32(rb.cp), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.width, j += rb.width;
  }
  return i == a.size() && j == b.size();
}

base::Status Read(Value v, std::string& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return tl::unexpected(KindError(v, "a string"));
  out = v.str();
  return {};
}

namespace {

template <class T>
base::Status readInteger(Value v, T& out, const char* what) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return tl::unexpected(KindError(v, what));
  std::string_view lit = v.number();
  if (!v.isInteger()) {
    return base::Fail(DecodeError("cannot read the number " + std::string(lit) + " as " + what));
  }
  T x{};
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), x);
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return base::Fail(DecodeError("the number " + std::string(lit) + " is out of the range of " + what));
  }
  out = x;
  return {};
}

}  // namespace

base::Status Read(Value v, int64_t& out) { return readInteger(v, out, "a 64-bit integer"); }
base::Status Read(Value v, uint64_t& out) { return readInteger(v, out, "an unsigned 64-bit integer"); }
base::Status Read(Value v, int& out) { return readInteger(v, out, "a 32-bit integer"); }

base::Status Read(Value v, bool& out) {
  if (v.isNull()) return {};
  if (!v.isBool()) return tl::unexpected(KindError(v, "a boolean"));
  out = v.boolean();
  return {};
}

base::Status Read(Value v, double& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return tl::unexpected(KindError(v, "a number"));
  double d = v.toDouble();
  if (std::isinf(d)) {
    return base::Fail(DecodeError("the number " + std::string(v.number()) + " is out of the range of a double"));
  }
  out = d;
  return {};
}

base::Status Read(Value v, Raw& out) {
  out = v.raw();
  return {};
}

base::Status Read(Value v, base::Time& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return tl::unexpected(KindError(v, "an RFC 3339 time"));
  auto t = base::ParseRFC3339(v.str());
  if (!t) return base::Fail(DecodeError(t.error().text()));
  out = *t;
  return {};
}

base::Status ReadObject(Value v, std::initializer_list<Field> fields) {
  if (v.isNull()) return {};
  if (!v.isObject()) return tl::unexpected(KindError(v, "an object"));
  for (Value k : v.keys()) {
    std::string decoded;
    std::string_view name;
    if (!k.plainStr(name)) {
      decoded = k.str();
      name = decoded;
    }
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == name) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        // Two ASCII first bytes that differ other than in letter case fold apart: most keys
        // that match no field end here.
        unsigned char a = f.key.empty() ? 0 : f.key[0], b = name.empty() ? 0 : name[0];
        if (a < 0x80 && b < 0x80 && (a | 0x20) != (b | 0x20)) continue;
        if (EqualFold(f.key, name)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto st = match->read(k.memberValue(), match->target); !st) {
      return base::Fail(memberError(match->key, st.error()));
    }
  }
  return {};
}

// ---- Writing ----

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
