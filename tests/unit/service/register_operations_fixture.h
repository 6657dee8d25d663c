// A started processor with its own HOME and database, the fake operator on
// 127.0.0.1 as the registers' operator, and helpers to store registers and
// operators and to call the register operations as an HTTP connection
// thread would.
#ifndef BREVANTO_TESTS_UNIT_SERVICE_REGISTER_OPERATIONS_FIXTURE_H_
#define BREVANTO_TESTS_UNIT_SERVICE_REGISTER_OPERATIONS_FIXTURE_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "engine/uKKM.h"
#include "foundation/foundation_startup.h"
#include "foundation/settings.h"
#include "foundation/uDBUtils.h"
#include "service/uBrevanto.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/main_thread_pump.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"

namespace register_ops_test {

using json = nlohmann::ordered_json;

constexpr uint32_t kOfdId = 4242;
constexpr const char* kAdminPin = "7391";
constexpr const char* kSeniorPin = "3333";
constexpr const char* kCashierPin = "2222";

class RegisterOperationsTest : public ::testing::Test {
 protected:
  RegisterOperationsTest() {
    brevanto::test::SetLoopbackNetwork();
    setenv("BREVANTO_OFD_PORT", std::to_string(server_.Port()).c_str(), 1);
    unsetenv("BREVANTO_ADMIN_PIN");
    server_.SetDefault(fake_ofd::AcceptEverything());
    foundation_ = std::make_unique<TFoundationScope>();
    FSettings.http_port = brevanto::test::FreeTcpPort();
    if (std::getenv("DEBUG_LOG")) FSettings.log_level_to_screen = llAll;
    processor_ = std::make_unique<TBrevantoProcessor>();
    // No offline-queue replay during a test: it would take the register and
    // the fake operator's answers meant for the operation under test.
    processor_->SetBackgroundMonitorTiming(std::chrono::hours(1), std::chrono::seconds(1), std::chrono::seconds(60));
    started_ = processor_->Start();
    processor_->SetKKMWaitLimit(std::chrono::milliseconds(1000));
  }
  ~RegisterOperationsTest() override {
    processor_.reset();
    foundation_.reset();
    unsetenv("BREVANTO_OFD_PORT");
  }

  void SetUp() override {
    ASSERT_TRUE(started_);
    Exec("INSERT INTO `TKKMOperator` (`Object`) VALUES "
         "('{\"name\":\"Senior Sam\",\"access_pin\":\"3333\",\"role\":2}')");
    Exec("INSERT INTO `TKKMOperator` (`Object`) VALUES "
         "('{\"name\":\"Cashier Ann\",\"access_pin\":\"2222\",\"role\":3}')");
  }

  // Stores register `ofd_id` named "Desk 1" with registration information;
  // `stored_json` (members of the stored form) is applied before saving.
  void StoreRegister(uint32_t ofd_id = kOfdId, const std::string& stored_json = "") {
    auto kkm = std::make_unique<TKKMObject>();
    kkm->ofd_id = ofd_id;
    kkm->local_name = "Desk 1";
    if (!stored_json.empty()) kkm->AssignFromJSON(stored_json);
    kkm->reg_info = std::make_unique<proto::service::TRegInfo>();
    kkm->reg_info->kkm().fns_kkm_id("FNS42");
    kkm->reg_info->SetFieldHasValue(1, true);
    kkm->SetDBConnectionName(kBrevantoDBConnection);
    kkm.reset();  // saving happens on destruction
  }

  // The stored register, loaded as a request would load it (and let go).
  json StoredRegister(uint32_t ofd_id = kOfdId) {
    json stored;
    RunWithMainThreadPump([&] {
      std::unique_ptr<TKKMObject> kkm = processor_->GetKKM(ofd_id);
      if (kkm) stored = json::parse(kkm->AsJSON());
      processor_->ReleaseKKM(std::move(kkm));
    });
    return stored;
  }

  // Runs an operation on a worker thread, as an HTTP connection would, while
  // this (main) thread serves its hand-offs; the parsed envelope.
  json Call(TBrevantoOperation op, const std::string& pin, json body, brevanto::THttpResponse* out = nullptr) {
    body["pin"] = pin;
    return CallRaw(op, pin, body.dump(), out);
  }
  json CallRaw(TBrevantoOperation op, const std::string& pin, const std::string& body,
               brevanto::THttpResponse* out = nullptr) {
    brevanto::THttpResponse r;
    RunWithMainThreadPump([&] { (processor_.get()->*op)(1, body, &r, pin); });
    if (out) *out = r;
    return json::parse(r.content);
  }

  void Exec(const std::string& sql) {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    DBExecSQL(q, sql);
    FreeDBConnection(c);
  }
  int64_t JournalRows() {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    int64_t n = 0;
    {
      TDBQuery q(c.get());
      DBQueryOpen(q, "SELECT COUNT(*) AS n FROM `operations`");
      n = q.FieldByName("n").AsInteger();
    }
    FreeDBConnection(c);
    return n;
  }

  fake_ofd::TFakeOFDServer server_;
  TTempHome home_{true};
  std::unique_ptr<TFoundationScope> foundation_;
  std::unique_ptr<TBrevantoProcessor> processor_;
  bool started_ = false;
};

}  // namespace register_ops_test

#endif  // BREVANTO_TESTS_UNIT_SERVICE_REGISTER_OPERATIONS_FIXTURE_H_
