// Time texts: RFC 3339 in UTC for files, local RFC 3339 with milliseconds for
// the log, and durations in the compact form "1.5s", "2m0s", "150µs".
#ifndef TULM_BASE_TIMEUTIL_H_
#define TULM_BASE_TIMEUTIL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-17T00:53:20.123456789Z": UTC, fraction up to nine digits with
// trailing zeros trimmed (no fraction when it is zero).
std::string FormatRFC3339Nano(SystemTime t);
// Without a fraction: "2026-12-17T00:53:20Z".
std::string FormatRFC3339(SystemTime t);
// Local time with milliseconds and zone offset: "2026-12-17T01:53:20.123+01:00"
// ("Z" for UTC).
std::string FormatLogTime(SystemTime t);
// Accepts "Z" or a numeric offset and an optional fraction of any length.
Result<SystemTime> ParseRFC3339(std::string_view text);

std::string FormatDuration(std::chrono::nanoseconds d);
// Reads a duration such as "300ms", "1.5h", "-2m30s" or "0": a signed
// sequence of decimal numbers, each with a unit (ns, us, µs, ms, s, m, h).
// Fails with "time: invalid duration \"x\"" and the like.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

int64_t UnixMilli(SystemTime t);
SystemTime FromUnixMilli(int64_t ms);
inline int64_t NowUnixMilli() { return UnixMilli(std::chrono::system_clock::now()); }

}  // namespace tulm

#endif  // TULM_BASE_TIMEUTIL_H_
