/*
 * Converts between calendar text and a count of seconds with nanoseconds, and writes durations in
 * short form. Parsing checks the fields, turns the date into days, takes off the offset and
 * refuses results outside the years 0000 to 9999; formatting runs the same day arithmetic
 * backwards. Times before 1970 have negative seconds but nanoseconds that still count forward, so
 * the divisions here round down rather than towards zero.
 */
#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/text.h"

namespace base {

namespace {

constexpr int64_t kFirstUnix = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastUnix = 253402300799;   // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last, and 400 such years make an era
  // of 146097 days. For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The subtracted terms take out the leap days, so that dividing by 365 gives the year within the
  // era. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// On failure out is left unset, so callers read it only after true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// m must be 1 to 12, as it indexes the table; ParseRFC3339 tests the month first.
unsigned daysIn(int y, int m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::string formatDate(const Time& t, bool fraction) {
  // Rounds down for negative times: -1 gives day -1 and secs 86399, which is 1969-12-31T23:59:59.
  int64_t days = t.unix >= 0 ? t.unix / 86400 : -((-t.unix + 86399) / 86400);
  int64_t secs = t.unix - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = buf;
  // nanos is not zero here, so stripping zeros stops at a digit and never reaches the point:
  // 250000000 becomes ".25".
  if (fraction && t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return out;
}

}  // namespace

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.unix = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  // The remainder takes the sign of ns, so one second is borrowed: -1 becomes unix -1 with nanos
  // 999999999.
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    t.unix -= 1;
  }
  return t;
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kBillion = 1000000000;
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max(), kLeast = std::numeric_limits<int64_t>::min();
  int64_t whole = 0, sum = 0;
  // INT64_MIN is unix -9223372037 with nanos 145224192. That second times a billion overflows, but
  // -9223372036 times a billion fits, and adding 145224192 - 1000000000 lands exactly on the
  // minimum.
  if (unix >= 0) {
    if (__builtin_mul_overflow(unix, kBillion, &whole) || __builtin_add_overflow(whole, int64_t{nanos}, &sum))
      return kMost;
    return sum;
  }
  // Counted from the next second down, so that the last representable instant is not refused
  // for a product one second past it.
  if (__builtin_mul_overflow(unix + 1, kBillion, &whole) ||
      __builtin_add_overflow(whole, int64_t{nanos} - kBillion, &sum))
    return kLeast;
  return sum;
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Time::FromUnixNanos(static_cast<int64_t>(ns));
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Sprintf("the time %s is not RFC 3339", {s})); };
  int y, mo, d, h, mi, se;
  // The size test follows the first digits call and precedes the indexing, so positions up to 19
  // exist. Twenty characters is the shortest form, with whole seconds and "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  // A leap second, written :60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000. After nine digits scale is 0, so further digits
      // are read but dropped without rounding.
      if (scale > 0) {
        nanos += static_cast<int32_t>((s[i] - '0') * scale);
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t;
  // The offset is subtracted to reach UTC: 09:05 at +02:00 is 07:05Z.
  t.unix = daysFromCivil(y, mo, d) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + se - offset;
  t.nanos = nanos;
  // An offset can carry the instant out of the four-digit years, which could not be written
  // back as RFC 3339.
  if (t.unix < kFirstUnix || t.unix > kLastUnix) return bad();
  return t;
}

std::string FormatRFC3339(const Time& t) { return formatDate(t, true); }

std::string FormatRFC3339Seconds(const Time& t) { return formatDate(t, false); }

std::string FormatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string sign = nanos < 0 ? "-" : "";
  // INT64_MIN has no positive counterpart, so 1 is added before negating and given back in
  // unsigned arithmetic.
  uint64_t u = nanos < 0 ? uint64_t(-(nanos + 1)) + 1 : uint64_t(nanos);
  if (u < 1000000000) {
    // Below a second the unit shrinks to ms, µs or ns, with the fraction that remains.
    const char* unit = "ns";
    uint64_t scale = 1;
    if (u >= 1000000) unit = "ms", scale = 1000000;
    else if (u >= 1000) unit = "\xc2\xb5s", scale = 1000;
    uint64_t whole = u / scale, part = u % scale;
    std::string s = std::to_string(whole);
    if (part != 0) {
      // Adding scale puts a 1 in front that keeps leading zeros, and substr drops it: 1050000 ns
      // has part 50000, giving "1050000", then "050000", then "05", so 1.05ms.
      std::string f = std::to_string(part + scale).substr(1);
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return sign + s + unit;
  }
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string s = std::to_string(secs % 60);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09llu", static_cast<unsigned long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  s += "s";
  // Once a larger unit appears the smaller ones are written even when zero: 3600 s gives 1h0m0s.
  // Hours are not folded into days.
  if (secs >= 60) {
    s = std::to_string(secs / 60 % 60) + "m" + s;
    if (secs >= 3600) s = std::to_string(secs / 3600) + "h" + s;
  }
  return sign + s;
}

}  // namespace base
