// Receipts and money placements against the fake operator over TCP: the
// checks, what the operator receives, the answer codes, offline completion
// and the counters (with their journal transaction).
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/proto_conversions.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/unit/engine/kkm_messages.h"
#include "tests/unit/engine/kkm_test_home.h"
#include "tests/support/cents.h"

namespace {

using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using proto::message::TRequest;
using proto::message::TResponse;
using namespace kkm_test;

// Converts a sum to the operator's bills-and-coins form. Adding half a cent before truncating
// keeps sums such as 10.01 whole: 10.01 * 100 is a little under 1001, and +0.5 then truncation
// gives 1001, so bills 10 and coins 1. Truncation only rounds this way for values that are not
// negative.
std::string Money(double value) {
  const auto cents = static_cast<long long>(value * 100 + 0.5);
  return R"({"bills":)" + std::to_string(cents / 100) + R"(,"coins":)" + std::to_string(cents % 100) + "}";
}

// One commodity line whose price and sum are both `sum`. Every receipt in these tests sells the
// same single item, so totals depend only on the sums passed in.
std::string Commodity(double sum) {
  return R"({"type":1,"commodity":{"name":"Tea","section_code":"1","quantity":1000,"price":)" + Money(sum) +
         R"(,"sum":)" + Money(sum) + "}}";
}
// Modifier lines apply to the commodity line before them. A discount with no commodity before it
// gives the negative total that is refused with 53.
std::string Markup(double sum) { return R"({"type":3,"markup":{"sum":)" + Money(sum) + "}}"; }
std::string Discount(double sum) { return R"({"type":5,"discount":{"sum":)" + Money(sum) + "}}"; }
std::string Payment(int type, double sum) {
  return R"({"type":)" + std::to_string(type) + R"(,"sum":)" + Money(sum) + "}";
}

// Comma-joins pre-built JSON fragments. An empty vector gives empty text, so the receipt gets an
// empty list, as in the sale that pays only through "taken".
std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

// A receipt; `amounts_extra` goes into the amounts object after the total.
TRequest Receipt(const std::vector<std::string>& items, const std::vector<std::string>& payments, int operation = 2,
                 const std::string& amounts_extra = "", const std::string& ticket_extra = "") {
  // The JSON total is always zero and the date is fixed, because the register recomputes both: the
  // sale test reads back a total of 100 and the register clock's date. `amounts_extra` must begin
  // with a comma because it follows the total inside "amounts". `ticket_extra` also begins with a
  // comma, because it follows the amounts object at ticket level.
  TRequest request;
  request.command(proto::message::COMMAND_TICKET);
  FromJSONText(R"({"operation":)" + std::to_string(operation) +
                   R"(,"date_time":{"date":{"year":2000,"month":1,"day":1},"time":{"hour":0,"minute":0,"second":0}},)"
                   R"("operator":{"code":1,"name":"Cashier"},"domain":{"type":1},"itemsList":[)" +
                   Join(items) + R"(],"paymentsList":[)" + Join(payments) +
                   R"(],"amounts":{"total":{"bills":0,"coins":0})" + amounts_extra + "}" + ticket_extra + "}",
               request.ticket());
  request.SetFieldHasValue(2, true);
  return request;
}

TResponse TicketAnswer(uint32_t code, const std::string& text) {
  TResponse response = Answer(proto::message::COMMAND_TICKET, code, text);
  response.ticket().ticket_number("OFD-555");
  response.ticket().qr_code("http://qr/555");
  response.SetFieldHasValue(3, true);
  return response;
}

// Adds an advertisement of the given type to the answer. In the blocked-register test, only the
// INFO ads are appended to the blocking text, but all of them are kept in the register's ad list.
void AddAd(TResponse& response, uint8_t type, const std::string& text) {
  proto::common::TTicketAd ad;
  ad.info().type(static_cast<proto::common::TTicketAdTypeEnum>(type));
  ad.info().version(1);
  ad.SetFieldHasValue(1, true);
  ad.text(text);
  response.service().ticket_adsList.push_back(std::move(ad));
  response.service().SetFieldHasValue(1, true);
  response.SetFieldHasValue(6, true);
}

// Each test runs against a fake operator whose default answer to every exchange is a successful
// ticket. Tests that need a different answer for one exchange queue it with Push; the default
// answers the exchanges after it.
class KKMTradeTest : public KKMTestHome {
 protected:
  void SetUp() override {
    KKMTestHome::SetUp();
    server_ = std::make_unique<TFakeOFDServer>();
    // The default is a ticket answer, so tests of money placements and other commands replace it
    // before they send anything.
    server_->SetDefault(TBehaviour::Answer(Bytes(TicketAnswer(0, "ok").SaveToString())));
  }
  void TearDown() override {
    // The server is stopped first, while the temporary home and its database still exist, and only
    // then is the base fixture torn down.
    server_.reset();
    KKMTestHome::TearDown();
  }

  // The register row is written by StoredKKM before `json` is assigned. The stored row therefore
  // holds defaults until something saves it again, which is why tests that read StoredRow call
  // SaveKKMObjectRow after Register. The registration data matters later: "FNS42" appears in the
  // offline QR text, and the inn is the one the SameTaxpayer case repeats as the customer.
  std::unique_ptr<TKKMObject> Register(const std::string& json = "") {
    auto kkm = StoredKKM(77);
    if (!json.empty()) kkm->AssignFromJSON(json);
    kkm->reg_info = std::make_unique<proto::service::TRegInfo>();
    kkm->reg_info->kkm().fns_kkm_id("FNS42");
    kkm->reg_info->SetFieldHasValue(1, true);
    kkm->reg_info->org().inn("123456789012");
    kkm->reg_info->SetFieldHasValue(3, true);
    kkm->SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
    // The register reads time only through this clock, so tests move time by assigning `now_`. The
    // clock is a lambda capturing `this`, so it sees each new value.
    kkm->SetClock([this] { return now_; });
    return kkm;
  }

  // A register whose operator link fails at once (nothing listens).
  void BreakLink(TKKMObject& kkm) {
    // Short timeouts keep the failing connection from slowing the test.
    ofd::TLinkSettings settings = server_->LinkSettings(500ms, 500ms);
    settings.port = 1;  // refused on loopback
    kkm.SetLinkSettings(settings);
  }

  // Decodes the request the fake operator recorded at `index`. An index past the end records a
  // test failure and returns an empty request instead of reading out of range.
  TRequest Recorded(size_t index) {
    const auto requests = server_->Requests();
    TRequest request;
    EXPECT_LT(index, requests.size());
    if (index < requests.size()) {
      const auto& payload = requests[index].payload;
      request.LoadFromString(std::string(payload.begin(), payload.end()));
    }
    return request;
  }

  struct TJournalRow {
    // Each field starts at -1, so a column that was not read stands apart from a real 0 or 1.
    int64_t is_offline = -1;
    int64_t is_processed = -1;
    int64_t shift_document_number = -1;
    int64_t req_num = -1;
    TRequest request;
  };
  // Rows are read in ID order, so index 0 is the first document journaled. The stored request is
  // decoded so that tests can check what the replay will send.
  std::vector<TJournalRow> Journal() {
    std::vector<TJournalRow> rows;
    TDBQuery query(db_.get());
    DBQueryOpen(query, "SELECT * FROM `operations` ORDER BY `ID`");
    while (!query.Eof()) {
      TJournalRow row;
      row.is_offline = query.FieldByName("is_offline").AsInteger();
      row.is_processed = query.FieldByName("is_processed").AsInteger();
      row.shift_document_number = query.FieldByName("shift_document_number").AsInteger();
      row.req_num = query.FieldByName("req_num").AsInteger();
      row.request.LoadFromString(query.FieldByName("request_data").AsBytes());
      rows.push_back(std::move(row));
      query.Next();
    }
    return rows;
  }

  std::string KKMLog(TKKMObject& kkm) {
    // The log file name is refreshed before reading, so the file read is the one the register
    // writes now.
    kkm.UpdateKKMLogFileName();
    return ReadFile(kkm.GetKKMLogFileName());
  }

  std::unique_ptr<TFakeOFDServer> server_;
  // This time is what the register stamps on documents: it appears as 12:30:45 on the sent ticket
  // and as 20260310T123045 in the offline QR text.
  TDateTime now_ = EncodeDateTime(2026, 3, 10, 12, 30, 45);
};

// Converts proto money to double. EXPECT_EQ on the result is exact here only because every sum
// compared is a whole number or has exact cents.
double MoneyOf(const proto::common::TMoney& money) { return ProtoMoneyToDouble(money, false); }

// Trace: commodity 120 less discount 20 gives a total of 100. Cash 70 plus card 50 is 120 paid, so
// 20 is change and 50 cash is kept. Cash goes from 10 to 60, revenue from 5 to 105, and the sale
// slot of the non-nullable sums to 100. The document number sent is the stored 7, and the counter
// afterwards is 8.
TEST_F(KKMTradeTest, OnlineSaleReachesTheOperatorCompletedAndMovesTheCounters) {
  auto kkm = Register(R"({"cash_sum":10,"revenue":5,"fr_shift_number":3,"shift_document_number":7})");
  // The ticket arrives with a stale printed text, to check what the register does with a
  // client-supplied value before it sends the receipt.
  TRequest request = Receipt({Commodity(120), Discount(20)}, {Payment(0, 70), Payment(1, 50)}, 2, "",
                             R"(,"printed_ticket":"stale")");
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  ASSERT_EQ(result.ResultCode, 0) << result.ResultText;
  EXPECT_EQ(result.OFDResultCode, 0);
  EXPECT_EQ(result.OFDResultText, "ok");

  // What the operator received.
  const TRequest sent = Recorded(0);
  const auto& ticket = sent.ticket();
  EXPECT_EQ(ticket.fr_shift_number(), 3u);
  EXPECT_EQ(ticket.shift_document_number(), 7u);
  EXPECT_EQ(MoneyOf(ticket.amounts().total()), 100);
  EXPECT_EQ(MoneyOf(ticket.amounts().taken()), 70);
  EXPECT_TRUE(ticket.amounts().GetFieldHasValue(3));
  EXPECT_EQ(MoneyOf(ticket.amounts().change()), 20);
  ASSERT_EQ(ticket.paymentsList.size(), 2u);
  EXPECT_EQ(MoneyOf(ticket.paymentsList[0].sum()), 50);  // cash kept: 70 taken - 20 change
  EXPECT_EQ(MoneyOf(ticket.paymentsList[1].sum()), 50);
  EXPECT_FALSE(ticket.GetFieldHasValue(12));
  // The date the operator sees is the register clock's `now_`, not the year 2000 that Receipt
  // wrote.
  const TDateTimeParts date = DecodeDateTime(ProtoDateTimeToDateTime(ticket.date_time()));
  EXPECT_EQ(date.year, 2026);
  EXPECT_EQ(date.hour, 12);
  EXPECT_EQ(date.second, 45);

  // The counters and the stored row afterwards.
  EXPECT_EQ(kkm->get_cash_sum(), Cents(6000));
  EXPECT_EQ(kkm->get_revenue(), Cents(10500));
  EXPECT_EQ(kkm->get_non_nullable_sums()[2], Cents(10000));
  EXPECT_EQ(kkm->get_shift_document_number(), 8);
  EXPECT_EQ(kkm->GetLastShiftNumber(), 3u);
  EXPECT_EQ(kkm->GetLastDocumentNumber(), 7u);
  EXPECT_EQ(kkm->get_shift_state(), ssOpened);
  EXPECT_FALSE(kkm->get_is_offline());
  // The row is read straight from the database, so it shows what was committed, not just the
  // object's members. The trailing commas in the searched text keep 8 from matching a longer
  // number such as 80.
  const std::string row = StoredRow(kkm->ID);
  EXPECT_NE(row.find("\"shift_document_number\":8,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"cash_sum\":60,"), std::string::npos) << row;

  // The journal row carries the operator's number and QR text.
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_offline, 0);
  EXPECT_EQ(journal[0].is_processed, 1);
  EXPECT_EQ(journal[0].shift_document_number, 7);
  EXPECT_EQ(journal[0].request.ticket().printed_document_number_old(), "OFD-555");
  EXPECT_EQ(journal[0].request.ticket().printed_ticket(), "http://qr/555");
  // The caller's own request object is also updated with the operator's number, not just the
  // journal copy.
  EXPECT_EQ(request.ticket().printed_document_number_old(), "OFD-555");
}

// One pre-check refusal. `code` is both the expected ResultCode and the index into ResponseText
// for the expected text.
struct TRefusalCase {
  const char* name;
  std::vector<std::string> items;
  std::vector<std::string> payments;
  int operation;
  std::string amounts_extra;
  std::string ticket_extra;
  uint8_t code;
};

class KKMTradeRefusalTest : public KKMTradeTest, public ::testing::WithParamInterface<TRefusalCase> {};

// Every case must fail before any connection is opened. So: no connection (ConnectionCount is 0),
// no journal row, unchanged counters, and an OFDResultCode of 255 for "no exchange".
TEST_P(KKMTradeRefusalTest, RefusedWithNothingSentOrJournaled) {
  const TRefusalCase& c = GetParam();
  auto kkm = Register(R"({"cash_sum":10,"revenue":5})");
  TRequest request = Receipt(c.items, c.payments, c.operation, c.amounts_extra, c.ticket_extra);
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, c.code) << c.name;
  EXPECT_EQ(result.ResultText, ResponseText[c.code]);
  EXPECT_EQ(result.OFDResultCode, 255);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(CountRows("operations"), 0);
  // cash_sum 10 and revenue 5 from the Register JSON, unchanged.
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1000));
  EXPECT_EQ(kkm->get_revenue(), Cents(500));
  EXPECT_EQ(kkm->get_shift_document_number(), 1);
  EXPECT_EQ(kkm->get_shift_state(), ssOpened);  // the shift opened before the refusal stays open
  EXPECT_NE(KKMLog(*kkm).find("TKKMObject.TradeOperation exception (" + std::to_string(c.code) + " / "),
            std::string::npos);
}

// Test names come from each case's `name`, so a failure names the rule that was broken.
INSTANTIATE_TEST_SUITE_P(
    Table, KKMTradeRefusalTest,
    ::testing::Values(
        TRefusalCase{"SameTaxpayer", {Commodity(10)}, {Payment(0, 10)}, 2, "",
                     R"(,"extension_options":{"customer_iin_or_bin":"123456789012"})", 77},
        TRefusalCase{"TicketMarkupAndDiscount", {Commodity(10)}, {Payment(0, 10)}, 2,
                     R"(,"markup":{"sum":{"bills":1,"coins":0}},"discount":{"sum":{"bills":1,"coins":0}})", "", 65},
        TRefusalCase{"MarkupThenDiscountOnOneCommodity", {Commodity(10), Markup(1), Discount(1)}, {Payment(0, 20)}, 2,
                     "", "", 65},
        TRefusalCase{"DiscountEqualToItems", {Commodity(10), Discount(10)}, {Payment(0, 10)}, 2, "", "", 59},
        TRefusalCase{"NegativeTotal", {Discount(5)}, {Payment(0, 10)}, 2, "", "", 53},
        TRefusalCase{"CardAboveTotal", {Commodity(10)}, {Payment(1, 10.01)}, 2, "", "", 55},
        TRefusalCase{"PaidBelowTotal", {Commodity(10)}, {Payment(0, 4), Payment(1, 5.99)}, 2, "", "", 57},
        TRefusalCase{"BuyAboveCash", {Commodity(10.01)}, {Payment(0, 10.01)}, 0, "", "", 58},
        TRefusalCase{"SellReturnAboveCash", {Commodity(11)}, {Payment(0, 11)}, 3, "", "", 58},
        TRefusalCase{"UnknownOperation", {Commodity(1)}, {Payment(0, 1)}, 9, "", "", 2}),
    [](const ::testing::TestParamInfo<TRefusalCase>& p) { return std::string(p.param.name); });

// Trace: 10 + 2 + 3 = 15 and 20 - 5 = 15, so the total is 30. Taken 40 gives change 10, and cash
// goes from 100 to 130.
TEST_F(KKMTradeTest, ModifiersOnSeparateCommoditiesAndReturnsUseTheirOwnSums) {
  auto kkm = Register(R"({"cash_sum":100,"revenue":50})");
  // A markup on one commodity and a discount on the next are accepted.
  TRequest sale = Receipt({Commodity(10), Markup(2), Markup(3), Commodity(20), Discount(5)}, {}, 2,
                          R"(,"taken":{"bills":40,"coins":0})");
  ASSERT_EQ(kkm->TradeOperation(sale, emptyKKMOperator).ResultCode, 0);
  const auto& amounts = sale.ticket().amounts();
  EXPECT_EQ(MoneyOf(amounts.total()), 30);  // 30 - 5 + 5
  EXPECT_EQ(MoneyOf(amounts.taken()), 40);
  EXPECT_EQ(MoneyOf(amounts.change()), 10);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(13000));
  // A sell return with a discount lowers the revenue by the items sum.
  TRequest back = Receipt({Commodity(20), Discount(5)}, {Payment(1, 15)}, 3);
  ASSERT_EQ(kkm->TradeOperation(back, emptyKKMOperator).ResultCode, 0);
  EXPECT_FALSE(back.ticket().amounts().GetFieldHasValue(2));
  EXPECT_FALSE(back.ticket().amounts().GetFieldHasValue(3));
  EXPECT_EQ(kkm->get_cash_sum(), Cents(13000));
  EXPECT_EQ(kkm->get_revenue(), Cents(6000));
  EXPECT_EQ(kkm->get_non_nullable_sums()[3], Cents(1500));
}

// Total 30 against cash lines of 20 and 20, so 10 is change. The kept 30 goes entirely on the
// first cash line and the second line is sent as 0.
TEST_F(KKMTradeTest, CashKeptGoesOnTheFirstCashLineOnly) {
  auto kkm = Register();
  TRequest request = Receipt({Commodity(30)}, {Payment(0, 20), Payment(0, 20)});
  ASSERT_EQ(kkm->TradeOperation(request, emptyKKMOperator).ResultCode, 0);
  const TRequest sent = Recorded(0);
  const auto& payments = sent.ticket().paymentsList;
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(MoneyOf(payments[0].sum()), 30);
  EXPECT_EQ(MoneyOf(payments[1].sum()), 0);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(3000));
}

TEST_F(KKMTradeTest, ClockBehindTheJournalIsRefusedWith36) {
  auto kkm = Register();
  TRequest first = Receipt({Commodity(1)}, {Payment(0, 1)});
  ASSERT_EQ(kkm->TradeOperation(first, emptyKKMOperator).ResultCode, 0);
  // One second (1000 ms) before the first receipt's time. The register compares the new document's
  // time with the journal and refuses with 36 before sending. That is why there is still only one
  // request and one row.
  now_ = MSecsToDateTime(DateTimeToMSecs(now_) - 1000);
  TRequest second = Receipt({Commodity(1)}, {Payment(0, 1)});
  const TResultRecord result = kkm->TradeOperation(second, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 36);
  EXPECT_EQ(result.ResultText, "invalid_local_date");
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(CountRows("operations"), 1);
  EXPECT_NE(KKMLog(*kkm).find("IsCorrectInternalDateTime: [36] invalid_local_date"), std::string::npos);
}

// 72 hours is 259200000 ms. At 259199000 the receipt still passes and is made offline without any
// connection. At exactly 259200000 both the receipt and a money placement are refused with 18.
TEST_F(KKMTradeTest, SeventyTwoHoursOfflineRefuseDocuments) {
  const TDateTime start = EncodeDateTime(2026, 3, 1, 0, 0, 0);
  auto kkm = Register(R"({"is_offline":true,"offline_start_date":")" + FormatISODateTime(start) + R"("})");
  now_ = MSecsToDateTime(DateTimeToMSecs(start) + 259199000);  // one second short
  TRequest passes = Receipt({Commodity(1)}, {Payment(0, 1)});
  EXPECT_EQ(kkm->TradeOperation(passes, emptyKKMOperator).ResultCode, 0);
  now_ = MSecsToDateTime(DateTimeToMSecs(start) + 259200000);
  TRequest refused = Receipt({Commodity(1)}, {Payment(0, 1)});
  const TResultRecord result = kkm->TradeOperation(refused, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 18);
  EXPECT_EQ(result.ResultText, "kkm_in_offline_mode_too_long");
  EXPECT_EQ(kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(100), emptyKKMOperator).ResultCode, 18);
  EXPECT_EQ(CountRows("operations"), 1);  // only the receipt made in time, offline
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_NE(KKMLog(*kkm).find("OfflineQueueDurationCheck: [18] kkm_in_offline_mode_too_long (more than 72 hours)"),
            std::string::npos);
}

// The locale is switched to one whose decimal separator is a comma, and the QR sum must still read
// 12.50.
TEST_F(KKMTradeTest, LinkFailureCompletesTheReceiptOfflineWithItsQRText) {
  // Whatever the process's number format, the total has a decimal point.
  const char* old_locale = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old_locale ? old_locale : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  auto kkm = Register(R"({"offline_ticket_number":7})");
  BreakLink(*kkm);
  TRequest request = Receipt({Commodity(12.5)}, {Payment(0, 12.5)});
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  // The locale is restored right after the operation, before any assertion can end the test. If
  // the German locale is not installed, setlocale leaves the locale unchanged and the test runs
  // under the old one.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(result.ResultCode, 20);
  EXPECT_EQ(result.OFDResultCode, 0);
  EXPECT_EQ(result.OFDResultText, "ok(offline)");
  EXPECT_TRUE(kkm->get_is_offline());
  EXPECT_EQ(kkm->get_offline_start_date(), now_);
  // The stored offline number was 7, yet the first offline receipt gets 1001. A stored 5000, in
  // the test below, continues as 5001.
  EXPECT_EQ(kkm->get_offline_ticket_number(), 1001);
  EXPECT_EQ(request.ticket().offline_ticket_number(), 1001u);
  // The QR text is built from the offline number, the registration id "FNS42" from Register, the
  // sum with a point, and `now_`.
  const std::string qr = std::string(kReceiptCheckBaseURL) + "?&i=1001&f=FNS42&s=12.50&t=20260310T123045";
  EXPECT_EQ(request.ticket().printed_ticket(), qr);
  EXPECT_EQ(request.ticket().printed_document_number_old(), "1001");
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_offline, 1);
  EXPECT_EQ(journal[0].is_processed, 0);
  EXPECT_EQ(journal[0].request.ticket().printed_ticket(), qr);
  // The counters move even though the receipt was completed offline: document number 1 to 2, and
  // cash 0 to 12.50.
  EXPECT_EQ(kkm->get_shift_document_number(), 2);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1250));

  // Already offline: the next receipt is not sent and continues the numbers.
  server_->SetDefault(TBehaviour::Answer(Bytes(TicketAnswer(0, "ok").SaveToString())));
  kkm->SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
  TRequest next = Receipt({Commodity(1)}, {Payment(0, 1)});
  const TResultRecord second = kkm->TradeOperation(next, emptyKKMOperator);
  EXPECT_EQ(second.ResultCode, 0);
  EXPECT_EQ(next.ticket().offline_ticket_number(), 1002u);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

// A receipt completed offline after a link failure, whose outcome cannot be
// journaled (the write fails), is still answered with its offline number:
// that number is spent and the next offline receipt must not carry it too.
TEST_F(KKMTradeTest, OfflineNumberAnsweredWhenTheOutcomeWriteFailsIsNotGivenAgain) {
  // The fault is thrown when the offline outcome is written, after number 1001 has already been
  // answered to the caller.
  auto kkm = Register(R"({"cash_sum":10})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  BreakLink(*kkm);
  kkm->SetCompletionFault([] { throw std::runtime_error("disk full"); });
  TRequest first = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord result = kkm->TradeOperation(first, emptyKKMOperator);
  ASSERT_EQ(result.ResultCode, 20) << result.ResultText;
  EXPECT_EQ(first.ticket().offline_ticket_number(), 1001u);
  EXPECT_EQ(first.ticket().printed_document_number_old(), "1001");
  EXPECT_TRUE(kkm->get_is_offline());

  kkm->SetCompletionFault(nullptr);
  TRequest second = Receipt({Commodity(1)}, {Payment(0, 1)});
  // The register is still offline, so this receipt is completed offline too. Its number must
  // differ from the 1001 already handed out.
  ASSERT_EQ(kkm->TradeOperation(second, emptyKKMOperator).ResultCode, 0);
  EXPECT_NE(second.ticket().offline_ticket_number(), first.ticket().offline_ticket_number());
  EXPECT_GT(kkm->get_offline_ticket_number(), 1001);
}

TEST_F(KKMTradeTest, StoredOfflineNumberContinues) {
  auto kkm = Register(R"({"is_offline":true,"offline_ticket_number":5000})");
  TRequest request = Receipt({Commodity(1)}, {Payment(0, 1)});
  ASSERT_EQ(kkm->TradeOperation(request, emptyKKMOperator).ResultCode, 0);
  EXPECT_EQ(request.ticket().offline_ticket_number(), 5001u);
}

// Code 2 from the operator means a rejected token. The register marks itself with an invalid token
// and goes offline, and the receipt is completed offline as 42 with the first offline number. It
// is queued unprocessed, for the replay.
TEST_F(KKMTradeTest, RejectedTokenForcesOfflineAndSucceedsAs42) {
  auto kkm = Register();
  server_->Push(TBehaviour::Answer(Bytes(TicketAnswer(2, "bad token").SaveToString())));
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 42);
  EXPECT_EQ(result.ResultText, "invalid_token");
  EXPECT_EQ(result.OFDResultText, "ok(offline)");
  EXPECT_TRUE(kkm->get_is_invalid_token());
  EXPECT_TRUE(kkm->get_is_offline());
  EXPECT_EQ(request.ticket().offline_ticket_number(), 1001u);
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_offline, 1);
  EXPECT_EQ(journal[0].is_processed, 0);
  EXPECT_NE(KKMLog(*kkm).find("Forced offline mode!"), std::string::npos);
}

// Trace: answer code 15 gives 62. The text is trimmed to "Blocked by the operator", and only the
// two INFO ads are appended, each after CRLF. All three ads are kept in GetAdsInfo. Nothing is
// journaled, and the document number stays 1.
TEST_F(KKMTradeTest, BlockedRegisterAnswers62WithTheBlockingTextAndAds) {
  auto kkm = Register();
  TResponse answer = TicketAnswer(15, "  Blocked by the operator ");
  AddAd(answer, proto::common::TICKET_AD_INFO, "Call 100");
  AddAd(answer, proto::common::TICKET_AD_OFD, "not shown");
  AddAd(answer, proto::common::TICKET_AD_INFO, "Visit us");
  server_->Push(TBehaviour::Answer(Bytes(answer.SaveToString())));
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 62);
  EXPECT_EQ(result.ResultText, "Blocked by the operator\r\nCall 100\r\nVisit us");
  EXPECT_EQ(result.OFDResultCode, 15);
  EXPECT_TRUE(kkm->get_is_blocked());
  EXPECT_EQ(kkm->get_blocked_info(), result.ResultText);
  EXPECT_EQ(kkm->GetAdsInfo().size(), 3u);
  EXPECT_EQ(CountRows("operations"), 0);
  EXPECT_EQ(kkm->get_shift_document_number(), 1);
  // The next answer without advertisements empties them.
  ASSERT_EQ(kkm->TradeOperation(request, emptyKKMOperator).ResultCode, 0);
  EXPECT_TRUE(kkm->GetAdsInfo().empty());
  EXPECT_FALSE(kkm->get_is_blocked());
}

// Code 17 gives 77, but unlike other refusals the document counts. It is journaled as processed,
// the document number moves to 2, and cash rises by 5.
TEST_F(KKMTradeTest, SameTaxpayerAnswerIsJournaledAndCounted) {
  auto kkm = Register();
  server_->Push(TBehaviour::Answer(Bytes(TicketAnswer(17, "same").SaveToString())));
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 77);
  EXPECT_EQ(result.ResultText, "same_taxpayer_and_customer");
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_processed, 1);
  EXPECT_EQ(kkm->get_shift_document_number(), 2);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(500));
}

TEST_F(KKMTradeTest, OtherOperatorCodesAnswer1AndJournalNothing) {
  auto kkm = Register();
  // 258 is not a rejected token: its low byte is 2, its decision is "other".
  for (uint32_t code : {3u, 258u}) {
    server_->Push(TBehaviour::Answer(Bytes(TicketAnswer(code, "no way").SaveToString())));
    TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
    const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
    EXPECT_EQ(result.ResultCode, 1) << code;
    EXPECT_EQ(result.ResultText, "OFD response: [" + std::to_string(code & 0xFF) + "] no way");
    EXPECT_EQ(result.OFDResultCode, code & 0xFF);
    EXPECT_FALSE(kkm->get_is_invalid_token());
    EXPECT_FALSE(kkm->get_is_offline());
  }
  EXPECT_EQ(CountRows("operations"), 0);
  EXPECT_EQ(kkm->get_shift_document_number(), 1);
}

// An undecodable answer gives 28 and completes the receipt offline, queued unprocessed, like a
// link failure.
TEST_F(KKMTradeTest, UndecodableAnswerIsCompletedOfflineAndQueued) {
  auto kkm = Register();
  server_->Push(TBehaviour::Garbage());
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 28);
  EXPECT_EQ(result.OFDResultText, "ok(offline)");
  EXPECT_TRUE(kkm->get_is_offline());
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_offline, 1);
  EXPECT_EQ(journal[0].is_processed, 0);

  // The replay sends the queued row once, under the number the unreadable
  // exchange carried; a second pass has nothing left to send.
  ASSERT_EQ(server_->Requests().size(), 1u);
  // The queued row keeps the request number of the unreadable exchange. The replay must reuse it,
  // so the operator sees the same request again and not a new document.
  const uint16_t number = server_->Requests()[0].header.ReqNum;
  kkm->CheckOfflineQueue(false);
  kkm->CheckOfflineQueue(false);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header.ReqNum, number);
  EXPECT_EQ(Journal()[0].is_processed, 1);
  EXPECT_FALSE(kkm->get_is_offline());
}

// An error once the operator's answer has been read is not a link failure:
// the operator holds the document, so it is journaled as answered and never
// queued for a second sending.
TEST_F(KKMTradeTest, ErrorAfterTheAnswerIsReadLeavesTheDocumentAsTheOperatorTookIt) {
  // The fault is thrown after the operator's answer is read. The receipt stays online with result
  // 0, no offline number is taken, and cash goes from 10 to 15. The answer's receipt is journaled
  // as processed, so the replay below finds nothing to send.
  auto kkm = Register(R"({"cash_sum":10})");
  kkm->SetAnswerFault([] { throw std::runtime_error("handling failed"); });
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 0) << result.ResultText;
  EXPECT_EQ(result.OFDResultCode, 0);
  EXPECT_FALSE(kkm->get_is_offline());
  EXPECT_EQ(kkm->get_offline_ticket_number(), 0);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1500));
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_offline, 0);
  EXPECT_EQ(journal[0].is_processed, 1);
  EXPECT_NE(KKMLog(*kkm).find("Answer handling error: ["), std::string::npos);

  kkm->SetAnswerFault(nullptr);
  kkm->CheckOfflineQueue(false);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Trace: a deposit of 5.25 takes cash from 10 to 15.25. The sent placement carries the cashier's
// code 4 and name, and document number 1. The ResultText is the placement as JSON, with the sum as
// 5 bills and 25 coins.
TEST_F(KKMTradeTest, MoneyPlacementDepositAndWithdrawal) {
  auto kkm = Register(R"({"cash_sum":10})");
  server_->SetDefault(TBehaviour::Answer(Bytes(Answer(proto::message::COMMAND_MONEY_PLACEMENT, 0).SaveToString())));
  TKKMOperator cashier;
  cashier.ID = 4;
  cashier.name = "Ann";
  const TResultRecord deposit = kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(525), cashier);
  ASSERT_EQ(deposit.ResultCode, 0) << deposit.ResultText;
  EXPECT_NE(deposit.ResultText.find(R"("operation":0)"), std::string::npos) << deposit.ResultText;
  EXPECT_NE(deposit.ResultText.find(R"("sum":{"bills":5,"coins":25})"), std::string::npos);
  const TRequest sent = Recorded(0);
  EXPECT_EQ(sent.money_placement().operator_().code(), 4u);
  EXPECT_EQ(sent.money_placement().operator_().name(), "Ann");
  EXPECT_EQ(sent.money_placement().printed_document_number(), 1u);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1525));
  EXPECT_EQ(kkm->get_shift_document_number(), 2);

  // Exactly the cash passes; a cent more is refused.
  const TResultRecord too_much = kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_WITHDRAWAL, Cents(1526), cashier);
  EXPECT_EQ(too_much.ResultCode, 58);
  EXPECT_EQ(too_much.ResultText, "not_enough_cash");
  EXPECT_EQ(too_much.OFDResultCode, 14);
  EXPECT_EQ(too_much.OFDResultText, "Protocol error: Not enough cash");
  EXPECT_EQ(server_->Requests().size(), 1u);
  const TResultRecord all = kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_WITHDRAWAL, Cents(1525), cashier);
  EXPECT_EQ(all.ResultCode, 0);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(0));
  EXPECT_EQ(CountRows("operations"), 2);

  // A negative sum gives 53, and placement type 2, outside the deposit and withdrawal values,
  // gives 2. Neither reaches the operator, so there are still only two requests.
  EXPECT_EQ(kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(-100), cashier).ResultCode, 53);
  EXPECT_EQ(kkm->MoneyPlacement(static_cast<proto::report::TMoneyPlacementEnum>(2), Cents(100), cashier).ResultCode, 2);
  EXPECT_EQ(server_->Requests().size(), 2u);
}

// Completed offline, the placement's text is the placement as journaled,
// whether the link failed or the answer could not be read.
TEST_F(KKMTradeTest, MoneyPlacementCompletedOfflineTellsItsPlacement) {
  // Each case gets a fresh register. The garbage answer is queued for its first exchange, or its
  // link is broken before the deposit.
  const struct {
    const char* what;
    bool unreadable;
    uint8_t code;
  } cases[] = {{"link failure", false, 20}, {"unreadable answer", true, 28}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto kkm = Register();
    if (c.unreadable) {
      server_->Push(TBehaviour::Garbage());
    } else {
      BreakLink(*kkm);
    }
    const TResultRecord result =
        kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(300), emptyKKMOperator);
    EXPECT_EQ(result.ResultCode, c.code);
    EXPECT_EQ(result.OFDResultCode, 0);
    // The offline completion answers with the journaled placement JSON, where is_offline is true,
    // instead of an operator answer.
    EXPECT_NE(result.ResultText.find(R"("is_offline":true)"), std::string::npos) << result.ResultText;
    EXPECT_TRUE(kkm->get_is_offline());
    EXPECT_EQ(kkm->get_cash_sum(), Cents(300));
  }
}

// The journal fault throws inside the transaction that writes the row ahead and moves the
// counters. Result 19, no row, no request sent, and both the object and the stored row keep
// document number 1 and cash 10.
TEST_F(KKMTradeTest, JournalRowAndCountersChangeTogetherOrNotAtAll) {
  auto kkm = Register(R"({"cash_sum":10})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  kkm->SetJournalFault([] { throw std::runtime_error("power cut"); });
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord failed = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(failed.ResultCode, 19);
  EXPECT_EQ(CountRows("operations"), 0);
  // Nothing the journal does not hold reaches the operator.
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1000));
  EXPECT_EQ(kkm->get_shift_document_number(), 1);
  EXPECT_NE(StoredRow(kkm->ID).find("\"shift_document_number\":1,"), std::string::npos);
  EXPECT_NE(StoredRow(kkm->ID).find("\"cash_sum\":10,"), std::string::npos);

  // The same failure offline: no counter moves and the offline number is
  // given again to the next receipt.
  BreakLink(*kkm);
  TRequest offline = Receipt({Commodity(5)}, {Payment(0, 5)});
  EXPECT_EQ(kkm->TradeOperation(offline, emptyKKMOperator).ResultCode, 19);
  EXPECT_EQ(kkm->get_offline_ticket_number(), 0);
  EXPECT_FALSE(kkm->get_is_offline());
  EXPECT_EQ(CountRows("operations"), 0);

  // Without the fault, the link failure completes the receipt offline (20). It takes the first
  // offline number, 1001, which the failed attempt did not spend. The stored row shows document
  // number 2, cash 15, and the offline number, all from the same commit.
  kkm->SetJournalFault(nullptr);
  TRequest again = Receipt({Commodity(5)}, {Payment(0, 5)});
  EXPECT_EQ(kkm->TradeOperation(again, emptyKKMOperator).ResultCode, 20);
  EXPECT_EQ(again.ticket().offline_ticket_number(), 1001u);
  EXPECT_EQ(CountRows("operations"), 1);
  // Committed together: the stored row already has the moved counters.
  const std::string row = StoredRow(kkm->ID);
  EXPECT_NE(row.find("\"shift_document_number\":2,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"cash_sum\":15,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"offline_ticket_number\":1001,"), std::string::npos) << row;
}

// The write-ahead row is committed without waiting for the disk and then
// flushed: when that flush fails, nothing is sent and the row and the
// counters it moved are taken back, as if the commit itself had failed.
TEST_F(KKMTradeTest, FailedFlushOfTheWriteAheadRowSendsNothingAndTakesItBack) {
  // The flush after the commit fails. The row and the counters are taken back as if the commit had
  // failed: 19, no request, cash 10, document number 1. The stored row stays online, with
  // is_offline false.
  auto kkm = Register(R"({"cash_sum":10})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  // The shared flush count is read before the exchange, so the later rise shows that the
  // successful attempt flushed its row before sending.
  const unsigned long flushes = DBSharedFlushCount();
  kkm->SetWriteAheadFlushFault([] { throw EDBError("disk I/O error", 10); });
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  EXPECT_EQ(kkm->TradeOperation(request, emptyKKMOperator).ResultCode, 19);
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(CountRows("operations"), 0);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1000));
  EXPECT_EQ(kkm->get_shift_document_number(), 1);
  EXPECT_FALSE(kkm->get_is_offline());
  EXPECT_NE(StoredRow(kkm->ID).find("\"shift_document_number\":1,"), std::string::npos);
  EXPECT_NE(StoredRow(kkm->ID).find("\"is_offline\":false"), std::string::npos) << StoredRow(kkm->ID);

  kkm->SetWriteAheadFlushFault(nullptr);
  TRequest again = Receipt({Commodity(5)}, {Payment(0, 5)});
  ASSERT_EQ(kkm->TradeOperation(again, emptyKKMOperator).ResultCode, 0);
  // The row went to the disk before the exchange.
  EXPECT_GT(DBSharedFlushCount(), flushes);
  ASSERT_EQ(server_->Requests().size(), 1u);
  // The failed attempt did not use up document number 1: the first document actually sent carries
  // it.
  EXPECT_EQ(Recorded(0).ticket().shift_document_number(), 1u);
  EXPECT_EQ(CountRows("operations"), 1);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1500));
}

// When the flush of the write-ahead row fails and the row cannot be taken
// back either, the row stays queued and the replay will send it under its
// request number: that number is spent, and the next document must not be
// given it again, or the operator takes the second document for a repeat
// of the first.
TEST_F(KKMTradeTest, WriteAheadRowThatCannotBeTakenBackKeepsItsNumberToItself) {
  // The stored request number is 40. The trigger makes every delete from the journal abort, so the
  // row written ahead cannot be taken back after the flush fault.
  auto kkm = Register(R"({"cash_sum":10,"req_num":40})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  {
    TDBQuery query(db_.get());
    DBExecSQL(query,
              "CREATE TRIGGER `keep_rows` BEFORE DELETE ON `operations` "
              "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  }
  kkm->SetWriteAheadFlushFault([] { throw EDBError("disk I/O error", 10); });
  TRequest first = Receipt({Commodity(5)}, {Payment(0, 5)});
  // The results are not checked: the test is only about the request numbers the two queued rows
  // keep.
  kkm->TradeOperation(first, emptyKKMOperator);
  kkm->SetWriteAheadFlushFault(nullptr);
  TRequest second = Receipt({Commodity(5)}, {Payment(0, 5)});
  kkm->TradeOperation(second, emptyKKMOperator);

  const auto rows = Journal();
  // Both rows are left queued. The second gets a request number different from the one the first
  // row still holds.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].is_processed, 0);
  EXPECT_EQ(rows[1].is_processed, 0);
  EXPECT_NE(rows[0].req_num, rows[1].req_num);

  // The replay sends both documents, each under a number of its own.
  kkm->CheckOfflineQueue(false);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].header.ReqNum, requests[1].header.ReqNum);
}

// While the operator reads the document, the journal already holds it as a
// queued row with its request number, and the register's row the counters
// it moves: a crash during the exchange leaves a row the replay sends.
TEST_F(KKMTradeTest, DocumentIsQueuedInTheJournalBeforeItIsSent) {
  auto kkm = Register(R"({"cash_sum":10})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  std::vector<TJournalRow> during;
  std::string row_during;
  // The fake operator reads the journal and the register row while the exchange is still open.
  // This shows the state a crash at that moment would leave.
  server_->Push(TBehaviour::Respond([&](const fake_ofd::TRecordedRequest&) {
    during = Journal();
    row_during = StoredRow(kkm->ID);
    return Bytes(TicketAnswer(0, "ok").SaveToString());
  }));
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  ASSERT_EQ(kkm->TradeOperation(request, emptyKKMOperator).ResultCode, 0);
  ASSERT_EQ(server_->Requests().size(), 1u);
  const uint16_t number = server_->Requests()[0].header.ReqNum;

  // Before the answer, the row is queued as offline and unprocessed, under the request number sent
  // and with document number 1. The register row already has document number 2, cash 15, offline
  // set, and that request number.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].is_offline, 1);
  EXPECT_EQ(during[0].is_processed, 0);
  EXPECT_EQ(during[0].req_num, number);
  EXPECT_EQ(during[0].shift_document_number, 1);
  EXPECT_NE(row_during.find("\"shift_document_number\":2,"), std::string::npos) << row_during;
  EXPECT_NE(row_during.find("\"cash_sum\":15,"), std::string::npos) << row_during;
  EXPECT_NE(row_during.find("\"is_offline\":true,"), std::string::npos) << row_during;
  EXPECT_NE(row_during.find("\"req_num\":" + std::to_string(number) + ","), std::string::npos) << row_during;

  // The answer completes the same row.
  const auto after = Journal();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].is_offline, 0);
  EXPECT_EQ(after[0].is_processed, 1);
  EXPECT_EQ(after[0].request.ticket().printed_ticket(), "http://qr/555");
  const std::string row = StoredRow(kkm->ID);
  EXPECT_NE(row.find("\"is_offline\":false,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"cash_sum\":15,"), std::string::npos) << row;
  EXPECT_FALSE(kkm->get_is_offline());
}

// A failure between the operator's answer and its journaling (a crash)
// leaves the row queued: the register, started again from its stored row,
// sends the operator the same request under the same number, and the next
// document takes the next number.
TEST_F(KKMTradeTest, RowLeftQueuedAfterTheAnswerIsReplayedUnderItsNumber) {
  auto kkm = Register(R"({"cash_sum":10})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  // The fault throws after the answer is read, before the completion is written. The caller still
  // gets 0, but the row stays queued and the stored register row still says offline.
  kkm->SetCompletionFault([] { throw std::runtime_error("power cut"); });
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 0) << result.ResultText;
  const int32_t id = kkm->ID;
  // An empty connection name keeps the destroyed object from writing its row, so the new object
  // sees only what was committed.
  kkm->SetDBConnectionName("");  // gone without saving, as in a crash
  kkm.reset();

  // The register is rebuilt from its stored row alone. Offline, cash 15 and document number 2 all
  // come from the write-ahead commit.
  auto again = std::make_unique<TKKMObject>();
  again->AssignFromJSON(StoredRow(id));
  again->ID = id;
  again->SetDBConnectionName(kBrevantoDBConnection);
  again->SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
  again->SetClock([this] { return now_; });
  EXPECT_TRUE(again->get_is_offline());
  EXPECT_EQ(again->get_cash_sum(), Cents(1500));
  EXPECT_EQ(again->get_shift_document_number(), 2);
  // The replay sends the queued row under the original request number, with document number 1. It
  // then marks the row processed and brings the register back online.
  again->CheckOfflineQueue(false);
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header.ReqNum, requests[0].header.ReqNum);
  EXPECT_EQ(Recorded(1).ticket().shift_document_number(), 1u);
  EXPECT_FALSE(again->get_is_offline());
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].is_processed, 1);

  // The next document takes a new request number and document number 2, and cash goes from 15 to
  // 20.
  TRequest next = Receipt({Commodity(5)}, {Payment(0, 5)});
  ASSERT_EQ(again->TradeOperation(next, emptyKKMOperator).ResultCode, 0);
  requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].header.ReqNum, requests[0].header.ReqNum);
  EXPECT_EQ(Recorded(2).ticket().shift_document_number(), 2u);
  EXPECT_EQ(again->get_cash_sum(), Cents(2000));
}

// A receipt the operator answered whose completion could not be written
// stays queued as it was written ahead, without its printed form. The
// replay's answer gives the row the number and check text the operator
// gave, as a completed receipt's row has them: the receipt is found by that
// number and reprinted with it.
TEST_F(KKMTradeTest, ReplayedRowLeftQueuedAfterTheAnswerTakesThePrintedNumber) {
  // The completion fault leaves the answered receipt queued, without the operator's number or QR
  // text. The replay's answer must fill them in, so that the row matches a receipt completed
  // online.
  auto kkm = Register(R"({"cash_sum":10})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  kkm->SetCompletionFault([] { throw std::runtime_error("disk full"); });
  TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
  ASSERT_EQ(kkm->TradeOperation(request, emptyKKMOperator).ResultCode, 0);
  kkm->SetCompletionFault(nullptr);
  ASSERT_TRUE(kkm->get_is_offline());

  kkm->CheckOfflineQueue(false);
  ASSERT_EQ(server_->Requests().size(), 2u);
  EXPECT_FALSE(kkm->get_is_offline());
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].is_processed, 1);
  EXPECT_EQ(journal[0].request.ticket().printed_document_number_old(), "OFD-555");
  EXPECT_EQ(journal[0].request.ticket().printed_ticket(), "http://qr/555");
}

// An operator refusal takes back the queued row and every counter it moved.
TEST_F(KKMTradeTest, RefusedDocumentLeavesNoRowAndNoMovedCounter) {
  // Both refusals run on the same register in turn. After each one there is no row, cash is back
  // to 10, the register is online, and the stored row holds document number 1 and cash 10.
  auto kkm = Register(R"({"cash_sum":10})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  const struct {
    const char* what;
    TResponse answer;
    uint8_t code;
  } cases[] = {{"other code", TicketAnswer(3, "no"), 1}, {"blocked", TicketAnswer(15, "blocked"), 62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->Push(TBehaviour::Answer(Bytes(c.answer.SaveToString())));
    TRequest request = Receipt({Commodity(5)}, {Payment(0, 5)});
    EXPECT_EQ(kkm->TradeOperation(request, emptyKKMOperator).ResultCode, c.code);
    EXPECT_EQ(CountRows("operations"), 0);
    EXPECT_EQ(kkm->get_cash_sum(), Cents(1000));
    EXPECT_FALSE(kkm->get_is_offline());
    const std::string row = StoredRow(kkm->ID);
    EXPECT_NE(row.find("\"shift_document_number\":1,"), std::string::npos) << row;
    EXPECT_NE(row.find("\"cash_sum\":10,"), std::string::npos) << row;
    EXPECT_NE(row.find("\"is_offline\":false,"), std::string::npos) << row;
  }
}

// A shift close moves the register into its next shift in the transaction
// that queues its row, so a crash during the exchange cannot leave the
// register counting in a shift the operator holds closed; a refused close
// leaves the shift open.
TEST_F(KKMTradeTest, ShiftCloseIsJournaledAheadWithTheNextShift) {
  // The shift is open (shift_state 1) in shift 4, at document 9.
  auto kkm = Register(R"({"shift_state":1,"fr_shift_number":4,"shift_document_number":9,"revenue":5})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  std::string row_during;
  // The row read during the exchange already shows shift 5 and document number 1. The move into
  // the next shift was committed with the queued row, before the operator answered.
  server_->Push(TBehaviour::Respond([&](const fake_ofd::TRecordedRequest&) {
    row_during = StoredRow(kkm->ID);
    return Bytes(Answer(proto::message::COMMAND_CLOSE_SHIFT, 0).SaveToString());
  }));
  proto::report::TZXReport report;
  ASSERT_EQ(kkm->ZXReport(proto::report::REPORT_Z, report, emptyKKMOperator).ResultCode, 0);
  EXPECT_NE(row_during.find("\"fr_shift_number\":5,"), std::string::npos) << row_during;
  EXPECT_NE(row_during.find("\"shift_document_number\":1,"), std::string::npos) << row_during;
  // Once the close is answered, the shift is closed, revenue is reset to 0, and one journal row
  // remains.
  EXPECT_EQ(kkm->get_fr_shift_number(), 5);
  EXPECT_EQ(kkm->get_shift_state(), ssClosed);
  EXPECT_EQ(kkm->get_revenue(), Cents(0));
  EXPECT_EQ(CountRows("operations"), 1);

  // The shift is reopened locally. A close refused with code 3 gives result 1, and the committed
  // shift number 5, the open state and the single row all stay as they were.
  kkm->DoOpenShift();
  server_->Push(TBehaviour::Answer(Bytes(Answer(proto::message::COMMAND_CLOSE_SHIFT, 3, "no").SaveToString())));
  EXPECT_EQ(kkm->ZXReport(proto::report::REPORT_Z, report, emptyKKMOperator).ResultCode, 1);
  EXPECT_EQ(kkm->get_fr_shift_number(), 5);
  EXPECT_EQ(kkm->get_shift_state(), ssOpened);
  EXPECT_EQ(CountRows("operations"), 1);
  const std::string row = StoredRow(kkm->ID);
  EXPECT_NE(row.find("\"fr_shift_number\":5,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"shift_state\":1,"), std::string::npos) << row;
}

TEST_F(KKMTradeTest, LongShiftIsLoggedAndAMoneyPlacementGoesOnInIt) {
  // The shift was opened exactly 24 hours (86,400,000 ms) before `now_`. That is enough for the
  // log line, but the deposit still passes and the shift keeps its open date.
  const TDateTime opened = MSecsToDateTime(DateTimeToMSecs(now_) - 24LL * 3600 * 1000);
  auto kkm = Register(R"({"shift_state":1,"shift_open_date":")" + FormatISODateTime(opened) + R"("})");
  server_->SetDefault(TBehaviour::Answer(Bytes(Answer(proto::message::COMMAND_MONEY_PLACEMENT, 0).SaveToString())));
  EXPECT_EQ(kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(100), emptyKKMOperator).ResultCode, 0);
  EXPECT_EQ(kkm->get_shift_open_date(), opened);
  EXPECT_NE(KKMLog(*kkm).find("ShiftDurationCheck: more than 24 hours"), std::string::npos);
}

// The register is offline, but an information request is still sent over the working link. The
// token rejection (code 2) gives 42, the operator's text reaches `answer`, and the register simply
// stays offline.
TEST_F(KKMTradeTest, InformationRequestsAreNeverCompletedOfflineWhileTheLinkWorks) {
  auto kkm = Register(R"({"is_offline":true})");
  server_->SetDefault(TBehaviour::Answer(Bytes(Answer(proto::message::COMMAND_INFO, 2, "bad token").SaveToString())));
  TRequest info;
  info.command(proto::message::COMMAND_INFO);
  TResponse answer;
  const TResultRecord result = kkm->SendRequest(info, answer, emptyKKMOperator, -1, 0);
  EXPECT_EQ(result.ResultCode, 42);
  EXPECT_EQ(server_->ConnectionCount(), 1u);  // sent although the register is offline
  EXPECT_EQ(answer.result().result_text(), "bad token");
  EXPECT_TRUE(kkm->get_is_offline());
}

// There is no offline form of an information request. A link failure gives 20 with OFD code 255
// and its own text, and the register does not go offline.
TEST_F(KKMTradeTest, InformationRequestWhoseLinkFailsCannotBeDoneOffline) {
  auto kkm = Register();
  BreakLink(*kkm);
  TRequest info;
  info.command(proto::message::COMMAND_INFO);
  TResponse answer;
  const TResultRecord result = kkm->SendRequest(info, answer, emptyKKMOperator, -1, 0);
  EXPECT_EQ(result.ResultCode, 20);
  EXPECT_EQ(result.OFDResultCode, 255);
  EXPECT_EQ(result.OFDResultText, "unable_to_load_info_in_offline_mode");
  EXPECT_FALSE(kkm->get_is_offline());  // information requests never change the offline state
}

}  // namespace
