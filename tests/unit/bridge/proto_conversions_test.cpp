// Date-time and money conversions between the service's values and the
// protocol messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bridge/proto_conversions.h"
#include "foundation/response_codes.h"

using TProtoDateTime = proto::common::TDateTime;
using proto::common::TMoney;

namespace {

// Writes each byte as two uppercase hex digits separated by spaces. Iterating as unsigned char
// keeps bytes above 0x7F from sign-extending, and the 4-byte buffer holds two digits plus the
// terminator.
std::string HexOf(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

TEST(ProtoDateTimeConversion, DropsMilliseconds) {
  TProtoDateTime m;
  DateTimeToProtoDateTime(m, EncodeDateTime(2021, 3, 5, 14, 22, 1, 999));
  // The exact serialized bytes are compared, so field numbers, order and encoding are pinned, not
  // only the decoded values.
  EXPECT_EQ(HexOf(m.SaveToString()), "0A 07 08 E5 0F 10 03 18 05 12 06 08 0E 10 16 18 01");
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(ProtoDateTimeToDateTime(m), EncodeDateTime(2021, 3, 5, 14, 22, 1, 0));

  TProtoDateTime old;
  // A date in 1850 converts too, and its 500 milliseconds are likewise dropped.
  DateTimeToProtoDateTime(old, EncodeDateTime(1850, 12, 31, 23, 59, 59, 500));
  EXPECT_EQ(old.date().year(), 1850u);
  EXPECT_EQ(old.time().second(), 59u);
  EXPECT_EQ(ProtoDateTimeToDateTime(old), EncodeDateTime(1850, 12, 31, 23, 59, 59, 0));
}

TEST(ProtoDateTimeConversion, ZeroIsAllZeroAndPresent) {
  TProtoDateTime m;
  DateTimeToProtoDateTime(m, TDateTime(0));
  EXPECT_EQ(HexOf(m.SaveToString()), "0A 06 08 00 10 00 18 00 12 06 08 00 10 00 18 00");
  // Zero converts to the message and back to exactly zero.
  EXPECT_EQ(ProtoDateTimeToDateTime(m), TDateTime(0));
}

TEST(ProtoDateTimeConversion, IncompleteDatesGiveZero) {
  struct Case {
    uint32_t year, month, day;
  } cases[] = {{0, 0, 0}, {2021, 0, 5}, {0, 3, 5}, {2021, 3, 0}};
  for (const Case& c : cases) {
    TProtoDateTime m;
    m.date().year(c.year);
    m.date().month(c.month);
    m.date().day(c.day);
    m.time().hour(23);
    m.time().minute(59);
    EXPECT_EQ(ProtoDateTimeToDateTime(m), TDateTime(0)) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(ProtoDateTimeConversion, ImpossibleDatesRaise) {
  struct Case {
    uint32_t year, month, day, hour, minute, second;
  } cases[] = {
      {2021, 13, 1, 0, 0, 0},  {2021, 4, 31, 0, 0, 0},          {2021, 2, 29, 0, 0, 0},
      {2021, 3, 5, 24, 0, 0},  {2021, 3, 5, 0, 60, 0},          {2021, 3, 5, 0, 0, 60},
      {10000, 1, 1, 0, 0, 0},  {UINT32_MAX, 1, 1, 0, 0, 0},     {2021, 3, 5, UINT32_MAX, 0, 0},
  };
  // Each case has one field out of range: month 13, April 31, February 29 in a non-leap year, hour
  // 24, minute or second 60, year 10000, or UINT32_MAX in year or hour. Each must raise rather
  // than wrap around.
  for (const Case& c : cases) {
    TProtoDateTime m;
    m.date().year(c.year);
    m.date().month(c.month);
    m.date().day(c.day);
    m.time().hour(c.hour);
    m.time().minute(c.minute);
    m.time().second(c.second);
    EXPECT_THROW(ProtoDateTimeToDateTime(m), std::invalid_argument) << c.year << "-" << c.month << "-" << c.day;
  }
}

// One conversion: the input, whether to truncate, and the bills and coins expected.
struct MoneyCase {
  double value;
  bool truncate;
  uint64_t bills;
  uint32_t coins;
};

TEST(ProtoMoneyConversion, BillsAndCoins) {
  // Without truncation the cents are rounded, halves to the even cent: 0.125 gives 12 and 0.375
  // gives 38, and 1.999 gives 200 cents, so 2 bills and 0 coins. Truncation drops digits past the
  // cents yet still gives 34 for 12.34. The last two cases show that amounts up to just below 2^64
  // fit in bills.
  const MoneyCase cases[] = {
      {12.34, false, 12, 34},
      {12.34, true, 12, 34},   // the double lies just below 12.34
      {1.239, true, 1, 23},
      {1.239, false, 1, 24},
      {1.999, false, 2, 0},    // 100 coins carry into the bills
      {1.999, true, 1, 99},
      {0.125, false, 0, 12},   // halves go to the even neighbour
      {0.375, false, 0, 38},
      {2.5, false, 2, 50},
      {0, false, 0, 0},
      {-0.0, true, 0, 0},
      {0.01, true, 0, 1},
      {1e-9, false, 0, 0},
      {9223372036854775808.0, false, uint64_t(1) << 63, 0},
      {18446744073709549568.0, true, 18446744073709549568u, 0},  // largest double below 2^64
  };
  for (const MoneyCase& c : cases) {
    TMoney m;
    DoubleToProtoMoney(m, c.truncate, c.value);
    EXPECT_EQ(m.bills(), c.bills) << c.value << " truncate " << c.truncate;
    EXPECT_EQ(m.coins(), c.coins) << c.value << " truncate " << c.truncate;
    // Both fields are marked present even when they are zero.
    EXPECT_TRUE(m.GetFieldHasValue(1) && m.GetFieldHasValue(2));
  }
}

// Every amount in whole cents keeps its cents both ways, however its double
// happens to lie.
TEST(ProtoMoneyConversion, WholeCentsSurviveBothWays) {
  // Covers 0.00 to 2000.00 in both modes. ASSERT stops at the first mismatch instead of reporting
  // thousands of them.
  for (uint64_t cents = 0; cents <= 200000; ++cents) {
    const double value = static_cast<double>(cents) / 100.0;
    for (bool truncate : {false, true}) {
      TMoney m;
      DoubleToProtoMoney(m, truncate, value);
      ASSERT_EQ(m.bills(), cents / 100) << value << " truncate " << truncate;
      ASSERT_EQ(m.coins(), cents % 100) << value << " truncate " << truncate;
      // The way back, without negation, gives the very double that went in.
      ASSERT_EQ(ProtoMoneyToDouble(m, false), value);
    }
  }
}

TEST(ProtoMoneyConversion, InvalidAmountsRaise53) {
  // Negative values, NaN, both infinities and anything from 2^64 up all fail the same way: code 53
  // with the same result text.
  const double cases[] = {-0.01,
                          -1e300,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          18446744073709551616.0,  // 2^64
                          1e300};
  for (double value : cases) {
    for (bool truncate : {false, true}) {
      TMoney m;
      try {
        DoubleToProtoMoney(m, truncate, value);
        ADD_FAILURE() << value << " raised nothing";
      } catch (const EBrevantoException& e) {
        EXPECT_EQ(e.HelpContext(), 53) << value;
        EXPECT_EQ(GetExceptionResultText(e), "money_value_is_negative");
      }
      // A failed conversion leaves the message as it was: no field marked and bills at 0.
      EXPECT_FALSE(m.GetFieldHasValue(1) || m.GetFieldHasValue(2)) << value;
      EXPECT_EQ(m.bills(), 0u);
    }
  }
}

TEST(ProtoMoneyConversion, ToDouble) {
  TMoney m;
  m.bills(5);
  m.coins(50);
  // The second argument negates the result.
  EXPECT_EQ(ProtoMoneyToDouble(m, true), -5.5);
  EXPECT_EQ(ProtoMoneyToDouble(m, false), 5.5);
  TMoney hundred;
  hundred.bills(1);
  hundred.coins(100);
  // Coins of 100 are simply added as hundredths: 1 bill and 100 coins give 2.0.
  EXPECT_EQ(ProtoMoneyToDouble(hundred, false), 2.0);
  TMoney unset;  // flags are not consulted
  EXPECT_EQ(ProtoMoneyToDouble(unset, false), 0.0);
  TMoney cents;
  cents.bills(12);
  cents.coins(34);
  EXPECT_EQ(ProtoMoneyToDouble(cents, false), 12.34);
  EXPECT_EQ(ProtoMoneyToDouble(cents, true), -12.34);
}

}  // namespace
