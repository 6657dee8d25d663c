// MoneyPlacement on a started processor against the fake operator: who may
// call it, the extended answer, offline and refused-token completion, the
// register's refusals and failures, and how an exception of the register's
// operation is answered.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "foundation/response_codes.h"
#include "tests/unit/service/register_operations_fixture.h"

namespace {

using namespace register_ops_test;
using fake_ofd::TBehaviour;

class MoneyPlacementTest : public RegisterOperationsTest {
 protected:
  // Wraps the fixture's Call for MoneyPlacement on the fixture's register kOfdId, building the
  // body from operation and sum. When out is given it receives the HTTP response, so a test can
  // check the status beside the JSON answer.
  json Place(const std::string& pin, int operation, double sum, brevanto::THttpResponse* out = nullptr) {
    return Call(&TBrevantoProcessor::MoneyPlacement, pin,
                json{{"kkm_ofd_id", kOfdId}, {"operation", operation}, {"sum", sum}}, out);
  }
};

TEST_F(MoneyPlacementTest, DepositIsAnsweredWithTheRegistersStateAndTheSentPlacement) {
  StoreRegister();
  brevanto::THttpResponse r;
  // A deposit of 150.5 by the administrator. The answer's body splits the sum into whole units and
  // hundredths: 150.5 gives bills 150 and coins 50, as checked below.
  const json answer = Place(kAdminPin, 0, 150.5, &r);
  ASSERT_EQ(r.status, 200) << r.content;
  EXPECT_EQ(answer.at("response_code"), 0);
  const json& data = answer.at("response_data");
  EXPECT_EQ(data.at("command_type"), 6);
  EXPECT_EQ(data.at("is_offline"), false);
  EXPECT_EQ(data.at("is_invalid_token"), false);
  EXPECT_EQ(data.at("kkm_local_name"), "Desk 1");
  EXPECT_EQ(data.at("operator_name"), "Administrator");
  EXPECT_EQ(data.at("fr_shift_number"), 1);
  EXPECT_EQ(data.at("shift_document_number"), 1);
  EXPECT_EQ(data.at("shift_state"), 1);  // the placement opened the shift
  EXPECT_EQ(data.at("reg_info").at("kkm").at("fns_kkm_id"), "FNS42");
  EXPECT_TRUE(data.at("vat_certificate").is_object());
  EXPECT_EQ(data.at("ads_info"), json::array());
  const json& body = data.at("body");
  ASSERT_TRUE(body.is_object()) << data.dump();
  EXPECT_EQ(body.at("operation"), 0);
  EXPECT_EQ(body.at("sum").at("bills"), 150);
  EXPECT_EQ(body.at("sum").at("coins"), 50);

  // Exactly one request reaches the fake operator. It carries the placement command with the PIN
  // owner's name as its operator, the same name the answer reports.
  ASSERT_EQ(server_.Requests().size(), 1u);
  const auto sent = server_.Requests()[0].request;
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->command(), proto::message::COMMAND_MONEY_PLACEMENT);
  EXPECT_EQ(sent->money_placement().operator_().name(), "Administrator");
  // One journal row is written, and the stored register's cash_sum ends at the deposited 150.5.
  EXPECT_EQ(JournalRows(), 1);
  EXPECT_DOUBLE_EQ(StoredRegister().at("cash_sum").get<double>(), 150.5);
}

TEST_F(MoneyPlacementTest, EveryCashierRoleMayPlaceMoneyAndOthersAreRefused) {
  StoreRegister();
  struct Case {
    const char* pin;
    int code;
    int status;
    const char* operator_name;
  };
  // The three known PINs succeed under their own names. An unknown PIN and an empty one are both
  // refused with code 5 and status 403.
  const std::vector<Case> cases = {
      {kAdminPin, 0, 200, "Administrator"},
      {kSeniorPin, 0, 200, "Senior Sam"},
      {kCashierPin, 0, 200, "Cashier Ann"},
      {"9999", 5, 403, ""},
      {"", 5, 403, ""},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    brevanto::THttpResponse r;
    const json answer = Place(c.pin, 0, 10, &r);
    EXPECT_EQ(answer.at("response_code"), c.code);
    EXPECT_EQ(r.status, c.status);
    if (c.code == 0) {
      ++sent;
      EXPECT_EQ(answer.at("response_data").at("operator_name"), c.operator_name);
    } else {
      EXPECT_EQ(answer.at("response_data"), "invalid_access_code");
    }
    // The request count is checked after every case, so each refusal is shown to send nothing: the
    // count stays at 3 through the last two cases.
    EXPECT_EQ(server_.Requests().size(), sent);
  }
}

TEST_F(MoneyPlacementTest, WithdrawalTakesFromTheDrawerAndCannotTakeMoreThanIsThere) {
  StoreRegister();
  ASSERT_EQ(Place(kCashierPin, 0, 100).at("response_code"), 0);
  const json taken = Place(kCashierPin, 1, 40);
  ASSERT_EQ(taken.at("response_code"), 0) << taken.dump();
  EXPECT_EQ(taken.at("response_data").at("body").at("operation"), 1);
  // The withdrawal is the shift's second document, after the deposit.
  EXPECT_EQ(taken.at("response_data").at("shift_document_number"), 2);

  brevanto::THttpResponse r;
  // After 100 in and 40 out, 60 remains; 60.01 asks one hundredth more. It is refused with 58
  // before anything is sent, so the requests stay at 2 and cash_sum stays at 60.
  const json refused = Place(kCashierPin, 1, 60.01, &r);
  EXPECT_EQ(refused.at("response_code"), 58);
  EXPECT_EQ(refused.at("response_data"), "not_enough_cash");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_DOUBLE_EQ(StoredRegister().at("cash_sum").get<double>(), 60);
}

TEST_F(MoneyPlacementTest, PlacementCompletedOfflineOrWithARefusedTokenIsASuccess) {
  struct Case {
    const char* name;
    TBehaviour behaviour;
    bool offline;
    bool invalid_token;
  };
  const std::vector<Case> cases = {
      {"link failure", TBehaviour::CloseAtOnce(), true, false},
      {"token refused", fake_ofd::Result(2, "invalid token"), true, true},
  };
  // Each case stores a fresh register (501, then 502), so the offline flag the first case leaves
  // behind cannot reach the second.
  uint32_t ofd_id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRegister(++ofd_id);
    // The queued behaviour sets the fake operator's next answer: the link closed at once, or
    // result 2 with "invalid token".
    server_.Push(c.behaviour);
    brevanto::THttpResponse r;
    const json answer = Call(&TBrevantoProcessor::MoneyPlacement, kCashierPin,
                             json{{"kkm_ofd_id", ofd_id}, {"operation", 0}, {"sum", 25}}, &r);
    EXPECT_EQ(r.status, 200) << r.content;
    EXPECT_EQ(answer.at("response_code"), 0);
    const json& data = answer.at("response_data");
    EXPECT_EQ(data.at("is_offline"), c.offline);
    EXPECT_EQ(data.at("is_invalid_token"), c.invalid_token);
    EXPECT_EQ(data.at("command_type"), 6);
    // The register's stored offline flag follows the flag in the answer.
    EXPECT_EQ(StoredRegister(ofd_id).at("is_offline"), c.offline);
  }
}

TEST_F(MoneyPlacementTest, RegisterRefusalsAndOperatorErrorsKeepTheirCodes) {
  StoreRegister();
  brevanto::THttpResponse r;
  // A negative sum is refused by the register itself with 53 and status 500, before any request is
  // sent.
  json answer = Place(kAdminPin, 0, -5, &r);
  EXPECT_EQ(answer.at("response_code"), 53);
  EXPECT_EQ(answer.at("response_data"), "money_value_is_negative");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(server_.Requests().empty());

  server_.Push(fake_ofd::Result(7, "rejected by the operator"));
  answer = Place(kAdminPin, 0, 5, &r);
  // The operator's own result 7 is not passed on as the response code. The answer is code 1, with
  // the operator's code and text inside response_data.
  EXPECT_EQ(answer.at("response_code"), 1);
  EXPECT_EQ(answer.at("response_data"), "OFD response: [7] rejected by the operator");
  EXPECT_EQ(r.status, 500);
}

TEST_F(MoneyPlacementTest, PreludeRefusalsComeBeforeAnythingIsSent) {
  StoreRegister();
  // Register 77 is stored with local_state 1, the state the values-conflict case below expects to
  // be refused with 68.
  StoreRegister(77, R"({"local_state":1})");
  struct Case {
    const char* name;
    std::string body;
    int code;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown register", json{{"kkm_ofd_id", 1}, {"sum", 1}}.dump(), 17, 400},
      {"body is no JSON", "{not json", 73, 400},
      {"member of the wrong kind", json{{"kkm_ofd_id", kOfdId}, {"sum", "lots"}}.dump(), 73, 400},
      {"values conflict", json{{"kkm_ofd_id", 77}, {"sum", 1}}.dump(), 68, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brevanto::THttpResponse r;
    const json answer = CallRaw(&TBrevantoProcessor::MoneyPlacement, kAdminPin, c.body, &r);
    EXPECT_EQ(answer.at("response_code"), c.code);
    EXPECT_EQ(r.status, c.status);
  }
  // No case reached the operator or left a register marked busy.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(MoneyPlacementTest, AnExceptionOfTheRegistersOperationIsABadRequest) {
  StoreRegister();
  struct Case {
    const char* name;
    std::function<void()> raise;
    int code;
    const char* data;
  };
  // Each exception from the register's operation becomes status 400. A coded one keeps its code,
  // one without a code answers 1, and code 258 answers 2, its low byte (258 = 256 + 2).
  const std::vector<Case> cases = {
      {"coded", [] { throw EBrevantoException(53); }, 53, "money_value_is_negative"},
      {"without a code", [] { throw std::runtime_error("boom"); }, 1, "unknown_result"},
      {"code beyond one byte", [] { throw EBrevantoException(256 + 2); }, 2, "invalid_fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    // The fault hook receives the operation's name; here it records the name, then throws the
    // case's exception.
    processor_->SetKKMCallFault([&](const std::string& operation) {
      seen = operation;
      c.raise();
    });
    brevanto::THttpResponse r;
    const json answer = Place(kAdminPin, 0, 1, &r);
    EXPECT_EQ(seen, "MoneyPlacement");
    EXPECT_EQ(answer.at("response_code"), c.code);
    EXPECT_EQ(answer.at("response_data"), c.data);
    EXPECT_EQ(r.status, 400);
    // Released on this path too: the next request gets the register at once.
    EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
  }
  // With the hook cleared, the next placement succeeds, so the failed cases left the register
  // usable.
  processor_->SetKKMCallFault({});
  EXPECT_EQ(Place(kAdminPin, 0, 1).at("response_code"), 0);
}

}  // namespace
