// Money in whole hundredths: conversion of numbers, exact arithmetic, the
// JSON form of stored registers and answers.
#include "foundation/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/response_codes.h"
#include "tests/support/cents.h"

namespace {

int ExceptionCode(double value, TMoneyRounding rounding = TMoneyRounding::kNearestEven) {
  try {
    ClientMoney(value, rounding);
  } catch (const EBrevantoException& e) {
    return e.HelpContext();
  }
  return 0;
}

struct TAmountRecord {
  TMoneyValue sum;
  std::vector<TMoneyValue> sums;

  BREVANTO_JSON_FIELDS {
    v("sum", s.sum);
    v("sums", s.sums);
  }
};

TEST(Money, NumbersBecomeHundredthsOnce) {
  struct Case {
    double value;
    TMoneyRounding rounding;
    int64_t hundredths;
  };
  const TMoneyRounding nearest = TMoneyRounding::kNearestEven;
  const TMoneyRounding truncate = TMoneyRounding::kTruncate;
  const std::vector<Case> cases = {
      {0, nearest, 0},
      {0.1, nearest, 10},
      {0.3, nearest, 30},
      {12.34, nearest, 1234},
      {12.34, truncate, 1234},  // stored just below its cents, but keeps them
      {1.239, truncate, 123},
      {1.239, nearest, 124},
      {0.125, nearest, 12},  // halves to the even neighbour
      {0.375, nearest, 38},
      {1.999, nearest, 200},  // 100 coins carry into the whole part
      {0.299999999999997, nearest, 30},
      {100, nearest, 10000},
      {9999999999999.99, nearest, 999999999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ClientMoney(c.value, c.rounding).Hundredths(), c.hundredths);
    TMoneyValue signed_value;
    ASSERT_TRUE(TMoneyValue::FromDouble(-c.value, c.rounding, &signed_value));
    EXPECT_EQ(signed_value.Hundredths(), -c.hundredths);
  }
}

TEST(Money, ClientNumbersOutOfRangeAreRefused) {
  EXPECT_EQ(ExceptionCode(-0.01), rcMoneyValueIsNegative);
  // Checked before rounding: a tiny negative number is no zero.
  EXPECT_EQ(ExceptionCode(-0.001), rcMoneyValueIsNegative);
  EXPECT_EQ(ExceptionCode(std::nan("")), rcInvalidFields);
  EXPECT_EQ(ExceptionCode(std::numeric_limits<double>::infinity()), rcInvalidFields);
  EXPECT_EQ(ExceptionCode(1e17), rcInvalidFields);
  EXPECT_EQ(ExceptionCode(9e16), rcInvalidFields);
}

// A register is stored, and loaded for every request, in its JSON form,
// whose 15 digits hold every amount below 10^13 exactly. A larger one would
// come back rounded (a deposit of 12,345,678,901,234.56 as ...234.60, so
// that a withdrawal of ...234.60 found the cash for it): none is taken from
// a client, and none is reached by adding up.
TEST(Money, AmountsTheStoredFormCannotHoldAreRefused) {
  EXPECT_EQ(ExceptionCode(12345678901234.56), rcInvalidFields);
  EXPECT_EQ(ExceptionCode(1e13), rcInvalidFields);
  EXPECT_EQ(ExceptionCode(9999999999999.99), 0);
  const TMoneyValue top = Cents(999999999999999);
  EXPECT_THROW(top + Cents(1), EBrevantoException);
  EXPECT_THROW(-top - Cents(1), EBrevantoException);
  EXPECT_THROW(Cents(-1) - top, EBrevantoException);
  EXPECT_EQ(top - Cents(1) + Cents(1), top);

  for (const TMoneyValue amount : {top, -top, Cents(123456789012345), Cents(-1)}) {
    TAmountRecord stored;
    stored.sum = amount;
    EXPECT_EQ(RecordFromJSONText<TAmountRecord>(ToJSONText(stored)).sum, amount) << ToJSONText(stored);
  }
}

TEST(Money, ArithmeticIsExact) {
  EXPECT_EQ(ClientMoney(0.1) + ClientMoney(0.2), ClientMoney(0.3));
  EXPECT_EQ(ClientMoney(100) - ClientMoney(99.7), ClientMoney(0.3));
  EXPECT_TRUE((ClientMoney(0.3) - ClientMoney(0.1) - ClientMoney(0.2)).IsZero());
  TMoneyValue sum;
  for (int i = 0; i < 1000; ++i) sum += ClientMoney(0.01);
  EXPECT_EQ(sum, ClientMoney(10));
  EXPECT_EQ((-Cents(1250)).Abs(), Cents(1250));
  EXPECT_TRUE((-Cents(1)).IsNegative());
}

TEST(Money, OverflowIsRefusedNotWrapped) {
  const TMoneyValue top = Cents(std::numeric_limits<int64_t>::max());
  const TMoneyValue bottom = Cents(std::numeric_limits<int64_t>::min());
  EXPECT_THROW(top + Cents(1), EBrevantoException);
  EXPECT_THROW(bottom - Cents(1), EBrevantoException);
  EXPECT_THROW(-bottom, EBrevantoException);
  try {
    TMoneyValue value = top;
    value += Cents(1);
    FAIL() << "no exception";
  } catch (const EBrevantoException& e) {
    EXPECT_EQ(e.HelpContext(), rcInvalidFields);
  }
}

TEST(Money, FixedText) {
  EXPECT_EQ(Cents(1234).ToFixedText(), "12.34");
  EXPECT_EQ(Cents(-5).ToFixedText(), "-0.05");
  EXPECT_EQ(Cents(10000).ToFixedText(), "100.00");
  EXPECT_EQ(Cents(0).ToFixedText(), "0.00");
  EXPECT_EQ(Cents(std::numeric_limits<int64_t>::min()).ToFixedText(), "-92233720368547758.08");
}

TEST(Money, JSONKeepsTheNumberForm) {
  TAmountRecord record;
  record.sum = Cents(30);
  record.sums = {Cents(10000), Cents(1234), Cents(-1025), Cents(0)};
  EXPECT_EQ(ToJSONText(record), R"({"sum":0.3,"sums":[100,12.34,-10.25,0]})");
  const TJSONValue tree = ToJSONTree(record);
  EXPECT_EQ(WriteJSON(tree), R"({"sum":0.3,"sums":[100,12.34,-10.25,0]})");
}

TEST(Money, JSONReadsTheNearestHundredth) {
  // Values a register stored while it still drifted come back exact.
  const auto record = RecordFromJSONText<TAmountRecord>(
      R"({"sum":0.299999999999997,"sums":[-2.99760216648792E-15,100,2.675,0.125]})");
  EXPECT_EQ(record.sum, Cents(30));
  ASSERT_EQ(record.sums.size(), 4u);
  EXPECT_EQ(record.sums[0], Cents(0));
  EXPECT_EQ(record.sums[1], Cents(10000));
  EXPECT_EQ(record.sums[2], Cents(267));  // the double read lies just below 2.675
  EXPECT_EQ(record.sums[3], Cents(12));

  TAmountRecord kept;
  kept.sum = Cents(5);
  FromJSONText(R"({"sum":null})", kept);
  EXPECT_EQ(kept.sum, Cents(5));
  EXPECT_THROW(FromJSONText(R"({"sum":"1"})", kept), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"sum":1e300})", kept), EJSONConvertError);
}

}  // namespace
