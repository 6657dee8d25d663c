// GetDocument on a started processor: reprints of receipts, shift closes,
// reports and money placements found by shift and document number, and the
// refusals before and after the journal is read.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/unit/service/register_operations_fixture.h"

namespace {

using namespace register_ops_test;

// Builds on RegisterOperationsTest with helpers that ask GetDocument for a reprint, sell a
// one-line receipt, and read a document's shift and number back from the `operations` journal, so
// each test can reprint exactly what it just made.
class DocumentReprintTest : public RegisterOperationsTest {
 protected:
  // Writes `kkm_ofd_id` into the numbers object before the call, overwriting any value already
  // there; only the refusal test passes an id other than kOfdId, to show the register is looked up
  // before the numbers are checked.
  json Reprint(const std::string& pin, json numbers, brevanto::THttpResponse* out = nullptr,
               uint32_t ofd_id = kOfdId) {
    numbers["kkm_ofd_id"] = ofd_id;
    return Call(&TBrevantoProcessor::GetDocument, pin, numbers, out);
  }
  // Always uses the cashier's PIN, so `operator_name` in every reprint made through this overload
  // is the cashier's.
  json Reprint(int shift, int document, brevanto::THttpResponse* out = nullptr) {
    return Reprint(kCashierPin, json{{"fr_shift_number", shift}, {"shift_document_number", document}}, out);
  }
  // The item price, item sum, the single payment of type 0 and the total are all `sum`; Receipt(2,
  // 12.5) is one 12.5 tea paid in full. The tests then find its journal row under command 1,
  // whatever `operation` was sent.
  json Receipt(int operation, double sum) {
    const json body{
        {"kkm_ofd_id", kOfdId},
        {"operation", operation},
        {"items", json::array({json{{"type", 1},
                                    {"commodity",
                                     {{"name", "Tea"}, {"section_code", "1"}, {"quantity", 1}, {"price", sum},
                                      {"sum", sum}}}}})},
        {"payments", json::array({json{{"type", 0}, {"sum", sum}}})},
        {"amounts", {{"total", sum}}}};
    return Call(&TBrevantoProcessor::TradeOperation, kCashierPin, body);
  }
  // Shift and document number of the newest journal row of `command`.
  std::pair<int, int> Numbers(int command) {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    // Stays {-1, -1} when no row has that command, which the callers' ASSERT_GT(document, 0) turns
    // into a failure.
    std::pair<int, int> numbers{-1, -1};
    {
      TDBQuery q(c.get());
      // Descending ID puts the newest row first, and only that first row is read.
      DBQueryOpenWithParams(q,
                            "SELECT `fr_shift_number`, `shift_document_number` FROM `operations` "
                            "WHERE `command` = :p0 ORDER BY `ID` DESC",
                            {command});
      if (!q.IsEmpty()) {
        numbers = {static_cast<int>(q.FieldByName("fr_shift_number").AsInteger()),
                   static_cast<int>(q.FieldByName("shift_document_number").AsInteger())};
      }
    }
    // The query lives in the inner block, so it is closed before its connection is handed back.
    FreeDBConnection(c);
    return numbers;
  }
};

TEST_F(DocumentReprintTest, ReceiptIsReprintedAsItWasAnswered) {
  StoreRegister();
  // The answer to the sale is kept whole so its fiscal id, QR code and body can be compared with
  // the reprint.
  const json sold = Receipt(2, 12.5);
  ASSERT_EQ(sold.at("response_code"), 0) << sold.dump();
  const auto [shift, document] = Numbers(1);
  ASSERT_GT(document, 0);

  brevanto::THttpResponse r;
  const json answer = Reprint(shift, document, &r);
  ASSERT_EQ(r.status, 200) << r.content;
  EXPECT_EQ(answer.at("response_code"), 0);
  const json& data = answer.at("response_data");
  const json& original = sold.at("response_data");
  EXPECT_EQ(data.at("command_type"), 1);
  EXPECT_EQ(data.at("fiscal_id"), original.at("fiscal_id"));
  EXPECT_EQ(data.at("qr_code"), original.at("qr_code"));
  // The reprint names the cashier who asked for it, who here also sold the receipt.
  EXPECT_EQ(data.at("operator_name"), "Cashier Ann");
  EXPECT_EQ(data.at("body"), original.at("body"));
  EXPECT_EQ(data.at("reg_info").at("kkm").at("fns_kkm_id"), "FNS42");
  // Nothing is sent for a reprint.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(DocumentReprintTest, ReportsAndPlacementsAreReprintedWithTheirCommandAndBody) {
  StoreRegister();
  // A placement of 80 with operation 0; its reprint below must show that sum under `sum.bills`.
  ASSERT_EQ(Call(&TBrevantoProcessor::MoneyPlacement, kAdminPin,
                 json{{"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 80}})
                .at("response_code"),
            0);
  const json x = Call(&TBrevantoProcessor::ZXReport, kAdminPin, json{{"kkm_ofd_id", kOfdId}, {"report_type", 1}});
  ASSERT_EQ(x.at("response_code"), 0) << x.dump();
  const json z = Call(&TBrevantoProcessor::ZXReport, kAdminPin, json{{"kkm_ofd_id", kOfdId}, {"report_type", 0}});
  ASSERT_EQ(z.at("response_code"), 0) << z.dump();

  struct Case {
    int command;
    const json* report;  // the report answer whose body the reprint repeats
  };
  // The placement is journaled as command 6 and has no report to compare with; the report_type 1
  // answer is journaled as command 3 and the report_type 0 answer as command 2.
  const std::vector<Case> cases = {{6, nullptr}, {3, &x}, {2, &z}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto [shift, document] = Numbers(c.command);
    ASSERT_GT(document, 0);
    brevanto::THttpResponse r;
    const json answer = Reprint(shift, document, &r);
    ASSERT_EQ(r.status, 200) << r.content;
    const json& data = answer.at("response_data");
    EXPECT_EQ(data.at("command_type"), c.command);
    // The documents were made with the Administrator's PIN, yet the reprint carries the caller's
    // name.
    EXPECT_EQ(data.at("operator_name"), "Cashier Ann");  // the caller of the reprint
    EXPECT_EQ(data.at("ads_info"), json::array());
    ASSERT_TRUE(data.at("body").is_object()) << data.dump();
    if (c.report != nullptr) {
      EXPECT_EQ(data.at("body").at("shift_number"), c.report->at("response_data").at("body").at("shift_number"));
      EXPECT_EQ(data.at("body").at("cash_sum"), c.report->at("response_data").at("body").at("cash_sum"));
    } else {
      EXPECT_EQ(data.at("body").at("operation"), 0);
      EXPECT_EQ(data.at("body").at("sum").at("bills"), 80);
    }
  }
}

TEST_F(DocumentReprintTest, NumbersNotAboveZeroAreRefusedAfterTheRegisterIsTaken) {
  StoreRegister();
  struct Case {
    json numbers;
    uint32_t ofd_id;
    int code;
    int status;
  };
  // Zero, negative or absent numbers all give code 2 with status 400 when the register exists. In
  // the last case the numbers are also bad, but the unknown register id 1 gives code 17 first.
  const std::vector<Case> cases = {
      {json{{"fr_shift_number", 0}, {"shift_document_number", 1}}, kOfdId, 2, 400},
      {json{{"fr_shift_number", 1}, {"shift_document_number", 0}}, kOfdId, 2, 400},
      {json{{"fr_shift_number", -3}, {"shift_document_number", 1}}, kOfdId, 2, 400},
      {json::object(), kOfdId, 2, 400},
      // The register is looked for first.
      {json{{"fr_shift_number", 0}, {"shift_document_number", 0}}, 1, 17, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbers.dump());
    brevanto::THttpResponse r;
    const json answer = Reprint(kCashierPin, c.numbers, &r, c.ofd_id);
    EXPECT_EQ(answer.at("response_code"), c.code);
    EXPECT_EQ(r.status, c.status);
    // No refusal may leave the register in the busy list.
    EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
  }
}

TEST_F(DocumentReprintTest, JournalFailuresAndRowsThatAreNoDocumentKeepTheirCodes) {
  StoreRegister();
  brevanto::THttpResponse r;
  // With nothing in the journal the lookup answers code 37, `operation_not_found`, as a server
  // error.
  json answer = Reprint(1, 1, &r);
  EXPECT_EQ(answer.at("response_code"), 37);
  EXPECT_EQ(answer.at("response_data"), "operation_not_found");
  EXPECT_EQ(r.status, 500);

  ASSERT_EQ(Receipt(2, 5).at("response_code"), 0);
  const auto [receipt_shift, receipt_document] = Numbers(1);
  // Bytes of 0xFF cannot be read as JSON text, so the found receipt row now fails to load and must
  // give code 19, `db_error`.
  Exec("UPDATE `operations` SET `request_data` = X'FFFFFFFF', `response_data` = X'FFFFFFFF' WHERE `command` = 1");
  answer = Reprint(receipt_shift, receipt_document, &r);
  EXPECT_EQ(answer.at("response_code"), 19);
  EXPECT_EQ(answer.at("response_data"), "db_error");
  EXPECT_EQ(r.status, 500);
  // A locally built section report is journaled, but was never a document.
  ASSERT_EQ(Call(&TBrevantoProcessor::ZXReport, kAdminPin, json{{"kkm_ofd_id", kOfdId}, {"report_type", 2}})
                .at("response_code"),
            0);
  // Report type 2 is journaled under command 128; finding that row still gives code 37, because it
  // is not a document that can be reprinted.
  const auto [shift, document] = Numbers(128);
  ASSERT_GT(document, 0);
  answer = Reprint(shift, document, &r);
  EXPECT_EQ(answer.at("response_code"), 37);
  EXPECT_EQ(r.status, 500);

  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(DocumentReprintTest, UnknownPinIsRefused) {
  StoreRegister();
  brevanto::THttpResponse r;
  // A PIN with no operator gives code 5 and status 403.
  const json answer = Reprint("9999", json{{"fr_shift_number", 1}, {"shift_document_number", 1}}, &r);
  EXPECT_EQ(answer.at("response_code"), 5);
  EXPECT_EQ(r.status, 403);
}

}  // namespace
