/*
 * Checks the exact text of records, the level names, and what a logger passes on or drops.
 * FormatRecord is given a fixed time and zone so that whole lines can be compared; Log stamps the
 * current time, so its test captures lines through a sink and looks for the part after the time.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/testutil/env.h"

namespace tulm::log {
namespace {

using namespace std::chrono;

// 2026-12-17T00:53:20Z plus 5 ms, which shows the zero-padded .005 fraction.
SystemTime FixedTime() { return SystemTime(seconds(1797468800)) + milliseconds(5); }

TEST(LogTest, RecordFormat) {
  {
    testutil::ScopedEnv tz({{"TZ", "UTC"}});
    // Makes the C library take up the TZ just set. The inner block ends before the last tzset() so
    // that TZ is restored by then.
    tzset();
    // 404 and -3 take the integral constructor as int64_t, and the 150 µs are converted to
    // nanoseconds.
    Attrs attrs = {{"host", "127.0.0.1:80"},  {"status", 404},       {"empty", ""},
                   {"space", "a b"},         {"eq", "a=b"},          {"quote", "say \"x\""},
                   {"multi", "a\nb"},        {"ok", true},           {"latency", microseconds(150)},
                   {"args", std::vector<std::string>{"x", "y"}},     {"neg", -3},
                   {"unicode", "héllo"},     {"err", tulm::Error("boom: x")}};
    std::string line = FormatRecord(FixedTime(), kWarn, "request", attrs);
    EXPECT_EQ(line,
              "time=2026-12-17T00:53:20.005Z level=WARN msg=request host=127.0.0.1:80 status=404 "
              "empty=\"\" space=\"a b\" eq=\"a=b\" quote=\"say \\\"x\\\"\" multi=\"a\\nb\" ok=true "
              "latency=150µs args=\"[x y]\" neg=-3 unicode=héllo err=\"boom: x\"\n");
    EXPECT_EQ(FormatRecord(FixedTime(), kInfo, "two words", {}),
              "time=2026-12-17T00:53:20.005Z level=INFO msg=\"two words\"\n");
  }
  tzset();  // the zone of the restored TZ
}

TEST(LogTest, LevelNames) {
  EXPECT_EQ(LevelName(-4), "DEBUG");
  EXPECT_EQ(LevelName(0), "INFO");
  EXPECT_EQ(LevelName(4), "WARN");
  EXPECT_EQ(LevelName(8), "ERROR");
  EXPECT_EQ(LevelName(2), "INFO+2");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
  EXPECT_EQ(LevelName(12), "ERROR+4");
}

TEST(LogTest, ThresholdAndLineLogger) {
  Logger logger(kWarn);
  std::vector<std::string> lines;
  logger.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  logger.Log(kInfo, "hidden");
  logger.Log(kWarn, "shown");
  logger.SetLevel(kDebug);
  logger.Log(kDebug, "debug");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=shown\n"), std::string::npos);
  EXPECT_NE(lines[1].find("level=DEBUG msg=debug\n"), std::string::npos);

  std::vector<std::string> captured;
  Default().SetSink([&](std::string_view l) { captured.emplace_back(l); });
  Line("http: Accept error: too many open files\n");
  // Default() outlives this test and the lambda refers to the local vector, so the sink is removed
  // before the ASSERT, which may return early.
  Default().SetSink(nullptr);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find("level=INFO msg=\"http: Accept error: too many open files\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tulm::log
