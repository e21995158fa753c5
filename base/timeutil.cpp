/*
 * Converts time points and durations to text and back. Formatting splits a time point into seconds
 * and nanoseconds and lets the C library work out the calendar fields, while ParseRFC3339 counts
 * the days itself, so the process's time zone has no part in its result. Only FormatLogTime uses
 * the local zone. Both parsers must use up the whole text and report failure as an error, not as a
 * partial value.
 */
#include "base/timeutil.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace tulm {

namespace {

using namespace std::chrono;

struct Parts {
  int64_t seconds;  // since the epoch
  int64_t nanos;    // 0..999999999
};

Parts Split(SystemTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t n = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder.
  // Borrowing a second keeps nanos in range: -1 ns becomes -1 s and 999999999 ns.
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return {s, n};
}

std::string FormatDate(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Days from 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  // An era is 400 years, or 146097 days; the -399 makes the division round down for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March = 0, and (153 * month + 2) / 5 gives the days before each: 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count for 1970-01-01 itself: era 4 gives 584388 and day 135080 within it makes
  // up the rest, so that date yields 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool ReadDigits(std::string_view s, size_t pos, size_t n, int* out) {
  // A text that is too short fails here, so callers may ask for digits past its end; *out is
  // written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The date and time of day to the second, in UTC, without a zone.
std::string UtcDate(const Parts& p) {
  time_t secs = static_cast<time_t>(p.seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return FormatDate(tm);
}

}  // namespace

std::string FormatRFC3339Nano(SystemTime t) {
  Parts p = Split(t);
  std::string out = UtcDate(p);
  if (p.nanos != 0) {
    // The padding keeps leading zeros: 5 ms is 005000000, which trims to .005 rather than .5.
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339(SystemTime t) { return UtcDate(Split(t)) + "Z"; }

std::string FormatLogTime(SystemTime t) {
  Parts p = Split(t);
  time_t secs = static_cast<time_t>(p.seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = FormatDate(tm);
  // Milliseconds are cut, not rounded, so .9999 stays .999 and never carries into the seconds.
  out += fmt::format(".{:03d}", p.nanos / 1000000);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that both fields divide a positive number: -12600 gives
    // -03:30.
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return std::unexpected(Errorf("parse time {}: not RFC 3339", Quote(s))); };
  int year, mon, day, hour, min, sec;
  // The length test stands before the direct indexing that relies on it: 19 characters of date and
  // time and at least one of zone.
  if (!ReadDigits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, &mon) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, &hour) || s[13] != ':' || !ReadDigits(s, 14, 2, &min) ||
      s[16] != ':' || !ReadDigits(s, 17, 2, &sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  // A time point counts nanoseconds in 64 bits: about 1678 to 2261.
  if (year < 1678 || year > 2261) {
    return std::unexpected(Errorf("parse time {}: year out of range", Quote(s)));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit adds its place value: .25 gives 200000000 + 50000000. After nine digits scale
      // is 0, so further ones are read but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, &om)) {
      return bad();
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00+02:00 is
    // 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return SystemTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating INT64_MIN would overflow, so v + 1 is negated and the 1 added back unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t value, int prec) {
    // value with `prec` fractional digits, trailing zeros (and point) dropped.
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    std::string s = std::to_string(value / pow);
    uint64_t rest = value % pow;
    if (rest != 0) {
      // Padded to prec digits before trimming: 1005 with prec 3 has rest 5, which becomes 005 and
      // gives 1.005.
      std::string f = fmt::format("{:0{}d}", rest, prec);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += '.';
      s += f;
    }
    return s;
  };
  if (u < 1000000000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = frac(u, 3) + "µs";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs_total = u / 1000000000;
    uint64_t nanos = u % 1000000000;
    uint64_t hours = secs_total / 3600;
    uint64_t mins = (secs_total % 3600) / 60;
    uint64_t secs = secs_total % 60;
    // Seconds and nanoseconds are joined again so that frac places the point: 90.5 s comes out as
    // 1m30.5s.
    std::string sec_text = frac(secs * 1000000000 + nanos, 9) + "s";
    if (hours > 0) {
      // Once there are hours, zero minutes and seconds are written too: 3600 s is 1h0m0s.
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + sec_text;
    } else if (mins > 0) {
      out = std::to_string(mins) + "m" + sec_text;
    } else {
      out = sec_text;
    }
  }
  return neg ? "-" + out : out;
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return std::unexpected(Error("time: invalid duration " + Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  // Whole nanoseconds, kept below 2^63 as the sum grows.
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool digits = false, overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      digits = true;
      // Tested before multiplying, so whole never exceeds kMax: after 922337203685477580 a 7 still
      // fits and an 8 does not.
      if (whole > (kMax - static_cast<uint64_t>(s[0] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
    }
    if (overflow) return invalid();
    uint64_t frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        digits = true;
        // Digits beyond what a 64-bit value can carry only lose precision.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    // A point needs a digit on at least one side: ".5s" and "5.s" pass, ".s" does not.
    if (!digits) return invalid();
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !(s[n] >= '0' && s[n] <= '9')) ++n;
    // The unit runs up to the next digit or point, so "1h30m" splits after the h, while "1h-30m"
    // yields the unknown unit "h-".
    std::string_view unit_text = s.substr(0, n);
    s.remove_prefix(n);
    if (unit_text.empty()) {
      return std::unexpected(Error("time: missing unit in duration " + Quote(text)));
    }
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      // The micro sign and the Greek letter mu look alike but are different code points; both are
      // accepted.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ULL * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return std::unexpected(
          Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text)));
    }
    if (whole > kMax / unit) return invalid();
    uint64_t value = whole * unit;
    if (frac > 0) {
      // Only the fraction goes through floating point, and the cast drops anything below a
      // nanosecond; the whole part stays exact. For 1.5h, 5 * (3600000000000 / 10) adds
      // 1800000000000.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) /
                                                                    static_cast<double>(scale)));
      if (value > kMax) return invalid();
    }
    // Compared by subtraction, since value is at most kMax and the difference cannot wrap.
    if (total > kMax - value) return invalid();
    total += value;
  }
  int64_t signed_total = static_cast<int64_t>(total);
  // total is at most INT64_MAX, so the negation cannot overflow.
  return nanoseconds(neg ? -signed_total : signed_total);
}

int64_t UnixMilli(SystemTime t) {
  // The cast truncates toward zero, so 1.5 ms before the epoch gives -1, not -2.
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

SystemTime FromUnixMilli(int64_t ms) {
  return SystemTime(duration_cast<system_clock::duration>(milliseconds(ms)));
}

}  // namespace tulm
