// A register is always that register, over real HTTP: whatever a client
// stores in a register's custom_data (or its name), no request for another
// register reaches it, every register held is let go, and register id 0
// names no register at all.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/raw_http_client.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;

constexpr const char* kAdminPin = "24681357";
constexpr const char* kOtherAdminPin = "13572468";
constexpr const char* kCashierPin = "11223344";

// Ways a client can write another register's id into a register's own
// custom_data. Each must leave the register it is stored in alone.
std::vector<json> NestedIds(uint32_t ofd_id) {
  return {
      json{{"ofd_id", ofd_id}, {"note", "first"}},
      json{{"ofd_id", ofd_id}},
      json{{"OFD_ID", ofd_id}, {"note", "capitals"}},
      json{{"ofdXid", ofd_id}, {"note", "wildcard"}},
      json{{"list", json::array({json{{"ofd_id", ofd_id}, {"k", 1}}})}},
  };
}

class RegisterIdentityApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_unique<OperatorBackedService>(kAdminPin);
    ASSERT_TRUE(api_->Start());
    ASSERT_TRUE(api_->AddOperator("Second administrator", kOtherAdminPin, 1));
    ASSERT_TRUE(api_->AddOperator("Cashier", kCashierPin, 3));
  }
  void TearDown() override {
    if (api_) {
      EXPECT_TRUE(SettlesIdle()) << "a register is still held";
    }
  }

  uint16_t port() const { return api_->port(); }
  ApiAnswer Call(const std::string& operation, const json& body, const std::string& pin = kAdminPin) const {
    return CallApi(port(), operation, WithPin(pin, body));
  }
  json List(uint32_t ofd_id, const std::string& pin = kAdminPin) const {
    const auto a = Call("GetKKMList", json{{"ofd_id", ofd_id}}, pin);
    EXPECT_EQ(a.code(), 0) << a.http.raw;
    return a.code() == 0 ? a.data() : json::array();
  }
  // The one stored row of a register (an empty object when there is none).
  json Stored(uint32_t ofd_id) const {
    const json list = List(ofd_id);
    EXPECT_EQ(list.size(), 1u) << "register " << ofd_id << ": " << list.dump();
    return list.size() == 1 ? list[0] : json::object();
  }
  int ActiveCount() const {
    const auto a = CallApi(port(), "GetActiveKKMCount", "{}");
    return a.code() == 0 ? a.data().value("active_kkm_count", -1) : -1;
  }
  // True once no register is held; background work after a start may hold
  // registers for a while.
  bool SettlesIdle() const {
    for (int i = 0; i < 200; ++i) {
      if (ActiveCount() == 0) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }
  // Requests with that command the operator received since `from`.
  std::vector<fake_ofd::TRecordedRequest> Sent(unsigned command, std::size_t from = 0) const {
    std::vector<fake_ofd::TRecordedRequest> out;
    const auto all = api_->ofd.Requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].request && all[i].request->command() == command) out.push_back(all[i]);
    }
    return out;
  }
  static json Sale(uint32_t ofd_id) { return TeaSale(ofd_id); }
  // Restarts the service on the same data folder and operator.
  ::testing::AssertionResult Restart() {
    api_->service.Kill();
    api_->service.WriteConfigWithPort(FreeTcpPort());
    return api_->Start();
  }

  std::unique_ptr<OperatorBackedService> api_;
};

TEST_F(RegisterIdentityApi, SavingANewRegisterNeverTakesOverOneThatMentionsItsId) {
  const auto variants = NestedIds(0);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const uint32_t decoy = 9901 + static_cast<uint32_t>(i);
    const uint32_t fresh = 1301 + static_cast<uint32_t>(i);
    json custom = NestedIds(fresh)[i];
    SCOPED_TRACE(custom.dump());
    ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", decoy}, {"local_name", "Decoy"}, {"custom_data", custom}}));
    const std::size_t before = api_->ofd.Requests().size();

    const auto a = api_->SaveKKM(json{{"ofd_id", fresh}, {"local_name", "Fresh"}});
    ASSERT_EQ(a.code(), 0) << a.http.raw;
    EXPECT_EQ(a.data().value("ID", -1), 0) << "a new register has no row yet: " << a.data().dump();
    EXPECT_EQ(a.data().value("ofd_id", 0u), fresh);

    const auto info = Sent(proto::message::COMMAND_INFO, before);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].header.ID, fresh) << "the exchange went out for another register";

    const json kept = Stored(decoy);
    EXPECT_EQ(kept.value("local_name", ""), "Decoy");
    EXPECT_EQ(kept.value("custom_data", json()), custom);
    EXPECT_EQ(Stored(fresh).value("local_name", ""), "Fresh");
    EXPECT_NE(kept.value("ID", 0), Stored(fresh).value("ID", 0));
    ASSERT_EQ(ActiveCount(), 0);
  }
}

TEST_F(RegisterIdentityApi, AReceiptIsFiscalisedOnlyOnTheRegisterItNames) {
  // Register 12 mentions 13, which does not exist yet.
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 12}, {"custom_data", {{"ofd_id", 13}, {"note", "x"}}}}));
  const json twelve = Stored(12);
  const std::size_t before = api_->ofd.Requests().size();
  auto a = Call("TradeOperation", Sale(13), kCashierPin);
  EXPECT_EQ(a.http.status, 400) << a.http.raw;
  EXPECT_EQ(a.code(), 17) << a.http.raw;
  EXPECT_TRUE(Sent(proto::message::COMMAND_TICKET, before).empty()) << "a receipt reached the operator";
  EXPECT_EQ(Stored(12), twelve);
  // Nothing stays held: the next request is answered at once, not after
  // the busy wait.
  ASSERT_EQ(ActiveCount(), 0);
  const auto started = std::chrono::steady_clock::now();
  a = Call("TradeOperation", Sale(13), kCashierPin);
  EXPECT_EQ(a.code(), 17) << a.http.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));

  // Once 13 exists, its receipt goes out for 13, although 12's row comes
  // first.
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 13}}));
  a = Call("TradeOperation", Sale(13), kCashierPin);
  ASSERT_EQ(a.code(), 0) << a.http.raw;
  const auto tickets = Sent(proto::message::COMMAND_TICKET, before);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].header.ID, 13u);
  EXPECT_EQ(Stored(12), twelve);
}

TEST_F(RegisterIdentityApi, NoAdministratorCanLockAnotherOutOfARegister) {
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 12}, {"custom_data", {{"ofd_id", 13}, {"note", "mine"}}}}));
  auto a = api_->SaveKKM(json{{"ofd_id", 13}, {"local_name", "Theirs"}}, kOtherAdminPin);
  ASSERT_EQ(a.code(), 0) << a.http.raw;
  ASSERT_EQ(ActiveCount(), 0);
  // The second administrator owns 13 and keeps administering it.
  a = api_->SaveKKM(json{{"ofd_id", 13}, {"local_name", "Still theirs"}}, kOtherAdminPin);
  EXPECT_EQ(a.code(), 0) << a.http.raw;
  EXPECT_EQ(List(13, kOtherAdminPin).at(0).value("local_name", ""), "Still theirs");
  EXPECT_TRUE(List(13).empty()) << "13 belongs to the second administrator";
  EXPECT_EQ(Stored(12).value("ofd_id", 0), 12);
}

TEST_F(RegisterIdentityApi, EachStartUpThreadWorksOnItsOwnRegister) {
  // 99's row comes first and mentions 13.
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 99}, {"custom_data", {{"ofd_id", 13}, {"note", "x"}}}}));
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 13}}));
  std::map<uint32_t, uint16_t> last_number;
  for (const auto& r : api_->ofd.Requests()) last_number[r.header.ID] = r.header.ReqNum;
  const std::size_t before = api_->ofd.Requests().size();
  ASSERT_TRUE(Restart());
  ASSERT_TRUE(api_->ofd.WaitForRequests(before + 2, std::chrono::seconds(20)));
  // Let a third exchange show up if one is made.
  std::this_thread::sleep_for(milliseconds(300));
  const auto info = Sent(proto::message::COMMAND_INFO, before);
  ASSERT_EQ(info.size(), 2u);
  std::set<uint32_t> ids;
  for (const auto& r : info) ids.insert(r.header.ID);
  EXPECT_EQ(ids, (std::set<uint32_t>{13, 99}));
  // Each register went on with its own request numbers.
  for (const auto& r : info) {
    EXPECT_EQ(r.header.ReqNum, last_number[r.header.ID] + 1) << "register " << r.header.ID;
  }
}

TEST_F(RegisterIdentityApi, AReportForNoRegisterClosesNoShift) {
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 13}, {"custom_data", {{"ofd_id", 0}, {"note", "x"}}}}));
  ASSERT_EQ(Call("TradeOperation", Sale(13), kCashierPin).code(), 0);
  const json before_reports = Stored(13);
  ASSERT_EQ(before_reports.value("shift_state", -1), 1) << "the sale opened a shift";
  const std::size_t before = api_->ofd.Requests().size();

  struct Case {
    const char* what;
    std::string body;
    int code;  // 0: any refusal
  } cases[] = {
      {"no register id", WithPin(kAdminPin, json{{"report_type", 0}}), 17},
      {"register id 0", WithPin(kAdminPin, json{{"kkm_ofd_id", 0}, {"report_type", 0}}), 17},
      // A body that cannot be read must not turn into a Z report of
      // register 0 either.
      {"report type out of range", WithPin(kAdminPin, json{{"report_type", 256}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = CallApi(port(), "ZXReport", c.body);
    EXPECT_EQ(a.http.status, 400) << a.http.raw;
    if (c.code != 0) {
      EXPECT_EQ(a.code(), c.code) << a.http.raw;
    } else {
      EXPECT_NE(a.code(), 0) << a.http.raw;
    }
  }
  EXPECT_EQ(api_->ofd.Requests().size(), before) << "something reached the operator";
  const json after = Stored(13);
  EXPECT_EQ(after.value("shift_state", -1), 1);
  EXPECT_EQ(after.value("fr_shift_number", -1), before_reports.value("fr_shift_number", -2));
}

TEST_F(RegisterIdentityApi, OnlyARegisterThatIsOfflineCountsAsOffline) {
  // An online register whose custom_data looks offline, and one that the
  // operator's failure really put offline.
  ASSERT_TRUE(api_->AddRegister(
      json{{"ofd_id", 21}, {"custom_data", {{"is_offline", true}, {"is_invalid_token", false}}}}));
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 22}}));
  // The operator stays away until the restart: the monitor's first pass of
  // this run may come after the sale, and its replay must not bring the
  // register back online before the restart.
  api_->ofd.SetDefault(fake_ofd::TBehaviour::CloseAtOnce());
  ASSERT_EQ(Call("TradeOperation", Sale(22), kCashierPin).code(), 0);

  auto offline = CallApi(port(), "GetOfflineKKMCount", "{}");
  ASSERT_EQ(offline.code(), 0) << offline.http.raw;
  ASSERT_EQ(offline.data().size(), 1u) << offline.data().dump();
  EXPECT_EQ(offline.data()[0].value("ofd_id", 0), 22);

  // The monitor's first pass after a start replays only the real one.
  const std::size_t log_before = api_->service.MainLog().size();
  api_->ofd.SetDefault(fake_ofd::AcceptEverything());
  ASSERT_TRUE(Restart());
  const std::string marker = "offline KKM's count: ";
  std::string log;
  // Generous: a sanitizer build on a loaded machine starts slowly.
  for (int i = 0; i < 600; ++i) {
    log = api_->service.MainLog();
    if (log.find(marker, log_before) != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto at = log.find(marker, log_before);
  ASSERT_NE(at, std::string::npos) << "no offline pass was logged";
  const std::string count = log.substr(at + marker.size(), log.find_first_of("\r\n", at) - at - marker.size());
  EXPECT_EQ(count, "1");
}

TEST_F(RegisterIdentityApi, RegisterIdZeroNamesNoRegister) {
  // The pattern for register 0 would find this row.
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 30}, {"custom_data", {{"ofd_id", 0}, {"note", "x"}}}}));
  const json thirty = Stored(30);

  // Every notification the service broadcasts from now on.
  boost::asio::io_context ioc;
  boost::asio::ip::udp::socket udp(ioc);
  udp.open(boost::asio::ip::udp::v4());
  udp.set_option(boost::asio::socket_base::reuse_address(true));
  udp.bind({boost::asio::ip::address_v4::any(), api_->service.udp_port()});
  udp.non_blocking(true);

  const std::size_t before = api_->ofd.Requests().size();
  struct Operation {
    const char* name;
    json body;
    std::string pin;
  } operations[] = {
      {"TradeOperation", Sale(0), kCashierPin},
      {"MoneyPlacement", json{{"operation", 0}, {"sum", 10}}, kCashierPin},
      {"ZXReport", json{{"report_type", 1}}, kAdminPin},
      {"GetTransactionList", json::object(), kAdminPin},
      {"GetTransaction", json{{"transaction_id", 1}}, kAdminPin},
      {"GetDocument", json{{"fr_shift_number", 1}, {"shift_document_number", 1}}, kCashierPin},
  };
  for (const auto& op : operations) {
    for (const bool explicit_zero : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (explicit_zero ? " with kkm_ofd_id 0" : " without kkm_ofd_id"));
      json body = op.body;
      if (explicit_zero) {
        body["kkm_ofd_id"] = 0;
      } else {
        body.erase("kkm_ofd_id");
      }
      const auto a = Call(op.name, body, op.pin);
      EXPECT_EQ(a.http.status, 400) << a.http.raw;
      EXPECT_EQ(a.code(), 17) << a.http.raw;
    }
  }
  EXPECT_EQ(api_->ofd.Requests().size(), before);
  // A real hold is broadcast, so the listener does hear the service.
  ASSERT_EQ(Call("TradeOperation", Sale(30), kCashierPin).code(), 0);

  std::vector<json> notes;
  bool heard_30 = false;
  for (int i = 0; i < 100 && !heard_30; ++i) {
    char buffer[2048];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = udp.receive(boost::asio::buffer(buffer), 0, ec);
      if (ec) break;
      try {
        notes.push_back(json::parse(std::string(buffer, n)));
        if (notes.back().value("kkm_ofd_id", -1) == 30 && notes.back().value("kkm_status", -1) == 0) {
          heard_30 = true;
        }
      } catch (...) {
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(heard_30) << "the release of register 30 was never heard";
  for (const auto& note : notes) {
    if (note.value("kkm_ofd_id", -1) == 0) {
      EXPECT_EQ(note.value("kkm_status", -1), 255) << "register 0 announced: " << note.dump();
    }
  }
  EXPECT_EQ(Stored(30).value("shift_document_number", -1), thirty.value("shift_document_number", -1) + 1)
      << "only the one sale reached register 30";
}

TEST_F(RegisterIdentityApi, ATokenTheOperatorHandsOutDuringASaveIsKept) {
  struct Case {
    const char* what;
    bool existing;
    uint32_t ofd_id, client_token, new_token;
  } cases[] = {
      {"new register", false, 41, 111, 777},
      {"existing register", true, 42, 222, 888},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing) {
      ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", c.ofd_id}, {"ofd_token", c.client_token}}));
    }
    const std::size_t before = api_->ofd.Requests().size();
    api_->ofd.Push(fake_ofd::AcceptEverything().WithToken(c.new_token));
    ASSERT_EQ(api_->SaveKKM(json{{"ofd_id", c.ofd_id}, {"ofd_token", c.client_token}}).code(), 0);
    ASSERT_EQ(Call("TradeOperation", Sale(c.ofd_id), kCashierPin).code(), 0);

    const auto info = Sent(proto::message::COMMAND_INFO, before);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].header.token, c.client_token) << "the exchange is made with the client's token";
    const auto tickets = Sent(proto::message::COMMAND_TICKET, before);
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].header.token, c.new_token) << "the next request must send the token handed out";
  }
}

TEST_F(RegisterIdentityApi, ALocalStateOutsideTheKnownOnesIsRefused) {
  ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", 51}, {"local_name", "Kept"}}));
  const std::size_t before = api_->ofd.Requests().size();
  for (const uint32_t ofd_id : {51u, 52u}) {
    for (const int state : {2, 255}) {
      SCOPED_TRACE("register " + std::to_string(ofd_id) + ", local_state " + std::to_string(state));
      const auto a = api_->SaveKKM(json{{"ofd_id", ofd_id}, {"local_state", state}, {"local_name", "Changed"}});
      EXPECT_EQ(a.http.status, 400) << a.http.raw;
      EXPECT_EQ(a.code(), 2) << a.http.raw;
    }
  }
  EXPECT_EQ(api_->ofd.Requests().size(), before) << "a refused save made an exchange";
  const json kept = Stored(51);
  EXPECT_EQ(kept.value("local_state", -1), 0);
  EXPECT_EQ(kept.value("local_name", ""), "Kept");
  EXPECT_TRUE(List(52).empty());
}

}  // namespace
}  // namespace brevanto::test
