// Receipts over real HTTP: the service binary with a register saved through
// it, and the fake operator on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "48151623";
constexpr const char* kCashierPin = "55511177";
constexpr uint32_t kOfdId = 4242;

// One service and fake operator are shared by every TradeApi test: SetUpTestSuite starts them
// once, so requests recorded by earlier tests stay in the operator's list, and tests compare
// counts against a value taken before they act.
class TradeApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The operator and the register are added only after Start succeeded; a failed ASSERT returns
    // from SetUpTestSuite and leaves the later steps undone.
    api_ = std::make_unique<OperatorBackedService>(kAdminPin);
    ASSERT_TRUE(api_->Start());
    ASSERT_TRUE(api_->AddOperator("Kassir", kCashierPin, 3));
    ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", kOfdId}, {"local_name", "Till 7"}}));
  }
  static void TearDownTestSuite() { api_.reset(); }

  static uint16_t port() { return api_->port(); }
  static ApiAnswer Trade(const json& body, const std::string& pin = kCashierPin) {
    return CallApi(port(), "TradeOperation", WithPin(pin, body));
  }
  // The change of 50 and the commodity quantity of 2000 expected in the first test come from this
  // body.
  static json Sale() { return TeaSale(kOfdId, 50, 2, 150); }

  static std::unique_ptr<OperatorBackedService> api_;
};
std::unique_ptr<OperatorBackedService> TradeApi::api_;

TEST_F(TradeApi, SaleReachesTheOperatorAndIsAnswered) {
  // Taken first because the list already holds the requests of earlier tests; the sale must add
  // exactly one.
  const size_t before = api_->ofd.Requests().size();
  const ApiAnswer a = Trade(Sale());
  ASSERT_EQ(a.http.status, 200) << a.http.raw;
  ASSERT_EQ(a.code(), 0) << a.http.raw;
  const json& d = a.data();
  EXPECT_FALSE(d.at("fiscal_id").get<std::string>().empty());
  EXPECT_EQ(d.at("command_type"), 1);
  EXPECT_EQ(d.at("is_offline"), false);
  EXPECT_EQ(d.at("kkm_local_name"), "Till 7");
  EXPECT_EQ(d.at("operator_name"), "Kassir");
  EXPECT_EQ(d.at("shift_state"), 1);
  EXPECT_DOUBLE_EQ(d.at("body").at("amounts").at("change").at("bills").get<double>(), 50);
  EXPECT_EQ(a.envelope.at("message"), "");

  const auto requests = api_->ofd.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The recorded request may be empty, so it is checked before it is dereferenced below.
  ASSERT_TRUE(requests.back().request);
  const auto& ticket = requests.back().request->ticket();
  EXPECT_EQ(requests.back().request->command(), proto::message::COMMAND_TICKET);
  EXPECT_EQ(ticket.operator_().name(), "Kassir");
  ASSERT_EQ(ticket.itemsList.size(), 1u);
  EXPECT_EQ(ticket.itemsList[0].commodity().quantity(), 2000u);
}

TEST_F(TradeApi, RefusalsCarryTheirCodeAndStatus) {
  struct Case {
    const char* what;
    json body;
    std::string pin;
    int code;
    int status;
    const char* status_line;
  } cases[] = {
      {"empty items", [] { json b = Sale(); b["items"] = json::array(); return b; }(), kCashierPin, 45, 500,
       "HTTP/1.1 500 Internal Server Error"},
      {"no items", [] { json b = Sale(); b.erase("items"); return b; }(), kCashierPin, 44, 500,
       "HTTP/1.1 500 Internal Server Error"},
      {"unknown register", [] { json b = Sale(); b["kkm_ofd_id"] = 1; return b; }(), kCashierPin, 17, 400,
       "HTTP/1.1 400 Bad Request"},
      {"unknown PIN", Sale(), "0000", 5, 403, "HTTP/1.1 403 Forbidden"},
  };
  // Refused documents must never reach the operator: the count after the loop must equal this one.
  const size_t before = api_->ofd.Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ApiAnswer a = Trade(c.body, c.pin);
    EXPECT_EQ(a.http.status, c.status) << a.http.raw;
    EXPECT_EQ(a.code(), c.code) << a.http.raw;
    // rfind with position 0 holds only when the raw answer begins with the whole status line, so
    // the reason phrase is checked along with the number.
    EXPECT_EQ(a.http.raw.rfind(c.status_line, 0), 0u) << a.http.raw;
  }
  EXPECT_EQ(api_->ofd.Requests().size(), before);
}

// A service manager or a container may limit the size of the files the
// service writes. A write past the limit must fail like one on a full disk,
// answered with its code, and the service go on serving: it is no reason
// for the process to end with the till's request unanswered.
TEST(FileSizeLimitApi, AWritePastTheLimitIsAnsweredAndTheServiceGoesOn) {
  // A service of its own, because the limit must be set before Start and would spoil the suite's
  // shared service.
  OperatorBackedService api(kAdminPin);
  api.service.SetFileSizeLimit(400 * 1024);
  ASSERT_TRUE(api.Start());
  ASSERT_TRUE(api.AddOperator("Kassir", kCashierPin, 3));
  ASSERT_TRUE(api.AddRegister(json{{"ofd_id", kOfdId}, {"local_name", "Till 7"}}));

  int refused = 0;
  // Stops after three refusals or 80 sales, so the refusals after the first show that the service
  // keeps answering once the limit is reached.
  for (int i = 0; i < 80 && refused < 3; ++i) {
    const ApiAnswer a = CallApi(api.port(), "TradeOperation", WithPin(kCashierPin, TeaSale(kOfdId, 50, 2, 150)));
    // Status 0 means no HTTP answer came at all.
    ASSERT_NE(a.http.status, 0) << "sale " << i << " got no answer";
    if (a.code() != 0) {
      EXPECT_EQ(a.code(), 19) << a.http.raw;
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "the limit was never reached";
  // A Ping after the refusals shows that the process is still serving.
  EXPECT_EQ(CallApi(api.port(), "Ping", "{}").http.status, 200);
}

}  // namespace
}  // namespace brevanto::test
