// The JSON reader and writer of the whole program.
//
// Reading: Parse takes one whole JSON value (RFC 8259) with optional white space around it and
// builds a flat tape of tokens that keep their byte spans. Any nesting that fits in the text is
// read, and no walk over a value recurses (reading, compacting, sorting, skipping a member);
// binding nests only as deep as the C++ types it fills. A deep value costs heap, never C stack.
// Strings decode to bytes with escapes resolved; invalid UTF-8 and lone surrogate escapes
// become U+FFFD, and a value holding them is still read.
//
// Binding: Read and ReadObject fill C++ values with the rules of every record: members match
// fields by exact key, else by key without regard to letter case (simple case folding); a later
// duplicate overrides an earlier one; unknown members are ignored; null leaves a field as it is
// (an optional one absent); an integer field takes only an integer literal within its range.
// An error names the innermost member that failed: "json: the member "k": <reason>"; PathOf
// tells the whole way down to it ("heads.acme/api"), for tests and debugging only.
//
// Writing: Writer writes compact JSON; strings escape <, >, & as \u003c, \u003e, \u0026, U+2028
// and U+2029, control characters, and replace invalid UTF-8 with \ufffd. A Raw value is written
// back as the same JSON value (numbers byte for byte).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// One JSON value kept in its written form: compact, the writer's escapes applied inside its
// strings, numbers exactly as read. Empty bytes mean no value at all.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

namespace detail {
struct Node {
  uint32_t begin;  // first byte of the value (the opening quote of a string)
  uint32_t end;    // one past its last byte
  uint32_t next;   // tape index just past this value's subtree
  Kind kind;
  uint8_t flags;  // kEscaped for strings with escapes; kInteger for integer literals; kTrue;
                  // kUnspaced for containers without white space between their tokens; kWide
                  // for strings that hold a byte above 0x7F
};
inline constexpr uint8_t kEscaped = 1, kInteger = 2, kTrue = 4, kUnspaced = 8, kWide = 16;
struct Tape {
  std::string owned;                  // the text, when the document owns it as a string
  std::shared_ptr<const char> block;  // or the block of memory that holds it
  bool borrowed = false;              // or the caller keeps it
  std::string_view text;
  std::vector<Node> nodes;
};
// What a default Value views: one null with no bytes, so that a Value left unset reads as null
// rather than pointing nowhere.
extern const Tape kNullTape;
}  // namespace detail

class Value;

// One member of an object.
struct Member;

// A view of one value inside a Document; valid as long as the Document lives. A default Value
// is null.
class Value {
 public:
  Value() = default;

  Kind kind() const { return node().kind; }
  bool isNull() const { return kind() == Kind::Null; }
  bool isString() const { return kind() == Kind::String; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isBool() const { return kind() == Kind::Bool; }

  // The exact bytes of the value in the input.
  std::string_view source() const;
  // The value in its written form (see Raw).
  Raw raw() const;

  // A string's decoded bytes (empty for other kinds).
  std::string str() const;
  // The same without a copy where nothing needs decoding: a view of the document's own bytes,
  // else of `scratch`, which then holds the decoded bytes. Valid while both live.
  std::string_view strView(std::string& scratch) const;
  // A string's bytes as they stand between the quotes, when it has no escapes.
  bool plainStr(std::string_view& out) const;
  bool boolean() const { return (node().flags & detail::kTrue) != 0; }
  // A number's literal; isInteger when it has neither fraction nor exponent.
  std::string_view number() const { return source(); }
  bool isInteger() const { return (node().flags & detail::kInteger) != 0; }
  // A number as a double (out-of-range numbers give +-infinity; other kinds give 0).
  double toDouble() const;

  // The number of elements of an array or members of an object.
  size_t size() const;

  class Iterator {
   public:
    Iterator(const detail::Tape* t, uint32_t i, bool members) : t_(t), i_(i), members_(members) {}
    Value operator*() const { return Value(t_, i_); }
    Iterator& operator++();
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const detail::Tape* t_;
    uint32_t i_;
    bool members_;
  };
  struct Range {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  // The elements of an array (empty for other kinds).
  Range elements() const;
  // The keys of an object (empty for other kinds); the member's value is key.next().
  Range keys() const;
  // For a key of an object: its value.
  Value memberValue() const { return Value(t_, i_ + 1); }
  // The member of an object whose key equals `key` exactly; the last one when several do.
  std::optional<Value> find(std::string_view key) const;
  // Whether the string equals `s` once decoded.
  bool strEquals(std::string_view s) const;

 private:
  friend class Document;
  friend class Writer;
  Value(const detail::Tape* t, uint32_t i) : t_(t), i_(i) {}
  // Appends the written form (see raw).
  void appendWritten(std::string& out) const;
  const detail::Node& node() const { return t_->nodes[i_]; }
  const detail::Tape* t_ = &detail::kNullTape;
  uint32_t i_ = 0;
};

// A parsed JSON text; owns its bytes. Values of it stay valid while it lives, also when the
// Document itself is moved.
class Document {
 public:
  Value root() const { return Value(tape_.get(), 0); }
  std::string_view text() const { return tape_->text; }
  // Gives a document of borrowed text a copy of its own; its values stay valid.
  void own();

 private:
  friend base::Result<Document> Parse(std::string text);
  friend base::Result<Document> Parse(std::shared_ptr<const char> block, std::string_view text);
  friend base::Result<Document> ParseBorrowed(std::string_view text);
  // The same over a copy of `text`, made in the storage of `reuse` (a document no longer needed,
  // or an empty one): a stream of short lines parsed this way allocates nothing once the storage
  // has grown to their size.
  base::Result<Document> ParseCopy(std::string_view text, Document reuse);
  friend base::Result<Document> ParseCopy(std::string_view text, Document reuse);
  static base::Result<Document> parse(std::unique_ptr<detail::Tape> tape);
  std::unique_ptr<detail::Tape> tape_;
};

// Reads one whole JSON value; anything but white space after it is an error.
base::Result<Document> Parse(std::string text);
// The same over text that lies in `block`, which the document keeps instead of a copy: a long
// input line is parsed in the buffer it was read into.
base::Result<Document> Parse(std::shared_ptr<const char> block, std::string_view text);
// The same over text that the caller keeps alive as long as the document, or until own(): a
// line that is answered at once needs no copy.
base::Result<Document> ParseBorrowed(std::string_view text);
// The same over a copy of `text`, made in the storage of `reuse` (a document no longer needed,
// or an empty one): a stream of short lines parsed this way allocates nothing once the storage
// has grown to their size.
base::Result<Document> ParseCopy(std::string_view text, Document reuse);

// The written form of a value with the members of every object in ascending byte order of
// their keys, a later duplicate key replacing an earlier one: a table as the writer writes it.
Raw Sorted(Value v);

// The written form of a JSON text, or the reader's error.
base::Result<Raw> Compact(std::string_view text);

// Unicode simple case-folding comparison, for member keys.
bool EqualFold(std::string_view a, std::string_view b);

// ---- Binding ----

base::Status Read(Value v, std::string& out);
base::Status Read(Value v, int64_t& out);
base::Status Read(Value v, uint64_t& out);
base::Status Read(Value v, int& out);
base::Status Read(Value v, bool& out);
base::Status Read(Value v, double& out);
base::Status Read(Value v, Raw& out);         // any value; null is kept as the raw value null
base::Status Read(Value v, base::Time& out);  // an RFC 3339 string; null leaves it zero

// The error of a value that cannot be bound: "json: " and the reason, which a member's error
// names again without the prefix.
base::Error DecodeError(std::string reason);
// The error for a value of the wrong JSON kind.
base::Error KindError(Value v, std::string_view want);
// The error of an element (an index of an array, a key of a table) whose value failed with err:
// the same text, the element's place added to its path.
base::Error ElementError(std::string_view segment, const base::Error& err);
// Where a decoding error arose, for tests and debugging: the members, indices and keys from the
// outermost down, joined by "." ("heads.acme/api"); empty for an error of no decoding. No
// message holds it.
std::string PathOf(const base::Error& err);

template <class T>
base::Status Read(Value v, std::vector<T>& out) {
  if (v.isNull()) return {};
  if (!v.isArray()) return base::Fail(KindError(v, "an array"));
  out.clear();
  for (Value e : v.elements()) {
    T item{};
    if (auto st = Read(e, item); !st) return base::Fail(ElementError(std::to_string(out.size()), st.error()));
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
base::Status Read(Value v, std::map<std::string, T>& out) {
  if (v.isNull()) return {};
  if (!v.isObject()) return base::Fail(KindError(v, "an object"));
  for (Value k : v.keys()) {
    T item{};
    if (auto st = Read(k.memberValue(), item); !st) return base::Fail(ElementError(k.str(), st.error()));
    out[k.str()] = std::move(item);
  }
  return {};
}

template <class T>
base::Status Read(Value v, std::optional<T>& out) {
  // An optional record is absent after null, also when an earlier duplicate set it.
  if (v.isNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return Read(v, *out);
}

// One field of a record: its JSON key and where its value goes.
struct Field {
  std::string_view key;
  void* target;
  base::Status (*read)(Value, void*);
};

template <class T>
Field F(std::string_view key, T& target) {
  return Field{key, &target, [](Value v, void* p) { return Read(v, *static_cast<T*>(p)); }};
}

// Reads an object into fields; null leaves every field as it is.
base::Status ReadObject(Value v, std::span<const Field> fields);
inline base::Status ReadObject(Value v, std::initializer_list<Field> fields) {
  return ReadObject(v, std::span<const Field>(fields.begin(), fields.size()));
}

// Parses `text` and reads it into `out`.
template <class T>
base::Status Decode(std::string_view text, T& out) {
  auto doc = Parse(std::string(text));
  if (!doc) return base::Fail(doc.error());
  return Read(doc->root(), out);
}

// ---- Writing ----

// Appends `s` as a JSON string with the writer's escapes.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& str(std::string_view s);
  Writer& integer(int64_t v);
  Writer& uinteger(uint64_t v);
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A raw value as the value it holds; an empty one is written as null.
  Writer& raw(const Raw& r);
  // A parsed value in its written form, byte for byte what raw(v.raw()) writes, without the copy.
  Writer& value(Value v);
  Writer& time(const base::Time& t);

  // Room for n more bytes, for an answer whose length is known ahead.
  Writer& reserve(size_t n);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

void Write(Writer& w, const std::string& s);
void Write(Writer& w, int64_t v);
void Write(Writer& w, const Raw& r);

template <class T>
void Write(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& e : v) Write(w, e);
  w.endArray();
}

// Tables are written in ascending byte order of their keys, as std::map holds them.
template <class T>
void Write(Writer& w, const std::map<std::string, T>& m) {
  w.beginObject();
  for (const auto& [k, e] : m) {
    w.key(k);
    Write(w, e);
  }
  w.endObject();
}

// Encodes any writable value as one compact JSON text.
template <class T>
std::string Encode(const T& v) {
  Writer w;
  Write(w, v);
  return w.take();
}

}  // namespace json
