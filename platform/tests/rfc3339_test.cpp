#include "system/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using vsys::format_rfc3339_utc;
using vsys::parse_rfc3339;

sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(Rfc3339, ReadsDateTimesWithTheirOffsetAndNothingElse) {
  struct Case {
    const char* text;
    bool parses;
    sys_seconds utc_seconds = {};
    nanoseconds fraction = {};
    minutes offset = {};
  };
  const std::vector<Case> cases = {
      {"2025-06-01T09:05:00Z", true, utc(2025, 6, 1, 9, 5, 0)},
      {"2025-06-01t09:05:00z", true, utc(2025, 6, 1, 9, 5, 0)},
      {"2025-06-01T21:30:15.250+02:00", true, utc(2025, 6, 1, 19, 30, 15), milliseconds(250), hours(2)},
      {"2025-06-01T00:10:00-05:30", true, utc(2025, 6, 1, 5, 40, 0), {}, -minutes(330)},
      {"2024-02-29T23:59:59.123456789123Z", true, utc(2024, 2, 29, 23, 59, 59), nanoseconds(123456789)},
      {"9999-12-31T23:59:59+00:00", true, utc(9999, 12, 31, 23, 59, 59)},
      {"2025-02-29T00:00:00Z", false},
      {"2025-13-01T00:00:00Z", false},
      {"2025-06-01T24:00:00Z", false},
      {"2025-06-01T09:60:00Z", false},
      {"2025-06-01T09:05:00", false},
      {"2025-06-01T09:05:00+0200", false},
      {"2025-06-01T09:05:00+24:00", false},
      {"2025-06-01T09:05:00.Z", false},
      {"2025-06-01 09:05:00Z", false},
      {"2025-6-01T09:05:00Z", false},
      {"2025-06-01T9:05:00Z", false},
      {"2025-06-01T09:05:00Z ", false},
      {" 2025-06-01T09:05:00Z", false},
      {"2025-06-01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->utc_seconds, c.utc_seconds) << c.text;
    EXPECT_EQ(parsed->fraction, c.fraction) << c.text;
    EXPECT_EQ(parsed->offset, c.offset) << c.text;
  }
}

TEST(Rfc3339, TheClockHoldsOnlyItsOwnYears) {
  EXPECT_EQ(parse_rfc3339("2025-06-01T21:30:15.25+02:00")->instant(),
            sys_time<nanoseconds>(utc(2025, 6, 1, 19, 30, 15)) + milliseconds(250));
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z")->instant(), std::nullopt);
  EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z")->instant(), std::nullopt);
}

TEST(Rfc3339, WritesUtcWithTheFewestExactFractionDigits) {
  const sys_time<nanoseconds> moment = utc(2025, 6, 1, 9, 5, 7);
  EXPECT_EQ(format_rfc3339_utc(moment), "2025-06-01T09:05:07+00:00");
  EXPECT_EQ(format_rfc3339_utc(moment + milliseconds(120)), "2025-06-01T09:05:07.120+00:00");
  EXPECT_EQ(format_rfc3339_utc(moment + microseconds(1)), "2025-06-01T09:05:07.000001+00:00");
  EXPECT_EQ(format_rfc3339_utc(moment + nanoseconds(5)), "2025-06-01T09:05:07.000000005+00:00");
  EXPECT_EQ(format_rfc3339_utc(moment + nanoseconds(999999999)), "2025-06-01T09:05:07.999999999+00:00");
  const auto back = parse_rfc3339(format_rfc3339_utc(moment + microseconds(1)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->instant(), moment + microseconds(1));
}

}  // namespace
