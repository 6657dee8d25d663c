// Report messages: report body, totals, shift close and cash movements.
#include <gtest/gtest.h>

#include "protocol/proto_report.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto;
using namespace proto::report;
using prototest::Bytes;
using prototest::Hex;
using prototest::HexOf;
using prototest::LoadError;
using prototest::SaveError;

namespace {

// TMoney writes bills as field 1 and coins as field 2, so 12 and 50 give 08 0C 10 32.
void SetMoney(common::TMoney& m, uint64_t bills, uint32_t coins) {
  m.bills(bills);
  m.coins(coins);
}

// The date and time parts are filled through their setters, but the enclosing date_time writes
// them only once its fields 1 and 2 are flagged; 2021 encodes as the varint E5 0F.
void SetDateTime(common::TDateTime& dt) {
  dt.date().year(2021);
  dt.date().month(3);
  dt.date().day(5);
  dt.time().hour(14);
  dt.time().minute(22);
  dt.time().second(1);
  dt.SetFieldHasValue(1, true);
  dt.SetFieldHasValue(2, true);
}

// Field 1 (sum) must be flagged by hand after the nested money is filled; is_negative is field 2
// and is written as 10 00 even when false.
TRevenue MakeRevenue() {
  TRevenue r;
  SetMoney(r.sum(), 12, 50);
  r.SetFieldHasValue(1, true);
  r.is_negative(false);
  return r;
}

// Sets the four fields this message requires: 1 (date_time), 2 (shift_number), 13 (cash_sum, tag
// 6A) and 14 (revenue, tag 72).
TZXReport MakeReport() {
  TZXReport z;
  SetDateTime(z.date_time());
  z.SetFieldHasValue(1, true);
  z.shift_number(7);
  SetMoney(z.cash_sum(), 100, 0);
  z.SetFieldHasValue(13, true);
  z.revenue().Assign(MakeRevenue());
  z.SetFieldHasValue(14, true);
  return z;
}

// The sum's bills equal the count, which makes each operation's bytes easy to tell apart in the
// expected hex.
TOperation MakeOperation(common::TOperationTypeEnum op, uint32_t count) {
  TOperation o;
  o.operation(op);
  o.count(count);
  SetMoney(o.sum(), count, 0);
  o.SetFieldHasValue(3, true);
  return o;
}

TEST(ProtoReport, RevenueBytes) {
  TRevenue r = MakeRevenue();
  EXPECT_EQ(HexOf(r), "0A 04 08 0C 10 32 10 00");
  // Clearing field 2's flag makes saving fail, so is_negative is required even though false is its
  // default.
  r.SetFieldHasValue(2, false);
  EXPECT_EQ(SaveError(r), "Saving TRevenue: not all required fields have been set");
  TRevenue d;
  // Any nonzero varint, here 2, loads as true.
  d.LoadFromString(Bytes("0A 04 08 0C 10 32 10 02"));
  EXPECT_TRUE(d.is_negative());
}

TEST(ProtoReport, ReportWithOnlyRequiredFields) {
  TZXReport z = MakeReport();
  std::string bytes = z.SaveToString();
  // The date_time length 11 (17) is the 9 bytes of the date part plus the 8 of the time part, tags
  // included.
  EXPECT_EQ(Hex(bytes),
            "0A 11 0A 07 08 E5 0F 10 03 18 05 12 06 08 0E 10 16 18 01 10 07 6A 04 08 64 10 00"
            " 72 08 0A 04 08 0C 10 32 10 00");
  TZXReport d;
  d.LoadFromString(bytes);
  EXPECT_EQ(d.shift_number(), 7u);
  // Fields that never arrived leave the arrays empty and the optional flags 12, 16 and 17 cleared.
  EXPECT_TRUE(d.sectionsList.empty() && d.operationsList.empty() && d.taxesList.empty() &&
              d.non_nullable_sumsList.empty());
  EXPECT_FALSE(d.GetFieldHasValue(12));
  EXPECT_FALSE(d.GetFieldHasValue(16));
  EXPECT_FALSE(d.GetFieldHasValue(17));
  for (int n : {1, 2, 13, 14}) EXPECT_TRUE(d.GetFieldHasValue(n)) << n;

  TZXReport noRevenue = MakeReport();
  noRevenue.SetFieldHasValue(14, false);
  EXPECT_EQ(SaveError(noRevenue), "Saving TZXReport: not all required fields have been set");
  // Only shift_number is present, so loading fails for the missing date_time and the other
  // required fields.
  EXPECT_EQ(LoadError<TZXReport>("10 07"), "Loading TZXReport: not all required fields have been loaded");
}

TEST(ProtoReport, ArraysFollowFieldOrderAndFlags) {
  TZXReport z = MakeReport();
  z.discountsList.push_back(MakeOperation(common::OPERATION_SELL, 1));
  z.operationsList.push_back(MakeOperation(common::OPERATION_BUY, 2));
  z.operationsList.push_back(MakeOperation(common::OPERATION_SELL, 3));
  z.SetFieldHasValue(4, true);
  z.SetFieldHasValue(5, true);
  const std::string base = HexOf(MakeReport());
  // Operations are field 4 (tag 22) and discounts field 5 (tag 2A); OPERATION_BUY is written as 00
  // and OPERATION_SELL as 02.
  const std::string op2 = "22 0A 08 00 10 02 1A 04 08 02 10 00";
  const std::string op3 = "22 0A 08 02 10 03 1A 04 08 03 10 00";
  const std::string disc = "2A 0A 08 02 10 01 1A 04 08 01 10 00";
  // date_time and shift_number come first, then fields 4 and 5, then 13, 14.
  const std::string head = base.substr(0, base.find(" 6A 04"));
  const std::string tail = base.substr(base.find(" 6A 04"));
  // Output follows field numbers, not the order the lists were filled in: the discount pushed
  // first is written after both operations.
  EXPECT_EQ(HexOf(z), head + " " + op2 + " " + op3 + " " + disc + tail);
  // Clearing field 5's flag drops the discount from the bytes even though the list still holds it.
  z.SetFieldHasValue(5, false);
  EXPECT_EQ(HexOf(z), head + " " + op2 + " " + op3 + tail);

  TZXReport d;
  z.SetFieldHasValue(5, true);
  // The flag is restored before saving so that both arrays reach the copy, and the operations keep
  // their order.
  d.LoadFromString(z.SaveToString());
  ASSERT_EQ(d.operationsList.size(), 2u);
  EXPECT_EQ(d.operationsList[1].count(), 3u);
  ASSERT_EQ(d.discountsList.size(), 1u);
}

TEST(ProtoReport, MarkedButEmptyPaymentsWriteNothing) {
  TTicketOperation t;
  t.operation(common::OPERATION_SELL);
  t.tickets_total_count(5);
  t.tickets_count(2);
  SetMoney(t.tickets_sum(), 3, 0);
  t.SetFieldHasValue(4, true);
  t.SetFieldHasValue(5, true);
  // Field 5 is flagged but its list is empty, so it adds no bytes; the flagged tickets_sum, field
  // 4, is written.
  EXPECT_EQ(HexOf(t), "08 02 10 05 18 02 22 04 08 03 10 00");
}

TEST(ProtoReport, CloseShiftWithOnlyCloseTime) {
  TCloseShiftRequest c;
  SetDateTime(c.close_time());
  c.SetFieldHasValue(1, true);
  c.z_report().Assign(MakeReport());
  // z_report is field 5 and stays unwritten until flagged, even though Assign filled it.
  EXPECT_EQ(HexOf(c), "0A 11 0A 07 08 E5 0F 10 03 18 05 12 06 08 0E 10 16 18 01");
  c.SetFieldHasValue(5, true);
  TCloseShiftRequest d;
  d.LoadFromString(c.SaveToString());
  // Once flagged, the whole report travels, and re-encoding gives the same bytes as the source.
  EXPECT_EQ(d.z_report().shift_number(), 7u);
  EXPECT_EQ(HexOf(d), HexOf(c));
}

TEST(ProtoReport, TaxTotals) {
  TTax t;
  t.LoadFromString(Bytes("08 64 10 0C"));
  EXPECT_EQ(t.tax_type(), 100);
  EXPECT_EQ(t.percent(), 12u);
  // tax_type and percent are both required, so with only 08 64 loading fails.
  EXPECT_EQ(LoadError<TTax>("08 64"), "Loading TTax: not all required fields have been loaded");
  // An element of a nested array that lacks a field names its own class.
  EXPECT_EQ(LoadError<TTax>("08 64 10 0C 1A 02 08 01"),
            "Loading TTaxOperation: not all required fields have been loaded");
}

TEST(ProtoReport, MoneyPlacementAndReportRequests) {
  TMoneyPlacementRequest m;
  SetDateTime(m.datetime());
  m.SetFieldHasValue(1, true);
  m.operation(MONEY_PLACEMENT_WITHDRAWAL);
  SetMoney(m.sum(), 5, 5);
  m.SetFieldHasValue(3, true);
  m.operator_().code(1);
  m.SetFieldHasValue(7, true);
  m.is_offline(true);
  m.fr_shift_number(2);
  // A document number of 2^36 needs more than 32 bits and comes back whole.
  m.printed_document_number(uint64_t(1) << 36);
  TMoneyPlacementRequest md;
  md.LoadFromString(m.SaveToString());
  EXPECT_EQ(HexOf(md), HexOf(m));
  EXPECT_EQ(md.printed_document_number(), uint64_t(1) << 36);
  EXPECT_EQ(md.operation(), MONEY_PLACEMENT_WITHDRAWAL);

  TReportRequest r;
  r.report(REPORT_X);
  SetDateTime(r.date_time());
  r.SetFieldHasValue(2, true);
  // REPORT_X is written as 1 in field 1, and the date_time as field 2.
  EXPECT_EQ(HexOf(r), "08 01 12 11 0A 07 08 E5 0F 10 03 18 05 12 06 08 0E 10 16 18 01");

  TReportResponse resp;
  // 08 00 loads REPORT_Z, whose wire value is 0; zx_report did not arrive, so it stays unflagged
  // and reads as defaults.
  resp.LoadFromString(Bytes("08 00"));
  EXPECT_EQ(resp.report(), REPORT_Z);
  EXPECT_FALSE(resp.GetFieldHasValue(2));
  EXPECT_EQ(resp.zx_report().shift_number(), 0u);
  // An empty zx_report (field 2, length 0) is flagged by arriving but lacks its required fields,
  // so the error names TZXReport.
  EXPECT_EQ(LoadError<TReportResponse>("12 00"), "Loading TZXReport: not all required fields have been loaded");
}

}  // namespace
