// A record's members in one table that drives both its reading and its writing, so that each
// JSON key of a record is written once.
//
// A record R declares its table in its own namespace, found by argument-dependent lookup:
//
//   constexpr auto FieldsOf(json::Of<Head>) {
//     return json::Fields(json::Always("repository", &Head::Repository),
//                         json::UnlessEmpty("note", &Head::Note));
//   }
//
// and json's Read and Write then bind it by its table (ReadRecord, WriteRecord). Reading binds
// the members by json's rules (ReadObject), in the table's order; writing writes them in the
// same order, each value by its type: texts, integers, booleans, times, raw values, arrays,
// tables, optionals, and records by their own tables. Tables compose with std::tuple_cat, for
// a record whose members stand at another's level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"
#include "json/json.h"

namespace json {

// The tag through which a record's table is found.
template <class R>
struct Of {};

// One entry of a table: a member's key, where it stands, and when it is left out.
template <class C, class T>
struct Entry {
  std::string_view key;
  T C::*at;
  bool omitEmpty = false;    // left out when empty or zero; else always written
  bool nullEmpties = false;  // a null value empties the member (a raw value then holds none)

  // The same member with null read as no value rather than kept.
  constexpr Entry NullEmpties() const {
    Entry m = *this;
    m.nullEmpties = true;
    return m;
  }
};

// A member written whatever it holds.
template <class C, class T>
constexpr Entry<C, T> Always(std::string_view key, T C::*at) {
  return Entry<C, T>{key, at, false, false};
}

// A member left out while it is empty (a text, array or table), zero (a number, a time, a
// record with IsZero) or absent (an optional).
template <class C, class T>
constexpr Entry<C, T> UnlessEmpty(std::string_view key, T C::*at) {
  return Entry<C, T>{key, at, true, false};
}

template <class... M>
constexpr std::tuple<M...> Fields(M... members) {
  return std::tuple<M...>(members...);
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool emptyValue(const T& v) {
  if constexpr (requires { v.IsZero(); }) return v.IsZero();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return v == T{};
}

template <class T>
void writeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) w.str(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_same_v<T, uint64_t>) w.uinteger(v);
  else if constexpr (std::is_integral_v<T>) w.integer(v);
  else if constexpr (std::is_same_v<T, base::Time>) w.time(v);
  else if constexpr (std::is_same_v<T, Raw>) w.raw(v);
  else if constexpr (IsOptional<T>::value) {
    if (v) writeValue(w, *v);
    else w.null();
  } else {
    Write(w, v);  // arrays, tables and records, each by its own Write
  }
}

template <class C, class T, class R>
Field fieldOf(const Entry<C, T>& m, R& out) {
  T& target = out.*m.at;
  if (!m.nullEmpties) return F(m.key, target);
  return Field{m.key, &target, [](Value v, void* p) -> base::Status {
                 T& t = *static_cast<T*>(p);
                 if (v.isNull()) {
                   t = T{};
                   return {};
                 }
                 return Read(v, t);
               }};
}

}  // namespace detail

// Whether R has a field table.
template <class R>
concept HasFields = requires {
  FieldsOf(Of<R>{});
};

// Reads an object into the members of out by its table; null leaves every member as it is.
template <class R>
base::Status ReadRecord(Value v, R& out) {
  static constexpr auto kFields = FieldsOf(Of<R>{});
  return std::apply(
      [&](const auto&... m) {
        const Field fields[] = {detail::fieldOf(m, out)...};
        return ReadObject(v, std::span<const Field>(fields));
      },
      kFields);
}

// Writes the members of v by its table, in its order.
template <class R>
void WriteRecord(Writer& w, const R& v) {
  static constexpr auto kFields = FieldsOf(Of<R>{});
  w.beginObject();
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          const auto& value = v.*member.at;
          if (member.omitEmpty && detail::emptyValue(value)) return;
          w.key(member.key);
          detail::writeValue(w, value);
        };
        (one(m), ...);
      },
      kFields);
  w.endObject();
}

// The binding of every record with a table, found by argument-dependent lookup through Value
// and Writer wherever a record is read or written.
template <HasFields R>
base::Status Read(Value v, R& out) {
  return ReadRecord(v, out);
}
template <HasFields R>
void Write(Writer& w, const R& v) {
  WriteRecord(w, v);
}

}  // namespace json
