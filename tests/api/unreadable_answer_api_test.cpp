// A fiscal document whose operator answer cannot be read is completed offline
// by the register: over real HTTP the client must be told it is done, with
// its offline data, or a cashier rings it up a second time.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;
using fake_ofd::TBehaviour;
using fake_ofd::TRecordedRequest;

constexpr const char* kAdminPin = "31415926";
constexpr const char* kCashierPin = "27182818";

class UnreadableAnswerApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = std::make_unique<OperatorBackedService>(kAdminPin);
    // Accepts everything, except that the first request of a chosen command
    // from a chosen register is answered with bytes nothing decodes from.
    // Chosen per register, so a background replay of another register can
    // never take the unreadable answer meant for this one.
    const TBehaviour accept = fake_ofd::AcceptEverything();
    const TBehaviour garbage = TBehaviour::Garbage();
    api_->ofd.SetDefault(TBehaviour::Respond([accept, garbage](const TRecordedRequest& recorded) {
      if (recorded.request && TakeSpoiled(recorded.header.ID, recorded.request->command())) return garbage.payload;
      return accept.respond(recorded);
    }));
    ASSERT_TRUE(api_->Start());
    ASSERT_TRUE(api_->AddOperator("Kassir", kCashierPin, 3));
  }
  static void TearDownTestSuite() { api_.reset(); }

  static void Spoil(uint32_t ofd_id, uint32_t command) {
    std::lock_guard<std::mutex> lock(mutex_);
    spoiled_.insert({ofd_id, command});
  }
  static bool TakeSpoiled(uint32_t ofd_id, uint32_t command) {
    std::lock_guard<std::mutex> lock(mutex_);
    return spoiled_.erase({ofd_id, command}) == 1;
  }
  static size_t SentToOperator(uint32_t ofd_id, uint32_t command) {
    size_t n = 0;
    for (const auto& r : api_->ofd.Requests()) {
      if (r.header.ID == ofd_id && r.request && r.request->command() == command) ++n;
    }
    return n;
  }

  static std::unique_ptr<OperatorBackedService> api_;
  static std::mutex mutex_;
  static std::set<std::pair<uint32_t, uint32_t>> spoiled_;
};
std::unique_ptr<OperatorBackedService> UnreadableAnswerApi::api_;
std::mutex UnreadableAnswerApi::mutex_;
std::set<std::pair<uint32_t, uint32_t>> UnreadableAnswerApi::spoiled_;

json Sale(uint32_t ofd_id) { return TeaSale(ofd_id, 5); }

TEST_F(UnreadableAnswerApi, DocumentCompletedOfflineIsAnsweredAsDone) {
  struct Case {
    const char* what;
    uint32_t ofd_id;
    uint32_t command;
    const char* operation;
    std::string pin;
    json body;
  } cases[] = {
      {"receipt", 7101, proto::message::COMMAND_TICKET, "TradeOperation", kCashierPin, Sale(7101)},
      {"money placement", 7102, proto::message::COMMAND_MONEY_PLACEMENT, "MoneyPlacement", kCashierPin,
       json{{"kkm_ofd_id", 7102}, {"operation", 0}, {"sum", 300}}},
      {"X report", 7103, proto::message::COMMAND_REPORT, "ZXReport", kAdminPin,
       json{{"kkm_ofd_id", 7103}, {"report_type", 1}}},
      {"Z report", 7104, proto::message::COMMAND_CLOSE_SHIFT, "ZXReport", kAdminPin,
       json{{"kkm_ofd_id", 7104}, {"report_type", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", c.ofd_id}, {"local_name", "Till"}}));
    // The shift is opened online first, so the document under test is the
    // register's first offline one.
    const auto opening = CallApi(api_->port(), "TradeOperation", WithPin(kCashierPin, Sale(c.ofd_id)));
    ASSERT_EQ(opening.code(), 0) << opening.http.raw;
    ASSERT_EQ(opening.data().at("is_offline"), false);

    Spoil(c.ofd_id, c.command);
    const auto a = CallApi(api_->port(), c.operation, WithPin(c.pin, c.body));
    EXPECT_EQ(a.http.status_line, "HTTP/1.1 200 OK") << a.http.raw;
    ASSERT_EQ(a.code(), 0) << a.http.raw;
    EXPECT_EQ(a.data().at("is_offline"), true) << a.http.raw;
    EXPECT_GE(SentToOperator(c.ofd_id, c.command), 1u);
    if (c.command == proto::message::COMMAND_TICKET) {
      EXPECT_EQ(a.data().at("fiscal_id"), "1001") << a.http.raw;
      EXPECT_EQ(a.data().at("body").at("offline_ticket_number"), 1001) << a.http.raw;
    }
    if (c.command == proto::message::COMMAND_MONEY_PLACEMENT) {
      EXPECT_EQ(a.data().at("body").at("is_offline"), true) << a.http.raw;
    }
  }
}

}  // namespace
}  // namespace brevanto::test
