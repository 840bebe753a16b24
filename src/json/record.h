// A record's members in one table that drives both its reading and its writing, so that each
// JSON key of a record is written once.
//
// A record R declares its table in its own namespace, found by argument-dependent lookup:
//
//   constexpr auto FieldsOf(json::Of<Head>) {
//     return json::Fields(json::Required("repository", &Head::Repository, "names no repository"),
//                         json::UnlessEmpty("note", &Head::Note));
//   }
//
// and json's Read and Write then bind it by its table (ReadRecord, WriteRecord). Reading binds
// the members by json's rules (ReadObject), in the table's order; writing writes them in the
// same order, each value by its type: texts, integers, booleans, times, raw values, arrays,
// tables, optionals, and records by their own tables. Tables compose with std::tuple_cat, for
// a record whose members stand at another's level.
//
// A required member reads and writes as any other (an absent one reads as empty); the record's
// check asks CheckRequired at the point where its rules test presence, and the message of a
// member left empty is the one its entry gives.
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

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Whether a member of type T can be told empty: a text, list or table, a number or a time, an
// optional, or a record with IsZero. Only such a member is left out, written as null or required.
template <class T>
constexpr bool canBeEmpty() {
  bool zero = requires(const T& v) { v.IsZero(); };
  bool empty = requires(const T& v) { v.empty(); };
  bool equal = requires(const T& v) { v == T{}; };
  return IsOptional<T>::value || zero || empty || equal;
}
template <class T>
concept CanBeEmpty = canBeEmpty<T>();

template <CanBeEmpty T>
bool emptyValue(const T& v) {
  if constexpr (requires { v.IsZero(); }) return v.IsZero();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return v == T{};
}

// Whether the member that `m` names is empty in v; a member that cannot be empty never is.
template <class M, class R>
bool memberEmpty(const M& m, const R& v) {
  if constexpr (CanBeEmpty<std::remove_cvref_t<decltype(v.*m.at)>>) return emptyValue(v.*m.at);
  else return false;
}

}  // namespace detail

// The tag through which a record's table is found.
template <class R>
struct Of {};

// One entry of a table: a member's key, where it stands, when it is left out or written as
// null, and whether the record needs it.
template <class C, class T>
struct Entry {
  std::string_view key;
  T C::*at;
  bool omitEmpty = false;      // left out when empty or zero; else always written
  bool nullEmpties = false;    // a null value empties the member (a raw value then holds none)
  bool nullWhenEmpty = false;  // written as null while empty
  std::string_view required;   // the record's message when the member is empty; none if optional

  // The same member with null read as no value rather than kept.
  constexpr Entry NullEmpties() const {
    Entry m = *this;
    m.nullEmpties = true;
    return m;
  }
  // The same member written as null rather than as an empty list or table.
  constexpr Entry NullWhenEmpty() const {
    static_assert(detail::CanBeEmpty<T>);
    Entry m = *this;
    m.nullWhenEmpty = true;
    return m;
  }
};

// A member written whatever it holds.
template <class C, class T>
constexpr Entry<C, T> Always(std::string_view key, T C::*at) {
  return Entry<C, T>{key, at, false, false, false, {}};
}

// A member written whatever it holds, which the record needs: `message` is the record's error
// when it is empty (CheckRequired).
template <class C, class T>
constexpr Entry<C, T> Required(std::string_view key, T C::*at, std::string_view message) {
  static_assert(detail::CanBeEmpty<T>);
  return Entry<C, T>{key, at, false, false, false, message};
}

// A member left out while it is empty (a text, array or table), zero (a number, a time, a
// record with IsZero) or absent (an optional).
template <class C, class T>
constexpr Entry<C, T> UnlessEmpty(std::string_view key, T C::*at) {
  static_assert(detail::CanBeEmpty<T>);
  return Entry<C, T>{key, at, true, false, false, {}};
}

template <class... M>
constexpr std::tuple<M...> Fields(M... members) {
  return std::tuple<M...>(members...);
}

namespace detail {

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

namespace detail {

// One member of v by its entry: left out, null, or its key and value.
template <class M, class R>
void writeMember(Writer& w, const M& member, const R& v) {
  const auto& value = v.*member.at;
  if ((member.omitEmpty || member.nullWhenEmpty) && memberEmpty(member, v)) {
    if (member.omitEmpty) return;
    w.key(member.key).null();
    return;
  }
  w.key(member.key);
  writeValue(w, value);
}

}  // namespace detail

// Writes the members of v by its table, in its order.
template <class R>
void WriteRecord(Writer& w, const R& v) {
  static constexpr auto kFields = FieldsOf(Of<R>{});
  w.beginObject();
  std::apply([&](const auto&... m) { (detail::writeMember(w, m, v), ...); }, kFields);
  w.endObject();
}

// The key of the member `at` in R's table, for an answer that writes that member's value as it
// makes it (row by row) rather than from a filled record.
template <class R, class T>
constexpr std::string_view KeyOf(T R::*at) {
  std::string_view key;
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member.at)>, T R::*>) {
            if (member.at == at) key = member.key;
          }
        };
        (one(m), ...);
      },
      FieldsOf(Of<R>{}));
  return key;
}

// Writes the one member `at` of v by its entry in R's table: what WriteRecord writes for it.
template <class R, class T>
void WriteMember(Writer& w, const R& v, T R::*at) {
  static constexpr auto kFields = FieldsOf(Of<R>{});
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member.at)>, T R::*>) {
            if (member.at == at) detail::writeMember(w, member, v);
          }
        };
        (one(m), ...);
      },
      kFields);
}

// The message of the first member, in the table's order, that the table requires and that v
// leaves empty; none when every required member is set.
template <class R>
base::Status CheckRequired(const R& v) {
  static constexpr auto kFields = FieldsOf(Of<R>{});
  std::string_view missing;
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          if (missing.empty() && !member.required.empty() && detail::memberEmpty(member, v)) missing = member.required;
        };
        (one(m), ...);
      },
      kFields);
  if (missing.empty()) return {};
  return base::Fail(std::string(missing));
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
