// The extended and report answers built from a register: the payload as
// body, what is lent by the register, and the net payment totals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "bridge/proto_conversions.h"
#include "service/extended_responses.h"

namespace {

using json = nlohmann::ordered_json;

std::unique_ptr<TKKMObject> Register() {
  auto kkm = std::make_unique<TKKMObject>();
  kkm->ofd_id = 9;
  kkm->local_name = "Desk 9";
  kkm->AssignFromJSON(
      R"({"is_offline":true,"shift_state":1,)"
      R"("ads_info":[{"info":{"type":1,"version":3},"text":"Tea at half price"}]})");
  kkm->vat_certificate.series = "A";
  kkm->reg_info = std::make_unique<proto::service::TRegInfo>();
  kkm->reg_info->kkm().fns_kkm_id("FNS9");
  kkm->reg_info->SetFieldHasValue(1, true);
  return kkm;
}

TEST(ExtendedResponse, RegisterStateAroundThePayload) {
  auto kkm = Register();
  const json answer = json::parse(WriteJSON(BuildExtendedResponse(*kkm, 6, R"({"operation":1})", "Ann")));
  EXPECT_EQ(answer.at("command_type"), 6);
  EXPECT_EQ(answer.at("is_offline"), true);
  EXPECT_EQ(answer.at("kkm_local_name"), "Desk 9");
  EXPECT_EQ(answer.at("operator_name"), "Ann");
  EXPECT_EQ(answer.at("shift_state"), 1);
  EXPECT_EQ(answer.at("reg_info").at("kkm").at("fns_kkm_id"), "FNS9");
  EXPECT_EQ(answer.at("vat_certificate").at("series"), "A");
  EXPECT_EQ(answer.at("body"), json::parse(R"({"operation":1})"));
  ASSERT_EQ(answer.at("ads_info").size(), 1u);
  EXPECT_EQ(answer.at("ads_info")[0].at("text"), "Tea at half price");
  // Members in the order of the response class, advertisements last.
  EXPECT_EQ(answer.begin().key(), "command_type");
  EXPECT_EQ((--answer.end()).key(), "ads_info");
  // What was lent is still the register's.
  ASSERT_NE(kkm->reg_info, nullptr);
  EXPECT_EQ(kkm->reg_info->kkm().fns_kkm_id(), "FNS9");
  EXPECT_EQ(kkm->GetAdsInfo().size(), 1u);
}

TEST(ExtendedResponse, BodyIsNullUnlessTheTextIsAJSONObjectOrArray) {
  auto kkm = Register();
  struct Case {
    std::string text;
    json body;
  };
  const std::vector<Case> cases = {
      {"ok", json()},
      {"", json()},
      {"not_enough_cash", json()},
      {"42", json()},
      {R"("text")", json()},
      {"{broken", json()},
      {"[1,2]", json::parse("[1,2]")},
      {R"({"a":{"b":null}})", json::parse(R"({"a":{"b":null}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::parse(WriteJSON(BuildExtendedResponse(*kkm, 3, c.text, "x"))).at("body"), c.body);
  }
}

TEST(ExtendedResponse, RegisterWithoutRegistrationInformationWritesNull) {
  TKKMObject kkm;
  const json answer = json::parse(WriteJSON(BuildExtendedResponse(kkm, 2, "", "")));
  EXPECT_TRUE(answer.at("reg_info").is_null());
  EXPECT_EQ(answer.at("ads_info"), json::array());
}

// A report whose receipts are given as (operation, payment type, sum).
proto::report::TZXReport ReportWith(const std::vector<std::array<double, 3>>& receipts, bool mark_list = true,
                                     bool mark_payments = true) {
  proto::report::TZXReport report;
  for (const auto& r : receipts) {
    proto::report::TTicketOperation operation;
    operation.operation(static_cast<proto::common::TOperationTypeEnum>(r[0]));
    proto::report::TPayment payment;
    payment.payment(static_cast<proto::common::TPaymentTypeEnum>(r[1]));
    DoubleToProtoMoney(payment.sum(), false, r[2]);
    payment.SetFieldHasValue(2, true);
    operation.paymentsList.push_back(std::move(payment));
    if (mark_payments) operation.SetFieldHasValue(5, true);
    report.ticket_operationsList.push_back(std::move(operation));
  }
  if (mark_list && !receipts.empty()) report.SetFieldHasValue(10, true);
  return report;
}

TEST(ReportTotalPayments, NetAmountPerPaymentType) {
  using Totals = std::array<double, 5>;
  struct Case {
    const char* name;
    proto::report::TZXReport report;
    Totals expected;
  };
  std::vector<Case> cases;
  cases.push_back({"sale and sale return by card", ReportWith({{2, 1, 100}, {3, 1, 30}}), {0, 70, 0, 0, 0}});
  cases.push_back({"purchase and purchase return in cash", ReportWith({{0, 0, 50}, {1, 0, 20}}), {-30, 0, 0, 0, 0}});
  cases.push_back({"every payment type", ReportWith({{2, 0, 1}, {2, 1, 2}, {2, 2, 3}, {2, 3, 4}, {2, 4, 5.55}}),
                   {1, 2, 3, 4, 5.55}});
  cases.push_back({"no receipts", ReportWith({}), {0, 0, 0, 0, 0}});
  cases.push_back({"receipt list not marked", ReportWith({{2, 0, 10}}, false), {0, 0, 0, 0, 0}});
  cases.push_back({"payments not marked", ReportWith({{2, 0, 10}}, true, false), {0, 0, 0, 0, 0}});
  cases.push_back({"unknown payment type", ReportWith({{2, 5, 10}, {2, 0, 1}}), {1, 0, 0, 0, 0}});
  cases.push_back({"unknown operation", ReportWith({{4, 0, 10}, {2, 0, 1}}), {1, 0, 0, 0, 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto totals = ReportTotalPayments(c.report);
    for (size_t i = 0; i < totals.size(); ++i) EXPECT_NEAR(totals[i].ToDouble(), c.expected[i], 1e-9) << i;
  }
}

TEST(ReportResponse, ReportWithTotalsAndNoAdvertisements) {
  auto kkm = Register();
  proto::report::TZXReport report = ReportWith({{2, 1, 100}, {3, 1, 30}});
  report.shift_number(12);
  const json answer = json::parse(BuildReportResponse(*kkm, 3, report, 1, "Sam"));
  EXPECT_EQ(answer.begin().key(), "report_type");
  EXPECT_EQ(answer.at("report_type"), 1);
  EXPECT_EQ(answer.at("total_payments"), json::parse("[0,70,0,0,0]"));
  EXPECT_EQ(answer.at("command_type"), 3);
  EXPECT_EQ(answer.at("operator_name"), "Sam");
  EXPECT_EQ(answer.at("body").at("shift_number"), 12);
  EXPECT_EQ(answer.at("body").at("ticket_operationsList").size(), 2u);
  EXPECT_EQ(answer.at("reg_info").at("kkm").at("fns_kkm_id"), "FNS9");
  EXPECT_EQ(answer.at("ads_info"), json::array());
  ASSERT_NE(kkm->reg_info, nullptr);
  EXPECT_EQ(kkm->GetAdsInfo().size(), 1u);
}

}  // namespace
