// ZXReport on a started processor against the fake operator: the report
// types and who may take them, the shift close behind a Z report, the
// report answer (shift number, net payment totals, no advertisements), and
// how failures of the register are answered.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "foundation/response_codes.h"
#include "tests/unit/service/register_operations_fixture.h"

namespace {

using namespace register_ops_test;
using fake_ofd::TBehaviour;

// Every report goes to the fixture's register: Report overwrites any kkm_ofd_id in the body, and
// out, when given, receives the HTTP response.
class ZXReportTest : public RegisterOperationsTest {
 protected:
  json Report(const std::string& pin, json body, brevanto::THttpResponse* out = nullptr) {
    body["kkm_ofd_id"] = kOfdId;
    return Call(&TBrevantoProcessor::ZXReport, pin, body, out);
  }
  // A receipt of one line paid in full by `payment_type`.
  json Receipt(int operation, double sum, int payment_type) {
    // The cashier sells one item whose price, sum, payment and total are all equal, so the receipt
    // balances and only the payment type varies.
    const json body{{"kkm_ofd_id", kOfdId},
                    {"operation", operation},
                    {"items", json::array({json{{"type", 1},
                                                {"commodity",
                                                 {{"name", "Tea"},
                                                  {"section_code", "1"},
                                                  {"quantity", 1},
                                                  {"price", sum},
                                                  {"sum", sum}}}}})},
                    {"payments", json::array({json{{"type", payment_type}, {"sum", sum}}})},
                    {"amounts", {{"total", sum}}}};
    return Call(&TBrevantoProcessor::TradeOperation, kCashierPin, body);
  }
};

// Stored state: shift 3 open at document 5; closing moves the register to shift 4 at document 1,
// while the answer still reports shift 3, the one closed.
TEST_F(ZXReportTest, ReportWithoutATypeIsAZReportThatClosesTheShift) {
  StoreRegister(kOfdId, R"({"fr_shift_number":3,"shift_document_number":5,"shift_state":1})");
  brevanto::THttpResponse r;
  const json answer = Report(kAdminPin, json::object(), &r);
  ASSERT_EQ(r.status, 200) << r.content;
  EXPECT_EQ(answer.at("response_code"), 0);
  const json& data = answer.at("response_data");
  EXPECT_EQ(data.at("report_type"), 0);
  EXPECT_EQ(data.at("command_type"), 3);
  EXPECT_EQ(data.at("operator_name"), "Administrator");
  EXPECT_EQ(data.at("kkm_local_name"), "Desk 1");
  EXPECT_EQ(data.at("shift_state"), 0);
  EXPECT_EQ(data.at("body").at("shift_number"), 3);
  EXPECT_EQ(data.at("ads_info"), json::array());

  // Exactly one request reaches the fake operator, a close-shift command.
  ASSERT_EQ(server_.Requests().size(), 1u);
  ASSERT_TRUE(server_.Requests()[0].request);
  EXPECT_EQ(server_.Requests()[0].request->command(), proto::message::COMMAND_CLOSE_SHIFT);
  const json stored = StoredRegister();
  EXPECT_EQ(stored.at("shift_state"), 0);
  EXPECT_EQ(stored.at("fr_shift_number"), 4);
  EXPECT_EQ(stored.at("shift_document_number"), 1);
}

TEST_F(ZXReportTest, UnknownReportTypesAreRefusedBeforeAnyRegisterIsTouched) {
  StoreRegister(kOfdId, R"({"shift_state":1})");
  struct Case {
    json report_type;
    uint32_t ofd_id;
    int code;
    int status;
  };
  // Out-of-range numbers give code 2 and a string gives code 73, all with HTTP 400.
  const std::vector<Case> cases = {
      {4, kOfdId, 2, 400},
      {255, kOfdId, 2, 400},
      // Refused before acquisition: an unknown register is not reported.
      {4, 1, 2, 400},
      // Beyond a byte the body does not read at all: refused as such, never
      // read as a zero record whose default type would close the shift.
      {256, kOfdId, 2, 400},
      {-1, kOfdId, 2, 400},
      {"1", kOfdId, 73, 400},
  };
  // The same code 2 for register 1 as for the stored register shows the type is checked before the
  // register is looked up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report_type.dump() + " on " + std::to_string(c.ofd_id));
    brevanto::THttpResponse r;
    const json answer = Call(&TBrevantoProcessor::ZXReport, kAdminPin,
                             json{{"kkm_ofd_id", c.ofd_id}, {"report_type", c.report_type}}, &r);
    EXPECT_EQ(answer.at("response_code"), c.code);
    EXPECT_EQ(r.status, c.status);
  }
  // After all cases nothing was sent, no journal row was written and the shift is still open.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(JournalRows(), 0);
  EXPECT_EQ(StoredRegister().at("shift_state"), 1);
}

TEST_F(ZXReportTest, CashiersMayNotTakeReports) {
  StoreRegister();
  struct Case {
    const char* pin;
    int code;
    int status;
  };
  // The cashier and an unknown pin are both refused with code 5 and HTTP 403; the senior and the
  // admin succeed.
  const std::vector<Case> cases = {
      {kCashierPin, 5, 403},
      {"9999", 5, 403},
      {kSeniorPin, 0, 200},
      {kAdminPin, 0, 200},
  };
  // Counts successful reports so that the request count after each case proves a refused call sent
  // nothing.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    brevanto::THttpResponse r;
    const json answer = Report(c.pin, json{{"report_type", 1}}, &r);
    EXPECT_EQ(answer.at("response_code"), c.code);
    EXPECT_EQ(r.status, c.status);
    if (c.code == 0) ++sent;
    EXPECT_EQ(server_.Requests().size(), sent);
  }
}

TEST_F(ZXReportTest, XReportShowsTheRegistersShiftNumber) {
  StoreRegister(kOfdId, R"({"fr_shift_number":7,"shift_state":1})");
  // The operator's copy names another shift; the answer shows the register's.
  server_.Push(fake_ofd::Result(0, "", [](const proto::message::TRequest&, proto::message::TResponse& response) {
    fake_ofd::SetReport(response, 1, 99);
  }));
  brevanto::THttpResponse r;
  const json answer = Report(kSeniorPin, json{{"report_type", 1}}, &r);
  ASSERT_EQ(r.status, 200) << r.content;
  const json& data = answer.at("response_data");
  EXPECT_EQ(data.at("report_type"), 1);
  EXPECT_EQ(data.at("body").at("shift_number"), 7);
  EXPECT_EQ(data.at("operator_name"), "Senior Sam");
  EXPECT_EQ(data.at("shift_state"), 1);
  EXPECT_EQ(StoredRegister().at("fr_shift_number"), 7);  // an X report closes nothing
}

// A 100 card sale and a 30 card return net to 70 at index 1, the entry for payment type 1; the Z
// report shows the same total before the new shift starts at zero.
TEST_F(ZXReportTest, TotalPaymentsAreNetPerPaymentTypeAndAdvertisementsAreNeverShown) {
  StoreRegister();
  ASSERT_EQ(Receipt(2, 100, 1).at("response_code"), 0);  // sale, card
  ASSERT_EQ(Receipt(3, 30, 1).at("response_code"), 0);   // sale return, card
  const json x = Report(kAdminPin, json{{"report_type", 1}});
  ASSERT_EQ(x.at("response_code"), 0) << x.dump();
  EXPECT_EQ(x.at("response_data").at("total_payments"), json::parse("[0,70,0,0,0]"));
  EXPECT_EQ(x.at("response_data").at("ads_info"), json::array());

  const json z = Report(kAdminPin, json{{"report_type", 0}});
  ASSERT_EQ(z.at("response_code"), 0) << z.dump();
  EXPECT_EQ(z.at("response_data").at("total_payments"), json::parse("[0,70,0,0,0]"));

  // The next shift has no receipts yet.
  const json next = Report(kAdminPin, json{{"report_type", 1}});
  EXPECT_EQ(next.at("response_data").at("total_payments"), json::parse("[0,0,0,0,0]"));
  EXPECT_EQ(next.at("response_data").at("ads_info"), json::array());
}

// Types 2 and 3 succeed with an object body, send nothing to the operator, and each writes one
// journal row, two in all.
TEST_F(ZXReportTest, SectionAndOperatorReportsAreBuiltHereAndNotSent) {
  StoreRegister();
  for (int type : {2, 3}) {
    SCOPED_TRACE(type);
    brevanto::THttpResponse r;
    const json answer = Report(kAdminPin, json{{"report_type", type}}, &r);
    EXPECT_EQ(r.status, 200) << r.content;
    EXPECT_EQ(answer.at("response_data").at("report_type"), type);
    EXPECT_TRUE(answer.at("response_data").at("body").is_object());
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(JournalRows(), 2);
}

// With the fake closing at once the answer is marked offline, yet the shift still closes: shift 2
// becomes 3.
TEST_F(ZXReportTest, ZReportCompletedOfflineClosesTheShift) {
  StoreRegister(kOfdId, R"({"fr_shift_number":2,"shift_state":1})");
  server_.Push(TBehaviour::CloseAtOnce());
  brevanto::THttpResponse r;
  const json answer = Report(kAdminPin, json{{"report_type", 0}}, &r);
  EXPECT_EQ(r.status, 200) << r.content;
  EXPECT_EQ(answer.at("response_code"), 0);
  EXPECT_EQ(answer.at("response_data").at("is_offline"), true);
  const json stored = StoredRegister();
  EXPECT_EQ(stored.at("shift_state"), 0);
  EXPECT_EQ(stored.at("fr_shift_number"), 3);
}

// The operator's result code 7 comes back as response code 1 with HTTP 500, and its code and text
// are kept in the message.
TEST_F(ZXReportTest, FailuresOfTheRegisterKeepTheirCodes) {
  StoreRegister(kOfdId, R"({"shift_state":1})");
  server_.Push(fake_ofd::Result(7, "rejected by the operator"));
  brevanto::THttpResponse r;
  json answer = Report(kAdminPin, json{{"report_type", 1}}, &r);
  EXPECT_EQ(answer.at("response_code"), 1);
  EXPECT_EQ(answer.at("response_data"), "OFD response: [7] rejected by the operator");
  EXPECT_EQ(r.status, 500);

  // A register exception with its own code 53 and a plain runtime_error both end as code 4; the
  // inner code does not pass through.
  for (auto raise : std::vector<std::function<void()>>{[] { throw EBrevantoException(53); },
                                                      [] { throw std::runtime_error("boom"); }}) {
    // raise is captured by reference; the hook runs only inside Report within the same iteration.
    processor_->SetKKMCallFault([&](const std::string& operation) {
      EXPECT_EQ(operation, "ZXReport");
      raise();
    });
    answer = Report(kAdminPin, json{{"report_type", 0}}, &r);
    EXPECT_EQ(answer.at("response_code"), 4);
    EXPECT_EQ(answer.at("response_data"), "method_execution_exception");
    EXPECT_EQ(r.status, 500);
    // An empty busy list shows that the failed call released the register.
    EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
  }
  // Once the hook is cleared the shift is still open and a Z report succeeds, so the failed
  // attempts left no state behind.
  processor_->SetKKMCallFault({});
  EXPECT_EQ(StoredRegister().at("shift_state"), 1);
  EXPECT_EQ(Report(kAdminPin, json{{"report_type", 0}}).at("response_code"), 0);
}

}  // namespace
