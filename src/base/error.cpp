#include "base/error.h"

namespace base {

Error Error::Named(std::string text) {
  Error e(std::move(text));
  // The identity is the address of a tag that lives as long as any copy of the error.
  e.id_ = std::make_shared<const char>(0);
  return e;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Alias(std::string text, const Error& as, long long code) {
  Error e(std::move(text));
  e.id_ = as.id_;
  e.code_ = code;
  return e;
}

Error Error::WithCause(Error cause) const {
  Error e = *this;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithCode(std::string text, long long code) {
  Error e(std::move(text));
  e.code_ = code;
  return e;
}

bool Is(const Error& err, const Error& target) {
  if (target.identity() == nullptr) return false;  // a plain error has no identity
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->identity() == target.identity()) return true;
  }
  return false;
}

}  // namespace base
