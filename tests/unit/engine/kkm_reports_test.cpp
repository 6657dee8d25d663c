// Reports and the shift close against the fake operator over TCP: what the
// operator receives for Z and X reports, which report goes back to the
// caller, the local close of the shift, the locally journaled section and
// operator reports, and the automatic close before a receipt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/main_thread_pump.h"
#include "tests/unit/engine/kkm_report_helpers.h"
#include "tests/unit/engine/kkm_test_home.h"
#include "tests/support/cents.h"

namespace {

using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using proto::message::TRequest;
using proto::message::TResponse;
using proto::report::TZXReport;
using namespace kkm_report_test;

// The mark an operator's copy of a report carries, so a test can tell it
// from the copy the register built.
constexpr const char* kOperatorChecksum = "FROM-OPERATOR";

// Accepts everything and echoes the request's report with the operator's
// mark.
TBehaviour AcceptAndMark() {
  // Ticket requests get a fixed fiscal answer and return before any echo; every other request has
  // its report echoed back.
  return fake_ofd::Result(0, "ok", [](const TRequest& request, TResponse& response) {
    if (request.command() == proto::message::COMMAND_TICKET) {
      fake_ofd::SetTicket(response, "OFD-1", "http://qr/1");
      return;
    }
    fake_ofd::EchoReport(request, response);
    // The mark is stamped only when response field 4 and report field 2 are present. A response
    // without an echoed report is left as it is.
    if (response.GetFieldHasValue(4) && response.report().GetFieldHasValue(2)) {
      response.report().zx_report().checksum(kOperatorChecksum);
    }
  });
}

// The ID becomes the close's operator code. The close test expects an ID of 0 to go out as code 0
// named auto_close_shift, whatever the name.
TKKMOperator Operator(int32_t id, const std::string& name) {
  TKKMOperator op;
  op.ID = id;
  op.name = name;
  return op;
}

class KKMReportsTest : public KKMTestHome {
 protected:
  void SetUp() override {
    KKMTestHome::SetUp();
    server_ = std::make_unique<TFakeOFDServer>();
    server_->SetDefault(AcceptAndMark());
  }
  void TearDown() override {
    // The register is freed first, while the fake operator and the fixture's database still exist.
    kkm_.reset();
    server_.reset();
    KKMTestHome::TearDown();
  }

  // A stored register with an open shift (opened an hour ago) and the
  // given members.
  TKKMObject& Register(const std::string& json = "") {
    // Each call replaces kkm_ with a newly stored register 801, so a loop can call Register once
    // per case.
    kkm_ = StoredKKM(801);
    // The base state is shift 4, open for an hour, with document number 6. Members in `json` are
    // applied afterwards and so override these.
    kkm_->AssignFromJSON(R"({"shift_state":1,"shift_open_date":")" + FormatISODateTime(HoursAgo(1)) +
                         R"(","fr_shift_number":4,"shift_document_number":6})");
    if (!json.empty()) kkm_->AssignFromJSON(json);
    // Links to the fake operator with 2000 ms timeouts and pins the clock to now_.
    kkm_->SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
    kkm_->SetClock([this] { return now_; });
    return *kkm_;
  }

  // Works in milliseconds, and 3600LL keeps the product in 64 bits. HoursAgo(24) is now_ minus
  // 86,400,000 ms.
  TDateTime HoursAgo(int hours) const { return MSecsToDateTime(DateTimeToMSecs(now_) - hours * 3600LL * 1000); }

  // The register's operator link fails at once (nothing listens there).
  void BreakLink() {
    // Port 1 with 500 ms timeouts, so connecting fails quickly.
    ofd::TLinkSettings settings = server_->LinkSettings(500ms, 500ms);
    settings.port = 1;
    kkm_->SetLinkSettings(settings);
  }

  TRequest Sent(size_t index) {
    const auto requests = server_->Requests();
    // EXPECT_LT records a failure without stopping. An out-of-range index then yields an empty
    // request instead of reading past the list.
    EXPECT_LT(index, requests.size());
    if (index >= requests.size() || !requests[index].request) return TRequest();
    TRequest copy;
    // Copies the request the server recorded, so the returned request stays as it was even as
    // later requests arrive.
    copy.Assign(*requests[index].request);
    return copy;
  }

  struct TRow {
    // -1 marks a column that was not read.
    int64_t command = -1;
    int64_t is_offline = -1;
    int64_t fr_shift_number = -1;
    int64_t shift_document_number = -1;
    TRequest request;
  };
  std::vector<TRow> Journal() {
    std::vector<TRow> rows;
    TDBQuery query(db_.get());
    // Rows come back in ID order, which is the order they were journaled, so journal.back() is the
    // latest row.
    DBQueryOpen(query, "SELECT * FROM `operations` ORDER BY `ID`");
    for (; !query.Eof(); query.Next()) {
      TRow row;
      row.command = query.FieldByName("command").AsInteger();
      row.is_offline = query.FieldByName("is_offline").AsInteger();
      row.fr_shift_number = query.FieldByName("fr_shift_number").AsInteger();
      row.shift_document_number = query.FieldByName("shift_document_number").AsInteger();
      row.request.LoadFromString(query.FieldByName("request_data").AsBytes());
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::string KKMLog() {
    // The name is refreshed before reading so that the current log file is read.
    kkm_->UpdateKKMLogFileName();
    return ReadFile(kkm_->GetKKMLogFileName());
  }

  // A sale of `sum` in section A1 (12 % tax of `tax`) paid in cash.
  TResultRecord Sell(double sum, double tax, uint8_t operation = 2) {
    // The receipt and the operator passed to TradeOperation both name operator 7, Desk. Operation
    // 2 sells and 3 returns a sale.
    TRequest receipt = Receipt(operation, sum, 7, "Desk");
    AddCommodity(receipt, "A1", sum, 12000, tax);
    AddPayment(receipt, 0, sum);
    return kkm_->TradeOperation(receipt, Operator(7, "Desk"));
  }

  // The register's state after a local close of shift 4.
  void ExpectClosedLocally() {
    // A local close of shift 4 moves to shift 5 and document 1, with zero revenue and the closed
    // state. It also copies the non-nullable sums into the start-of-shift sums.
    EXPECT_EQ(kkm_->get_fr_shift_number(), 5);
    EXPECT_EQ(kkm_->get_shift_document_number(), 1);
    EXPECT_EQ(kkm_->get_revenue(), Cents(0));
    EXPECT_EQ(kkm_->get_shift_state(), ssClosed);
    EXPECT_EQ(kkm_->get_shift_close_date(), now_);
    EXPECT_EQ(kkm_->get_start_shift_non_nullable_sums(), kkm_->get_non_nullable_sums());
    // Stored at once, not only when the object is freed.
    const std::string row = StoredRow(kkm_->ID);
    EXPECT_NE(row.find("\"fr_shift_number\":5,"), std::string::npos) << row;
    EXPECT_NE(row.find("\"shift_state\":0,"), std::string::npos) << row;
  }

  void ExpectShiftStillOpen() {
    EXPECT_EQ(kkm_->get_fr_shift_number(), 4);
    EXPECT_EQ(kkm_->get_shift_state(), ssOpened);
  }

  std::unique_ptr<TFakeOFDServer> server_;
  std::unique_ptr<TKKMObject> kkm_;
  TDateTime now_ = EncodeDateTime(2026, 3, 10, 12, 30, 45);
};

TEST_F(KKMReportsTest, ZReportWithdrawsTheCashFirstThenClosesTheShift) {
  // Auto withdrawal is on, with 250 in the drawer and 900 of sales in the non-nullable sums.
  Register(R"({"auto_withdraw_money":true,"cash_sum":250,"revenue":250,"non_nullable_sums":[0,0,900,0]})");
  TZXReport report;
  const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk"));
  ASSERT_EQ(result.ResultCode, 0) << result.ResultText;
  EXPECT_EQ(result.OFDResultCode, 0);

  // The operator sees the withdrawal of all the cash, then the close.
  ASSERT_EQ(server_->Requests().size(), 2u);
  const TRequest withdrawal = Sent(0);
  EXPECT_EQ(withdrawal.command(), proto::message::COMMAND_MONEY_PLACEMENT);
  EXPECT_EQ(withdrawal.money_placement().operation(), proto::report::MONEY_PLACEMENT_WITHDRAWAL);
  EXPECT_DOUBLE_EQ(Amount(withdrawal.money_placement().sum()), 250);

  const TRequest close = Sent(1);
  EXPECT_EQ(close.command(), proto::message::COMMAND_CLOSE_SHIFT);
  const auto& body = close.close_shift();
  EXPECT_TRUE(body.GetFieldHasValue(4));
  EXPECT_TRUE(body.withdraw_money());
  EXPECT_EQ(body.fr_shift_number(), 4u);
  EXPECT_EQ(body.printed_document_number(), 7u);  // the withdrawal took number 6
  EXPECT_EQ(body.operator_().code(), 7u);
  EXPECT_EQ(body.operator_().name(), "Desk");
  EXPECT_EQ(ProtoDateTimeToDateTime(body.close_time()), now_);
  // The report was built after the withdrawal: the drawer is empty.
  ASSERT_TRUE(body.GetFieldHasValue(5));
  EXPECT_DOUBLE_EQ(Amount(body.z_report().cash_sum()), 0);
  EXPECT_EQ(body.z_report().shift_number(), 4u);
  ASSERT_TRUE(body.z_report().GetFieldHasValue(11));
  ASSERT_EQ(body.z_report().money_placementsList.size(), 1u);
  // The withdrawn 250 is the report's one money placement row.
  EXPECT_DOUBLE_EQ(Amount(body.z_report().money_placementsList[0].operations_sum()), 250);

  // The operator's copy goes back to the caller.
  EXPECT_EQ(report.checksum(), kOperatorChecksum);
  EXPECT_EQ(report.shift_number(), 4u);

  ExpectClosedLocally();
  EXPECT_EQ(kkm_->get_cash_sum(), Cents(0));
  // Cents(90000) is the 900 of SELL, copied from the non-nullable sums at the close.
  EXPECT_EQ(kkm_->get_start_shift_non_nullable_sums()[2], Cents(90000));

  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  // The withdrawal row (command 6) is journaled first, then the close (command 2) under shift 4
  // with document 7.
  EXPECT_EQ(journal[0].command, 6);
  EXPECT_EQ(journal[1].command, 2);
  EXPECT_EQ(journal[1].fr_shift_number, 4);
  EXPECT_EQ(journal[1].shift_document_number, 7);
  // Both steps are logged under the register's identifier 801.
  EXPECT_NE(KKMLog().find("Method [DoCloseShift:TResultRecord] for kkm_ofd_id = 801"), std::string::npos);
  EXPECT_NE(KKMLog().find("Method [DoWithdrawMoney] for kkm_ofd_id = 801"), std::string::npos);
}

TEST_F(KKMReportsTest, ZReportWithAnEmptyDrawerMakesNoWithdrawal) {
  Register(R"({"auto_withdraw_money":true,"cash_sum":0})");
  TZXReport report;
  ASSERT_EQ(kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk")).ResultCode, 0);
  // Only the close is sent. With no withdrawal, its withdraw flag stays absent and it takes
  // document 6 itself.
  ASSERT_EQ(server_->Requests().size(), 1u);
  const TRequest close = Sent(0);
  EXPECT_EQ(close.command(), proto::message::COMMAND_CLOSE_SHIFT);
  EXPECT_FALSE(close.close_shift().GetFieldHasValue(4));
  EXPECT_EQ(close.close_shift().printed_document_number(), 6u);
  // The journal holds only the close row.
  EXPECT_EQ(CountRows("operations"), 1);
}

TEST_F(KKMReportsTest, CloseNamesTheOperatorOrTheAutomaticClose) {
  struct TCase {
    int32_t id;
    std::string name;
    uint32_t code;
    std::string sent_name;
  };
  // An operator ID of 0 goes out as code 0 named auto_close_shift, whatever its name; a real ID
  // goes with its own name.
  const TCase cases[] = {{0, "", 0, "auto_close_shift"}, {0, "Ignored", 0, "auto_close_shift"}, {7, "Desk", 7, "Desk"}};
  for (const TCase& c : cases) {
    Register();
    // Requests pile up on one server across cases, so each case reads its close at its own
    // starting index.
    const size_t before = server_->Requests().size();
    TZXReport report;
    ASSERT_EQ(kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(c.id, c.name)).ResultCode, 0);
    const TRequest close = Sent(before);
    EXPECT_TRUE(close.close_shift().GetFieldHasValue(6));
    EXPECT_EQ(close.close_shift().operator_().code(), c.code) << c.id;
    EXPECT_EQ(close.close_shift().operator_().name(), c.sent_name) << c.id;
    // Frees this case's register before the next Register call stores a new one.
    kkm_.reset();
  }
}

TEST_F(KKMReportsTest, ZReportThatCannotReachTheOperatorClosesLocallyWithoutAReport) {
  Register(R"({"revenue":120})");
  BreakLink();
  TZXReport report;
  const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk"));
  // Result 20 leaves the report untouched. The shift is still closed locally, the close is
  // journaled offline, and the register switches to offline.
  EXPECT_EQ(result.ResultCode, 20);
  EXPECT_FALSE(report.GetFieldHasValue(1));
  EXPECT_FALSE(report.GetFieldHasValue(2));
  ExpectClosedLocally();
  EXPECT_TRUE(kkm_->get_is_offline());
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].command, 2);
  EXPECT_EQ(journal[0].is_offline, 1);
  EXPECT_TRUE(journal[0].request.close_shift().is_offline());
}

TEST_F(KKMReportsTest, ZReportOnAnOfflineRegisterReturnsTheReportItBuilt) {
  // An offline register builds the report itself and sends nothing. The caller gets the built
  // copy, with its 32-character digest instead of the operator's mark.
  Register(R"({"is_offline":true,"offline_start_date":"2026-03-10T10:00:00.000"})");
  TZXReport report;
  const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk"));
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_EQ(result.OFDResultCode, 0);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(report.shift_number(), 4u);
  EXPECT_NE(report.checksum(), kOperatorChecksum);
  EXPECT_EQ(report.checksum().size(), 32u);
  ExpectClosedLocally();
}

TEST_F(KKMReportsTest, ZReportWithARejectedTokenClosesLocallyAndIsQueued) {
  Register(R"({"revenue":50})");
  // A pushed answer serves only the next request; here it rejects the token.
  server_->Push(fake_ofd::Result(2, "bad token"));
  TZXReport report;
  const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk"));
  // The rejected token gives result 42. The close is journaled offline and the invalid-token flag
  // is set.
  EXPECT_EQ(result.ResultCode, 42);
  EXPECT_FALSE(report.GetFieldHasValue(1));
  // The close waits in the offline queue, so the shift it closes is over.
  ExpectClosedLocally();
  EXPECT_TRUE(kkm_->get_is_offline());
  EXPECT_TRUE(kkm_->get_is_invalid_token());
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_offline, 1);
}

TEST_F(KKMReportsTest, ZReportWithAnUnreadableAnswerClosesLocallyAndIsQueued) {
  Register();
  // Garbage makes the answer unreadable; the result is 28 and the close goes to the offline queue.
  server_->Push(TBehaviour::Garbage());
  TZXReport report;
  const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk"));
  EXPECT_EQ(result.ResultCode, 28);
  EXPECT_FALSE(report.GetFieldHasValue(1));
  ExpectClosedLocally();
  EXPECT_TRUE(kkm_->get_is_offline());
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_offline, 1);
}

// A report that cannot be finished (a tax bucket whose discounts outweigh
// its sales has a negative amount) still goes with the close, with every
// element but the one that cannot be written: the close is the shift's one
// fiscal record of its receipts, payments and checksum.
TEST_F(KKMReportsTest, CloseIsSentEvenWhenItsReportCannotBeFinished) {
  Register();
  // The receipt is journaled directly with SaveRequest and not sent, so the close is the only
  // request the operator sees.
  TRequest receipt = Receipt(2, 5, 7, "Desk");
  // The sale carries 1.07 of 12 % tax and the discount carries 3.00, so the 12 % bucket comes to
  // 1.07 − 3.00 = −1.93.
  AddCommodity(receipt, "A1", 10, 12000, 1.07);
  AddModifier(receipt, true, 5, 12000, 3.00);
  AddPayment(receipt, 0, 5);
  ASSERT_GT(kkm_->SaveRequest(receipt, false, 0), 0);

  TZXReport report;
  const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk"));
  // The build's failure is logged, not returned: the close succeeds with code 0.
  EXPECT_EQ(result.ResultCode, 0) << result.ResultText;
  ASSERT_EQ(server_->Requests().size(), 1u);
  const TRequest close = Sent(0);
  ASSERT_TRUE(close.close_shift().GetFieldHasValue(5));
  EXPECT_EQ(close.close_shift().z_report().shift_number(), 4u);
  const TZXReport& z = close.close_shift().z_report();
  // Only the negative tax bucket is left out; the section, the receipt row with its payment of 5,
  // and the checksum remain.
  EXPECT_TRUE(z.taxesList.empty());
  EXPECT_EQ(z.sectionsList.size(), 1u);
  ASSERT_EQ(z.ticket_operationsList.size(), 1u);
  EXPECT_EQ(z.ticket_operationsList[0].tickets_count(), 1u);
  ASSERT_EQ(z.ticket_operationsList[0].paymentsList.size(), 1u);
  EXPECT_DOUBLE_EQ(Amount(z.ticket_operationsList[0].paymentsList[0].sum()), 5);
  EXPECT_FALSE(z.checksum().empty());
  EXPECT_NE(KKMLog().find("DoCloseShift -> BuildZXReport exception: ["), std::string::npos);
  ExpectClosedLocally();
}

TEST_F(KKMReportsTest, ZReportRefusedByTheOperatorLeavesTheShiftOpen) {
  Register(R"({"revenue":50,"cash_sum":50})");
  // The operator's refusal with code 3 comes back as result 1 with OFD code 3.
  server_->Push(fake_ofd::Result(3, "refused"));
  TZXReport report;
  const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, report, Operator(7, "Desk"));
  EXPECT_EQ(result.ResultCode, 1);
  EXPECT_EQ(result.OFDResultCode, 3);
  EXPECT_FALSE(report.GetFieldHasValue(1));
  // Nothing changes: shift 4 stays open with document 6 and revenue Cents(5000), that is 50.00,
  // and nothing is journaled.
  ExpectShiftStillOpen();
  EXPECT_EQ(kkm_->get_shift_document_number(), 6);
  EXPECT_EQ(kkm_->get_revenue(), Cents(5000));
  EXPECT_EQ(CountRows("operations"), 0);
}

TEST_F(KKMReportsTest, XReportAddsUpTheShiftAndReturnsTheBuiltOrTheOperatorsCopy) {
  Register();
  // A sale of 100 (tax 10.71) and a return of 30 (tax 3.21), both in section A1; each is
  // journaled.
  ASSERT_EQ(Sell(100, 10.71).ResultCode, 0);
  ASSERT_EQ(Sell(30, 3.21, 3).ResultCode, 0);
  // The index of the first request after the two receipts, which is where the X report lands.
  const size_t sent_before = server_->Requests().size();

  // Refused by the operator: the built report goes back, nothing is journaled.
  server_->Push(fake_ofd::Result(5, "not now"));
  TZXReport refused;
  const TResultRecord first = kkm_->ZXReport(proto::report::REPORT_X, refused, Operator(7, "Desk"));
  EXPECT_EQ(first.ResultCode, 1);
  EXPECT_EQ(first.OFDResultCode, 5);
  EXPECT_NE(refused.checksum(), kOperatorChecksum);
  EXPECT_EQ(refused.shift_number(), 4u);
  ASSERT_EQ(refused.sectionsList.size(), 2u);
  EXPECT_EQ(refused.sectionsList[0].section_code(), "A1");
  EXPECT_EQ(refused.sectionsList[0].operationsList[0].operation(), proto::common::OPERATION_SELL);
  EXPECT_DOUBLE_EQ(Amount(refused.sectionsList[0].operationsList[0].sum()), 100);
  EXPECT_EQ(refused.sectionsList[1].operationsList[0].operation(), proto::common::OPERATION_SELL_RETURN);
  EXPECT_DOUBLE_EQ(Amount(refused.sectionsList[1].operationsList[0].sum()), 30);
  ASSERT_EQ(refused.total_resultList.size(), 2u);
  ASSERT_EQ(refused.taxesList.size(), 2u);
  EXPECT_EQ(refused.taxesList[0].percent(), 12000u);
  EXPECT_DOUBLE_EQ(Amount(refused.taxesList[0].operationsList[0].sum()), 10.71);
  EXPECT_DOUBLE_EQ(Amount(refused.taxesList[0].operationsList[0].turnover_without_tax()), 89.29);
  EXPECT_DOUBLE_EQ(Amount(refused.taxesList[1].operationsList[0].sum()), 3.21);
  ASSERT_EQ(refused.ticket_operationsList.size(), 2u);
  // The drawer holds 100 taken in less 30 paid back: 70.
  EXPECT_DOUBLE_EQ(Amount(refused.cash_sum()), 70);
  // Only the two receipts are journaled; the refused report adds no row.
  EXPECT_EQ(CountRows("operations"), 2);

  // What the operator received.
  const TRequest sent = Sent(sent_before);
  EXPECT_EQ(sent.command(), proto::message::COMMAND_REPORT);
  ASSERT_TRUE(sent.GetFieldHasValue(4));
  EXPECT_EQ(sent.report().report(), proto::report::REPORT_X);
  EXPECT_EQ(ProtoDateTimeToDateTime(sent.report().date_time()), now_);
  EXPECT_TRUE(sent.report().GetFieldHasValue(4));
  EXPECT_EQ(sent.report().zx_report().sectionsList.size(), 2u);

  // Accepted without a report: the built one, and the report is journaled.
  server_->Push(fake_ofd::Result(0, "ok"));
  TZXReport bare;
  const TResultRecord second = kkm_->ZXReport(proto::report::REPORT_X, bare, Operator(7, "Desk"));
  EXPECT_EQ(second.ResultCode, 0);
  EXPECT_EQ(second.OFDResultCode, 0);
  EXPECT_EQ(bare.sectionsList.size(), 2u);
  EXPECT_NE(bare.checksum(), kOperatorChecksum);
  EXPECT_EQ(CountRows("operations"), 3);

  // Accepted with a report: the operator's copy.
  TZXReport echoed;
  // No pushed answer is left, so the default AcceptAndMark echoes the report and the caller gets
  // the marked copy.
  EXPECT_EQ(kkm_->ZXReport(proto::report::REPORT_X, echoed, Operator(7, "Desk")).ResultCode, 0);
  EXPECT_EQ(echoed.checksum(), kOperatorChecksum);
  EXPECT_EQ(echoed.sectionsList.size(), 2u);
  // An X report never closes the shift.
  ExpectShiftStillOpen();
}

TEST_F(KKMReportsTest, SectionAndOperatorReportsAreJournaledAndNeverSent) {
  Register();
  ASSERT_EQ(Sell(100, 10.71).ResultCode, 0);
  // The connection count and document number are taken after the sale, so the checks below see
  // only what the reports did.
  const size_t connections = server_->ConnectionCount();
  const int32_t document = kkm_->get_shift_document_number();

  struct TCase {
    proto::report::TReportTypeEnum type;
    std::string section_code;
  };
  const TCase cases[] = {{proto::report::REPORT_SECTIONS, "A1"}, {proto::report::REPORT_OPERATORS, "[7] Desk"}};
  int64_t rows = CountRows("operations");
  for (const TCase& c : cases) {
    TZXReport report;
    const TResultRecord result = kkm_->ZXReport(c.type, report, Operator(7, "Desk"));
    EXPECT_EQ(result.ResultCode, 0) << result.ResultText;
    EXPECT_EQ(result.OFDResultCode, 0);
    ASSERT_EQ(report.sectionsList.size(), 1u);
    EXPECT_EQ(report.sectionsList[0].section_code(), c.section_code);
    EXPECT_EQ(CountRows("operations"), ++rows);
    const auto journal = Journal();
    const TRow& row = journal.back();
    // Each local report is journaled online as command 128, carrying its type, its checksum and
    // now_.
    EXPECT_EQ(row.command, 128);
    EXPECT_EQ(row.is_offline, 0);
    EXPECT_EQ(row.request.report().report(), c.type);
    EXPECT_EQ(row.request.report().zx_report().checksum(), report.checksum());
    EXPECT_EQ(ProtoDateTimeToDateTime(row.request.report().date_time()), now_);
  }
  // No connection was made and no document number was used.
  EXPECT_EQ(server_->ConnectionCount(), connections);
  EXPECT_EQ(kkm_->get_shift_document_number(), document);
  ExpectShiftStillOpen();
}

TEST_F(KKMReportsTest, BusyRegisterAnswers69AndLeavesTheJournalAlone) {
  Register();
  // The holder's queue bookkeeping is handed to the main thread, so the
  // main thread must be served while this test waits for it.
  TMainThreadPump pump;
  // The queue wait is 50 ms, so the calls below give up while the holder keeps the queue.
  kkm_->SetQueueTimeout(50ms);
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // The holder takes the register's queue and keeps it until release is set.
  std::thread holder([&] {
    kkm_->RunInQueue([&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return TResultRecord{};
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  const proto::report::TReportTypeEnum types[] = {proto::report::REPORT_Z, proto::report::REPORT_X,
                                                  proto::report::REPORT_SECTIONS};
  for (const auto type : types) {
    TZXReport report;
    // Every type, Z included, answers 69 without building or sending anything.
    const TResultRecord result = kkm_->ZXReport(type, report, Operator(7, "Desk"));
    EXPECT_EQ(result.ResultCode, 69);
    EXPECT_EQ(result.ResultText, "kkm_is_busy_too_long");
    EXPECT_FALSE(report.GetFieldHasValue(1));
  }
  // The holder is released and joined before the checks, so the queue is free when isBusy is read.
  release = true;
  holder.join();
  EXPECT_EQ(CountRows("operations"), 0);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_FALSE(kkm_->isBusy());
  ExpectShiftStillOpen();
}

TEST_F(KKMReportsTest, UnknownReportTypeDoesNothing) {
  Register();
  TZXReport report;
  const TResultRecord result =
      kkm_->ZXReport(static_cast<proto::report::TReportTypeEnum>(4), report, Operator(7, "Desk"));
  // An unknown type gives result 1 here, and nothing is built. The build test's 34 comes from
  // BuildZXReport itself.
  EXPECT_EQ(result.ResultCode, 1);
  EXPECT_FALSE(report.GetFieldHasValue(1));
  EXPECT_EQ(kkm_->GetLastShiftNumber(), 0u);  // nothing was built
  EXPECT_EQ(CountRows("operations"), 0);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_FALSE(kkm_->isBusy());
}

// A receipt in a shift open for a day first closes it, under the receipt's
// operator, and goes into the next shift; also when the close could only be
// completed offline.
TEST_F(KKMReportsTest, ReceiptAfterADayClosesTheShiftFirstAndOpensTheNext) {
  // The three ways the close before the receipt can go: delivered, link failure, or rejected
  // token.
  enum class TLink { kAccepts, kFails, kRejectsToken };
  const TLink links[] = {TLink::kAccepts, TLink::kFails, TLink::kRejectsToken};
  for (const TLink link : links) {
    // Labels any failure with the case number.
    SCOPED_TRACE(static_cast<int>(link));
    // Shift 4 was opened 24 hours before now_ and has 40 of revenue.
    Register(R"({"shift_open_date":")" + FormatISODateTime(HoursAgo(24)) + R"(","revenue":40})");
    const size_t sent_before = server_->Requests().size();
    if (link == TLink::kFails) BreakLink();
    if (link == TLink::kRejectsToken) server_->Push(fake_ofd::Result(2, "bad token"));

    // The receipt first closes shift 4 under its own operator, then opens shift 5.
    const TResultRecord result = Sell(100, 10.71);
    // After a close completed offline the register is offline, so the
    // receipt is completed offline at once.
    EXPECT_EQ(result.ResultCode, 0) << result.ResultText;
    EXPECT_EQ(kkm_->get_is_offline(), link != TLink::kAccepts);

    const auto journal = Journal();
    ASSERT_GE(journal.size(), 2u);
    // The last two rows are the close, still under shift 4, and the receipt as document 1 of shift
    // 5.
    const TRow& close = journal[journal.size() - 2];
    const TRow& receipt = journal.back();
    EXPECT_EQ(close.command, 2);
    EXPECT_EQ(close.fr_shift_number, 4);
    EXPECT_EQ(close.request.close_shift().operator_().code(), 7u);
    EXPECT_EQ(receipt.command, 1);
    EXPECT_EQ(receipt.fr_shift_number, 5);
    EXPECT_EQ(receipt.shift_document_number, 1);
    EXPECT_EQ(receipt.request.ticket().fr_shift_number(), 5u);
    EXPECT_EQ(receipt.is_offline, link == TLink::kAccepts ? 0 : 1);

    if (link == TLink::kAccepts) {
      // The close reached the operator before the receipt.
      ASSERT_EQ(server_->Requests().size(), sent_before + 2);
      EXPECT_EQ(Sent(sent_before).command(), proto::message::COMMAND_CLOSE_SHIFT);
      EXPECT_EQ(Sent(sent_before + 1).command(), proto::message::COMMAND_TICKET);
    }
    EXPECT_EQ(kkm_->get_fr_shift_number(), 5);
    EXPECT_EQ(kkm_->get_shift_state(), ssOpened);
    EXPECT_EQ(kkm_->get_shift_open_date(), now_);
    // The receipt took document 1, so the next is 2. Revenue is only the new sale's 100
    // (Cents(10000)); the old 40 went with the close.
    EXPECT_EQ(kkm_->get_shift_document_number(), 2);
    EXPECT_EQ(kkm_->get_revenue(), Cents(10000));
    // The automatic close leaves its own log entry for register 801.
    EXPECT_NE(KKMLog().find("Method [DoCloseShift:boolean] for kkm_ofd_id = 801"), std::string::npos);
    // Frees the register before the next case stores a new one.
    kkm_.reset();
  }
}

}  // namespace
