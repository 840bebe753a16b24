// Error values: one line of text, an optional wrapped cause and an identity for named errors,
// so that callers can ask whether a named error stands anywhere in the chain (Is).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A new named error: its identity is unique to this value and its copies.
  static Error Named(std::string text);

  // An error whose text already holds the cause's text (a "%w" pattern) and that wraps it.
  static Error Wrap(std::string text, Error cause);

  // An error that carries the identity of `as`, with its own text and an integer code.
  static Error Alias(std::string text, const Error& as, long long code);

  // A plain error that also carries an integer code (a peer's error code, say).
  static Error WithCode(std::string text, long long code);

  // The same error with `cause` as its cause; its text is left as it is.
  Error WithCause(Error cause) const;

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  long long code() const { return code_; }
  const void* identity() const { return id_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> id_;  // shared by a named error and its copies and aliases
  long long code_ = 0;
};

// True when `err` or one of its causes has the identity of the named error `target`.
bool Is(const Error& err, const Error& target);

// A value or an error, with the interface of tl::expected (has_value, value, error, *, ->,
// construction from tl::unexpected). Must-use: a caller that drops one, a failure among them,
// does not compile; where dropping one is right, the cast to void says so where it is done.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result() = default;
  // What tl::expected's own operations (map, and_then) give back.
  Result(const tl::expected<T, Error>& e) : tl::expected<T, Error>(e) {}
  Result(tl::expected<T, Error>&& e) : tl::expected<T, Error>(std::move(e)) {}
};

using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace base
