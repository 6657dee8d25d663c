// Operators, PINs and roles over real HTTP.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <set>

#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

// kAdminPin reaches the service through BREVANTO_ADMIN_PIN; the other two are given to operators
// saved in SetUpTestSuite, and TearDownTestSuite searches the logs for all three.
constexpr const char* kAdminPin = "48151623";
constexpr const char* kSeniorPin = "90817263";
constexpr const char* kCashierPin = "55511177";

// One service process serves every test in the suite, so operators saved by one test stay for the
// next; tests compare counts within themselves rather than assume a fresh list.
class OperatorsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started once per suite; ASSERT_TRUE in this void function ends setup early, leaving both ids
    // at 0.
    service_ = std::make_unique<ServiceProcess>();
    service_->SetEnv("BREVANTO_ADMIN_PIN", kAdminPin);
    ASSERT_TRUE(service_->Start()) << service_->Output();
    // ID 0 asks for an insert; the returned ID is kept so later tests can find these rows by ID
    // instead of by name.
    senior_id_ = Save(json{{"ID", 0}, {"name", "Senior"}, {"access_pin", kSeniorPin}, {"role", 2}});
    cashier_id_ = Save(json{{"ID", 0}, {"name", "Cashier"}, {"access_pin", kCashierPin}, {"role", 3}});
  }
  static void TearDownTestSuite() {
    // No log may show a PIN in clear.
    const std::string logs = service_->Logs() + service_->Output();
    for (const char* pin : {kAdminPin, kSeniorPin, kCashierPin, "60606060", "71717171", "82828282"}) {
      EXPECT_EQ(logs.find(pin), std::string::npos) << "PIN " << pin << " found in the logs";
    }
    service_.reset();
  }
  static uint16_t port() { return service_->http_port(); }
  static ApiAnswer SaveOperator(const json& op, const std::string& pin = kAdminPin) {
    return CallApi(port(), "SaveOperator", WithPin(pin, op));
  }
  // Reports failure with EXPECT rather than ASSERT, since gtest's ASSERT needs a void function; a
  // refused save yields ID 0.
  static int Save(const json& op) {
    const auto a = SaveOperator(op);
    EXPECT_EQ(a.code(), 0) << a.http.raw;
    return a.code() == 0 ? a.data().at("ID").get<int>() : 0;
  }
  static json OperatorList() { return CallApi(port(), "GetOperatorList", WithPin(kAdminPin)).data(); }

  static std::unique_ptr<ServiceProcess> service_;
  static int senior_id_, cashier_id_;
};
std::unique_ptr<ServiceProcess> OperatorsApi::service_;
int OperatorsApi::senior_id_ = 0;
int OperatorsApi::cashier_id_ = 0;

// Each row lists which caller each operation must admit; every operation is tried by every caller.
TEST_F(OperatorsApi, RoleMatrixOfEveryOperation) {
  struct Row {
    const char* operation;
    bool admin, senior, cashier, nobody;  // admitted callers
  } rows[] = {
      {"GetPrinterList", true, false, false, false},  {"GetKKMList", true, false, false, false},
      {"SaveKKM", true, false, false, false},         {"SaveOperator", true, false, false, false},
      {"GetOperatorList", true, false, false, false}, {"TradeOperation", true, true, true, false},
      {"MoneyPlacement", true, true, true, false},    {"ZXReport", true, true, false, false},
      {"GetTransactionList", true, true, false, false}, {"GetTransaction", true, true, false, false},
      {"GetDocument", true, true, true, false},       {"Ping", true, true, true, true},
      {"GetOfflineKKMCount", true, true, true, true}, {"GetActiveKKMCount", true, true, true, true},
      {"GetMemoryUsage", true, true, true, true},
  };
  // admitted points at the Row column for this caller, so row.*(caller.admitted) picks that
  // caller's cell without a switch.
  struct Caller {
    const char* body;
    bool Row::*admitted;
  };
  const std::string admin = WithPin(kAdminPin), senior = WithPin(kSeniorPin), cashier = WithPin(kCashierPin);
  // The body strings are built before callers, and callers only borrows their c_str() pointers, so
  // they must stay alive through the loop.
  const Caller callers[] = {{admin.c_str(), &Row::admin},
                            {senior.c_str(), &Row::senior},
                            {cashier.c_str(), &Row::cashier},
                            {"{}", &Row::nobody},
                            {"{\"pin\":\"0000\"}", &Row::nobody}};
  std::set<std::string> names;
  for (const auto& row : rows) {
    names.insert(row.operation);
    for (const auto& caller : callers) {
      // Wrong codes come from a till of their own, so that the guard against
      // guessing, which counts them by address, never locks out the others.
      std::optional<FromAddress> till;
      if (caller.admitted == &Row::nobody) till.emplace("127.0.0.2");
      const auto a = CallApi(port(), row.operation, caller.body);
      // Even a refusal must come back as a JSON envelope.
      ASSERT_TRUE(a.envelope.is_object()) << row.operation << " " << a.http.raw;
      if (row.*(caller.admitted)) {
        EXPECT_NE(a.code(), 5) << row.operation << " refused " << caller.body;
        EXPECT_NE(a.http.status, 403) << row.operation << " " << caller.body;
      } else {
        // For example, ZXReport by the cashier must give code 5, a 403 status line and the data
        // string invalid_access_code.
        EXPECT_EQ(a.code(), 5) << row.operation << " admitted " << caller.body;
        EXPECT_EQ(a.http.status_line, "HTTP/1.1 403 Forbidden") << row.operation;
        EXPECT_EQ(a.data(), "invalid_access_code");
      }
    }
  }
  // Fifteen distinct names catch a row duplicated in place of a missing operation.
  EXPECT_EQ(names.size(), 15u);
}

// PINs must be four to eight plain digits (code 11); a PIN already held, including the
// Administrator's, gives 12; an unknown or negative ID gives 1 with status 500; a role outside 1
// to 3, missing or given as a string gives 39.
TEST_F(OperatorsApi, SaveOperatorRefusals) {
  struct Case {
    json op;
    int code;
    int status;
  } cases[] = {
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "123"}, {"role", 3}}, 11, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "123456789"}, {"role", 3}}, 11, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "12a4"}, {"role", 3}}, 11, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "-001"}, {"role", 3}}, 11, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", " 123"}, {"role", 3}}, 11, 400},
      {json{{"ID", 0}, {"name", "a"}, {"role", 3}}, 11, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", kSeniorPin}, {"role", 3}}, 12, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", kAdminPin}, {"role", 1}}, 12, 400},
      {json{{"ID", 99}, {"name", "a"}, {"access_pin", "60606060"}, {"role", 3}}, 1, 500},
      {json{{"ID", -4}, {"name", "a"}, {"access_pin", "60606060"}, {"role", 3}}, 1, 500},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "60606060"}, {"role", 0}}, 39, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "60606060"}, {"role", 4}}, 39, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "60606060"}}, 39, 400},
      {json{{"ID", 0}, {"name", "a"}, {"access_pin", "60606060"}, {"role", "1"}}, 39, 400},
  };
  // No case, whatever its code, may add a row.
  const std::size_t before = OperatorList().size();
  for (const auto& c : cases) {
    const auto a = SaveOperator(c.op);
    EXPECT_EQ(a.code(), c.code) << c.op.dump();
    EXPECT_EQ(a.http.status, c.status) << c.op.dump();
  }
  EXPECT_EQ(OperatorList().size(), before) << "a refused save wrote a row";
}

TEST_F(OperatorsApi, SaveOperatorInsertsAndUpdates) {
  // Accepted PIN forms: four digits, eight digits with leading zeros.
  auto a = SaveOperator(json{{"ID", 0}, {"name", "Night shift"}, {"access_pin", "00001234"}, {"role", 3}});
  ASSERT_EQ(a.code(), 0) << a.http.raw;
  // The inserted ID is reused so the next saves update this row instead of adding one.
  const int id = a.data().at("ID").get<int>();
  EXPECT_GT(id, 0);
  EXPECT_EQ(a.data(), (json{{"ID", id}, {"name", "Night shift"}, {"access_pin", "00001234"}, {"role", 3}}));

  // Updating with its own PIN is no conflict.
  a = SaveOperator(json{{"ID", id}, {"name", "Day shift"}, {"access_pin", "00001234"}, {"role", 2}});
  ASSERT_EQ(a.code(), 0) << a.http.raw;
  EXPECT_EQ(a.data().at("name"), "Day shift");
  // Another operator's PIN is.
  a = SaveOperator(json{{"ID", id}, {"name", "Day shift"}, {"access_pin", kCashierPin}, {"role", 2}});
  EXPECT_EQ(a.code(), 12);

  // The row must show the accepted update, name Day shift and role 2, not the refused one.
  bool listed = false;
  for (const auto& op : OperatorList()) {
    if (op.at("ID") == id) {
      listed = true;
      EXPECT_EQ(op.at("name"), "Day shift");
      EXPECT_EQ(op.at("role"), 2);
    }
  }
  EXPECT_TRUE(listed);

  // A four-digit PIN is accepted too.
  a = SaveOperator(json{{"ID", 0}, {"name", "Four"}, {"access_pin", "7171"}, {"role", 3}});
  EXPECT_EQ(a.code(), 0);
  // The new senior cashier's role now admits ZXReport's role check.
  EXPECT_NE(CallApi(port(), "ZXReport", WithPin("00001234")).code(), 5);
}

TEST_F(OperatorsApi, OperatorListShowsEveryOperatorWithItsKey) {
  const json list = OperatorList();
  ASSERT_TRUE(list.is_array());
  bool admin = false, senior = false, cashier = false;
  for (const auto& op : list) {
    ASSERT_TRUE(op.contains("ID"));
    // The Administrator is matched by name and role 1, since setup never learns its ID.
    if (op.at("name") == "Administrator" && op.at("role") == 1) admin = true;
    if (op.at("ID") == senior_id_ && op.at("role") == 2) senior = true;
    if (op.at("ID") == cashier_id_ && op.at("role") == 3) cashier = true;
  }
  EXPECT_TRUE(admin && senior && cashier) << list.dump();
}

TEST_F(OperatorsApi, ConcurrentSavesCannotShareAPin) {
  // Eight saves of new operators with one PIN race each other; exactly one
  // may win.
  std::vector<std::future<int>> saves;
  for (int i = 0; i < 8; ++i) {
    // SaveOperator is static, so each thread captures only i; launch::async forces real threads so
    // the saves overlap.
    saves.push_back(std::async(std::launch::async, [i] {
      return SaveOperator(json{{"ID", 0}, {"name", "racer" + std::to_string(i)}, {"access_pin", "82828282"}, {"role", 3}})
          .code();
    }));
  }
  int won = 0, refused = 0;
  for (auto& f : saves) {
    const int code = f.get();
    if (code == 0) ++won;
    // Codes other than 0 and 12 count in neither total, so the two checks together require every
    // save to answer one of these.
    if (code == 12) ++refused;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 7);
}

}  // namespace
}  // namespace brevanto::test
