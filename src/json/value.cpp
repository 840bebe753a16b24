// Values: views of one token of a document's tape, and the decoding of strings and numbers.
#include <charconv>
#include <cmath>
#include <string>

#include "base/text.h"
#include "json/json.h"
#include "json/scan.h"

namespace json {

using detail::hexVal;
using detail::kEscaped;
using detail::kWide;
using detail::Node;
using detail::Tape;

const Tape detail::kNullTape = [] {
  Tape t;
  t.nodes.push_back(Node{.begin = 0, .end = 0, .next = 1, .kind = Kind::Null, .flags = 0});
  return t;
}();

std::string_view Value::source() const {
  const Node& n = node();
  return t_->text.substr(n.begin, n.end - n.begin);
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
    // A high surrogate joins the low one that follows it. Any other surrogate stands alone,
    // and AppendRune writes every surrogate code point as U+FFFD: the one place of that rule.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
      char32_t lo = hex4(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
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

}  // namespace json
