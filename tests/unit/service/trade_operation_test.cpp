// The receipt operation on a started processor with a stored register and
// the fake operator on 127.0.0.1: what the operator receives, the answer,
// the refusals of bad requests, and the register's result codes as HTTP
// answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "bridge/proto_conversions.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/main_thread_pump.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;

// The tests expect this admin PIN to be accepted while BREVANTO_ADMIN_PIN is unset: SetUp uses it
// to create operators, and RolesAndPrelude sells with it. The senior and cashier PINs exist only
// because SetUp saves operators with them.
constexpr const char* kAdminPin = "7391";
constexpr const char* kSeniorPin = "90817263";
constexpr const char* kCashierPin = "55511177";
constexpr uint32_t kOfdId = 4242;

// Holds one HTTP answer: its status and the parsed envelope. code() and data() use at(), so an
// envelope without response_code or response_data throws nlohmann's out_of_range, and the test
// fails there instead of comparing against a default.
struct TAnswer {
  int status = 0;
  json envelope;
  int code() const { return envelope.at("response_code").get<int>(); }
  const json& data() const { return envelope.at("response_data"); }
};

// Turns a protocol money value into a double so that sums can be checked with EXPECT_DOUBLE_EQ.
double Money(const proto::common::TMoney& money) { return ProtoMoneyToDouble(money, false); }

// The operator's acceptance of a receipt: its number and QR text, and one
// advertisement.
TBehaviour AcceptTicket() {
  // Result code 0 with ticket number 555001 and its QR text. The presence flags mark the ad's
  // info, the service part and the response's field 6 as set, and the sale test's ads_info check
  // depends on them. The same number reappears as fiscal_id and printed_document_number_old in
  // that answer.
  return fake_ofd::Result(0, "", [](const proto::message::TRequest&, proto::message::TResponse& response) {
    fake_ofd::SetTicket(response, "555001", "http://check/555001");
    proto::common::TTicketAd ad;
    ad.info().type(static_cast<proto::common::TTicketAdTypeEnum>(0));
    ad.info().version(3);
    ad.SetFieldHasValue(1, true);
    ad.text("Thank you");
    response.service().ticket_adsList.push_back(std::move(ad));
    response.service().SetFieldHasValue(1, true);
    response.SetFieldHasValue(6, true);
  });
}

// A simple sale: one commodity of 100, paid in cash.
json Sale() {
  // A worked baseline for the tests: total 100 equals the single cash payment of 100. Operation 2
  // is sent as OPERATION_SELL. Removing it gives OPERATION_BUY, as the purchase test shows.
  return json{{"kkm_ofd_id", kOfdId},
              {"operation", 2},
              {"items",
               json::array({json{{"type", 1},
                                 {"commodity",
                                  {{"name", "Tea"}, {"section_code", "1"}, {"quantity", 1}, {"price", 100},
                                   {"sum", 100}}}}})},
              {"payments", json::array({json{{"type", 0}, {"sum", 100}}})},
              {"amounts", {{"total", 100}}}};
}

class TradeOperationTest : public ::testing::Test {
 protected:
  // Order matters here. The fake server must exist before BREVANTO_OFD_PORT can carry its port.
  // TFoundationScope must exist before FSettings is changed. The processor is built last, so it
  // starts with both in place. The result of Start is only kept, and SetUp checks it, so a failed
  // start fails every test.
  TradeOperationTest() {
    brevanto::test::SetLoopbackNetwork();
    unsetenv("BREVANTO_ADMIN_PIN");
    server_ = std::make_unique<TFakeOFDServer>();
    server_->SetDefault(AcceptTicket());
    setenv("BREVANTO_OFD_PORT", std::to_string(server_->Port()).c_str(), 1);
    foundation_ = std::make_unique<TFoundationScope>();
    // A free port per fixture keeps the processor's HTTP listener from clashing with other tests.
    FSettings.http_port = brevanto::test::FreeTcpPort();
    processor_ = std::make_unique<TBrevantoProcessor>();
    // No offline-queue replay during a test: it would take the register and
    // the fake operator's scripted answers meant for the receipts.
    processor_->SetBackgroundMonitorTiming(1h, 1s, 60s);
    started_ = processor_->Start();
  }
  // Teardown runs in the reverse of setup: processor, then foundation, then the fake server. The
  // port variable is then cleared, so no later fixture inherits it.
  ~TradeOperationTest() override {
    processor_.reset();
    foundation_.reset();
    server_.reset();
    unsetenv("BREVANTO_OFD_PORT");
  }

  // Creates two operators through the service itself: ID 0 for a new row, with role 2 for senior
  // and role 3 for cashier. The sale test expects the cashier's name, "Kassir", in the ticket sent
  // to the operator.
  void SetUp() override {
    ASSERT_TRUE(started_);
    ASSERT_EQ(Call(&TBrevantoProcessor::SaveOperator,
                   json{{"ID", 0}, {"name", "Senior"}, {"access_pin", kSeniorPin}, {"role", 2}}, kAdminPin)
                  .code(),
              0);
    ASSERT_EQ(Call(&TBrevantoProcessor::SaveOperator,
                   json{{"ID", 0}, {"name", "Kassir"}, {"access_pin", kCashierPin}, {"role", 3}}, kAdminPin)
                  .code(),
              0);
  }

  // Runs an operation on a worker thread, as an HTTP connection would, while
  // this (main) thread serves its hand-offs.
  TAnswer Call(TBrevantoOperation op, const json& body, const std::string& pin) {
    return CallText(op, body.dump(), pin);
  }
  // json::parse throws if the processor wrote anything but JSON. Every test therefore relies on
  // every answer, including refusals, being a JSON envelope.
  TAnswer CallText(TBrevantoOperation op, const std::string& body, const std::string& pin) {
    brevanto::THttpResponse r;
    RunWithMainThreadPump([&] { (processor_.get()->*op)(1, body, &r, pin); });
    TAnswer a;
    a.status = r.status;
    a.envelope = json::parse(r.content);
    return a;
  }
  // The cashier is the default because the cashier has the lowest role here. RolesAndPrelude
  // checks the higher roles separately.
  TAnswer Trade(const json& body, const std::string& pin = kCashierPin) {
    return Call(&TBrevantoProcessor::TradeOperation, body, pin);
  }

  // Stores a register row (the object saves itself when freed); `state` is
  // the stored JSON's members to set first.
  void StoreRegister(uint32_t ofd_id, const json& state = json::object()) {
    // The registration information carries fns_kkm_id "FNS42", which later shows in answers and in
    // offline QR text as "f=FNS42". `state` is applied after these defaults, so it can override
    // them.
    auto kkm = std::make_unique<TKKMObject>();
    kkm->ofd_id = ofd_id;
    kkm->local_name = "Till 1";
    kkm->vat_certificate.series = "VS";
    kkm->vat_certificate.number = "0042";
    kkm->reg_info = std::make_unique<proto::service::TRegInfo>();
    kkm->reg_info->kkm().fns_kkm_id("FNS42");
    kkm->reg_info->SetFieldHasValue(1, true);
    if (!state.empty()) kkm->AssignFromJSON(state.dump());
    // The connection name must be set before the reset below. The save on destruction writes to
    // that connection.
    kkm->SetDBConnectionName(kBrevantoDBConnection);
    kkm.reset();
  }

  // The stored register row as JSON.
  json StoredRegister(uint32_t ofd_id) {
    // Reads the raw row from the database, bypassing the processor. The pattern for 4242 is
    // %"ofd_id":4242,% and the trailing comma keeps it from matching 42420. The result is null
    // JSON when no row matches, and the first row when several do.
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    DBQueryOpenWithParams(q, "SELECT `Object` FROM `TKKMObject` WHERE `Object` LIKE :p0",
                          {TDBValue("%\"ofd_id\":" + std::to_string(ofd_id) + ",%")});
    json row = q.IsEmpty() ? json() : json::parse(q.FieldByName("Object").AsString());
    FreeDBConnection(c);
    return row;
  }

  // Counts rows in the operations journal. The tests expect one row per receipt the register
  // completed, offline ones included, and none for refusals.
  int64_t JournalRows() {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    DBQueryOpen(q, "SELECT COUNT(*) AS n FROM `operations`");
    const int64_t n = q.FieldByName("n").AsInteger();
    FreeDBConnection(c);
    return n;
  }

  // The request the operator received as number `index`.
  proto::message::TRequest Sent(size_t index = 0) {
    // EXPECT_LT records a failure but lets the test go on. An index past the end returns a
    // default-built request, so later checks fail visibly instead of crashing.
    const auto requests = server_->Requests();
    proto::message::TRequest request;
    EXPECT_LT(index, requests.size());
    if (index < requests.size()) {
      const auto& payload = requests[index].payload;
      request.LoadFromString(std::string(payload.begin(), payload.end()));
    }
    return request;
  }

  TTempHome home_{true};
  std::unique_ptr<TFakeOFDServer> server_;
  std::unique_ptr<TFoundationScope> foundation_;
  std::unique_ptr<TBrevantoProcessor> processor_;
  bool started_ = false;
};

TEST_F(TradeOperationTest, SaleIsSentMappedAndAnsweredWithTheRegistersState) {
  // The register starts at shift 3, document 7. The answer reports these values, and the stored
  // row must show document 8 afterwards.
  StoreRegister(kOfdId, json{{"fr_shift_number", 3}, {"shift_document_number", 7}});
  json body = Sale();
  // What the register decides for itself: the client's date, operator,
  // domain and change are not taken.
  body["date_time"] = "2001-02-03T04:05:06";
  body["operator"] = json{{"ID", 99}, {"name", "Intruder"}};
  body["domain"] = json{{"type", 2}};
  body["customer_iin_or_bin"] = "990101300123";
  // Five lines, one of type 0, which is dropped, leaving four. Worked numbers: quantity 1.5
  // becomes 1500 thousandths, price 1.239 becomes 1 bill and 24 coins (rounded), and the tax sum
  // 1.239 becomes 1 and 23 (truncated). Percent 12 becomes 12000.
  body["items"] = json::array(
      {json{{"type", 1},
            {"commodity",
             {{"name", "Tea"},
              {"section_code", ""},
              {"quantity", 1.5},
              {"price", 1.239},
              {"sum", 100},
              {"barcode", "4870001"},
              {"excise_stamp", "EX-1"},
              {"taxes", json::array({json{{"taxation_type", 100}, {"percent", 12}, {"sum", 1.239},
                                          {"is_in_total_sum", true}}})},
              {"auxiliary", json::array({json{{"key", "k1"}, {"value", "v1"}}})}}}},
       json{{"type", 0}},
       json{{"type", 3}, {"markup", {{"name", ""}, {"sum", 5}}}},
       json{{"type", 1}, {"commodity", {{"section_code", "2"}, {"quantity", 1}, {"price", 10}, {"sum", 10}}}},
       json{{"type", 5}, {"discount", {{"name", ""}, {"sum", 2}}}}});
  // 50 cash plus 63 card gives 113, which matches the total: 100 + 5 markup + 10 second commodity
  // - 2 discount = 113.
  body["payments"] = json::array({json{{"type", 0}, {"sum", 50}}, json{{"type", 1}, {"sum", 63}}});
  body["taxes"] = json::array({json{{"taxation_type", 103}, {"percent", 0}, {"sum", 0}}});
  // The client's change of 999 must not reach the operator. Only total and taken are sent, and the
  // checks below require fields 3 to 5 of amounts to be absent.
  body["amounts"] = json{{"total", 113}, {"taken", 50}, {"change", 999}};

  const TAnswer a = Trade(body);
  ASSERT_EQ(a.status, 200) << a.envelope.dump();
  ASSERT_EQ(a.code(), 0);

  // What the operator received.
  ASSERT_EQ(server_->Requests().size(), 1u);
  const proto::message::TRequest sent = Sent();
  EXPECT_EQ(sent.command(), proto::message::COMMAND_TICKET);
  const auto& ticket = sent.ticket();
  EXPECT_EQ(ticket.operation(), proto::common::OPERATION_SELL);
  EXPECT_EQ(ticket.operator_().name(), "Kassir");
  EXPECT_NE(ticket.operator_().code(), 99u);
  EXPECT_GT(ticket.operator_().code(), 0u);
  EXPECT_TRUE(ticket.GetFieldHasValue(4));
  EXPECT_EQ(ticket.domain().type(), proto::common::DOMAIN_TRADING);
  EXPECT_GE(DecodeDateTime(ProtoDateTimeToDateTime(ticket.date_time())).year, 2026);
  ASSERT_TRUE(ticket.GetFieldHasValue(9));
  EXPECT_EQ(ticket.extension_options().customer_iin_or_bin(), "990101300123");

  ASSERT_EQ(ticket.itemsList.size(), 4u);  // the unset line is skipped
  const auto& commodity = ticket.itemsList[0].commodity();
  EXPECT_EQ(ticket.itemsList[0].type(), proto::ticket::ITEM_TYPE_COMMODITY);
  EXPECT_EQ(commodity.name(), "Tea");
  EXPECT_TRUE(commodity.GetFieldHasValue(3));  // section code sent even when empty
  EXPECT_EQ(commodity.section_code(), "");
  EXPECT_FALSE(commodity.GetFieldHasValue(1));  // code never set
  EXPECT_EQ(commodity.quantity(), 1500u);
  EXPECT_EQ(commodity.price().bills(), 1u);
  // The price is rounded (1.239 gives 24 coins), while the tax sum below is truncated (1.239 gives
  // 23 coins). This test pins both behaviours.
  EXPECT_EQ(commodity.price().coins(), 24u);  // rounded
  EXPECT_EQ(commodity.barcode(), "4870001");
  EXPECT_FALSE(commodity.GetFieldHasValue(11));  // no product id
  EXPECT_EQ(commodity.excise_stamp(), "EX-1");
  ASSERT_EQ(commodity.taxesList.size(), 1u);
  const auto& tax = commodity.taxesList[0];
  EXPECT_EQ(tax.tax_type(), 100);
  EXPECT_EQ(tax.taxation_type(), 100);
  EXPECT_EQ(tax.percent(), 12000u);
  EXPECT_EQ(tax.sum().bills(), 1u);
  EXPECT_EQ(tax.sum().coins(), 23u);  // truncated
  EXPECT_TRUE(tax.is_in_total_sum());
  ASSERT_EQ(commodity.auxiliaryList.size(), 1u);
  EXPECT_EQ(commodity.auxiliaryList[0].key(), "k1");
  EXPECT_EQ(commodity.auxiliaryList[0].Value(), "v1");
  const auto& markup = ticket.itemsList[1];
  EXPECT_EQ(markup.type(), proto::ticket::ITEM_TYPE_MARKUP);
  EXPECT_TRUE(markup.markup().GetFieldHasValue(1));  // an empty name is sent
  EXPECT_DOUBLE_EQ(Money(markup.markup().sum()), 5);
  EXPECT_FALSE(ticket.itemsList[2].commodity().GetFieldHasValue(2));  // no name
  const auto& discount = ticket.itemsList[3];
  EXPECT_EQ(discount.type(), proto::ticket::ITEM_TYPE_DISCOUNT);
  // Item-level names differ: an empty markup name is sent, but an empty discount name is not. The
  // receipt-level discount test shows that an empty name is sent there.
  EXPECT_FALSE(discount.discount().GetFieldHasValue(1));  // an empty name is not
  EXPECT_DOUBLE_EQ(Money(discount.discount().sum()), 2);

  ASSERT_EQ(ticket.paymentsList.size(), 2u);
  EXPECT_EQ(ticket.paymentsList[1].type(), proto::common::PAYMENT_CARD);
  EXPECT_DOUBLE_EQ(Money(ticket.paymentsList[1].sum()), 63);
  ASSERT_EQ(ticket.taxesList.size(), 1u);
  EXPECT_EQ(ticket.taxesList[0].taxation_type(), 103);
  // The register works out the total and the change itself.
  EXPECT_DOUBLE_EQ(Money(ticket.amounts().total()), 113);
  EXPECT_DOUBLE_EQ(Money(ticket.amounts().taken()), 50);
  EXPECT_FALSE(ticket.amounts().GetFieldHasValue(3));
  EXPECT_FALSE(ticket.amounts().GetFieldHasValue(4));
  EXPECT_FALSE(ticket.amounts().GetFieldHasValue(5));

  // The answer.
  const json& d = a.data();
  EXPECT_EQ(d.at("fiscal_id"), "555001");
  EXPECT_EQ(d.at("qr_code"), "http://check/555001");
  EXPECT_EQ(d.at("command_type"), 1);
  EXPECT_EQ(d.at("is_offline"), false);
  EXPECT_EQ(d.at("is_invalid_token"), false);
  EXPECT_EQ(d.at("kkm_local_name"), "Till 1");
  EXPECT_EQ(d.at("operator_name"), "Kassir");
  EXPECT_EQ(d.at("fr_shift_number"), 3);
  EXPECT_EQ(d.at("shift_document_number"), 7);
  EXPECT_EQ(d.at("shift_state"), 1);
  EXPECT_EQ(d.at("reg_info").at("kkm").at("fns_kkm_id"), "FNS42");
  EXPECT_EQ(d.at("vat_certificate"), (json{{"series", "VS"}, {"number", "0042"}, {"is_printable", false}}));
  ASSERT_EQ(d.at("ads_info").size(), 1u);
  EXPECT_EQ(d.at("ads_info")[0].at("text"), "Thank you");
  const json& ticket_body = d.at("body");
  EXPECT_EQ(ticket_body.at("printed_document_number_old"), "555001");
  EXPECT_EQ(ticket_body.at("itemsList").size(), 4u);
  EXPECT_EQ(ticket_body.at("paymentsList").size(), 2u);
  // Enumerations without a property never show.
  EXPECT_FALSE(ticket_body.at("taxesList")[0].contains("tax_type"));
  EXPECT_FALSE(ticket_body.at("taxesList")[0].contains("taxation_type"));
  EXPECT_EQ(ticket_body.at("taxesList")[0].at("percent"), 0);
  // The answer's members in their fixed order.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fiscal_id", "qr_code", "command_type", "is_offline", "is_invalid_token",
                                            "kkm_local_name", "operator_name", "fr_shift_number",
                                            "shift_document_number", "shift_state", "reg_info", "vat_certificate",
                                            "body", "ads_info"}));

  // The register was saved and let go.
  const json stored = StoredRegister(kOfdId);
  // Incremented from 7 by this one receipt, which shows the processor saved the register after the
  // sale.
  EXPECT_EQ(stored.at("shift_document_number"), 8);
  EXPECT_EQ(stored.at("ads_info").size(), 1u);
  // An empty busy list means the register was released after the operation. The same check follows
  // refusals and failures elsewhere.
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
  EXPECT_EQ(JournalRows(), 1);
}

TEST_F(TradeOperationTest, WithoutOperationAPurchaseIsRegistered) {
  // A purchase of 100 paid in cash takes money out of the drawer, so cash_sum goes from 500 to
  // 400.
  StoreRegister(kOfdId, json{{"cash_sum", 500}});
  json body = Sale();
  body.erase("operation");
  const TAnswer a = Trade(body);
  ASSERT_EQ(a.status, 200) << a.envelope.dump();
  EXPECT_EQ(Sent().ticket().operation(), proto::common::OPERATION_BUY);
  EXPECT_EQ(StoredRegister(kOfdId).at("cash_sum"), 400);
}

TEST_F(TradeOperationTest, ItemsOfNoTypeGiveATicketWithoutItems) {
  StoreRegister(kOfdId);
  json body = Sale();
  // Both lines have type 0 and are dropped, so the request still passes and the ticket goes out
  // with no items. Field 5 stays unmarked because it was never filled.
  body["items"] = json::array({json{{"type", 0}}, json{{"type", 0}}});
  body["payments"] = json::array();
  body["amounts"] = json{{"total", 0}};
  const TAnswer a = Trade(body);
  ASSERT_EQ(a.status, 200) << a.envelope.dump();
  const auto sent = Sent();
  EXPECT_TRUE(sent.ticket().itemsList.empty());
  EXPECT_FALSE(sent.ticket().GetFieldHasValue(5));
}

TEST_F(TradeOperationTest, ReceiptLevelMarkupAndDiscountOnlyWithAPositiveSum) {
  StoreRegister(kOfdId);
  json body = Sale();
  // The markup's sum is 0, so it is left out (field 4 absent). The discount's sum is 10, so it is
  // sent with its name flag set even though the name is empty, and its single tax keeps taxation
  // type 101.
  body["amounts"] = json{
      {"total", 100},
      {"markup", {{"name", ""}, {"sum", 0}}},
      {"discount",
       {{"name", ""}, {"sum", 10}, {"taxes", json::array({json{{"taxation_type", 101}, {"percent", 12}, {"sum", 1}}})}}}};
  const TAnswer a = Trade(body);
  ASSERT_EQ(a.status, 200) << a.envelope.dump();
  const auto sent = Sent();
  const auto& amounts = sent.ticket().amounts();
  EXPECT_FALSE(amounts.GetFieldHasValue(4));
  ASSERT_TRUE(amounts.GetFieldHasValue(5));
  EXPECT_TRUE(amounts.discount().GetFieldHasValue(1));  // the name, even empty
  EXPECT_DOUBLE_EQ(Money(amounts.discount().sum()), 10);
  ASSERT_EQ(amounts.discount().taxesList.size(), 1u);
  EXPECT_EQ(amounts.discount().taxesList[0].taxation_type(), 101);
}

TEST_F(TradeOperationTest, QuantityIsSentInThousandthsWithHalvesToEven) {
  StoreRegister(kOfdId);
  // The two halves are exact in binary (17/16 and 19/16). 1062.5 goes down to 1062 and 1187.5 goes
  // up to 1188, which shows ties go to even, not up. 4294967.295 gives 4294967295, the largest
  // uint32 value.
  const double quantities[] = {1.5, 1.0625, 1.1875, 0, 0.001, 4294967.295};
  const uint32_t expected[] = {1500, 1062, 1188, 0, 1, 4294967295u};
  json body = Sale();
  body["items"] = json::array();
  for (double q : quantities) {
    body["items"].push_back(json{{"type", 1},
                                 {"commodity", {{"section_code", "1"}, {"quantity", q}, {"price", 1}, {"sum", 1}}}});
  }
  body["payments"] = json::array({json{{"type", 0}, {"sum", 6}}});
  const TAnswer a = Trade(body);
  ASSERT_EQ(a.status, 200) << a.envelope.dump();
  const auto sent = Sent();
  ASSERT_EQ(sent.ticket().itemsList.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sent.ticket().itemsList[i].commodity().quantity(), expected[i]) << quantities[i];
  }
}

// Bad requests are refused before anything reaches the operator; the
// register stays as it was and is let go.
TEST_F(TradeOperationTest, BadRequestsAreRefusedWithTheirCodes) {
  StoreRegister(kOfdId);
  // Each case changes one thing in a valid sale, and every refusal must come with status 500 and
  // the code's text from ResponseText. Worked limits: quantity 5e6 gives 5,000,000,000
  // thousandths, and percent 4294968 gives 4,294,968,000. Both exceed 4,294,967,295, so both give
  // code 2.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    int code;
  } cases[] = {
      {"operation 4", [](json& b) { b["operation"] = 4; }, 2},
      {"no items", [](json& b) { b.erase("items"); }, 44},
      {"empty items", [](json& b) { b["items"] = json::array(); }, 45},
      {"storno line", [](json& b) { b["items"][0]["type"] = 2; }, 50},
      {"item type 7", [](json& b) { b["items"][0]["type"] = 7; }, 50},
      {"negative quantity", [](json& b) { b["items"][0]["commodity"]["quantity"] = -1; }, 47},
      {"quantity too large", [](json& b) { b["items"][0]["commodity"]["quantity"] = 5e6; }, 2},
      {"negative price", [](json& b) { b["items"][0]["commodity"]["price"] = -0.01; }, 53},
      {"negative payment", [](json& b) { b["payments"][0]["sum"] = -5; }, 53},
      {"negative total", [](json& b) { b["amounts"]["total"] = -1; }, 52},
      {"taxation type 99",
       [](json& b) { b["taxes"] = json::array({json{{"taxation_type", 99}, {"percent", 12}, {"sum", 1}}}); }, 60},
      {"taxation type 104",
       [](json& b) {
         b["items"][0]["commodity"]["taxes"] = json::array({json{{"taxation_type", 104}, {"percent", 12}}});
       },
       60},
      {"percent too large",
       [](json& b) { b["taxes"] = json::array({json{{"taxation_type", 100}, {"percent", 4294968}}}); }, 2},
      {"negative tax sum",
       [](json& b) { b["taxes"] = json::array({json{{"taxation_type", 100}, {"sum", -0.5}}}); }, 53},
      {"negative item markup", [](json& b) { b["items"].push_back(json{{"type", 3}, {"markup", {{"sum", -1}}}}); },
       53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = Sale();
    c.change(body);
    const TAnswer a = Trade(body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.data(), ResponseText[c.code]);
  }
  // Refusals must happen before any send or journal write. The register must still be released
  // afterwards.
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(JournalRows(), 0);
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(TradeOperationTest, RefusedRequestIsLoggedWithItsCause) {
  StoreRegister(kOfdId);
  // Raising the file log level to errors is what makes the refusal reach the log file read below.
  // The expected text carries both the cause and the call chain from TradeOperation to
  // BuildTicketRequest.
  FSettings.log_level_to_file = llErrors;
  json body = Sale();
  body["items"][0]["type"] = 2;
  EXPECT_EQ(Trade(body).code(), 50);
  std::ifstream in(GetMainLogFileName());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("unknown item type (2)"), std::string::npos) << log;
  EXPECT_NE(log.find("[TradeOperation -> BuildTicketRequest] exception [EBrevantoException]: "), std::string::npos)
      << log;
}

TEST_F(TradeOperationTest, RolesAndPrelude) {
  StoreRegister(kOfdId);
  // The second register is stored with local_state 1. The "values conflict" case below names it
  // and expects code 68.
  StoreRegister(kOfdId + 1, json{{"local_state", 1}});
  EXPECT_EQ(Trade(Sale(), kCashierPin).status, 200);
  EXPECT_EQ(Trade(Sale(), kSeniorPin).status, 200);
  EXPECT_EQ(Trade(Sale(), kAdminPin).status, 200);

  struct Case {
    const char* what;
    std::string body;
    std::string pin;
    int code;
    int status;
  } cases[] = {
      {"unknown PIN", Sale().dump(), "0000", 5, 403},
      {"no PIN", Sale().dump(), "", 5, 403},
      {"unknown register", [] { json b = Sale(); b["kkm_ofd_id"] = 1; return b.dump(); }(), kCashierPin, 17, 400},
      {"no register named", [] { json b = Sale(); b.erase("kkm_ofd_id"); return b.dump(); }(), kCashierPin, 17,
       400},
      {"body no JSON", "{not json", kCashierPin, 73, 400},
      {"values conflict", [] { json b = Sale(); b["kkm_ofd_id"] = kOfdId + 1; return b.dump(); }(), kCashierPin, 68,
       500},
  };
  // CallText sends the raw body, so the "{not json" case reaches the processor unparsed and must
  // be refused with code 73.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TAnswer a = CallText(&TBrevantoProcessor::TradeOperation, c.body, c.pin);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.data(), ResponseText[c.code]);
  }
  // Only the three sales at the top reached the operator. None of the six refusals sent anything.
  EXPECT_EQ(server_->Requests().size(), 3u);
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(TradeOperationTest, RegisterHeldElsewhereTooLongAnswers69With500) {
  StoreRegister(kOfdId);
  // A short wait limit keeps the test quick. The entry added next marks the register as held by
  // another token and address, so the sale waits 300 ms and then gives up with code 69, sending
  // nothing.
  processor_->SetKKMWaitLimit(300ms);
  processor_->FKKMList_Add(kOfdId, "0123456789ABCDEF0123456789ABCDEF", "127.0.0.2");
  const TAnswer a = Trade(Sale());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), 69);
  EXPECT_EQ(a.data(), "kkm_is_busy_too_long");
  EXPECT_TRUE(server_->Requests().empty());
  // Removes the entry so the register is not left marked as held when the processor is torn down.
  processor_->FKKMList_Delete(kOfdId);
}

// The operator's answers as the client sees them: a rejected token, a
// failed link and an answer that cannot be read still give the receipt
// (completed offline); everything else
// is an error with the register's result text.
TEST_F(TradeOperationTest, RegisterResultsAsHttpAnswers) {
  struct Case {
    const char* what;
    TBehaviour behaviour;
    int code;
    int status;
    bool offline;
  } cases[] = {
      {"invalid token", fake_ofd::Result(2, "token rejected"), 0, 200, true},
      {"no answer", TBehaviour::CloseWithoutAnswer(), 0, 200, true},
      {"blocked", fake_ofd::Result(15, "blocked by the tax office"), 62, 500, false},
      {"same taxpayer", fake_ofd::Result(17, "same"), 77, 500, false},
      {"other operator error", fake_ofd::Result(5, "bad"), 1, 500, false},
      {"undecodable answer", TBehaviour::Garbage(), 0, 200, true},
  };
  // Each case uses a fresh register, kOfdId+1 onward. A case that goes offline would otherwise
  // leave its register offline, and the next case would answer without sending, as the last test
  // shows.
  uint32_t id = kOfdId;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    StoreRegister(id);
    server_->Push(c.behaviour);
    json body = Sale();
    body["kkm_ofd_id"] = id;
    const TAnswer a = Trade(body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code(), c.code);
    // For an offline answer, the fiscal id is the offline number 1001. The QR text carries that
    // number, FNS42 from StoreRegister, and the sale's 100 written as 100.00.
    if (c.status == 200) {
      EXPECT_EQ(a.data().at("is_offline"), c.offline);
      EXPECT_EQ(a.data().at("fiscal_id"), "1001");
      EXPECT_NE(a.data().at("qr_code").get<std::string>().find("&i=1001&f=FNS42&s=100.00&t="), std::string::npos)
          << a.data().at("qr_code");
      EXPECT_EQ(a.data().at("body").at("offline_ticket_number"), 1001);
    } else {
      EXPECT_TRUE(a.data().is_string());
      EXPECT_NE(a.data(), "");
    }
  }
  // The other operator error carries the operator's code and text.
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(TradeOperationTest, OtherOperatorErrorCarriesTheOperatorsText) {
  StoreRegister(kOfdId);
  server_->Push(fake_ofd::Result(5, "bad ticket"));
  const TAnswer a = Trade(Sale());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), 1);
  // Code 1 carries the operator's code and text in the form "OFD response: [5] bad ticket", not
  // the generic text for code 1.
  EXPECT_EQ(a.data(), "OFD response: [5] bad ticket");
}

TEST_F(TradeOperationTest, OfflineRegisterAnswersAtOnceWithoutSending) {
  // Stored as already offline with last number 1005. The receipt gets 1006, the next number,
  // without contacting the operator, and it is still journaled.
  StoreRegister(kOfdId, json{{"is_offline", true}, {"offline_ticket_number", 1005}});
  const TAnswer a = Trade(Sale());
  ASSERT_EQ(a.status, 200) << a.envelope.dump();
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(a.data().at("is_offline"), true);
  EXPECT_EQ(a.data().at("fiscal_id"), "1006");
  EXPECT_EQ(a.data().at("shift_state"), 1);
  EXPECT_EQ(JournalRows(), 1);
}

}  // namespace
