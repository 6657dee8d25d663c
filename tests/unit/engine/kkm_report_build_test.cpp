/*
 * Checks how the register builds Z, X, section and operator reports from its stored state and its
 * journal of requests, with no operator link. The fixture stores a register with shift 4, document
 * 7, cash 250.50 and revenue −12.25, pins its clock to now_, and journals requests through
 * SaveRequest. Build then calls the register's report building through TKKMReportTestAccess. Each
 * test journals receipts or cash movements made by the shared helpers, builds one report, and
 * reads its lists, counts and sums back as doubles. Assigning now_ between builds changes the
 * report time and, with it, the checksum.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/helpers.h"
#include "tests/unit/engine/kkm_report_helpers.h"
#include "tests/unit/engine/kkm_test_home.h"

namespace {

using proto::message::TRequest;
using proto::report::TZXReport;
using namespace kkm_report_test;

// Operation codes that Receipt casts to the operation enum. The tests read kBuy back as
// OPERATION_BUY, kSell as OPERATION_SELL and kSellReturn as OPERATION_SELL_RETURN.
constexpr uint8_t kBuy = 0;
constexpr uint8_t kSell = 2;
constexpr uint8_t kSellReturn = 3;

class KKMReportBuildTest : public KKMTestHome {
 protected:
  void SetUp() override {
    KKMTestHome::SetUp();
    kkm_ = StoredKKM(501);
    // The clock reads now_ on each call, so a test that assigns now_ before building changes the
    // time the report carries.
    kkm_->SetClock([this] { return now_; });
    // Revenue is stored negative so the header test can see the sign go into is_negative while the
    // sum itself stays positive.
    kkm_->AssignFromJSON(R"({"fr_shift_number":4,"shift_document_number":7,"cash_sum":250.5,"revenue":-12.25})");
  }
  void TearDown() override {
    kkm_.reset();
    KKMTestHome::TearDown();
  }

  void Journal(const TRequest& request, bool offline = false) {
    // A fatal ASSERT inside a helper ends only this helper, and the calling test goes on. The test
    // requires SaveRequest to return a positive value.
    ASSERT_GT(kkm_->SaveRequest(request, offline, 0), 0);
  }

  // Defaults to an X report, which leaves the shift's close date untouched.
  TResultRecord Build(TZXReport& report, proto::report::TReportTypeEnum type = proto::report::REPORT_X) {
    return TKKMReportTestAccess::Build(*kkm_, report, type);
  }

  // One sale of 100.00 in section A1 with 12 % tax of 10.71, paid in cash.
  static TRequest Sale() {
    TRequest sale = Receipt(kSell, 100);
    AddCommodity(sale, "A1", 100, 12000, 10.71);
    AddPayment(sale, 0, 100);
    return sale;
  }

  std::unique_ptr<TKKMObject> kkm_;
  TDateTime now_ = EncodeDateTime(2026, 3, 1, 12, 30, 45, 678);
};

TEST_F(KKMReportBuildTest, HeaderComesFromTheRegister) {
  TZXReport report;
  // The register's stored values come back in the header: shift 4, cash 250.50, and revenue −12.25
  // as a sum of 12.25 marked negative.
  const TResultRecord result = Build(report);
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_EQ(result.OFDResultCode, 0);
  EXPECT_EQ(report.shift_number(), 4u);
  EXPECT_DOUBLE_EQ(Amount(report.cash_sum()), 250.5);
  EXPECT_DOUBLE_EQ(Amount(report.revenue().sum()), 12.25);
  EXPECT_TRUE(report.revenue().is_negative());
  // now_ carries 678 milliseconds, but the report time is checked only down to second 45.
  EXPECT_EQ(report.date_time().time().second(), 45u);
  EXPECT_TRUE(report.GetFieldHasValue(16));
  EXPECT_TRUE(report.GetFieldHasValue(17));
  // Building records the shift and document numbers it reported. BadTypeTouchesNothing relies on
  // this, reading 0 when nothing was built.
  EXPECT_EQ(kkm_->GetLastShiftNumber(), 4u);
  EXPECT_EQ(kkm_->GetLastDocumentNumber(), 7u);
  // An X report leaves the close date alone; a Z report stamps it.
  EXPECT_EQ(kkm_->get_shift_close_date(), TDateTime());
  TZXReport z;
  ASSERT_EQ(Build(z, proto::report::REPORT_Z).ResultCode, 0);
  EXPECT_EQ(kkm_->get_shift_close_date(), now_);
  // Empty lists stay absent and the report encodes.
  for (int field : {3, 4, 5, 6, 7, 8, 9, 10, 11, 15}) EXPECT_FALSE(report.GetFieldHasValue(field)) << field;
  EXPECT_NO_THROW(report.SaveToString());
}

TEST_F(KKMReportBuildTest, ChecksumTextNamesTheRegisterAfterTypeAndTheTypeAfterKkmId) {
  TZXReport report;
  ASSERT_EQ(Build(report, proto::report::REPORT_SECTIONS).ResultCode, 0);
  // The expected text holds the register's ID after "type=", 2 after "kkm_id=", the shift number,
  // and now_ to the whole second. The 678 milliseconds of now_ do not appear, so only a change of
  // a whole second alters the digest.
  const std::string text =
      "REPORT / type=" + std::to_string(kkm_->ID) + " / kkm_id=2 / shift_number=4 / 2026-03-01 12:30:45";
  EXPECT_EQ(report.checksum(), MD5Hex(text));
  // A second later the checksum differs.
  now_ = EncodeDateTime(2026, 3, 1, 12, 30, 46);
  TZXReport later;
  ASSERT_EQ(Build(later, proto::report::REPORT_SECTIONS).ResultCode, 0);
  EXPECT_NE(later.checksum(), report.checksum());
}

TEST_F(KKMReportBuildTest, OneSaleWithTax) {
  Journal(Sale());
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);

  // One sale gives one row in each list: one section, one operation, one tax and one receipt row,
  // each with count 1 and sum 100.
  ASSERT_EQ(report.sectionsList.size(), 1u);
  EXPECT_EQ(report.sectionsList[0].section_code(), "A1");
  ASSERT_EQ(report.sectionsList[0].operationsList.size(), 1u);
  EXPECT_EQ(report.sectionsList[0].operationsList[0].operation(), proto::common::OPERATION_SELL);
  EXPECT_EQ(report.sectionsList[0].operationsList[0].count(), 1u);
  EXPECT_DOUBLE_EQ(Amount(report.sectionsList[0].operationsList[0].sum()), 100);

  // With no discounts, the operations list and the total results list hold the same single SELL
  // row.
  for (const auto* list : {&report.operationsList, &report.total_resultList}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].operation(), proto::common::OPERATION_SELL);
    EXPECT_EQ((*list)[0].count(), 1u);
    EXPECT_DOUBLE_EQ(Amount((*list)[0].sum()), 100);
  }
  EXPECT_FALSE(report.GetFieldHasValue(5));
  EXPECT_FALSE(report.GetFieldHasValue(6));

  ASSERT_EQ(report.taxesList.size(), 1u);
  EXPECT_EQ(report.taxesList[0].percent(), 12000u);
  EXPECT_EQ(report.taxesList[0].tax_type(), 100);
  ASSERT_EQ(report.taxesList[0].operationsList.size(), 1u);
  const auto& tax = report.taxesList[0].operationsList[0];
  EXPECT_DOUBLE_EQ(Amount(tax.turnover()), 100);
  EXPECT_DOUBLE_EQ(Amount(tax.sum()), 10.71);
  // 89.29 is the turnover less the tax included in it: 100 − 10.71.
  EXPECT_DOUBLE_EQ(Amount(tax.turnover_without_tax()), 89.29);

  ASSERT_EQ(report.ticket_operationsList.size(), 1u);
  const auto& tickets = report.ticket_operationsList[0];
  EXPECT_EQ(tickets.operation(), proto::common::OPERATION_SELL);
  EXPECT_EQ(tickets.tickets_count(), 1u);
  EXPECT_EQ(tickets.tickets_total_count(), 1u);
  EXPECT_EQ(tickets.offline_count(), 0u);
  EXPECT_DOUBLE_EQ(Amount(tickets.tickets_sum()), 100);
  EXPECT_TRUE(tickets.GetFieldHasValue(7));  // zeros are written too
  ASSERT_EQ(tickets.paymentsList.size(), 1u);
  EXPECT_EQ(tickets.paymentsList[0].payment(), proto::common::PAYMENT_CASH);
  EXPECT_EQ(tickets.paymentsList[0].count(), 1u);
  EXPECT_DOUBLE_EQ(Amount(tickets.paymentsList[0].sum()), 100);
  EXPECT_NO_THROW(report.SaveToString());
}

TEST_F(KKMReportBuildTest, ItemDiscountWithTaxLowersTurnoverAndTotal) {
  // The item costs 100 and a discount of 10 carries 1.07 of the 12 % tax, so the receipt totals
  // 90.
  TRequest sale = Receipt(kSell, 90);
  AddCommodity(sale, "A1", 100, 12000, 10.71);
  AddModifier(sale, true, 10, 12000, 1.07);
  AddPayment(sale, 0, 90);
  Journal(sale);
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  ASSERT_EQ(report.taxesList.size(), 1u);
  const auto& tax = report.taxesList[0].operationsList[0];
  // After the discount, turnover is 100 − 10 = 90, tax is 10.71 − 1.07 = 9.64, and the amount
  // without tax is 90 − 9.64 = 80.36. EXPECT_NEAR absorbs the rounding of these double
  // subtractions.
  EXPECT_NEAR(Amount(tax.turnover()), 90, 1e-9);
  EXPECT_NEAR(Amount(tax.sum()), 9.64, 1e-9);
  EXPECT_NEAR(Amount(tax.turnover_without_tax()), 80.36, 1e-9);
  ASSERT_EQ(report.discountsList.size(), 1u);
  EXPECT_EQ(report.discountsList[0].count(), 1u);
  EXPECT_DOUBLE_EQ(Amount(report.discountsList[0].sum()), 10);
  ASSERT_EQ(report.total_resultList.size(), 1u);
  EXPECT_DOUBLE_EQ(Amount(report.total_resultList[0].sum()), 90);
}

TEST_F(KKMReportBuildTest, SaleAndReturnOfOneSectionAreListedApartInJournalOrder) {
  Journal(Sale());
  TRequest back = Receipt(kSellReturn, 40);
  AddCommodity(back, "A1", 40, 12000, 4.29);
  AddPayment(back, 0, 40);
  Journal(back);
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  // The same section code appears twice because rows are kept apart per operation, in the order
  // the receipts were journaled.
  ASSERT_EQ(report.sectionsList.size(), 2u);
  EXPECT_EQ(report.sectionsList[0].section_code(), "A1");
  EXPECT_EQ(report.sectionsList[0].operationsList[0].operation(), proto::common::OPERATION_SELL);
  EXPECT_EQ(report.sectionsList[1].section_code(), "A1");
  EXPECT_EQ(report.sectionsList[1].operationsList[0].operation(), proto::common::OPERATION_SELL_RETURN);
  EXPECT_DOUBLE_EQ(Amount(report.sectionsList[1].operationsList[0].sum()), 40);
  // One tax percent, one entry per operation type.
  ASSERT_EQ(report.taxesList.size(), 2u);
  EXPECT_EQ(report.taxesList[1].operationsList[0].operation(), proto::common::OPERATION_SELL_RETURN);
  EXPECT_DOUBLE_EQ(Amount(report.taxesList[1].operationsList[0].sum()), 4.29);
  ASSERT_EQ(report.ticket_operationsList.size(), 2u);
  EXPECT_EQ(report.ticket_operationsList[1].operation(), proto::common::OPERATION_SELL_RETURN);
}

TEST_F(KKMReportBuildTest, OperatorReportGroupsByOperator) {
  // Operator 7 named Desk; the operator report groups by this pair instead of by section.
  TRequest sale = Receipt(kSell, 30, 7, "Desk");
  AddCommodity(sale, "A1", 10);
  AddCommodity(sale, "B2", 20);
  Journal(sale);
  TZXReport report;
  ASSERT_EQ(Build(report, proto::report::REPORT_OPERATORS).ResultCode, 0);
  ASSERT_EQ(report.sectionsList.size(), 1u);
  // The group key is written as "[code] name". Both items of the receipt, 10 and 20, fall into it,
  // giving count 2 and sum 30.
  EXPECT_EQ(report.sectionsList[0].section_code(), "[7] Desk");
  EXPECT_EQ(report.sectionsList[0].operationsList[0].count(), 2u);
  EXPECT_DOUBLE_EQ(Amount(report.sectionsList[0].operationsList[0].sum()), 30);
}

TEST_F(KKMReportBuildTest, SectionsWhoseNamesDifferOnlyOutsideAsciiStayApart) {
  // Both names read "????" once reduced to ASCII.
  TRequest sale = Receipt(kSell, 30);
  AddCommodity(sale, "\xD0\x9C\xD1\x8F\xD1\x81\xD0\xBE", 10);  // Мясо
  AddCommodity(sale, "\xD0\xA1\xD1\x8B\xD1\x80\xD1\x8B", 20);  // Сыры
  Journal(sale);
  TZXReport report;
  // The two section codes give two rows, kept in item order: 10 first, then 20.
  ASSERT_EQ(Build(report).ResultCode, 0);
  ASSERT_EQ(report.sectionsList.size(), 2u);
  EXPECT_DOUBLE_EQ(Amount(report.sectionsList[0].operationsList[0].sum()), 10);
  EXPECT_DOUBLE_EQ(Amount(report.sectionsList[1].operationsList[0].sum()), 20);
}

TEST_F(KKMReportBuildTest, ReceiptWideModifiersChangeAndOfflineReceipts) {
  TRequest sale = Receipt(kSell, 95);
  AddCommodity(sale, "A1", 100);
  // Receipt-wide amounts: a discount of 5 against the item's 100 gives the total of 95. Cash paid
  // is 100, so the change is 100 − 95 = 5.
  auto& amounts = sale.ticket().amounts();
  Money(amounts.discount().sum(), 5);
  amounts.discount().SetFieldHasValue(2, true);
  amounts.SetFieldHasValue(5, true);
  Money(amounts.change(), 5);
  amounts.SetFieldHasValue(3, true);
  // The receipt has an offline number and is journaled offline, so its row counts one offline
  // receipt.
  sale.ticket().offline_ticket_number(1001);
  AddPayment(sale, 0, 100);
  Journal(sale, true);
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  ASSERT_EQ(report.discountsList.size(), 1u);
  EXPECT_DOUBLE_EQ(Amount(report.discountsList[0].sum()), 5);
  EXPECT_DOUBLE_EQ(Amount(report.total_resultList[0].sum()), 95);
  const auto& tickets = report.ticket_operationsList[0];
  EXPECT_DOUBLE_EQ(Amount(tickets.discount_sum()), 5);
  EXPECT_DOUBLE_EQ(Amount(tickets.change_sum()), 5);
  EXPECT_DOUBLE_EQ(Amount(tickets.tickets_sum()), 95);
  EXPECT_EQ(tickets.offline_count(), 1u);
}

TEST_F(KKMReportBuildTest, StornoOnlyReceiptCountsButAddsNoOperations) {
  // A receipt whose only item is a storno. It has no commodity, so it adds no section or operation
  // row, but the receipt and its zero card payment are still counted.
  TRequest sale = Receipt(kSell, 0);
  proto::ticket::TItem storno;
  storno.type(proto::ticket::ITEM_TYPE_STORNO_COMMODITY);
  sale.ticket().itemsList.push_back(std::move(storno));
  sale.ticket().SetFieldHasValue(5, true);
  // Payment type 1 reads back as PAYMENT_CARD.
  AddPayment(sale, 1, 0);
  Journal(sale);
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  EXPECT_TRUE(report.sectionsList.empty());
  EXPECT_TRUE(report.operationsList.empty());
  ASSERT_EQ(report.ticket_operationsList.size(), 1u);
  EXPECT_EQ(report.ticket_operationsList[0].tickets_count(), 1u);
  ASSERT_EQ(report.ticket_operationsList[0].paymentsList.size(), 1u);
  EXPECT_EQ(report.ticket_operationsList[0].paymentsList[0].payment(), proto::common::PAYMENT_CARD);
}

TEST_F(KKMReportBuildTest, MoneyPlacementsOnly) {
  // A deposit of 300 is journaled offline and a second movement of 50 online. With no receipts,
  // the other lists stay absent and only the two placement rows appear, in journal order.
  Journal(Movement(0, 300, true), true);
  Journal(Movement(1, 50));
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  EXPECT_FALSE(report.GetFieldHasValue(3));
  EXPECT_FALSE(report.GetFieldHasValue(4));
  EXPECT_FALSE(report.GetFieldHasValue(8));
  ASSERT_EQ(report.money_placementsList.size(), 2u);
  const auto& deposit = report.money_placementsList[0];
  EXPECT_EQ(deposit.operation(), proto::report::MONEY_PLACEMENT_DEPOSIT);
  EXPECT_EQ(deposit.operations_count(), 1u);
  EXPECT_EQ(deposit.offline_count(), 1u);
  EXPECT_EQ(deposit.operations_total_count(), 1u);
  EXPECT_DOUBLE_EQ(Amount(deposit.operations_sum()), 300);
  EXPECT_EQ(report.money_placementsList[1].offline_count(), 0u);
}

TEST_F(KKMReportBuildTest, WholeLifeCountsSpanEveryShiftOthersOnlyThisOne) {
  // Rows carry the shift number that is current when they are saved, so switching the number here
  // splits the journal into shift 3 and shift 4.
  kkm_->AssignFromJSON(R"({"fr_shift_number":3})");
  Journal(Sale());
  Journal(Receipt(kBuy, 0));
  kkm_->AssignFromJSON(R"({"fr_shift_number":4})");
  Journal(Sale());
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  ASSERT_EQ(report.ticket_operationsList.size(), 2u);
  // BUY: sold only in shift 3, still listed by its whole-life count.
  EXPECT_EQ(report.ticket_operationsList[0].operation(), proto::common::OPERATION_BUY);
  EXPECT_EQ(report.ticket_operationsList[0].tickets_total_count(), 1u);
  EXPECT_EQ(report.ticket_operationsList[0].tickets_count(), 0u);
  // SELL has one receipt in each shift: a whole-life count of 2 and a shift count of 1.
  EXPECT_EQ(report.ticket_operationsList[1].tickets_total_count(), 2u);
  EXPECT_EQ(report.ticket_operationsList[1].tickets_count(), 1u);
  // The operations list counts only the current shift's sale.
  ASSERT_EQ(report.operationsList.size(), 1u);
  EXPECT_EQ(report.operationsList[0].count(), 1u);
}

TEST_F(KKMReportBuildTest, NonNullableSumsOnlyWhenPositive) {
  // Each array position is an operation code: position 2 is SELL with 500 and position 0 is BUY
  // with 10. Zero entries are left out of both lists.
  kkm_->AssignFromJSON(R"({"non_nullable_sums":[0,0,500,0],"start_shift_non_nullable_sums":[10,0,0,0]})");
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  ASSERT_EQ(report.non_nullable_sumsList.size(), 1u);
  EXPECT_EQ(report.non_nullable_sumsList[0].operation(), proto::common::OPERATION_SELL);
  EXPECT_DOUBLE_EQ(Amount(report.non_nullable_sumsList[0].sum()), 500);
  ASSERT_EQ(report.start_shift_non_nullable_sumsList.size(), 1u);
  EXPECT_EQ(report.start_shift_non_nullable_sumsList[0].operation(), proto::common::OPERATION_BUY);
}

TEST_F(KKMReportBuildTest, BadTypeTouchesNothing) {
  TZXReport report;
  // 4 is outside the types this build accepts; it answers 34 before touching the register or the
  // report.
  const TResultRecord result = Build(report, static_cast<proto::report::TReportTypeEnum>(4));
  EXPECT_EQ(result.ResultCode, 34);
  EXPECT_EQ(result.ResultText, "invalid_report_type");
  EXPECT_EQ(result.OFDResultCode, 255);
  // Nothing was built, so the last shift number keeps its initial 0 and field 2 of the report
  // stays absent.
  EXPECT_EQ(kkm_->GetLastShiftNumber(), 0u);
  EXPECT_FALSE(report.GetFieldHasValue(2));
}

TEST_F(KKMReportBuildTest, UndecodableRowIsLoggedAndAddsNothing) {
  Journal(Sale());
  TDBQuery query(db_.get());
  // Overwrites the request bytes of every journaled row, so the one sale can no longer be
  // deserialized.
  query.SQL = AdaptSQLQuotes("UPDATE `operations` SET `request_data` = :p0");
  query.SetParams({TDBBlob{""}});
  query.ExecSQL();
  TZXReport report;
  ASSERT_EQ(Build(report).ResultCode, 0);
  // The unreadable row must add no receipt: either the list is empty or its row counts none.
  EXPECT_TRUE(report.ticket_operationsList.empty() || report.ticket_operationsList[0].tickets_count() == 0);
  EXPECT_TRUE(report.sectionsList.empty());
  // The log file name is refreshed before reading so that the current log is read.
  kkm_->UpdateKKMLogFileName();
  EXPECT_NE(ReadFile(kkm_->GetKKMLogFileName()).find("BuildZXReport deserialization error"), std::string::npos);
}

TEST_F(KKMReportBuildTest, WithoutDatabaseTheBuildFailsWith19) {
  // A register made directly, without StoredKKM, has no database to read the journal from.
  TKKMObject bare;
  bare.ofd_id = 502;
  TZXReport report;
  const TResultRecord result = TKKMReportTestAccess::Build(bare, report, proto::report::REPORT_X);
  // The header is filled before the journal is read, so the failure with code 19 and operator code
  // 255 leaves it in place.
  EXPECT_EQ(result.ResultCode, 19);
  EXPECT_EQ(result.OFDResultCode, 255);
  EXPECT_TRUE(report.GetFieldHasValue(2));  // the header was filled
}

TEST_F(KKMReportBuildTest, NegativeAmountFailsTheBuildLeavingOutOnlyItsOwnElement) {
  // A discount taxed under a percent that no sale carries leaves that tax
  // bucket negative: the build fails with 53 once every other element is
  // appended, and what it has appended still encodes.
  TRequest sale = Receipt(kSell, 90);
  AddCommodity(sale, "A1", 100);
  AddModifier(sale, true, 10, 12000, 1.07);
  Journal(sale);
  TZXReport report;
  // Build must throw; the FAIL after it catches the case where it returned normally.
  try {
    Build(report);
    FAIL() << "no exception";
  } catch (const EBrevantoException& e) {
    // The thrown error carries 53 as its help context.
    EXPECT_EQ(e.HelpContext(), 53);
  }
  // Only the negative tax bucket is missing; the section, the receipt row and the checksum were
  // appended.
  EXPECT_TRUE(report.taxesList.empty());
  EXPECT_EQ(report.sectionsList.size(), 1u);
  EXPECT_EQ(report.ticket_operationsList.size(), 1u);
  EXPECT_FALSE(report.checksum().empty());
  EXPECT_NO_THROW(report.SaveToString());
}

}  // namespace
