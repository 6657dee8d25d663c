// The extended and report answers built from a register: the payload as
// body, what is lent by the register, and the net payment totals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "bridge/proto_conversions.h"
#include "foundation/json.h"
#include "foundation/uRequests.h"
#include "service/extended_responses.h"
#include "service/uBrevanto.h"

namespace {

using json = nlohmann::ordered_json;

// A register with ofd id 9, offline, shift state 1, one advertisement, VAT series "A" and
// registration info whose kkm id is FNS9. Field 1 of reg_info is marked as set by hand; the
// expectations on `reg_info.kkm` depend on that mark.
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
  // BuildExtendedResponse takes the register, the command type, the payload text and the
  // operator's name. Its result is written with WriteJSON and parsed back, so the checks cover the
  // written text.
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
  // ordered_json keeps the written member order, so the first and last keys show the order the
  // writer used.
  EXPECT_EQ((--answer.end()).key(), "ads_info");
  // What was lent is still the register's.
  ASSERT_NE(kkm->reg_info, nullptr);
  // Building the answer only borrows the registration info and advertisements, so the register
  // still holds both afterwards.
  EXPECT_EQ(kkm->reg_info->kkm().fns_kkm_id(), "FNS9");
  EXPECT_EQ(kkm->GetAdsInfo().size(), 1u);
}

TEST(ExtendedResponse, BodyIsNullUnlessTheTextIsAJSONObjectOrArray) {
  auto kkm = Register();
  struct Case {
    std::string text;
    json body;
  };
  // Only text that parses as a JSON object or array becomes the body. Plain words, an empty
  // string, a number, a quoted string and broken JSON all give null.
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
  // A default register has no registration info, which is written as null, and no advertisements,
  // which give an empty array rather than null.
  const json answer = json::parse(WriteJSON(BuildExtendedResponse(kkm, 2, "", "")));
  EXPECT_TRUE(answer.at("reg_info").is_null());
  EXPECT_EQ(answer.at("ads_info"), json::array());
}

// The receipt answer is written at once where the envelope wants it; it must
// be byte for byte what writing the tree of the same answer gave.
TEST(TicketResponse, WrittenAtOnceItIsTheTreesBytes) {
  // The sale covers quotes, a newline and non-ASCII letters in a name, whole and fractional
  // numbers, taxes, auxiliary pairs, item types 0, 3 and 5, two payments, markup and discount
  // totals, and a customer IIN, so every branch of both writers gets the same input.
  const std::string sale =
      R"({"operation":2,"items":[)"
      R"({"type":1,"commodity":{"name":"Ча\"й\"\n","section_code":"","quantity":1.5,"price":1.239,"sum":100,)"
      R"("barcode":"4870001","excise_stamp":"EX-1","taxes":[{"taxation_type":100,"percent":12,"sum":1.239,)"
      R"("is_in_total_sum":true}],"auxiliary":[{"key":"k1","value":"v1"}]}},)"
      R"({"type":0},{"type":3,"markup":{"name":"","sum":5}},)"
      R"({"type":1,"commodity":{"section_code":"2","quantity":1,"price":10,"sum":10}},)"
      R"({"type":5,"discount":{"name":"","sum":2}}],)"
      R"("payments":[{"type":0,"sum":50},{"type":1,"sum":63.5}],)"
      R"("taxes":[{"taxation_type":103,"percent":0,"sum":0}],)"
      R"("amounts":{"total":113.5,"taken":50,"markup":{"sum":1},"discount":{"name":"d","sum":0.5}},)"
      R"("customer_iin_or_bin":"990101300123"})";
  auto with_state = Register();
  TKKMObject bare;
  struct Case {
    const char* name;
    const TKKMObject* kkm;
    std::string request;
    bool answered;  // the operator's number and check text
  };
  const std::vector<Case> cases = {
      {"a sale, register with everything", with_state.get(), sale, true},
      {"a sale, bare register", &bare, sale, true},
      {"a sale completed offline", with_state.get(), sale, false},
      {"a purchase of one unnamed line", &bare,
       R"({"operation":1,"items":[{"type":1,"commodity":{"section_code":"1","quantity":2,"price":0.1,"sum":0.2}}],)"
       R"("payments":[{"type":0,"sum":0.2}],"amounts":{"total":0.2}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSimpleTicketRequest request;
    // Date, time and operator are not in the JSON text, so they are set on the parsed request
    // before it is converted.
    FromJSONText(c.request, request);
    request.date_time = EncodeDateTime(2026, 12, 14, 10, 11, 12, 13);
    request.operator_.name = "Kassir";
    request.operator_.ID = 7;
    proto::ticket::TTicketRequest ticket;
    BuildTicketRequest(ticket, request);
    if (c.answered) {
      // An answered receipt carries the printed document number and ticket link; the unanswered
      // cases leave both unset, so the writers are compared with and without them.
      ticket.printed_document_number_old("555001");
      ticket.printed_ticket("http://check/555001");
    }
    for (const bool ident : {true, false}) {
      TJSONWriter::TOptions options;
      options.ident = ident;
      // Whole-float output follows the indent flag, so the two passes cover one writer setting
      // each way.
      options.whole_floats_as_integers = ident;
      // Inside an envelope, as it is sent.
      auto written = [&](const std::function<void(TJSONWriter&)>& data) {
        TJSONWriter w(options);
        w.BeginObject();
        w.Key("response_code");
        w.Unsigned(0);
        w.Key("response_data");
        data(w);
        w.Key("message");
        w.String("");
        w.EndObject();
        return w.TakeText();
      };
      // The expected text comes from building the answer as a tree and writing that tree;
      // WriteTicketResponse writes the same answer directly and must match it byte for byte.
      const TJSONValue tree = BuildTicketResponse(*c.kkm, ticket);
      const std::string expected = written([&](TJSONWriter& w) { w.Value(tree); });
      EXPECT_EQ(written([&](TJSONWriter& w) { WriteTicketResponse(w, *c.kkm, ticket); }), expected);
      EXPECT_NE(expected.find("\"body\""), std::string::npos);
    }
  }
}

// A report whose receipts are given as (operation, payment type, sum).
proto::report::TZXReport ReportWith(const std::vector<std::array<double, 3>>& receipts, bool mark_list = true,
                                     bool mark_payments = true) {
  // Each triple becomes one ticket operation holding one payment: r[0] is cast to the operation,
  // r[1] to the payment type and r[2] to the sum. Field 2 of each payment is always marked as set.
  // Field 5 of the operation is marked only with `mark_payments`, and field 10 of the report only
  // with `mark_list` and at least one receipt, so the tests can leave either unmarked.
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
  // Sale 100 minus sale return 30, both paid with type 1, nets 70 in slot 1. Below, purchase 50
  // minus purchase return 20 in cash nets -30 in slot 0.
  cases.push_back({"sale and sale return by card", ReportWith({{2, 1, 100}, {3, 1, 30}}), {0, 70, 0, 0, 0}});
  cases.push_back({"purchase and purchase return in cash", ReportWith({{0, 0, 50}, {1, 0, 20}}), {-30, 0, 0, 0, 0}});
  cases.push_back({"every payment type", ReportWith({{2, 0, 1}, {2, 1, 2}, {2, 2, 3}, {2, 3, 4}, {2, 4, 5.55}}),
                   {1, 2, 3, 4, 5.55}});
  cases.push_back({"no receipts", ReportWith({}), {0, 0, 0, 0, 0}});
  // When the receipt list or a receipt's payments are not marked as set, nothing is counted and
  // all five totals stay 0.
  cases.push_back({"receipt list not marked", ReportWith({{2, 0, 10}}, false), {0, 0, 0, 0, 0}});
  cases.push_back({"payments not marked", ReportWith({{2, 0, 10}}, true, false), {0, 0, 0, 0, 0}});
  // A payment type of 5 or an operation of 4 falls outside what is counted, so only the 1 from the
  // second receipt reaches slot 0.
  cases.push_back({"unknown payment type", ReportWith({{2, 5, 10}, {2, 0, 1}}), {1, 0, 0, 0, 0}});
  cases.push_back({"unknown operation", ReportWith({{4, 0, 10}, {2, 0, 1}}), {1, 0, 0, 0, 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto totals = ReportTotalPayments(c.report);
    // The sums pass through the proto money type and back, so they are compared within 1e-9 rather
    // than for exact equality.
    for (size_t i = 0; i < totals.size(); ++i) EXPECT_NEAR(totals[i].ToDouble(), c.expected[i], 1e-9) << i;
  }
}

TEST(ReportResponse, ReportWithTotalsAndNoAdvertisements) {
  auto kkm = Register();
  proto::report::TZXReport report = ReportWith({{2, 1, 100}, {3, 1, 30}});
  report.shift_number(12);
  // BuildReportResponse returns JSON text. Here the command is 3, report type 1 and operator
  // "Sam"; `report_type` comes first and the net totals follow as `total_payments`.
  const json answer = json::parse(BuildReportResponse(*kkm, 3, report, 1, "Sam"));
  EXPECT_EQ(answer.begin().key(), "report_type");
  EXPECT_EQ(answer.at("report_type"), 1);
  EXPECT_EQ(answer.at("total_payments"), json::parse("[0,70,0,0,0]"));
  EXPECT_EQ(answer.at("command_type"), 3);
  EXPECT_EQ(answer.at("operator_name"), "Sam");
  EXPECT_EQ(answer.at("body").at("shift_number"), 12);
  EXPECT_EQ(answer.at("body").at("ticket_operationsList").size(), 2u);
  EXPECT_EQ(answer.at("reg_info").at("kkm").at("fns_kkm_id"), "FNS9");
  // The register has one advertisement, yet the report answer carries none, and the check below
  // shows the register still keeps it.
  EXPECT_EQ(answer.at("ads_info"), json::array());
  ASSERT_NE(kkm->reg_info, nullptr);
  EXPECT_EQ(kkm->GetAdsInfo().size(), 1u);
}

}  // namespace
