// Round trips made from a record's field table (json/record.h): a record with every member set
// is written with each key of the table once, in the table's order, and read back equal; each
// member left out when empty is left out, and each other one still written.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/time.h"
#include "json/json.h"
#include "json/record.h"

namespace json::testing {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTable : std::false_type {};
template <class T>
struct IsTable<std::map<std::string, T>> : std::true_type {};

template <class R>
R Sample(int seed);

// A value of T that is neither empty nor zero, different for each seed.
template <class T>
T SampleOf(int seed) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text-" + std::to_string(seed);
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(seed) + 1;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return base::Time::FromUnixNanos(int64_t{1700000000} * 1000000000 + seed * int64_t{250000000});
  } else if constexpr (std::is_same_v<T, Raw>) {
    return Raw{"[" + std::to_string(seed) + "]"};
  } else if constexpr (json::detail::IsOptional<T>::value) {
    return SampleOf<typename T::value_type>(seed);
  } else if constexpr (IsVector<T>::value) {
    return T{SampleOf<typename T::value_type>(seed), SampleOf<typename T::value_type>(seed + 1)};
  } else if constexpr (IsTable<T>::value) {
    return T{{"k" + std::to_string(seed), SampleOf<typename T::mapped_type>(seed)}};
  } else {
    return Sample<T>(seed);
  }
}

// A record with every member of its table set.
template <class R>
R Sample(int seed) {
  R r{};
  int n = seed;
  std::apply([&](const auto&... m) { ((r.*m.at = SampleOf<std::remove_cvref_t<decltype(r.*m.at)>>(++n)), ...); },
             FieldsOf(Of<R>{}));
  return r;
}

// The keys of the top-level object of a JSON text, in order.
inline std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto doc = Parse(text);
  if (!doc) return {"<not JSON: " + doc.error().text() + ">"};
  for (Value k : doc->root().keys()) keys.push_back(k.str());
  return keys;
}

template <class R>
void ExpectRoundTrips(const char* name) {
  constexpr auto fields = FieldsOf(Of<R>{});
  const R full = Sample<R>(0);
  std::vector<std::string> keys;
  std::apply([&](const auto&... m) { (keys.push_back(std::string(m.key)), ...); }, fields);

  std::string text = Encode(full);
  EXPECT_EQ(KeysOf(text), keys) << name << ": " << text;
  R back{};
  auto doc = Parse(text);
  ASSERT_TRUE(doc) << name;
  auto st = Read(doc->root(), back);
  ASSERT_TRUE(st) << name << ": " << st.error().text();
  EXPECT_TRUE(back == full) << name << ": " << text << " read back as " << Encode(back);

  // Each member emptied alone: left out or written by its entry, and read back the same.
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& entry) {
          R r = full;
          r.*entry.at = {};
          std::string t = Encode(r);
          std::vector<std::string> want;
          for (const std::string& k : keys)
            if (k != entry.key || !entry.omitEmpty) want.push_back(k);
          EXPECT_EQ(KeysOf(t), want) << name << " without " << entry.key << ": " << t;
          R again{};
          auto d = Parse(t);
          ASSERT_TRUE(d) << name;
          auto s = Read(d->root(), again);
          ASSERT_TRUE(s) << name << " without " << entry.key << ": " << s.error().text();
          EXPECT_TRUE(again == r) << name << " without " << entry.key << ": " << t;
        };
        (one(m), ...);
      },
      fields);
}

}  // namespace json::testing
