// The reader: one pass over the text into a flat tape of tokens, with a stack of its own.
#include <cstring>
#include <string>
#include <utility>

#include "base/text.h"
#include "json/json.h"
#include "json/scan.h"

namespace json {

using detail::hexVal;
using detail::isWS;
using detail::kEscaped;
using detail::kInteger;
using detail::kTrue;
using detail::kUnspaced;
using detail::kWide;
using detail::Node;
using detail::scanString;
using detail::Tape;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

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

}  // namespace

base::Result<Document> Document::parse(std::unique_ptr<Tape> tape) {
  Document d;
  d.tape_ = std::move(tape);
  // A token takes at least two bytes; reserving a quarter of that bound avoids most regrowth,
  // and pages of the reserve that no token touches are never committed.
  d.tape_->nodes.reserve(d.tape_->text.size() / 8 + 8);
  Parser p(*d.tape_);
  if (auto st = p.run(); !st) return base::Fail(st.error());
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

base::Result<Document> ParseCopy(std::string_view text, Document reuse) {
  std::unique_ptr<Tape> tape = std::move(reuse.tape_);
  if (!tape) tape = std::make_unique<Tape>();
  tape->block.reset();
  tape->borrowed = false;
  tape->owned.assign(text);
  tape->text = tape->owned;
  tape->nodes.clear();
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

}  // namespace json
