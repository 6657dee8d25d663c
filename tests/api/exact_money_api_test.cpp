// Amounts that binary floating point cannot hold, over real HTTP: the
// service binary with registers saved through it and the fake operator on
// 127.0.0.1. Receipts and withdrawals that add up are accepted, the
// register's sums read back exact, the operator receives exact bills and
// coins, and the X and Z reports that follow succeed.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

// The service is started with the admin PIN. The cashier PIN is registered as operator "Kassir"
// once per suite and makes every sale.
constexpr const char* kAdminPin = "48151623";
constexpr const char* kCashierPin = "55511177";

// One API call of a case (kkm_ofd_id is added), repeated `repeat` times.
struct TCall {
  const char* operation;
  json body;
  // Receipt uses this to send one identical call many times, for example 1,000 sales of 0.01.
  int repeat = 1;
};

// Type 1 is a tea commodity of quantity 1 priced at `sum`. Type 3 is a markup, and any other type
// a discount, of `sum`. Sums are doubles, so the JSON carries values such as 0.1 and 0.3 that
// binary floating point cannot hold exactly.
json Item(int type, double sum) {
  if (type == 1) {
    return json{{"type", 1},
                {"commodity", {{"name", "Tea"}, {"section_code", "1"}, {"quantity", 1}, {"price", sum}, {"sum", sum}}}};
  }
  return json{{"type", type}, {type == 3 ? "markup" : "discount", {{"name", "m"}, {"sum", sum}}}};
}

json Payment(int type, double sum) { return json{{"type", type}, {"sum", sum}}; }

TCall Receipt(int operation, json items, json payments, double total, double taken = 0, int repeat = 1) {
  json amounts{{"total", total}};
  // "taken" is written only when positive, so the default 0 leaves it out of the request.
  if (taken > 0) amounts["taken"] = taken;
  return TCall{"TradeOperation",
               json{{"operation", operation}, {"items", items}, {"payments", payments}, {"amounts", amounts}},
               repeat};
}

TCall Withdrawal(double sum) { return TCall{"MoneyPlacement", json{{"operation", 1}, {"sum", sum}}}; }

class ExactMoneyApi : public ::testing::Test {
 protected:
  // One service and one fake operator serve the whole suite. Each case therefore uses its own
  // ofd_id, so no register carries sums from another case.
  static void SetUpTestSuite() {
    api_ = std::make_unique<OperatorBackedService>(kAdminPin);
    ASSERT_TRUE(api_->Start());
    ASSERT_TRUE(api_->AddOperator("Kassir", kCashierPin, 3));
  }
  static void TearDownTestSuite() { api_.reset(); }

  static ApiAnswer Call(uint32_t ofd_id, const std::string& operation, const std::string& pin, json body) {
    // kkm_ofd_id is set before the PIN is merged in, so every call targets the case's register.
    body["kkm_ofd_id"] = ofd_id;
    return CallApi(api_->port(), operation, WithPin(pin, body));
  }

  // The register as GetKKMList shows it.
  static json Stored(uint32_t ofd_id) {
    const auto list = CallApi(api_->port(), "GetKKMList", WithPin(kAdminPin, json{{"ofd_id", ofd_id}}));
    EXPECT_EQ(list.code(), 0) << list.http.raw;
    // Returns an empty object when the list fails or does not hold exactly one register.
    return list.code() == 0 && list.data().size() == 1 ? list.data()[0] : json::object();
  }

  // The requests of that command the operator received since `from`.
  static std::vector<proto::message::TRequest> Sent(size_t from, uint32_t command) {
    std::vector<proto::message::TRequest> found;
    const auto requests = api_->ofd.Requests();
    // Only requests from index `from` on are read, so requests sent by earlier calls are ignored.
    // Entries without a parsed request are skipped.
    for (size_t i = from; i < requests.size(); ++i) {
      if (!requests[i].request || requests[i].request->command() != command) continue;
      found.emplace_back();
      found.back().Assign(*requests[i].request);
    }
    return found;
  }

  static std::unique_ptr<OperatorBackedService> api_;
};
std::unique_ptr<OperatorBackedService> ExactMoneyApi::api_;

// Compares a wire amount split into whole units and hundredths.
void ExpectWire(const proto::common::TMoney& money, uint64_t bills, uint32_t coins) {
  EXPECT_EQ(money.bills(), bills);
  EXPECT_EQ(money.coins(), coins);
}

TEST_F(ExactMoneyApi, AmountsFloatingPointCannotHoldAddUpExactly) {
  struct TCase {
    const char* name;
    std::vector<TCall> calls;
    // The last receipt as sent: total, taken and change in hundredths.
    std::array<int64_t, 3> last_receipt;
    double cash_sum;
    double revenue;
    std::array<double, 4> non_nullable_sums;
  };
  const std::vector<TCase> cases = {
      {"0.10 + 0.20 by card for 0.30",
       {Receipt(2, json::array({Item(1, 0.3)}), json::array({Payment(1, 0.1), Payment(1, 0.2)}), 0.3)},
       {30, 0, 0},
       0,
       0.3,
       {0, 0, 0.3, 0}},
      {"0.30 in cash from 100.00, then a withdrawal of 0.30",
       {Receipt(2, json::array({Item(1, 0.3)}), json::array({Payment(0, 100)}), 0.3, 100), Withdrawal(0.3)},
       {30, 10000, 9970},
       0,
       0.3,
       {0, 0, 0.3, 0}},
      {"a return of 0.30 back to a zero drawer",
       {Receipt(2, json::array({Item(1, 0.3)}), json::array({Payment(0, 100)}), 0.3, 100),
        Receipt(3, json::array({Item(1, 0.3)}), json::array({Payment(0, 0.3)}), 0.3)},
       {30, 30, 0},
       0,
       0,
       {0, 0, 0.3, 0.3}},
      {"1,000 sales of 0.01, then a withdrawal of exactly 10.00",
       {Receipt(2, json::array({Item(1, 0.01)}), json::array({Payment(0, 0.01)}), 0.01, 0, 1000), Withdrawal(10)},
       {1, 1, 0},
       0,
       10,
       {0, 0, 10, 0}},
      {"discounts and markups of 0.1 on items of 0.2",
       {Receipt(2, json::array({Item(1, 0.2), Item(5, 0.1), Item(1, 0.2), Item(3, 0.1)}),
                json::array({Payment(0, 0.3), Payment(1, 0.1)}), 0.4),
        Receipt(0, json::array({Item(1, 0.2), Item(3, 0.1), Item(1, 0.2), Item(5, 0.1), Item(5, 0.1)}),
                json::array({Payment(0, 0.3)}), 0.3)},
       {30, 30, 0},
       0,
       0.1,
       {0.3, 0, 0.4, 0}},
  };
  // Each case gets a fresh register (7301, 7302, …), so its sums start from zero.
  uint32_t ofd_id = 7300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ofd_id;
    ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", ofd_id}, {"local_name", "Till"}}));
    // The request count before the case's calls, so that Sent sees only this case's traffic.
    const size_t before = api_->ofd.Requests().size();
    for (const TCall& call : c.calls) {
      for (int i = 0; i < call.repeat; ++i) {
        const ApiAnswer a = Call(ofd_id, call.operation, kCashierPin, call.body);
        ASSERT_EQ(a.code(), 0) << call.operation << " " << i << ": " << a.http.raw;
      }
    }

    // The register's sums read back exactly as whole hundredths.
    const json kkm = Stored(ofd_id);
    EXPECT_EQ(kkm.at("cash_sum"), json(c.cash_sum)) << kkm.dump();
    EXPECT_EQ(kkm.at("revenue"), json(c.revenue)) << kkm.dump();
    EXPECT_EQ(kkm.at("non_nullable_sums"), json(c.non_nullable_sums)) << kkm.dump();

    // The operator received exact bills and coins.
    const auto receipts = Sent(before, proto::message::COMMAND_TICKET);
    ASSERT_FALSE(receipts.empty());
    const auto& amounts = receipts.back().ticket().amounts();
    // last_receipt holds hundredths: 9970 becomes 99 bills and 70 coins.
    ExpectWire(amounts.total(), c.last_receipt[0] / 100, c.last_receipt[0] % 100);
    ExpectWire(amounts.taken(), c.last_receipt[1] / 100, c.last_receipt[1] % 100);
    ExpectWire(amounts.change(), c.last_receipt[2] / 100, c.last_receipt[2] % 100);
    for (const auto& placement : Sent(before, proto::message::COMMAND_MONEY_PLACEMENT)) {
      // The expected sum is read from the last call's body, the withdrawal. 0.3 * 100 can land
      // slightly off 30, so adding 0.5 before truncating rounds it to 30 cents. The loop is empty
      // for cases that send no placement.
      const int64_t cents = static_cast<int64_t>(c.calls.back().body.at("sum").get<double>() * 100 + 0.5);
      ExpectWire(placement.money_placement().sum(), cents / 100, cents % 100);
    }

    // X and Z reports succeed.
    const auto x = Call(ofd_id, "ZXReport", kAdminPin, json{{"report_type", 1}});
    EXPECT_EQ(x.code(), 0) << x.http.raw;
    const auto z = Call(ofd_id, "ZXReport", kAdminPin, json{{"report_type", 0}});
    EXPECT_EQ(z.code(), 0) << z.http.raw;
    EXPECT_EQ(Stored(ofd_id).value("shift_state", -1), 0);
  }
}

// With auto_withdraw_money, the close says cash was withdrawn only when a
// withdrawal was made.
TEST_F(ExactMoneyApi, AutomaticWithdrawalIsDeclaredOnlyWhenMade) {
  struct TCase {
    const char* name;
    std::vector<TCall> calls;
    int64_t withdrawn;  // hundredths; 0: no withdrawal is sent
  };
  const std::vector<TCase> cases = {
      {"0.30 left from a cash sale",
       {Receipt(2, json::array({Item(1, 0.3)}), json::array({Payment(0, 100)}), 0.3, 100)},
       30},
      {"nothing left after a return",
       {Receipt(2, json::array({Item(1, 0.3)}), json::array({Payment(0, 100)}), 0.3, 100),
        Receipt(3, json::array({Item(1, 0.3)}), json::array({Payment(0, 0.3)}), 0.3)},
       0},
  };
  // Registers from 7401 on, apart from the first test's 7301 range.
  uint32_t ofd_id = 7400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ofd_id;
    // auto_withdraw_money makes the Z report itself decide whether to send a withdrawal.
    ASSERT_TRUE(
        api_->AddRegister(json{{"ofd_id", ofd_id}, {"local_name", "Till"}, {"auto_withdraw_money", true}}));
    for (const TCall& call : c.calls) {
      const ApiAnswer a = Call(ofd_id, call.operation, kCashierPin, call.body);
      ASSERT_EQ(a.code(), 0) << a.http.raw;
    }
    // Counted after the sales, so Sent sees only what the Z report triggers.
    const size_t before = api_->ofd.Requests().size();
    const auto z = Call(ofd_id, "ZXReport", kAdminPin, json{{"report_type", 0}});
    ASSERT_EQ(z.code(), 0) << z.http.raw;

    const auto withdrawals = Sent(before, proto::message::COMMAND_MONEY_PLACEMENT);
    const auto closes = Sent(before, proto::message::COMMAND_CLOSE_SHIFT);
    // Each Z report sends exactly one shift close.
    ASSERT_EQ(closes.size(), 1u);
    if (c.withdrawn > 0) {
      ASSERT_EQ(withdrawals.size(), 1u);
      EXPECT_EQ(withdrawals[0].money_placement().operation(), proto::report::MONEY_PLACEMENT_WITHDRAWAL);
      ExpectWire(withdrawals[0].money_placement().sum(), c.withdrawn / 100, c.withdrawn % 100);
      // A withdrawal made automatically must be declared on the close as well.
      EXPECT_TRUE(closes[0].close_shift().withdraw_money());
    } else {
      EXPECT_TRUE(withdrawals.empty());
      // Without a withdrawal, the close must carry no value in field 4 at all.
      EXPECT_FALSE(closes[0].close_shift().GetFieldHasValue(4));
    }
    // In both cases the drawer ends empty: either its cash was withdrawn, or it was already zero
    // after the return.
    EXPECT_EQ(Stored(ofd_id).at("cash_sum"), 0);
  }
}

}  // namespace
}  // namespace brevanto::test
