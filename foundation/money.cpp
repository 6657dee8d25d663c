#include "foundation/money.h"

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "foundation/response_codes.h"

namespace {

// The first magnitude whose hundredths could overflow: the largest double
// below it, times 100, still fits in int64_t (doubles this large are whole
// and 16 apart).
constexpr double kMagnitudeLimit = 92233720368547760.0;

// The largest amount the register takes or reaches: one whose 15-digit
// JSON form (a stored register, an answer) is the amount itself. Above it
// the hundredths would be rounded away each time a register is stored.
constexpr int64_t kMaxHundredths = 999999999999999;

[[noreturn]] void ThrowOutOfRange() { throw EBrevantoException(rcInvalidFields, "money amount out of range"); }

int64_t Bounded(int64_t hundredths) {
  if (hundredths > kMaxHundredths || hundredths < -kMaxHundredths) ThrowOutOfRange();
  return hundredths;
}

}  // namespace

bool TMoneyValue::FromDouble(double value, TMoneyRounding rounding, TMoneyValue* out) {
  // The negated comparison also catches NaN.
  const double magnitude = std::fabs(value);
  if (!(magnitude < kMagnitudeLimit)) return false;
  const double whole = std::trunc(magnitude);
  // magnitude - whole is exact; the scaling runs in extended precision, so
  // the hundredths are those of the double the number was read into.
  const long double fraction = static_cast<long double>(magnitude - whole) * 100.0L;
  long double coins;
  if (rounding == TMoneyRounding::kTruncate) {
    coins = std::trunc(fraction + 1e-6L);
  } else {
    coins = std::floor(fraction);
    const long double rest = fraction - coins;
    if (rest > 0.5L || (rest == 0.5L && std::fmod(coins, 2.0L) != 0)) coins += 1;
  }
  // 100 coins carry into the whole part on their own.
  const int64_t hundredths = static_cast<int64_t>(whole) * 100 + static_cast<int64_t>(coins);
  *out = TMoneyValue(value < 0 ? -hundredths : hundredths);
  return true;
}

std::string TMoneyValue::ToFixedText() const {
  // The magnitude as unsigned, so that the lowest int64 value has one too.
  const uint64_t magnitude =
      hundredths_ < 0 ? 0 - static_cast<uint64_t>(hundredths_) : static_cast<uint64_t>(hundredths_);
  std::string text = hundredths_ < 0 ? "-" : "";
  text += std::to_string(magnitude / 100);
  text += '.';
  const unsigned coins = static_cast<unsigned>(magnitude % 100);
  text += static_cast<char>('0' + coins / 10);
  text += static_cast<char>('0' + coins % 10);
  return text;
}

TMoneyValue TMoneyValue::operator+(TMoneyValue other) const {
  int64_t sum;
  if (__builtin_add_overflow(hundredths_, other.hundredths_, &sum)) ThrowOutOfRange();
  return TMoneyValue(Bounded(sum));
}

TMoneyValue TMoneyValue::operator-(TMoneyValue other) const {
  int64_t difference;
  if (__builtin_sub_overflow(hundredths_, other.hundredths_, &difference)) ThrowOutOfRange();
  return TMoneyValue(Bounded(difference));
}

TMoneyValue TMoneyValue::operator-() const { return TMoneyValue() - *this; }

TMoneyValue ClientMoney(double value, TMoneyRounding rounding) {
  // Checked on the number as it arrived: -0.001 is refused, not rounded to 0.
  if (value < 0) throw EBrevantoException(rcMoneyValueIsNegative);
  TMoneyValue money;
  if (!TMoneyValue::FromDouble(value, rounding, &money)) ThrowOutOfRange();
  Bounded(money.Hundredths());
  return money;
}

void WriteJSONValue(TJSONWriter& w, const TMoneyValue& value) { w.Float(value.ToDouble()); }

void ReadJSONValue(const TJSONValue& node, TMoneyValue& value, const TJSONReadContext&) {
  if (node.is_null()) return;
  const double number = JSONToDouble(node, "money");
  if (!TMoneyValue::FromDouble(number, TMoneyRounding::kNearestEven, &value)) {
    ThrowJSONConvertError("money", FormatJSONFloat(number) + " is out of range");
  }
}

std::ostream& operator<<(std::ostream& out, TMoneyValue value) { return out << value.ToFixedText(); }
