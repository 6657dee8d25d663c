// Money placements, reports and document reprints over real HTTP: the
// service binary with a register stored in its database, and the fake
// operator on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/uDBUtils.h"
#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "48151623";
constexpr const char* kCashierPin = "55511177";
constexpr uint32_t kOfdId = 5151;

std::string DatabaseFile(const std::string& app_folder) {
  for (const auto& entry : std::filesystem::directory_iterator(app_folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("BLVNT", 0) == 0 && entry.path().extension() == ".db") return entry.path().string();
  }
  return std::string();
}

class MoneyReportApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ofd_ = std::make_unique<fake_ofd::TFakeOFDServer>();
    ofd_->SetDefault(fake_ofd::AcceptEverything());
    service_ = std::make_unique<ServiceProcess>();
    service_->SetEnv("BREVANTO_ADMIN_PIN", kAdminPin);
    service_->SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd_->Port()));
    ASSERT_TRUE(service_->Start()) << service_->Output();
    const auto saved = CallApi(port(), "SaveOperator",
                               WithPin(kAdminPin, json{{"ID", 0}, {"name", "Kassir"}, {"access_pin", kCashierPin},
                                                       {"role", 3}}));
    ASSERT_EQ(saved.code(), 0) << saved.http.raw;
    SeedRegister();
  }
  static void TearDownTestSuite() {
    service_.reset();
    ofd_.reset();
  }

  // Writes a register row into the running service's database.
  static void SeedRegister() {
    const std::string file = DatabaseFile(service_->app_folder());
    ASSERT_FALSE(file.empty());
    DBUtilsStartup();
    ASSERT_TRUE(PrepareDBConnection_SQLite(file, "MoneyReportApiSeed"));
    TDBConnectionPtr c = GetDBConnection("MoneyReportApiSeed");
    TDBQuery q(c.get());
    const std::string row = "{\"fr_shift_number\":3,\"shift_state\":0,\"ofd_id\":" + std::to_string(kOfdId) +
                            ",\"ofd_token\":0,\"local_name\":\"Till 9\"}";
    q.SQL = "INSERT INTO `TKKMObject` (`Object`) VALUES (:p0)";
    q.SetParams({TDBValue(row)});
    DBQueryExec(q);
    FreeDBConnection(c);
    DBClearConnectionDefs();
    DBUtilsShutdown();
  }

  static uint16_t port() { return service_->http_port(); }
  static ApiAnswer Call(const std::string& operation, const std::string& pin, json body) {
    body["kkm_ofd_id"] = kOfdId;
    return CallApi(port(), operation, WithPin(pin, body));
  }

  static std::unique_ptr<fake_ofd::TFakeOFDServer> ofd_;
  static std::unique_ptr<ServiceProcess> service_;
};

std::unique_ptr<fake_ofd::TFakeOFDServer> MoneyReportApi::ofd_;
std::unique_ptr<ServiceProcess> MoneyReportApi::service_;

TEST_F(MoneyReportApi, ShiftOfPlacementsAndReportsEndsWithAZReportThatCanBeReprinted) {
  const auto deposit = Call("MoneyPlacement", kCashierPin, json{{"operation", 0}, {"sum", 300}});
  ASSERT_EQ(deposit.code(), 0) << deposit.http.raw;
  EXPECT_EQ(deposit.http.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(deposit.data().at("command_type"), 6);
  EXPECT_EQ(deposit.data().at("kkm_local_name"), "Till 9");
  EXPECT_EQ(deposit.data().at("operator_name"), "Kassir");
  EXPECT_EQ(deposit.data().at("body").at("sum").at("bills"), 300);

  const auto refused = Call("ZXReport", kCashierPin, json{{"report_type", 1}});
  EXPECT_EQ(refused.code(), 5);
  EXPECT_EQ(refused.http.status_line, "HTTP/1.1 403 Forbidden");

  const auto bad_type = Call("ZXReport", kAdminPin, json{{"report_type", 4}});
  EXPECT_EQ(bad_type.code(), 2);
  EXPECT_EQ(bad_type.http.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bad_type.data(), "invalid_fields");

  const auto x = Call("ZXReport", kAdminPin, json{{"report_type", 1}});
  ASSERT_EQ(x.code(), 0) << x.http.raw;
  EXPECT_EQ(x.data().at("report_type"), 1);
  EXPECT_EQ(x.data().at("body").at("shift_number"), 3);
  EXPECT_EQ(x.data().at("total_payments"), json::parse("[0,0,0,0,0]"));
  EXPECT_EQ(x.data().at("ads_info"), json::array());

  const auto z = Call("ZXReport", kAdminPin, json::object());
  ASSERT_EQ(z.code(), 0) << z.http.raw;
  EXPECT_EQ(z.data().at("report_type"), 0);
  EXPECT_EQ(z.data().at("shift_state"), 0);
  EXPECT_EQ(z.data().at("body").at("shift_number"), 3);

  // The close is found by the numbers its answer shows.
  EXPECT_EQ(z.data().at("fr_shift_number"), 3);
  const auto reprint = Call("GetDocument", kCashierPin,
                            json{{"fr_shift_number", z.data().at("fr_shift_number")},
                                 {"shift_document_number", z.data().at("shift_document_number")}});
  ASSERT_EQ(reprint.code(), 0) << reprint.http.raw;
  EXPECT_EQ(reprint.data().at("command_type"), 2);
  EXPECT_EQ(reprint.data().at("body").at("shift_number"), 3);

  const auto no_number = Call("GetDocument", kCashierPin, json{{"fr_shift_number", 3}});
  EXPECT_EQ(no_number.code(), 2);
  EXPECT_EQ(no_number.http.status_line, "HTTP/1.1 400 Bad Request");
}

}  // namespace
}  // namespace brevanto::test
