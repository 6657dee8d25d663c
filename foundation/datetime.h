// Date-times as the service keeps them: a count of days since 1899-12-30
// 00:00 local time, the fraction being the time of day. 0 is therefore
// 1899-12-30T00:00:00.000, the value of a date that was never set.
//
// The whole part is the day (negative before the epoch) and the fraction's
// absolute value is the time of day, so -1.25 is 1899-12-29 06:00.
// Values are local time unless a helper says otherwise.
#pragma once

#include <cstdint>
#include <string>

struct TDateTime {
  double value = 0;

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double days) : value(days) {}

  friend constexpr bool operator==(TDateTime a, TDateTime b) { return a.value == b.value; }
  friend constexpr bool operator!=(TDateTime a, TDateTime b) { return a.value != b.value; }
  friend constexpr bool operator<(TDateTime a, TDateTime b) { return a.value < b.value; }
  friend constexpr bool operator<=(TDateTime a, TDateTime b) { return a.value <= b.value; }
  friend constexpr bool operator>(TDateTime a, TDateTime b) { return a.value > b.value; }
  friend constexpr bool operator>=(TDateTime a, TDateTime b) { return a.value >= b.value; }
};

// Broken-down form of a TDateTime.
struct TDateTimeParts {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

constexpr double kMSecsPerDay = 86400000.0;
// Day counts of the representable range: 0001-01-01 00:00 to
// 9999-12-31 23:59:59.999 lie strictly between these two bounds.
constexpr double kMinDateTimeBound = -693594.0;
constexpr double kMaxDateTimeBound = 2958466.0;
constexpr double kSecsPerDay = 86400.0;

// True when y/m/d is a day of the proleptic Gregorian calendar (years 1..9999).
bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int millisecond);

// Builds a date-time from its parts; throws std::invalid_argument when a part
// is out of range.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int millisecond = 0);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond = 0);

// Splits a date-time, rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime dt);

// Milliseconds since 1899-12-30 00:00 on a linear scale (unlike the day
// count, which runs backwards within a day before the epoch); for arithmetic
// on instants.
int64_t DateTimeToMSecs(TDateTime dt);
TDateTime MSecsToDateTime(int64_t msecs);

// The current local date-time, to the millisecond.
TDateTime Now();

// Milliseconds since 1970-01-01 00:00, both in local time (the request
// number, the instance id's seed and new database file names are made from
// it).
int64_t LocalMillisSince1970();

// Conversions between the local time zone and UTC, by the zone rules of the
// instant concerned (daylight saving included).
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// Seconds since 1970-01-01 UTC <-> local date-time.
TDateTime UnixToLocal(int64_t unix_seconds, int millisecond = 0);
int64_t LocalToUnix(TDateTime local);

// "yyyy-mm-ddThh:nn:ss.zzz": the JSON form of a date-time.
std::string FormatISODateTime(TDateTime dt);
// "yyyy-mm-dd" and "hh:nn:ss.zzz": the JSON forms of a date and of a time.
std::string FormatISODate(TDateTime dt);
std::string FormatISOTime(TDateTime dt);
// Appends the 23 characters of FormatISODateTime to out (no allocation when
// out has room).
void AppendISODateTime(std::string& out, TDateTime dt);

// Recognises an ISO 8601 text of 5 to 25 characters: yyyy-mm-dd, optionally
// followed by Thh:mm:ss; or hh:mm:ss alone. A time may carry a Z, a fraction
// of 1 to 3 digits (a Z may also follow the fraction) and an offset +hh:mm or
// -hh:mm; a Z or an offset converts the instant to local time. A date alone
// is that day at midnight, a time alone is a time of day (date part 0).
// Returns false, leaving *out untouched, for any other text.
bool TryParseISO8601(const std::string& text, TDateTime* out);
