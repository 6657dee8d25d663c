#include "bridge/proto_conversions.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "foundation/response_codes.h"

void DateTimeToProtoDateTime(proto::common::TDateTime& message, TDateTime value) {
  proto::common::TDate& date = message.date();
  proto::common::TTime& time = message.time();
  if (value.value == 0) {
    date.year(0);
    date.month(0);
    date.day(0);
    time.hour(0);
    time.minute(0);
    time.second(0);
  } else {
    const TDateTimeParts p = DecodeDateTime(value);
    date.year(static_cast<uint32_t>(p.year));
    date.month(static_cast<uint32_t>(p.month));
    date.day(static_cast<uint32_t>(p.day));
    time.hour(static_cast<uint32_t>(p.hour));
    time.minute(static_cast<uint32_t>(p.minute));
    time.second(static_cast<uint32_t>(p.second));
  }
  message.set_has_date();
  message.set_has_time();
}

namespace {

// A field as a date part; a value beyond int range is out of every part's
// range, so it stays invalid instead of wrapping to something valid.
int Part(uint32_t v) { return v > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

TDateTime ProtoDateTimeToDateTime(const proto::common::TDateTime& message) {
  const proto::common::TDate& date = message.date();
  const proto::common::TTime& time = message.time();
  if (date.year() == 0 || date.month() == 0 || date.day() == 0) return TDateTime(0);
  return EncodeDateTime(Part(date.year()), Part(date.month()), Part(date.day()), Part(time.hour()),
                        Part(time.minute()), Part(time.second()), 0);
}

void DoubleToProtoMoney(proto::common::TMoney& message, bool TruncateCoins, double value) {
  // 2^64 is the first amount whose whole part no longer fits the bills. The
  // negated comparison also catches NaN.
  constexpr double kBillsLimit = 18446744073709551616.0;
  if (!(value >= 0 && value < kBillsLimit)) throw EBrevantoException(rcMoneyValueIsNegative);

  const double whole = std::trunc(value);
  uint64_t bills = static_cast<uint64_t>(whole);
  // value - whole is exact; the scaling runs in extended precision.
  const long double hundredths = static_cast<long double>(value - whole) * 100.0L;
  long double coins;
  if (TruncateCoins) {
    coins = std::trunc(hundredths + 1e-6L);
  } else {
    // Nearest, halves to the even neighbour (0.125 gives 12, 0.375 gives 38).
    coins = std::floor(hundredths);
    const long double rest = hundredths - coins;
    if (rest > 0.5L || (rest == 0.5L && std::fmod(coins, 2.0L) != 0)) coins += 1;
  }
  uint32_t c = static_cast<uint32_t>(coins);
  if (c >= 100) {
    // Only amounts below 2^53 have a fraction, so the carry cannot overflow.
    bills += 1;
    c = 0;
  }
  message.bills(bills);
  message.coins(c);
}

double ProtoMoneyToDouble(const proto::common::TMoney& message, bool Negate) {
  const long double sum = static_cast<long double>(message.bills()) + static_cast<long double>(message.coins()) / 100.0L;
  const double result = static_cast<double>(sum);
  return Negate ? -result : result;
}

void MoneyToProtoMoney(proto::common::TMoney& message, TMoneyValue value) {
  if (value.IsNegative()) throw EBrevantoException(rcMoneyValueIsNegative);
  const uint64_t hundredths = static_cast<uint64_t>(value.Hundredths());
  message.bills(hundredths / 100);
  message.coins(static_cast<uint32_t>(hundredths % 100));
}

TMoneyValue ProtoMoneyToMoney(const proto::common::TMoney& message) {
  constexpr uint64_t kMaxBills = static_cast<uint64_t>(INT64_MAX) / 100;
  const uint64_t bills = message.bills();
  if (bills > kMaxBills) throw EBrevantoException(rcInvalidFields, "money amount out of range");
  const TMoneyValue whole = TMoneyValue::FromHundredths(static_cast<int64_t>(bills * 100));
  return whole + TMoneyValue::FromHundredths(static_cast<int64_t>(message.coins()));
}
