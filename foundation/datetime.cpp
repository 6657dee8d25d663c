/*
 * Converts TDateTime day counts to and from calendar parts, linear milliseconds, Unix seconds, the
 * local zone and ISO text. Day numbers come from proleptic Gregorian arithmetic shifted by
 * kUnixEpochDays. Combine and Split are the only bridge between a day number plus a millisecond of
 * the day and the double, and they handle the fraction that runs backwards before the epoch. Zone
 * conversions pass through std::tm and the C library's localtime_r, gmtime_r, mktime and timegm,
 * so they follow the process's time zone settings.
 */
#include "foundation/datetime.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace {

// Days of 1970-01-01 counted from 1899-12-30.
constexpr int64_t kUnixEpochDays = 25569;
// Integer twin of kMSecsPerDay, so that splitting into days and milliseconds stays exact.
constexpr int64_t kMSecsPerDayInt = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last. For example, 2000-03-01 gives era 5, yoe 0,
  // doy 0 and doe 0, so the result is 5*146097-719468 = 11017 days after 1970-01-01.
  y -= m <= 2;
  // Subtracting 399 makes the division floor for negative years rather than truncate toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  // 719468 moves the origin from 1970-01-01 to 0000-03-01, the start of an era.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A day number and a time of day in milliseconds -> TDateTime; before the
// epoch the time of day is subtracted (see the header).
TDateTime Combine(int64_t days, int64_t ms_of_day) {
  // The day count -1 with 21600000 ms gives t = 0.25, so the result is -1 - 0.25 = -1.25, which is
  // 1899-12-29 06:00.
  const double t = static_cast<double>(ms_of_day) / kMSecsPerDay;
  return TDateTime(days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t);
}

void Split(TDateTime dt, int64_t* days, int64_t* ms_of_day) {
  const double v = dt.value;
  // The bound keeps the rounded millisecond count far inside int64 (1e9 days is 8.64e16 ms).
  if (!std::isfinite(v) || std::fabs(v) > 1e9) {
    throw std::invalid_argument("Invalid date-time value");
  }
  // Rounding works on the absolute value and can carry into the next day. For example,
  // 0.9999999999 rounds to 86400000 ms, which gives day 1 and 0 ms.
  const int64_t total = std::llround(std::fabs(v) * kMSecsPerDay);
  int64_t d = total / kMSecsPerDayInt;
  *ms_of_day = total % kMSecsPerDayInt;
  if (v < 0) d = -d;
  *days = d;
}

TDateTime FromTm(const std::tm& tm, int millisecond) {
  const int64_t days =
      DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday)) +
      kUnixEpochDays;
  // 60LL keeps the arithmetic in 64 bits.
  const int64_t ms = ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + millisecond;
  return Combine(days, ms);
}

std::tm ToTm(const TDateTimeParts& p) {
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // The value -1 lets mktime work out itself whether daylight saving applies.
  tm.tm_isdst = -1;
  return tm;
}

void Put2(char* p, int v) {
  // Only the last two digits are written, since v/10%10 drops any hundreds.
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void PutYear(char* p, int y) {
  // Only the year's absolute value is written, as exactly four digits.
  if (y < 0) y = -y;
  p[0] = static_cast<char>('0' + y / 1000 % 10);
  p[1] = static_cast<char>('0' + y / 100 % 10);
  Put2(p + 2, y % 100);
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  // 1900 is divisible by 100 but not by 400, so its February has 28 days.
  const int dim = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= dim;
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         millisecond >= 0 && millisecond < 1000;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  if (!IsValidDate(year, month, day) || !IsValidTime(hour, minute, second, millisecond)) {
    throw std::invalid_argument("Invalid argument to date encode");
  }
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kUnixEpochDays;
  const int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
  return Combine(days, ms);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  if (!IsValidTime(hour, minute, second, millisecond)) {
    throw std::invalid_argument("Invalid argument to time encode");
  }
  return Combine(0, ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond);
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  int64_t days = 0;
  int64_t ms = 0;
  Split(dt, &days, &ms);
  TDateTimeParts p;
  CivilFromDays(days - kUnixEpochDays, &p.year, &p.month, &p.day);
  // Since ms_of_day is below 86400000, the hour ends up in 0..23.
  p.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  p.second = static_cast<int>(ms % 60);
  ms /= 60;
  p.minute = static_cast<int>(ms % 60);
  p.hour = static_cast<int>(ms / 60);
  return p;
}

int64_t DateTimeToMSecs(TDateTime dt) {
  int64_t days = 0;
  int64_t ms = 0;
  Split(dt, &days, &ms);
  return days * kMSecsPerDayInt + ms;
}

TDateTime MSecsToDateTime(int64_t msecs) {
  // C++ division truncates toward zero. For example, -1 ms gives days 0 and ms -1, which becomes
  // day -1 with 86399999 ms, that is 1899-12-29 23:59:59.999.
  int64_t days = msecs / kMSecsPerDayInt;
  int64_t ms = msecs % kMSecsPerDayInt;
  if (ms < 0) {
    ms += kMSecsPerDayInt;
    --days;
  }
  return Combine(days, ms);
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec / 1000000 always lies in 0..999.
  return UnixToLocal(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

int64_t LocalMillisSince1970() {
  const auto now = std::chrono::system_clock::now();
  const int64_t utc_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(utc_ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_gmtoff is the offset in seconds east of UTC, so UTC+2 adds 7200000 ms.
  return utc_ms + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

TDateTime UnixToLocal(int64_t unix_seconds, int millisecond) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FromTm(tm, millisecond);
}

int64_t LocalToUnix(TDateTime local) {
  const TDateTimeParts p = DecodeDateTime(local);
  std::tm tm = ToTm(p);
  // mktime reads the fields as local time, and the milliseconds are dropped.
  return static_cast<int64_t>(mktime(&tm));
}

TDateTime LocalToUTC(TDateTime local) {
  const TDateTimeParts p = DecodeDateTime(local);
  std::tm tm = ToTm(p);
  const time_t t = mktime(&tm);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return FromTm(utc, p.millisecond);
}

TDateTime UTCToLocal(TDateTime utc) {
  const TDateTimeParts p = DecodeDateTime(utc);
  std::tm tm = ToTm(p);
  // timegm reads the fields as UTC, so the daylight saving flag plays no part.
  tm.tm_isdst = 0;
  const time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  return FromTm(local, p.millisecond);
}

void AppendISODateTime(std::string& out, TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  // The buffer is exactly the 23 characters, with no terminator, which is why append takes sizeof
  // buf.
  char buf[23];
  PutYear(buf, p.year);
  buf[4] = '-';
  Put2(buf + 5, p.month);
  buf[7] = '-';
  Put2(buf + 8, p.day);
  buf[10] = 'T';
  Put2(buf + 11, p.hour);
  buf[13] = ':';
  Put2(buf + 14, p.minute);
  buf[16] = ':';
  Put2(buf + 17, p.second);
  buf[19] = '.';
  // The millisecond is below 1000, so this digit is 0..9.
  buf[20] = static_cast<char>('0' + p.millisecond / 100);
  Put2(buf + 21, p.millisecond % 100);
  out.append(buf, sizeof buf);
}

std::string FormatISODateTime(TDateTime dt) {
  std::string s;
  s.reserve(23);
  AppendISODateTime(s, dt);
  return s;
}

// The date occupies characters 0 to 9, and the time starts after the 'T' at 10.
std::string FormatISODate(TDateTime dt) { return FormatISODateTime(dt).substr(0, 10); }

std::string FormatISOTime(TDateTime dt) { return FormatISODateTime(dt).substr(11); }
