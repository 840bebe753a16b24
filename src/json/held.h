// A parsed JSON value held where it stands in its document. Whoever holds the value keeps the
// document alive, so a value read out of a larger text (the stored value of a host reply, say)
// is decoded from there: neither copied nor parsed again. A Held is cheap to copy (a shared
// pointer and a view) and copies share the one document.
//
// An empty Held stands for no value at all, as an empty Raw does; a held null is a value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace json {

class Held {
 public:
  Held() = default;
  // v must be a value of *doc, and doc must own its text (not parsed with ParseBorrowed).
  Held(std::shared_ptr<const Document> doc, Value v) : doc_(std::move(doc)), value_(v) {}
  // No value yet, of doc: what Read fills from a member that stands in doc.
  static Held In(std::shared_ptr<const Document> doc) {
    Held h;
    h.doc_ = std::move(doc);
    return h;
  }

  bool empty() const { return !value_; }
  // The value; only when not empty.
  const Value& operator*() const { return *value_; }
  const Value* operator->() const { return &*value_; }
  // The value's written form, copied out: for an answer that writes it. Empty when empty.
  Raw raw() const { return value_ ? value_->raw() : Raw{}; }
  const std::shared_ptr<const Document>& document() const { return doc_; }

 private:
  friend base::Status Read(Value v, Held& out);
  std::shared_ptr<const Document> doc_;
  std::optional<Value> value_;
};

// Parses text into a document of its own and holds its root.
inline base::Result<Held> Hold(std::string text) {
  auto doc = Parse(std::move(text));
  if (!doc) return base::Fail(doc.error());
  auto shared = std::make_shared<const Document>(std::move(*doc));
  Value root = shared->root();
  return Held(std::move(shared), root);
}

// Binds a member to a Held made with Held::In of the member's own document, so that a record
// field or a reply member holds its value in place; null is held as the value null (as Raw
// keeps it). A value of any other text is refused: the Held would not keep it alive.
inline base::Status Read(Value v, Held& out) {
  std::string_view text = out.doc_ ? out.doc_->text() : std::string_view();
  std::string_view at = v.source();
  std::less<const char*> before;  // a total order, also for pointers into unrelated texts
  if (text.empty() || before(at.data(), text.data()) || before(text.data() + text.size(), at.data() + at.size()))
    return base::Fail(DecodeError("the value does not stand in the document that holds it"));
  out.value_ = v;
  return {};
}

// Writes the value in its written form, as a Raw of it would be written; an empty Held as null.
inline void Write(Writer& w, const Held& h) {
  if (h.empty()) {
    w.null();
  } else {
    w.value(*h);
  }
}

}  // namespace json
