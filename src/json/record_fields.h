// A record's fields in one table that drives both its reading and its writing, so that a JSON key
// is written once: each member's key, where it lives in the record, and whether it is left out of
// the written form when empty. Reading binds the members in table order (ReadObject's rules);
// writing writes them in table order. Header only: a table is a constant of its record's unit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace json {

inline constexpr bool kLeftOutWhenEmpty = true;

template <class R, class T>
struct Column {
  std::string_view key;
  T R::*at;
  bool leftOutWhenEmpty = false;
};
template <class R, class T>
Column(std::string_view, T R::*) -> Column<R, T>;
template <class R, class T>
Column(std::string_view, T R::*, bool) -> Column<R, T>;

namespace record_detail {

template <class T>
bool isEmpty(const T&) {
  return false;
}
inline bool isEmpty(const std::string& s) { return s.empty(); }
inline bool isEmpty(const Raw& r) { return r.empty(); }
template <class T>
bool isEmpty(const std::map<std::string, T>& m) {
  return m.empty();
}
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}

inline void writeValue(Writer& w, bool b) { w.boolean(b); }
inline void writeValue(Writer& w, uint64_t v) { w.uinteger(v); }
template <class T>
void writeValue(Writer& w, const T& v) {
  Write(w, v);
}

}  // namespace record_detail

template <class R, class... T>
class Record {
 public:
  constexpr explicit Record(Column<R, T>... members) : members_(members...) {}

  base::Status read(Value v, R& out) const {
    return std::apply([&](const auto&... m) { return ReadObject(v, {F(m.key, out.*m.at)...}); }, members_);
  }

  void write(Writer& w, const R& r) const {
    w.beginObject();
    std::apply([&](const auto&... m) { (writeMember(w, m, r), ...); }, members_);
    w.endObject();
  }

  // Calls visit(member) for each member in table order: tests generated from the table.
  template <class Visit>
  void each(Visit&& visit) const {
    std::apply([&](const auto&... m) { (visit(m), ...); }, members_);
  }

 private:
  template <class M>
  static void writeMember(Writer& w, const M& m, const R& r) {
    if (m.leftOutWhenEmpty && record_detail::isEmpty(r.*m.at)) return;
    w.key(m.key);
    record_detail::writeValue(w, r.*m.at);
  }

  std::tuple<Column<R, T>...> members_;
};
template <class R, class... T>
Record(Column<R, T>...) -> Record<R, T...>;

}  // namespace json
