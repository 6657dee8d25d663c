// Money as the register keeps it: a whole number of hundredths in a signed
// 64-bit integer. Every amount is converted into this form once, where it
// enters (a client's JSON number, a protocol message, a stored register),
// and every sum, difference and comparison after that is exact: 0.10 + 0.20
// is 0.30, and a thousand sales of 0.01 make exactly 10.00.
//
// A double appears only at the JSON edge: an amount is written as the
// number it stands for (0.3, 100, 12.34; the writer's 15-digit form holds
// every amount below 10^13 exactly, and no larger one is taken from a
// client or reached by arithmetic) and read back by rounding to the
// nearest hundredth, halves to even, so a stored value that once drifted
// (0.299999999999997) reads back as the amount it meant (0.30).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "foundation/json_fields.h"

// How the fraction of a hundredth is dropped when a number becomes money.
enum class TMoneyRounding : uint8_t {
  kNearestEven,  // nearest hundredth, halves to the even neighbour (0.125 -> 0.12)
  kTruncate,     // towards zero (tax sums), after a millionth of a hundredth is
                 // added so that 12.34, stored just below its cents, keeps them
};

class TMoneyValue {
 public:
  constexpr TMoneyValue() = default;

  static constexpr TMoneyValue FromHundredths(int64_t hundredths) { return TMoneyValue(hundredths); }

  // The amount nearest to `value` by `rounding`, sign kept. False (and *out
  // untouched) for NaN, an infinity or a magnitude the type cannot hold.
  static bool FromDouble(double value, TMoneyRounding rounding, TMoneyValue* out);

  constexpr int64_t Hundredths() const { return hundredths_; }
  // The double nearest to the amount (for the JSON edge only).
  double ToDouble() const { return static_cast<double>(hundredths_) / 100.0; }
  // "12.34", "-0.05", "100.00": a point and always two decimals.
  std::string ToFixedText() const;

  constexpr bool IsZero() const { return hundredths_ == 0; }
  constexpr bool IsNegative() const { return hundredths_ < 0; }
  constexpr bool IsPositive() const { return hundredths_ > 0; }

  // Checked arithmetic: a result of 10^13 or more in magnitude (beyond what
  // the JSON form holds exactly, and far below the 64-bit range) raises
  // EBrevantoException with rcInvalidFields instead of being kept rounded
  // or wrapping.
  TMoneyValue operator+(TMoneyValue other) const;
  TMoneyValue operator-(TMoneyValue other) const;
  TMoneyValue operator-() const;
  TMoneyValue& operator+=(TMoneyValue other) { return *this = *this + other; }
  TMoneyValue& operator-=(TMoneyValue other) { return *this = *this - other; }
  TMoneyValue Abs() const { return hundredths_ < 0 ? -*this : *this; }

  friend constexpr bool operator==(TMoneyValue a, TMoneyValue b) { return a.hundredths_ == b.hundredths_; }
  friend constexpr bool operator!=(TMoneyValue a, TMoneyValue b) { return a.hundredths_ != b.hundredths_; }
  friend constexpr bool operator<(TMoneyValue a, TMoneyValue b) { return a.hundredths_ < b.hundredths_; }
  friend constexpr bool operator<=(TMoneyValue a, TMoneyValue b) { return a.hundredths_ <= b.hundredths_; }
  friend constexpr bool operator>(TMoneyValue a, TMoneyValue b) { return a.hundredths_ > b.hundredths_; }
  friend constexpr bool operator>=(TMoneyValue a, TMoneyValue b) { return a.hundredths_ >= b.hundredths_; }

 private:
  constexpr explicit TMoneyValue(int64_t hundredths) : hundredths_(hundredths) {}

  int64_t hundredths_ = 0;
};

// A client's non-negative amount as money, converted once where it enters.
// A negative number raises EBrevantoException rcMoneyValueIsNegative, NaN or
// a number of 10^13 or more raises rcInvalidFields.
TMoneyValue ClientMoney(double value, TMoneyRounding rounding = TMoneyRounding::kNearestEven);

// JSON: written as the number the amount stands for; read from a number by
// rounding to the nearest hundredth, halves to even. A null leaves the value
// unchanged; anything else, or a number the type cannot hold, raises
// EJSONConvertError.
void WriteJSONValue(TJSONWriter& w, const TMoneyValue& value);
void ReadJSONValue(const TJSONValue& node, TMoneyValue& value, const TJSONReadContext& ctx);

// For test failure messages: the fixed text.
std::ostream& operator<<(std::ostream& out, TMoneyValue value);
