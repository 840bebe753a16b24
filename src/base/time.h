// Instants in UTC with nanoseconds, RFC 3339 reading and writing, and the short form of
// durations (30s, 168h0m0s).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An instant: seconds since 1970-01-01T00:00:00Z and nanoseconds within the second.
// A default-made Time is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unix = kZeroUnix;
  int32_t nanos = 0;

  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;

  static Time FromUnixNanos(int64_t ns);
  // Nanoseconds since the epoch. Instants outside what 64 bits of nanoseconds hold (before
  // 1677-09-21T00:12:43.145224192Z, after 2262-04-11T23:47:16.854775807Z) give the nearest end,
  // INT64_MIN or INT64_MAX.
  int64_t UnixNanos() const;
};

// The system clock.
Time Now();

// Reads an RFC 3339 time ("2025-03-26T09:05:07.25Z", "...+02:00"); the result is in UTC.
Result<Time> ParseRFC3339(std::string_view s);
// Writes the time in UTC with the fraction it has, trailing zeros dropped, and "Z".
std::string FormatRFC3339(const Time& t);
// Writes the time in UTC in whole seconds, any fraction cut off: 2025-03-26T09:05:07Z.
std::string FormatRFC3339Seconds(const Time& t);

// The short form of a duration in nanoseconds: 30s, 1m30s, 168h0m0s, 1.5s, 0s.
std::string FormatDuration(int64_t nanos);

}  // namespace base
