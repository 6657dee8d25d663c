// Saving registers over real HTTP: the registration-information exchange
// with a fake operator on loopback decides whether anything is stored.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/answer_gate.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/journal_rows.h"
#include "tests/support/raw_http_client.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "31415926";
constexpr const char* kOtherAdminPin = "27182818";
constexpr const char* kCashierPin = "16180339";

class SaveKKMApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = std::make_unique<OperatorBackedService>(kAdminPin);
    ASSERT_TRUE(api_->Start());
    ASSERT_TRUE(api_->AddOperator("Second administrator", kOtherAdminPin, 1));
    ASSERT_TRUE(api_->AddOperator("Cashier", kCashierPin, 3));
  }
  static void TearDownTestSuite() {
    const std::string logs = api_->service.Logs() + api_->service.Output();
    for (const char* pin : {kAdminPin, kOtherAdminPin, kCashierPin}) {
      EXPECT_EQ(logs.find(pin), std::string::npos) << "PIN " << pin << " found in the logs";
    }
    api_.reset();
  }

  static ApiAnswer Save(const json& kkm, const std::string& pin = kAdminPin) {
    return api_->SaveKKM(kkm, pin);
  }
  static json List(uint32_t ofd_id = 0, const std::string& pin = kAdminPin) {
    const auto a = CallApi(api_->service.http_port(), "GetKKMList", WithPin(pin, json{{"ofd_id", ofd_id}}));
    EXPECT_EQ(a.code(), 0) << a.http.raw;
    return a.code() == 0 ? a.data() : json::array();
  }
  static int ActiveCount() {
    const auto a = CallApi(api_->service.http_port(), "GetActiveKKMCount", "{}");
    return a.code() == 0 ? a.data().value("active_kkm_count", -1) : -1;
  }
  // A successful save; the answer's register.
  static json SaveOk(const json& kkm) {
    const auto a = Save(kkm);
    EXPECT_EQ(a.http.status, 200) << a.http.raw;
    EXPECT_EQ(a.code(), 0) << a.http.raw;
    return a.code() == 0 ? a.data() : json::object();
  }
  static void ExpectNoSecrets(const json& kkm) {
    EXPECT_FALSE(kkm.contains("ofd_token")) << kkm.dump();
    EXPECT_FALSE(kkm.contains("req_num")) << kkm.dump();
  }
  // Registration-information requests the operator received for a register.
  static std::vector<fake_ofd::TRecordedRequest> InfoRequests(uint32_t ofd_id) {
    std::vector<fake_ofd::TRecordedRequest> out;
    for (const auto& r : api_->ofd.Requests()) {
      if (r.header.ID == ofd_id && r.request && r.request->command() == proto::message::COMMAND_INFO) {
        out.push_back(r);
      }
    }
    return out;
  }

  static std::unique_ptr<OperatorBackedService> api_;
};
std::unique_ptr<OperatorBackedService> SaveKKMApi::api_;

TEST_F(SaveKKMApi, NewRegisterIsStoredAfterTheRegistrationExchange) {
  const json saved =
      SaveOk(json{{"ofd_id", 1001}, {"ofd_token", 4242}, {"local_name", "Front desk"}, {"ofd_port", 7777}});
  // The row is inserted when the register is let go, after the answer was
  // built: the answer still carries key 0.
  EXPECT_EQ(saved.value("ID", -1), 0) << saved.dump();
  EXPECT_EQ(saved.value("ofd_id", 0), 1001);
  EXPECT_EQ(saved.value("local_name", ""), "Front desk");
  EXPECT_EQ(saved.value("ofd_port", 0), 7777);
  EXPECT_TRUE(saved.contains("reg_info") && saved["reg_info"].is_object()) << saved.dump();
  ExpectNoSecrets(saved);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.items().begin().key(), "reg_info");
  EXPECT_EQ((--saved.end()).key(), "ID");

  // The operator was asked with the client's token.
  const auto requests = InfoRequests(1001);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.token, 4242u);

  const json list = List(1001);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_GT(list[0].value("ID", 0), 0);
  EXPECT_EQ(list[0].value("local_name", ""), "Front desk");
  ExpectNoSecrets(list[0]);
  EXPECT_EQ(ActiveCount(), 0);
  EXPECT_NE(api_->service.MainLog().find("New KKM added: 1001"), std::string::npos);
}

// Another program (a second instance on the same file, a backup, the
// sqlcipher shell) holds the database's write lock for longer than the busy
// time-out while an administrator adds a register. The register cannot be
// stored, so the save must not be answered as done: the administrator would
// go on to ring up sales on a register that does not exist.
TEST_F(SaveKKMApi, ASaveThatCannotBeStoredIsNotAnsweredAsDone) {
  TForeignWriteLock lock(api_->service.DatabaseFile());
  ASSERT_TRUE(lock.Take()) << lock.Error();
  const auto a = Save(json{{"ofd_id", 1077}, {"local_name", "Back office"}});
  // Held past the service's own wait for the lock, wherever it waits.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  lock.Release();

  const json list = List(1077);
  EXPECT_EQ(ActiveCount(), 0);
  if (a.code() == 0) {
    EXPECT_EQ(list.size(), 1u) << "answered as saved, but nothing was stored: " << a.http.raw;
  } else {
    EXPECT_EQ(a.http.status, 500) << a.http.raw;
    EXPECT_TRUE(list.empty()) << list.dump();
  }
  // Once the lock is gone, the same save goes through and is stored.
  SaveOk(json{{"ofd_id", 1077}, {"local_name", "Back office"}});
  EXPECT_EQ(List(1077).size(), 1u);
}

TEST_F(SaveKKMApi, RefusedBeforeTheExchangeWritesNothing) {
  struct Case {
    const char* what;
    std::string body;
    int code, status;
  } cases[] = {
      {"no ofd_id", WithPin(kAdminPin, json{{"local_name", "x"}}), 61, 400},
      {"ofd_id 0", WithPin(kAdminPin, json{{"ofd_id", 0}}), 61, 400},
      // The PIN cannot be read from a body that is no JSON.
      {"body no JSON", "{\"pin\":\"31415926\",", 5, 403},
      {"bindings of the wrong kind", WithPin(kAdminPin, json{{"ofd_id", 1002}, {"bindings", "7"}}), 73, 400},
      {"ofd_id of the wrong kind", WithPin(kAdminPin, json{{"ofd_id", "1002"}}), 73, 400},
      {"ofd_id out of range", WithPin(kAdminPin, json{{"ofd_id", 4294967296LL}}), 2, 400},
      {"cashier", WithPin(kCashierPin, json{{"ofd_id", 1002}}), 5, 403},
      {"unknown PIN", WithPin("99999999", json{{"ofd_id", 1002}}), 5, 403},
  };
  const std::size_t rows_before = List().size();
  const std::size_t requests_before = api_->ofd.Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = CallApi(api_->service.http_port(), "SaveKKM", c.body);
    EXPECT_EQ(a.http.status, c.status) << a.http.raw;
    EXPECT_EQ(a.code(), c.code) << a.http.raw;
  }
  EXPECT_EQ(List().size(), rows_before);
  EXPECT_EQ(api_->ofd.Requests().size(), requests_before);
  EXPECT_EQ(ActiveCount(), 0);
}

TEST_F(SaveKKMApi, FailedExchangeStoresNothingAndLetsTheRegisterGo) {
  struct Case {
    const char* what;
    uint32_t ofd_id;
    fake_ofd::TBehaviour behaviour;
    int code, status;
    std::string data;  // the answer's response_data when not empty
  } cases[] = {
      {"connection closed", 1011, fake_ofd::TBehaviour::CloseAtOnce(), 20, 500, ""},
      {"no answer", 1012, fake_ofd::TBehaviour::CloseWithoutAnswer(), 20, 500, ""},
      // The exchange turns every error code of the operator into a
      // response code of its own, so the save answers it as a failed
      // exchange.
      {"operator error", 1013, fake_ofd::Result(3, "unknown register"), 1, 500, "unknown_result"},
      {"rejected token", 1014, fake_ofd::Result(2, "bad token"), 42, 500, ""},
      {"register blocked", 1015, fake_ofd::Result(15, " blocked by the tax office "), 62, 500,
       "blocked by the tax office"},
      {"same taxpayer", 1016, fake_ofd::Result(17, "same"), 77, 500, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    api_->ofd.Push(c.behaviour);
    const auto a = Save(json{{"ofd_id", c.ofd_id}, {"local_name", "never stored"}});
    EXPECT_EQ(a.http.status, c.status) << a.http.raw;
    EXPECT_EQ(a.code(), c.code) << a.http.raw;
    if (!c.data.empty() && a.code() == c.code) {
      EXPECT_EQ(a.data(), c.data) << a.http.raw;
    }
    EXPECT_TRUE(List(c.ofd_id).empty());
    EXPECT_EQ(ActiveCount(), 0);
  }
  // A later save of the same register goes through.
  SaveOk(json{{"ofd_id", 1011}});
  EXPECT_EQ(List(1011).size(), 1u);
}

TEST_F(SaveKKMApi, FailedExchangeKeepsAnExistingRegisterAsStored) {
  SaveOk(json{{"ofd_id", 1021}, {"local_name", "Kept"}});
  api_->ofd.Push(fake_ofd::Result(3, "try later"));
  const auto a = Save(json{{"ofd_id", 1021}, {"local_name", "Changed"}});
  EXPECT_EQ(a.code(), 1) << a.http.raw;
  EXPECT_EQ(InfoRequests(1021).size(), 2u);
  const json list = List(1021);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("local_name", ""), "Kept");
}

// The token a save brings is only tried by its exchange: a save answered
// as failed (the operator out of reach, or refusing the token) leaves the
// register with the token it had, as it leaves the rest of it.
TEST_F(SaveKKMApi, AFailedSaveKeepsTheStoredToken) {
  SaveOk(json{{"ofd_id", 1071}, {"ofd_token", 555}});
  api_->ofd.Push(fake_ofd::TBehaviour::CloseAtOnce());
  const auto unreachable = Save(json{{"ofd_id", 1071}, {"ofd_token", 999}});
  EXPECT_EQ(unreachable.code(), 20) << unreachable.http.raw;
  api_->ofd.Push(fake_ofd::Result(2, "bad token"));
  const auto refused = Save(json{{"ofd_id", 1071}, {"ofd_token", 777}});
  EXPECT_EQ(refused.code(), 42) << refused.http.raw;

  SaveOk(json{{"ofd_id", 1071}});
  const auto requests = InfoRequests(1071);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header.token, 555u);
}

// A save answered as done leaves a register that loads, whatever number a
// client put into its own data (here a script's Number.MAX_VALUE as "no
// limit").
TEST_F(SaveKKMApi, ARegisterWithTheLargestNumberInItsDataReadsBack) {
  const json custom = {{"max_price", 1.7976931348623157e308}};
  const auto saved = Save(json{{"ofd_id", 1081}, {"local_name", "Limits"}, {"custom_data", custom}});
  ASSERT_EQ(saved.code(), 0) << saved.http.raw;
  EXPECT_TRUE(saved.data().is_object()) << saved.http.raw;
  const json list = List(1081);
  ASSERT_EQ(list.size(), 1u) << "the register saved a moment ago is gone";
  EXPECT_EQ(list[0].value("local_name", ""), "Limits");
  const auto report = CallApi(api_->service.http_port(), "ZXReport",
                              WithPin(kAdminPin, json{{"kkm_ofd_id", 1081}, {"report_type", 1}}));
  EXPECT_EQ(report.code(), 0) << report.http.raw;
}

TEST_F(SaveKKMApi, ResavingWithOnlyTheIdResetsPublicMembersAndKeepsTheToken) {
  const json first = SaveOk(json{{"ofd_id", 1031},
                                 {"ofd_token", 555},
                                 {"local_name", "Bar"},
                                 {"auto_withdraw_money", true},
                                 {"use_software_vpn", true},
                                 {"ofd_host", "ofd.example"},
                                 {"custom_data", {{"k", "v"}}},
                                 {"bindings", {5, 1}}});
  EXPECT_EQ(first.value("local_name", ""), "Bar");
  const int64_t id = List(1031).at(0).value("ID", 0);

  const json second = SaveOk(json{{"ofd_id", 1031}});
  EXPECT_EQ(second.value("ID", 0), id) << "an existing register keeps its row";
  EXPECT_EQ(second.value("local_name", "x"), "");
  EXPECT_EQ(second.value("ofd_host", "x"), "");
  EXPECT_FALSE(second.value("auto_withdraw_money", true));
  EXPECT_FALSE(second.value("use_software_vpn", true));
  EXPECT_TRUE(second.at("custom_data").is_null()) << second.dump();
  EXPECT_EQ(second.at("bindings"), json::array());
  ExpectNoSecrets(second);

  // The token stays: the second exchange was sent with it.
  const auto requests = InfoRequests(1031);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header.token, 555u);
  ASSERT_EQ(List(1031).size(), 1u);
}

TEST_F(SaveKKMApi, BindingsLoseRepeatsAndAreSortedOnlyThen) {
  struct Case {
    uint32_t ofd_id;
    json bindings, stored;
  } cases[] = {
      {1041, {7, 7, 3}, {3, 7}},
      {1042, {7, 3}, {7, 3}},
      {1043, json::array(), json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings.dump());
    EXPECT_EQ(SaveOk(json{{"ofd_id", c.ofd_id}, {"bindings", c.bindings}}).at("bindings"), c.stored);
    EXPECT_EQ(List(c.ofd_id).at(0).at("bindings"), c.stored);
  }
}

TEST_F(SaveKKMApi, ValuesConflictSetByTheClientIsStoredAndRefused) {
  const auto a = Save(json{{"ofd_id", 1051}, {"local_state", 1}});
  EXPECT_EQ(a.http.status, 500) << a.http.raw;
  EXPECT_EQ(a.code(), 68) << a.http.raw;
  const json list = List(1051);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("local_state", 0), 1);
  EXPECT_EQ(ActiveCount(), 0);
}

// An administrator locks a register (local_state 1) while another program
// (a backup, the sqlcipher shell, a second instance) takes the file's write
// lock during the registration exchange and keeps it past the busy time-out.
// The answer 68 tells the administrator that the register is now locked; it
// must not be given when the lock was never stored, for the tills would go
// on selling on a register the administrator believes stopped.
TEST_F(SaveKKMApi, AValuesConflictThatCannotBeStoredIsNotAnsweredAsSet) {
  SaveOk(json{{"ofd_id", 1093}, {"local_name", "Till 3"}});
  ASSERT_EQ(List(1093).at(0).value("local_state", -1), 0);

  auto gate = std::make_shared<fake_ofd::TAnswerGate>();
  api_->ofd.Push(fake_ofd::HeldAt(gate, fake_ofd::AcceptEverything()));
  const std::size_t before = api_->ofd.Requests().size();
  ApiAnswer a;
  std::thread admin([&] { a = Save(json{{"ofd_id", 1093}, {"local_name", "Till 3"}, {"local_state", 1}}); });
  // The request number is stored before the request leaves: the lock is
  // taken once the operator holds the request.
  const bool arrived = api_->ofd.WaitForRequests(before + 1, std::chrono::seconds(10));
  TForeignWriteLock lock(api_->service.DatabaseFile());
  const bool locked = lock.Take();
  gate->Open();
  // Held past the service's own wait for the lock.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  lock.Release();
  admin.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(locked) << lock.Error();

  const json list = List(1093);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  if (a.code() == 68) {
    EXPECT_EQ(list[0].value("local_state", 0), 1) << "answered as locked, but not stored: " << a.http.raw;
  } else {
    EXPECT_EQ(a.code(), 19) << a.http.raw;
    EXPECT_EQ(list[0].value("local_state", -1), 0) << list.dump();
  }
  EXPECT_EQ(ActiveCount(), 0);
}

TEST_F(SaveKKMApi, OnlyTheOwnerAdministersItsRegister) {
  SaveOk(json{{"ofd_id", 1061}, {"local_name", "Mine"}});
  const std::size_t requests_before = InfoRequests(1061).size();

  const auto a = Save(json{{"ofd_id", 1061}, {"local_name", "Theirs"}}, kOtherAdminPin);
  EXPECT_EQ(a.http.status, 403) << a.http.raw;
  EXPECT_EQ(a.code(), 71) << a.http.raw;
  EXPECT_EQ(InfoRequests(1061).size(), requests_before) << "no exchange for a refused save";
  EXPECT_EQ(ActiveCount(), 0);
  EXPECT_TRUE(List(1061, kOtherAdminPin).empty());
  EXPECT_EQ(List(1061).at(0).value("local_name", ""), "Mine");

  // The other administrator owns what it saves.
  EXPECT_EQ(Save(json{{"ofd_id", 1062}}, kOtherAdminPin).code(), 0);
  EXPECT_EQ(Save(json{{"ofd_id", 1062}}).code(), 71);
  EXPECT_TRUE(List(1062).empty());
  EXPECT_EQ(List(1062, kOtherAdminPin).size(), 1u);
}

}  // namespace
}  // namespace brevanto::test
