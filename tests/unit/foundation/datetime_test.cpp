/*
 * Tests a date-time stored as a count of days from 1899-12-30, with the time of day as the
 * fraction. It covers encoding, decoding, ISO formatting, the millisecond scale, validation of
 * impossible parts, and conversion between local time and UTC under a fixed zone.
 */
#include "foundation/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tests/unit/foundation/tz_guard.h"

namespace {

TEST(DateTime, ZeroIsTheEpochAt1899) {
  const TDateTimeParts p = DecodeDateTime(TDateTime());
  EXPECT_EQ(p.year, 1899);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 30);
  EXPECT_EQ(p.hour, 0);
  EXPECT_EQ(FormatISODateTime(TDateTime()), "1899-12-30T00:00:00.000");
}

TEST(DateTime, EncodeKnownDays) {
  // Day numbers count from the 1899-12-30 epoch, so 1900-01-01 is two days later and 1970-01-01 is
  // day 25569. Noon adds half a day, giving 44260.5.
  EXPECT_EQ(EncodeDateTime(1900, 1, 1).value, 2);
  EXPECT_EQ(EncodeDateTime(1970, 1, 1).value, 25569);
  EXPECT_EQ(EncodeDateTime(2021, 3, 5, 12).value, 44260.5);
  EXPECT_EQ(FormatISODateTime(EncodeDateTime(2021, 3, 5, 14, 22, 1, 123)), "2021-03-05T14:22:01.123");
  EXPECT_EQ(FormatISODate(EncodeDateTime(2021, 3, 5, 14, 22, 1, 123)), "2021-03-05");
  EXPECT_EQ(FormatISOTime(EncodeDateTime(2021, 3, 5, 14, 22, 1, 123)), "14:22:01.123");
}

TEST(DateTime, DecodeRoundTripsEveryMillisecondField) {
  // These cases cover a leap day, the first and last representable years, a date before the epoch,
  // and a single millisecond just past a day boundary.
  const int cases[][7] = {{2024, 2, 29, 23, 59, 59, 999}, {1, 1, 1, 0, 0, 0, 0},
                          {9999, 12, 31, 23, 59, 59, 999}, {1899, 12, 29, 6, 0, 0, 0},
                          {2000, 1, 1, 0, 0, 0, 1}};
  for (const auto& c : cases) {
    const TDateTime dt = EncodeDateTime(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
    const TDateTimeParts p = DecodeDateTime(dt);
    EXPECT_EQ(p.year, c[0]);
    EXPECT_EQ(p.month, c[1]);
    EXPECT_EQ(p.day, c[2]);
    EXPECT_EQ(p.hour, c[3]);
    EXPECT_EQ(p.minute, c[4]);
    EXPECT_EQ(p.second, c[5]);
    EXPECT_EQ(p.millisecond, c[6]) << c[0] << "-" << c[1] << "-" << c[2];
  }
}

TEST(DateTime, BeforeTheEpochTheTimeOfDayIsSubtracted) {
  // -1.25: the day before the epoch, 06:00.
  EXPECT_EQ(FormatISODateTime(TDateTime(-1.25)), "1899-12-29T06:00:00.000");
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6).value, -1.25);
}

// 23:00 on the day before the epoch is stored as -1 - 23/24, not -1 + 23/24. Adding two hours as a
// plain millisecond sum still lands on 01:00 after the epoch, which only holds if the millisecond
// conversion undoes that sign rule.
TEST(DateTime, MillisecondScaleIsLinearAcrossTheEpoch) {
  const TDateTime before = EncodeDateTime(1899, 12, 29, 23, 0);
  const TDateTime after = MSecsToDateTime(DateTimeToMSecs(before) + 2 * 3600 * 1000);
  EXPECT_EQ(FormatISODateTime(after), "1899-12-30T01:00:00.000");
}

TEST(DateTime, RejectsImpossibleParts) {
  EXPECT_THROW(EncodeDateTime(2021, 2, 29), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2021, 13, 1), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2021, 1, 1, 24), std::invalid_argument);
  EXPECT_NO_THROW(EncodeDateTime(2000, 2, 29));
  // A value that is not a number must be rejected on decode rather than yielding some arbitrary
  // date.
  EXPECT_THROW(DecodeDateTime(TDateTime(NAN)), std::invalid_argument);
}

TEST(DateTime, LocalAndUTCFollowTheZone) {
  // "XYZ-3" is a POSIX zone three hours east of UTC, so local 14:22 is 11:22 UTC, and local 03:00
  // on 1970-01-01 is Unix time 0.
  TZGuard tz("XYZ-3");
  const TDateTime local = EncodeDateTime(2021, 3, 5, 14, 22, 1, 123);
  EXPECT_EQ(FormatISODateTime(LocalToUTC(local)), "2021-03-05T11:22:01.123");
  EXPECT_EQ(FormatISODateTime(UTCToLocal(LocalToUTC(local))), "2021-03-05T14:22:01.123");
  EXPECT_EQ(LocalToUnix(EncodeDateTime(1970, 1, 1, 3)), 0);
  EXPECT_EQ(FormatISODateTime(UnixToLocal(0, 5)), "1970-01-01T03:00:00.005");
}

TEST(DateTime, NowIsCloseToTheSystemClock) {
  const int64_t unix_now = static_cast<int64_t>(std::time(nullptr));
  // A two-second margin allows for the clock ticking over between the two readings.
  EXPECT_LE(std::llabs(LocalToUnix(Now()) - unix_now), 2);
}

}  // namespace
