// Binding: values into C++ fields, by the rules of every record.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <string>

#include "base/text.h"
#include "json/json.h"

namespace json {

namespace {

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

// Where a decoding error arose, from the outermost member down ("heads.acme/api"), kept below
// the reason or member the message names. Tests and debugging read it; no message shows it.
const base::Error& pathTag() {
  static const base::Error tag = base::Error::Named("json: a path");
  return tag;
}

bool tagged(const base::Error* e, const base::Error& tag) { return e != nullptr && e->identity() == tag.identity(); }

// The path kept below `made`, the reason or member of a decoding error.
std::string_view pathBelow(const base::Error* made) {
  if (made == nullptr || !tagged(made->cause(), pathTag())) return {};
  return made->cause()->text();
}

std::string joined(std::string_view outer, std::string_view inner) {
  std::string path(outer);
  if (!inner.empty()) path.append(1, '.').append(inner);
  return path;
}

// The error of the member `key` whose value failed with `err`. The first member error keeps
// its key: a member of a member that failed is named alone.
base::Error memberError(std::string_view key, const base::Error& err) {
  const base::Error* made = err.cause();
  if (tagged(made, memberTag())) return ElementError(key, err);
  bool ours = tagged(made, reasonTag());
  const std::string& reason = ours ? made->text() : err.text();
  base::Error path = base::Error::Alias(joined(key, pathBelow(made)), pathTag(), 0);
  return base::Error::Wrap("json: the member " + base::Quote(key) + ": " + reason,
                           base::Error::Alias(std::string(key), memberTag(), 0).WithCause(std::move(path)));
}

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

base::Error ElementError(std::string_view segment, const base::Error& err) {
  const base::Error* made = err.cause();
  if (!tagged(made, reasonTag()) && !tagged(made, memberTag())) return err;
  base::Error path = base::Error::Alias(joined(segment, pathBelow(made)), pathTag(), 0);
  return base::Error::Wrap(err.text(), made->WithCause(std::move(path)));
}

std::string PathOf(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause())
    if (tagged(e, pathTag())) return e->text();
  return {};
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
  if (!v.isString()) return base::Fail(KindError(v, "a string"));
  out = v.str();
  return {};
}

namespace {

template <class T>
base::Status readInteger(Value v, T& out, const char* what) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return base::Fail(KindError(v, what));
  std::string_view lit = v.number();
  if (!v.isInteger()) {
    return base::Fail(DecodeError(base::Sprintf("cannot read the number %s as %s", {lit, what})));
  }
  T x{};
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), x);
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return base::Fail(DecodeError(base::Sprintf("the number %s is out of the range of %s", {lit, what})));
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
  if (!v.isBool()) return base::Fail(KindError(v, "a boolean"));
  out = v.boolean();
  return {};
}

base::Status Read(Value v, double& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return base::Fail(KindError(v, "a number"));
  double d = v.toDouble();
  if (std::isinf(d)) {
    return base::Fail(DecodeError(base::Sprintf("the number %s is out of the range of a double", {v.number()})));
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
  if (!v.isString()) return base::Fail(KindError(v, "an RFC 3339 time"));
  auto t = base::ParseRFC3339(v.str());
  if (!t) return base::Fail(DecodeError(t.error().text()));
  out = *t;
  return {};
}

base::Status ReadObject(Value v, std::span<const Field> fields) {
  if (v.isNull()) return {};
  if (!v.isObject()) return base::Fail(KindError(v, "an object"));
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

}  // namespace json
