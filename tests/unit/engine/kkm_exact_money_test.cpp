// Amounts that binary floating point cannot hold, through the register
// against the fake operator over TCP: the checks accept exactly what adds
// up, the counters and the amounts sent are whole hundredths, and the X and
// Z reports that follow succeed. Also when a shift close may say that cash
// was withdrawn.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cents.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/unit/engine/kkm_report_helpers.h"
#include "tests/unit/engine/kkm_test_home.h"

namespace {

using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using proto::message::TRequest;
using proto::report::TZXReport;
using namespace kkm_report_test;

// Codes passed to the request helpers. The operation values also index the four non-nullable sums,
// where buy is 0, sell 2 and sell return 3.
constexpr uint8_t kBuy = 0;
constexpr uint8_t kSell = 2;
constexpr uint8_t kSellReturn = 3;
constexpr uint8_t kCash = 0;
constexpr uint8_t kCard = 1;
// In items, kCommodity becomes a commodity line and any other type a modifier, which is a discount
// only for kDiscount.
constexpr uint8_t kCommodity = 1;
constexpr uint8_t kMarkup = 3;
constexpr uint8_t kDiscount = 5;

// An amount as the operator receives it.
struct TWire {
  // Whole units go in bills and hundredths in coins, so 99.70 is 99 and 70.
  uint64_t bills;
  uint32_t coins;
};

// Compares both parts separately, so a failure names the part that is off.
void ExpectWire(const proto::common::TMoney& money, TWire expected) {
  EXPECT_EQ(money.bills(), expected.bills);
  EXPECT_EQ(money.coins(), expected.coins);
}

// One operation of a case. Amounts are whole hundredths.
struct TStep {
  enum TKind { kReceipt, kDeposit, kWithdrawal } kind = kReceipt;
  // Used only by receipts; placements use kind and sum.
  uint8_t operation = kSell;
  std::vector<std::pair<uint8_t, int64_t>> items;     // item type, sum
  std::vector<std::pair<uint8_t, int64_t>> payments;  // payment type, sum
  int64_t receipt_discount = 0;                      // amounts.discount
  int64_t sum = 0;                                   // of a money placement
  // How many times Run repeats the step, each repetition as a separate request.
  int repeat = 1;
};

// A receipt step without a receipt discount.
TStep Receipt(uint8_t operation, std::vector<std::pair<uint8_t, int64_t>> items,
              std::vector<std::pair<uint8_t, int64_t>> payments, int repeat = 1) {
  TStep step;
  step.operation = operation;
  step.items = std::move(items);
  step.payments = std::move(payments);
  step.repeat = repeat;
  return step;
}

TStep Placement(TStep::TKind kind, int64_t sum) {
  TStep step;
  step.kind = kind;
  step.sum = sum;
  return step;
}

// What the last receipt of a case sends: total, taken and change (0 when
// absent) and the sum of its first cash line (-1 when it has none).
struct TSentReceipt {
  TWire total;
  TWire taken;
  TWire change;
  // Receipts with no cash payment leave this at -1, and the line is then not checked.
  int64_t cash_line = -1;
};

// One scenario, run on a fresh register. initial is JSON assigned to the register first, or empty
// for none. cash_sum, revenue and non_nullable_sums are the counters expected after the steps, in
// hundredths, with the sums indexed by operation code.
struct TCase {
  const char* name;
  std::string initial;  // register members
  std::vector<TStep> steps;
  TSentReceipt last_receipt;
  int64_t last_placement = -1;  // the last money placement's sum as sent
  int64_t cash_sum;
  int64_t revenue;
  std::array<int64_t, 4> non_nullable_sums;
};

class KKMExactMoneyTest : public KKMTestHome {
 protected:
  // Each fresh server gets AcceptEverything as its default answer.
  void SetUp() override {
    KKMTestHome::SetUp();
    server_ = std::make_unique<TFakeOFDServer>();
    server_->SetDefault(fake_ofd::AcceptEverything());
  }
  void TearDown() override {
    // The register goes first, then the server, and only then the base fixture's home.
    kkm_.reset();
    server_.reset();
    KKMTestHome::TearDown();
  }

  TKKMObject& Register(const std::string& json) {
    // Builds the register anew on each call. A non-empty json overwrites its members before the
    // link is pointed at this case's server with 2-second timeouts.
    kkm_ = StoredKKM(901);
    if (!json.empty()) kkm_->AssignFromJSON(json);
    kkm_->SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
    return *kkm_;
  }

  // Turns hundredths into the double the register receives: 30 becomes 0.3, which binary floating
  // point holds only approximately.
  static double Units(int64_t hundredths) { return static_cast<double>(hundredths) / 100.0; }

  // Runs one step; every repetition must be answered 0.
  void Run(const TStep& step, const TKKMOperator& op) {
    for (int i = 0; i < step.repeat; ++i) {
      TResultRecord result;
      if (step.kind == TStep::kReceipt) {
        // Items and payments are added in step order, as doubles produced by Units.
        TRequest request = kkm_report_test::Receipt(step.operation, 0);
        for (const auto& [type, sum] : step.items) {
          if (type == kCommodity) {
            AddCommodity(request, "1", Units(sum));
          } else {
            AddModifier(request, type == kDiscount, Units(sum));
          }
        }
        for (const auto& [type, sum] : step.payments) AddPayment(request, type, Units(sum));
        // A receipt discount sets the amount and marks both the discount's sum and the amounts'
        // discount as present.
        if (step.receipt_discount > 0) {
          auto& amounts = request.ticket().amounts();
          Money(amounts.discount().sum(), Units(step.receipt_discount));
          amounts.discount().SetFieldHasValue(2, true);
          amounts.SetFieldHasValue(5, true);
        }
        result = kkm_->TradeOperation(request, op);
      } else {
        const auto type = step.kind == TStep::kDeposit ? proto::report::MONEY_PLACEMENT_DEPOSIT
                                                       : proto::report::MONEY_PLACEMENT_WITHDRAWAL;
        // Placements are passed as Cents, not as a double.
        result = kkm_->MoneyPlacement(type, Cents(step.sum), op);
      }
      // A failed ASSERT returns from Run only, so the callers stop on HasFatalFailure.
      ASSERT_EQ(result.ResultCode, 0) << result.ResultText << " (repetition " << i << ")";
    }
  }

  // The last request of that command the operator received.
  TRequest LastSent(uint32_t command) {
    // Scans every recorded request and skips undecoded ones. A later match overwrites an earlier
    // one, and with no match a default TRequest comes back.
    TRequest found;
    for (const auto& recorded : server_->Requests()) {
      if (recorded.request && recorded.request->command() == command) found.Assign(*recorded.request);
    }
    return found;
  }

  std::unique_ptr<TFakeOFDServer> server_;
  std::unique_ptr<TKKMObject> kkm_;
};

TKKMOperator Cashier() {
  TKKMOperator op;
  op.ID = 3;
  op.name = "Cashier";
  return op;
}

TEST_F(KKMExactMoneyTest, AmountsFloatingPointCannotHoldAddUpExactly) {
  // Traced for the markup and discount case: the sale is 0.2 - 0.1 + 0.2 + 0.1 = 0.40, paid 0.30
  // in cash and 0.10 by card, so cash goes from 0.50 to 0.80. The buy is 0.2 + 0.1 + 0.2 - 0.1 -
  // 0.1 = 0.30 in cash, bringing cash back to 0.50. Revenue is 0.40 - 0.30 = 0.10, and the sums
  // are 30 for buy and 40 for sell.
  const std::vector<TCase> cases = {
      {"0.10 + 0.20 by card for 0.30",
       "",
       {Receipt(kSell, {{kCommodity, 30}}, {{kCard, 10}, {kCard, 20}})},
       {{0, 30}, {0, 0}, {0, 0}, -1},
       -1,
       0,
       30,
       {0, 0, 30, 0}},
      {"0.30 in cash from 100.00, then a withdrawal of 0.30",
       "",
       {Receipt(kSell, {{kCommodity, 30}}, {{kCash, 10000}}), Placement(TStep::kWithdrawal, 30)},
       {{0, 30}, {100, 0}, {99, 70}, 30},
       30,
       0,
       30,
       {0, 0, 30, 0}},
      {"a return of 0.30 back to a zero drawer",
       "",
       {Receipt(kSell, {{kCommodity, 30}}, {{kCash, 10000}}), Receipt(kSellReturn, {{kCommodity, 30}}, {{kCash, 30}})},
       {{0, 30}, {0, 30}, {0, 0}, 30},
       -1,
       0,
       0,
       {0, 0, 30, 30}},
      {"1,000 sales of 0.01, then a withdrawal of exactly 10.00",
       "",
       {Receipt(kSell, {{kCommodity, 1}}, {{kCash, 1}}, 1000), Placement(TStep::kWithdrawal, 1000)},
       {{0, 1}, {0, 1}, {0, 0}, 1},
       1000,
       0,
       1000,
       {0, 0, 1000, 0}},
      {"discounts and markups of 0.1 on items of 0.2",
       R"({"cash_sum":0.5})",
       {Receipt(kSell, {{kCommodity, 20}, {kDiscount, 10}, {kCommodity, 20}, {kMarkup, 10}}, {{kCash, 30}, {kCard, 10}}),
        Receipt(kBuy, {{kCommodity, 20}, {kMarkup, 10}, {kCommodity, 20}, {kDiscount, 10}, {kDiscount, 10}},
                {{kCash, 30}})},
       {{0, 30}, {0, 30}, {0, 0}, 30},
       -1,
       50,
       10,
       {30, 0, 40, 0}},
  };
  // TearDown and SetUp are run by hand between cases, so each case starts with a fresh home,
  // server and register. The fixture's own calls still frame the whole test.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Register(c.initial);
    for (const TStep& step : c.steps) {
      Run(step, Cashier());
      // Without this return, later steps and checks would run after a failed step.
      if (testing::Test::HasFatalFailure()) return;
    }

    // The counters are exact, in memory and in the stored row.
    EXPECT_EQ(kkm_->get_cash_sum(), Cents(c.cash_sum));
    EXPECT_EQ(kkm_->get_revenue(), Cents(c.revenue));
    for (size_t op = 0; op < 4; ++op) EXPECT_EQ(kkm_->get_non_nullable_sums()[op], Cents(c.non_nullable_sums[op]));
    const std::string row = StoredRow(kkm_->ID);
    // The stored row must hold cash_sum as FormatJSONFloat writes it, followed by a comma; for
    // example, 50 hundredths as the text of 0.5.
    EXPECT_NE(row.find("\"cash_sum\":" + FormatJSONFloat(Units(c.cash_sum)) + ","), std::string::npos) << row;

    // The amounts the operator received are exact bills and coins.
    const TRequest receipt = LastSent(proto::message::COMMAND_TICKET);
    const auto& amounts = receipt.ticket().amounts();
    // For the cash sale of 0.30 from 100.00, this means total 0.30, taken 100.00 and change 99.70,
    // each sent as exact bills and coins.
    ExpectWire(amounts.total(), c.last_receipt.total);
    ExpectWire(amounts.taken(), c.last_receipt.taken);
    ExpectWire(amounts.change(), c.last_receipt.change);
    // The change field is marked present only when the change is nonzero.
    EXPECT_EQ(amounts.GetFieldHasValue(3), c.last_receipt.change.bills + c.last_receipt.change.coins > 0);
    if (c.last_receipt.cash_line >= 0) {
      ASSERT_FALSE(receipt.ticket().paymentsList.empty());
      // The first payment line is split at 100: a cash line of 30 gives 0 bills and 30 coins, not
      // the 100.00 taken.
      ExpectWire(receipt.ticket().paymentsList[0].sum(),
                 {static_cast<uint64_t>(c.last_receipt.cash_line / 100),
                  static_cast<uint32_t>(c.last_receipt.cash_line % 100)});
    }
    if (c.last_placement >= 0) {
      const TRequest placement = LastSent(proto::message::COMMAND_MONEY_PLACEMENT);
      ExpectWire(placement.money_placement().sum(),
                 {static_cast<uint64_t>(c.last_placement / 100), static_cast<uint32_t>(c.last_placement % 100)});
    }

    // An X report and then the Z report succeed and carry the same sums.
    TZXReport x;
    // Both the register's result and the operator's result must be 0.
    const TResultRecord x_result = kkm_->ZXReport(proto::report::REPORT_X, x, Cashier());
    EXPECT_EQ(x_result.ResultCode, 0) << x_result.ResultText;
    EXPECT_EQ(x_result.OFDResultCode, 0);
    ExpectWire(x.cash_sum(), {static_cast<uint64_t>(c.cash_sum / 100), static_cast<uint32_t>(c.cash_sum % 100)});
    ExpectWire(x.revenue().sum(),
               {static_cast<uint64_t>(c.revenue / 100), static_cast<uint32_t>(c.revenue % 100)});
    TZXReport z;
    const TResultRecord z_result = kkm_->ZXReport(proto::report::REPORT_Z, z, Cashier());
    EXPECT_EQ(z_result.ResultCode, 0) << z_result.ResultText;
    EXPECT_EQ(z_result.OFDResultCode, 0);
    // The Z report closes the shift.
    EXPECT_EQ(kkm_->get_shift_state(), ssClosed);
    const TRequest close = LastSent(proto::message::COMMAND_CLOSE_SHIFT);
    ExpectWire(close.close_shift().z_report().cash_sum(),
               {static_cast<uint64_t>(c.cash_sum / 100), static_cast<uint32_t>(c.cash_sum % 100)});
    // Each non-nullable entry of the close's Z report is compared with the expected sum for its
    // operation code.
    for (const auto& entry : close.close_shift().z_report().non_nullable_sumsList) {
      const int64_t expected = c.non_nullable_sums[entry.operation()];
      ExpectWire(entry.sum(), {static_cast<uint64_t>(expected / 100), static_cast<uint32_t>(expected % 100)});
    }
  }
}

// A close says cash was withdrawn only when the withdrawal was taken by the
// operator or completed offline.
TEST_F(KKMExactMoneyTest, CloseSaysCashWasWithdrawnOnlyWhenItWas) {
  // withdrawal_sent says whether a money placement reached the operator during the Z report,
  // withdraw_money what the close carries, and cash_after what the drawer holds once the Z report
  // is done.
  struct TWithdrawalCase {
    const char* name;
    std::vector<TStep> steps;
    std::vector<TBehaviour> answers;  // for the exchanges of the Z report, in order
    bool break_link;
    bool withdrawal_sent;
    bool withdraw_money;
    int64_t cash_after;
  };
  // When the operator refuses the withdrawal, 0.30 stays in the drawer and the close does not
  // claim it. When the withdrawal is completed offline, no placement reaches the operator, yet the
  // close claims it and cash drops to 0.
  const std::vector<TWithdrawalCase> cases = {
      {"0.30 left from a cash sale is withdrawn",
       {Receipt(kSell, {{kCommodity, 30}}, {{kCash, 10000}})},
       {},
       false,
       true,
       true,
       0},
      {"nothing to withdraw after a return to a zero drawer",
       {Receipt(kSell, {{kCommodity, 30}}, {{kCash, 10000}}), Receipt(kSellReturn, {{kCommodity, 30}}, {{kCash, 30}})},
       {},
       false,
       false,
       false,
       0},
      {"the operator refuses the withdrawal",
       {Receipt(kSell, {{kCommodity, 30}}, {{kCash, 10000}})},
       {fake_ofd::Result(3, "refused")},
       false,
       true,
       false,
       30},
      {"the withdrawal is completed offline",
       {Receipt(kSell, {{kCommodity, 30}}, {{kCash, 10000}})},
       {},
       true,
       false,
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // With auto_withdraw_money set, the Z report itself may send a withdrawal of the drawer's cash
    // before the close, as the cases expect.
    Register(R"({"auto_withdraw_money":true})");
    for (const TStep& step : c.steps) {
      Run(step, Cashier());
      if (testing::Test::HasFatalFailure()) return;
    }
    // Only requests after this count are examined, so the earlier receipts are ignored.
    const size_t before = server_->Requests().size();
    for (const TBehaviour& answer : c.answers) server_->Push(answer);
    if (c.break_link) {
      // Half-second timeouts keep the failed attempts short.
      ofd::TLinkSettings settings = server_->LinkSettings(500ms, 500ms);
      settings.port = 1;  // refused on loopback
      kkm_->SetLinkSettings(settings);
    }
    TZXReport z;
    const TResultRecord result = kkm_->ZXReport(proto::report::REPORT_Z, z, Cashier());
    // A connection error is accepted only when the link is broken; the shift must close either
    // way.
    EXPECT_TRUE(result.ResultCode == 0 || (c.break_link && result.ResultCode == rcConnectionError))
        << result.ResultCode << " " << result.ResultText;
    EXPECT_EQ(kkm_->get_shift_state(), ssClosed);
    EXPECT_EQ(kkm_->get_cash_sum(), Cents(c.cash_after));

    // What the close says, as the operator received it or as journaled.
    TRequest close;
    bool withdrawal_sent = false;
    const auto requests = server_->Requests();
    // Sent requests are scanned for a placement and for the close. With a broken link none arrive,
    // so the close is read from the journal instead.
    for (size_t i = before; i < requests.size(); ++i) {
      if (!requests[i].request) continue;
      if (requests[i].request->command() == proto::message::COMMAND_MONEY_PLACEMENT) withdrawal_sent = true;
      if (requests[i].request->command() == proto::message::COMMAND_CLOSE_SHIFT) close.Assign(*requests[i].request);
    }
    if (c.break_link) {
      TDBQuery query(db_.get());
      // The newest journaled row whose command is 2 holds the close's request bytes.
      DBQueryOpen(query, "SELECT `request_data` FROM `operations` WHERE `command` = 2 ORDER BY `ID` DESC");
      ASSERT_FALSE(query.Eof());
      close.LoadFromString(query.FieldByName("request_data").AsBytes());
    }
    EXPECT_EQ(withdrawal_sent, c.withdrawal_sent);
    ASSERT_EQ(close.command(), proto::message::COMMAND_CLOSE_SHIFT);
    // Both the presence and the value of withdraw_money must match, so the flag is written only
    // when it is true.
    EXPECT_EQ(close.close_shift().GetFieldHasValue(4), c.withdraw_money);
    EXPECT_EQ(close.close_shift().withdraw_money(), c.withdraw_money);
  }
}

}  // namespace
