// Common messages: byte forms and required fields.
#include <gtest/gtest.h>

#include "protocol/proto_common.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto;
using namespace proto::common;
using prototest::Bytes;
using prototest::Hex;
using prototest::HexOf;
using prototest::LoadError;
using prototest::SaveError;

namespace {

using proto::common::TDateTime;

// Setting the date and time members does not mark fields 1 and 2 of the outer message, so both
// flags are set by number. DateTimeRequiredFields shows that clearing one of them makes saving
// fail.
TDateTime MakeDateTime() {
  TDateTime dt;
  dt.date().year(2021);
  dt.date().month(3);
  dt.date().day(5);
  dt.time().hour(14);
  dt.time().minute(22);
  dt.time().second(1);
  dt.SetFieldHasValue(1, true);
  dt.SetFieldHasValue(2, true);
  return dt;
}

TEST(ProtoCommon, DateTimeBytes) {
  // Year 2021 is 0x7E5, which as a varint is E5 0F. The date body 08 E5 0F 10 03 18 05 is seven
  // bytes, hence the 0A 07 before it, and the time body is six bytes behind 12 06.
  const char* expected = "0A 07 08 E5 0F 10 03 18 05 12 06 08 0E 10 16 18 01";
  EXPECT_EQ(HexOf(MakeDateTime()), expected);
  TDateTime d;
  d.LoadFromString(Bytes(expected));
  EXPECT_EQ(d.date().year(), 2021u);
  EXPECT_EQ(d.date().month(), 3u);
  EXPECT_EQ(d.date().day(), 5u);
  EXPECT_EQ(d.time().hour(), 14u);
  EXPECT_EQ(d.time().minute(), 22u);
  EXPECT_EQ(d.time().second(), 1u);
  EXPECT_TRUE(d.GetFieldHasValue(1) && d.GetFieldHasValue(2));
  // Re-encoding the decoded message must give the same bytes, so decoding has to set the same
  // presence flags that MakeDateTime sets by hand.
  EXPECT_EQ(HexOf(d), expected);
}

TEST(ProtoCommon, DateTimeRequiredFields) {
  TDateTime dt = MakeDateTime();
  // Clearing the outer flag for the time part makes the error name TDateTime, while clearing a
  // flag inside the date names TDate: the message whose own required field is missing is the one
  // named.
  dt.SetFieldHasValue(2, false);
  EXPECT_EQ(SaveError(dt), "Saving TDateTime: not all required fields have been set");
  TDateTime noDay = MakeDateTime();
  noDay.date().SetFieldHasValue(3, false);
  EXPECT_EQ(SaveError(noDay), "Saving TDate: not all required fields have been set");
  TDateTime noSecond = MakeDateTime();
  // Second is not required: with its flag cleared the time body shrinks from six bytes to four,
  // the length byte goes from 06 to 04, and saving succeeds.
  noSecond.time().SetFieldHasValue(3, false);
  EXPECT_EQ(HexOf(noSecond), "0A 07 08 E5 0F 10 03 18 05 12 04 08 0E 10 16");
  // Loading checks required fields too: input holding only the date part fails on TDateTime, and a
  // five-byte date without its day field fails on TDate.
  EXPECT_EQ(LoadError<TDateTime>("0A 07 08 E5 0F 10 03 18 05"),
            "Loading TDateTime: not all required fields have been loaded");
  EXPECT_EQ(LoadError<TDateTime>("0A 05 08 E5 0F 10 03 12 04 08 0E 10 16"),
            "Loading TDate: not all required fields have been loaded");
}

TEST(ProtoCommon, TimeWithoutSecond) {
  TTime t;
  t.hour(9);
  t.minute(5);
  EXPECT_EQ(HexOf(t), "08 09 10 05");
  TTime d;
  d.LoadFromString(Bytes("08 09 10 05"));
  // An absent optional field reads as zero and keeps its flag cleared.
  EXPECT_EQ(d.second(), 0u);
  EXPECT_FALSE(d.GetFieldHasValue(3));
}

TEST(ProtoCommon, MoneyBytes) {
  TMoney zero;
  zero.bills(0);
  zero.coins(0);
  // Zero values are still written once set, so a zero sum takes four bytes, not none.
  EXPECT_EQ(HexOf(zero), "08 00 10 00");

  // bills between 2^32 and 2^35: a five-byte varint.
  TMoney big;
  // 2^34 + 3 needs 35 bits. Split into seven-bit groups from the low end it gives 03, 00, 00, 00,
  // 40, and every group but the last gets the 0x80 continuation bit, giving 83 80 80 80 40.
  big.bills((uint64_t(1) << 34) + 3);
  big.coins(99);
  EXPECT_EQ(HexOf(big), "08 83 80 80 80 40 10 63");
  TMoney back;
  back.LoadFromString(big.SaveToString());
  EXPECT_EQ(back.bills(), (uint64_t(1) << 34) + 3);
  EXPECT_EQ(back.coins(), 99u);

  TMoney noCoins;
  noCoins.bills(1);
  // Only bills is set. Coins is required, so both saving and loading a sum without it fail.
  EXPECT_EQ(SaveError(noCoins), "Saving TMoney: not all required fields have been set");
  EXPECT_EQ(LoadError<TMoney>("08 01"), "Loading TMoney: not all required fields have been loaded");
}

TEST(ProtoCommon, KeyValuePairWithoutValue) {
  TKeyValuePair p;
  p.key("k");
  EXPECT_EQ(HexOf(p), "0A 01 6B");
  TKeyValuePair d;
  d.LoadFromString(Bytes("0A 01 6B"));
  // Value is optional: when absent it reads as an empty string with flag 2 cleared. Setting it
  // later appends tag 12 with its one byte.
  EXPECT_EQ(d.Value(), "");
  EXPECT_FALSE(d.GetFieldHasValue(2));
  d.Value("v");
  EXPECT_EQ(HexOf(d), "0A 01 6B 12 01 76");
}

TEST(ProtoCommon, OperatorWithEmptyName) {
  TOperator op;
  op.code(3);
  // An empty name still counts as present and encodes as tag 12 with length 00. A missing code is
  // refused.
  op.name("");
  EXPECT_EQ(HexOf(op), "08 03 12 00");
  TOperator noCode;
  noCode.name("x");
  EXPECT_EQ(SaveError(noCode), "Saving TOperator: not all required fields have been set");
}

TEST(ProtoCommon, TicketAdKeepsUnnamedTypes) {
  TTicketAdInfo info;
  // Values with no named constant are kept: 7 loads as 7. AC 02 is 300 as a varint and reads as
  // 44, its low byte. The short input lacks field 2 and is refused.
  info.LoadFromString(Bytes("08 07 10 01"));
  EXPECT_EQ(info.type(), 7);
  info.LoadFromString(Bytes("08 AC 02 10 01"));
  EXPECT_EQ(info.type(), 44);
  EXPECT_EQ(LoadError<TTicketAdInfo>("08 01"), "Loading TTicketAdInfo: not all required fields have been loaded");

  TTicketAd ad;
  ad.LoadFromString(Bytes("0A 04 08 02 10 05 12 02 68 69"));
  EXPECT_EQ(ad.info().type(), TICKET_AD_POS);
  EXPECT_EQ(ad.info().version(), 5u);
  EXPECT_EQ(ad.text(), "hi");
  // Input that holds only the text fails to load, since the info part is required.
  EXPECT_EQ(LoadError<TTicketAd>("12 02 68 69"), "Loading TTicketAd: not all required fields have been loaded");

  TTicketAd copy;
  // Assign carries over values and presence flags alike, since the copy encodes to the loaded
  // original's bytes.
  copy.Assign(ad);
  EXPECT_EQ(HexOf(copy), "0A 04 08 02 10 05 12 02 68 69");
}

}  // namespace
