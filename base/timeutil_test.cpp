/*
 * Checks the time texts in both directions: fixed instants are formatted and compared with exact
 * strings, and strings are parsed back to an instant or a duration, or refused. The log-time test
 * switches the zone of the whole process through TZ, so tzset must follow each change. Refused
 * durations are compared by their full message, which makes the wording part of what is tested.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/testutil/env.h"

namespace tulm {
namespace {

using namespace std::chrono;

TEST(TimeTest, RFC3339RoundTrip) {
  // The cast is needed where the system clock ticks more coarsely than nanoseconds, as the
  // conversion is then not implicit. 123450000 ns is a whole number of microseconds, so nothing is
  // lost there.
  SystemTime t = SystemTime(seconds(1797468800)) + duration_cast<SystemTime::duration>(nanoseconds(123450000));
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-17T00:53:20.12345Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-17T00:53:20Z");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime(seconds(0))), "1970-01-01T00:00:00Z");
  auto back = ParseRFC3339("2026-12-17T00:53:20.12345Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // Two hours later on the clock but two hours east of UTC, hence the same instant as t.
  auto offset = ParseRFC3339("2026-12-17T02:53:20.12345+02:00");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, t);
  // The last two are well formed, but years 1 and 9999 lie outside what 64 bits of nanoseconds
  // around 1970 can hold (about 1677 to 2262).
  for (const char* bad : {"", "2026-12-17", "2026-12-17T00:53:20", "2026-13-17T00:53:20Z",
                          "2026-12-17T00:53:20.Z", "2026-12-17T00:53:20Zx",
                          "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTest, LogTimeUsesLocalZone) {
  SystemTime t = SystemTime(seconds(1797468800)) + milliseconds(7);
  {
    testutil::ScopedEnv tz({{"TZ", "UTC"}});
    tzset();
    EXPECT_EQ(FormatLogTime(t), "2026-12-17T00:53:20.007Z");
  }
  {
    testutil::ScopedEnv tz({{"TZ", "Asia/Kolkata"}});
    tzset();
    // 00:53:20 plus 5:30. An offset with a half hour shows that its minutes are applied and
    // printed too.
    EXPECT_EQ(FormatLogTime(t), "2026-12-17T06:23:20.007+05:30");
  }
  tzset();  // the zone of the restored TZ
}

TEST(TimeTest, Duration) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},        {nanoseconds(3), "3ns"},
      {microseconds(150), "150µs"},  {nanoseconds(1234567), "1.234567ms"},
      {milliseconds(1500), "1.5s"},  {minutes(2), "2m0s"},
      {hours(24), "24h0m0s"},        {-seconds(1), "-1s"},
      {minutes(61) + milliseconds(1), "1h1m0.001s"},
  };
  // Below a second one unit is used with a fraction; from a second on, the smaller units stay even
  // at zero, as in "2m0s".
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(TimeTest, ParseDuration) {
  struct Good {
    const char* in;
    nanoseconds want;
  } good[] = {
      {"0", nanoseconds(0)},          {"1s", seconds(1)},
      {"90s", seconds(90)},           {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},          {"-2m30s", -seconds(150)},
      {"+300ms", milliseconds(300)},  {"1.25\u00b5s", nanoseconds(1250)},
      {"2us", microseconds(2)},       {".5s", milliseconds(500)},
      {"7ns", nanoseconds(7)},        {"2562047h", hours(2562047)},
  };
  // The sign covers the whole sequence, so "-2m30s" is -150 s. 2562047h is the largest whole
  // number of hours that fits in 64-bit nanoseconds.
  for (const auto& c : good) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      {" 1s", "time: invalid duration \" 1s\""},
  };
  for (const auto& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tulm
