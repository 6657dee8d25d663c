// SaveOperator's answers when the operator table refuses writes, on a
// started processor with its own database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"
#include "tests/support/main_thread_pump.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"

namespace {

using json = nlohmann::ordered_json;

// Each test gets its own temporary home, a loopback network, a free HTTP port and a started
// processor. started_ records whether Start succeeded, and each test asserts it first.
class StartedProcessorTest : public ::testing::Test {
 protected:
  StartedProcessorTest() {
    brevanto::test::SetLoopbackNetwork();
    // Unset so that a value in the environment running the tests does not reach the processor.
    unsetenv("BREVANTO_ADMIN_PIN");
    foundation_ = std::make_unique<TFoundationScope>();
    FSettings.http_port = brevanto::test::FreeTcpPort();
    processor_ = std::make_unique<TBrevantoProcessor>();
    started_ = processor_->Start();
  }
  // The processor is released before the foundation scope, the reverse of the order they were made
  // in.
  ~StartedProcessorTest() override {
    processor_.reset();
    foundation_.reset();
  }

  // Runs an operation on a worker thread, as an HTTP connection would, while
  // this (main) thread serves its hand-offs.
  json Call(TBrevantoOperation op, const json& body, brevanto::THttpResponse* out = nullptr) {
    brevanto::THttpResponse r;
    RunWithMainThreadPump([&] {
      (processor_.get()->*op)(1, body.dump(), &r, body.value("pin", ""));
    });
    if (out) *out = r;
    // json::parse throws on content that is not JSON, which fails the calling test.
    return json::parse(r.content);
  }
  // Runs raw SQL on the processor's BrevantoDBConnection and frees the connection afterwards.
  void Exec(const std::string& sql) {
    TDBConnectionPtr c = GetDBConnection("BrevantoDBConnection");
    TDBQuery q(c.get());
    DBExecSQL(q, sql);
    FreeDBConnection(c);
  }

  // Declared first, so the temporary home is built before the other members and destroyed after
  // them.
  TTempHome home_{true};
  std::unique_ptr<TFoundationScope> foundation_;
  std::unique_ptr<TBrevantoProcessor> processor_;
  bool started_ = false;
};

TEST_F(StartedProcessorTest, RefusedInsertAndUpdateGiveTheirOwnCodes) {
  ASSERT_TRUE(started_);
  // Both triggers abort every write to TKKMOperator. A new operator (ID 0) then fails with 13, a
  // change to operator 1 fails with 14, and both answer status 500.
  Exec("CREATE TRIGGER no_insert BEFORE INSERT ON `TKKMOperator` BEGIN SELECT RAISE(ABORT, 'read only'); END");
  Exec("CREATE TRIGGER no_update BEFORE UPDATE ON `TKKMOperator` BEGIN SELECT RAISE(ABORT, 'read only'); END");
  brevanto::THttpResponse r;
  json answer = Call(&TBrevantoProcessor::SaveOperator,
                     json{{"pin", "7391"}, {"ID", 0}, {"name", "n"}, {"access_pin", "60606060"}, {"role", 3}}, &r);
  EXPECT_EQ(answer.at("response_code"), 13);
  EXPECT_EQ(r.status, 500);
  answer = Call(&TBrevantoProcessor::SaveOperator,
                json{{"pin", "7391"}, {"ID", 1}, {"name", "Boss"}, {"access_pin", "7391"}, {"role", 1}}, &r);
  EXPECT_EQ(answer.at("response_code"), 14);
  EXPECT_EQ(r.status, 500);
}

TEST_F(StartedProcessorTest, StoredRoleOutsideTheKnownOnesAdmitsNothing) {
  ASSERT_TRUE(started_);
  // An operator stored with role 7 is refused with 39 and status 400, even for a read such as the
  // operator list.
  Exec("INSERT INTO `TKKMOperator` (`Object`) VALUES ('{\"name\":\"odd\",\"access_pin\":\"45454545\",\"role\":7}')");
  brevanto::THttpResponse r;
  const json answer = Call(&TBrevantoProcessor::GetOperatorList, json{{"pin", "45454545"}}, &r);
  EXPECT_EQ(answer.at("response_code"), 39);
  EXPECT_EQ(answer.at("response_data"), "invalid_operator_role");
  EXPECT_EQ(r.status, 400);
}

}  // namespace
