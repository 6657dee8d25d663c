// Money placements, reports and document reprints over real HTTP: the
// service binary with a register saved through it, and the fake operator on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/answer_gate.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/journal_rows.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "48151623";
constexpr const char* kCashierPin = "55511177";
constexpr uint32_t kOfdId = 5151;

class MoneyReportApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = std::make_unique<OperatorBackedService>(kAdminPin);
    ASSERT_TRUE(api_->Start());
    ASSERT_TRUE(api_->AddOperator("Kassir", kCashierPin, 3));
    ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", kOfdId}, {"local_name", "Till 9"}}));
  }
  static void TearDownTestSuite() { api_.reset(); }

  static uint16_t port() { return api_->port(); }
  static ApiAnswer Call(const std::string& operation, const std::string& pin, json body) {
    body["kkm_ofd_id"] = kOfdId;
    return CallApi(port(), operation, WithPin(pin, body));
  }

  // The register's shift number as stored.
  static int StoredShiftNumber() {
    const auto list = CallApi(port(), "GetKKMList", WithPin(kAdminPin, json{{"ofd_id", kOfdId}}));
    return list.code() == 0 && list.data().size() == 1 ? list.data()[0].value("fr_shift_number", -1) : -1;
  }

  static std::unique_ptr<OperatorBackedService> api_;
};

std::unique_ptr<OperatorBackedService> MoneyReportApi::api_;

TEST_F(MoneyReportApi, ShiftOfPlacementsAndReportsEndsWithAZReportThatCanBeReprinted) {
  const int shift = StoredShiftNumber();
  ASSERT_EQ(shift, 1);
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
  EXPECT_EQ(x.data().at("body").at("shift_number"), shift);
  EXPECT_EQ(x.data().at("total_payments"), json::parse("[0,0,0,0,0]"));
  EXPECT_EQ(x.data().at("ads_info"), json::array());

  const auto z = Call("ZXReport", kAdminPin, json::object());
  ASSERT_EQ(z.code(), 0) << z.http.raw;
  EXPECT_EQ(z.data().at("report_type"), 0);
  EXPECT_EQ(z.data().at("shift_state"), 0);
  EXPECT_EQ(z.data().at("body").at("shift_number"), shift);

  // The close is found by the numbers its answer shows.
  EXPECT_EQ(z.data().at("fr_shift_number"), shift);
  const auto reprint = Call("GetDocument", kCashierPin,
                            json{{"fr_shift_number", z.data().at("fr_shift_number")},
                                 {"shift_document_number", z.data().at("shift_document_number")}});
  ASSERT_EQ(reprint.code(), 0) << reprint.http.raw;
  EXPECT_EQ(reprint.data().at("command_type"), 2);
  EXPECT_EQ(reprint.data().at("body").at("shift_number"), shift);

  const auto no_number = Call("GetDocument", kCashierPin, json{{"fr_shift_number", shift}});
  EXPECT_EQ(no_number.code(), 2);
  EXPECT_EQ(no_number.http.status_line, "HTTP/1.1 400 Bad Request");
}

// The rows of the register's journal with a command, read straight from
// the file; -1 when the file cannot be read.
int JournalRows(const std::string& path, int command) {
  std::string error;
  sqlite3* db = OpenLikeTheService(path, &error);
  if (db == nullptr) return -1;
  int count = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM operations WHERE command = ?", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int(st, 1, command);
    if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return count;
}

// A section report is a document of the register's journal: it is answered
// as made only once its row is there, where reprints and listings find it.
// Here another program holds the file's write lock past the busy time-out.
TEST_F(MoneyReportApi, ASectionReportThatCannotBeJournaledIsNotAnsweredAsMade) {
  const std::string file = api_->service.DatabaseFile();
  const int before = JournalRows(file, 128);
  ASSERT_GE(before, 0);
  TForeignWriteLock lock(file);
  ASSERT_TRUE(lock.Take()) << lock.Error();
  // Let go past the service's own wait for the lock, before the client's
  // wait for the answer ends.
  std::thread holder([&lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    lock.Release();
  });
  const auto report = Call("ZXReport", kAdminPin, json{{"report_type", 2}});
  holder.join();

  const int after = JournalRows(file, 128);
  if (report.code() == 0) {
    EXPECT_EQ(after, before + 1) << "answered as made, but not journaled: " << report.http.raw;
  } else {
    EXPECT_EQ(report.code(), 19) << report.http.raw;
    EXPECT_EQ(after, before);
  }
}

// The operator refuses a deposit (result 1) while another program holds the
// file's write lock past the busy time-out, from the moment the operator
// has the request. The till is told the deposit failed, so the cashier
// keeps the money out of the drawer's count; the register must not count it
// either, nor keep it queued for the operator.
TEST_F(MoneyReportApi, ARefusedDepositIsNotCountedWhenItsRowCannotBeTakenBack) {
  const std::string file = api_->service.DatabaseFile();
  const auto stored = [] {
    const auto list = CallApi(port(), "GetKKMList", WithPin(kAdminPin, json{{"ofd_id", kOfdId}}));
    return list.code() == 0 && list.data().size() == 1 ? list.data()[0] : json::object();
  };
  const json cash_before = stored().value("cash_sum", json());
  ASSERT_TRUE(cash_before.is_number());

  auto gate = std::make_shared<fake_ofd::TAnswerGate>();
  api_->ofd.Push(fake_ofd::HeldAt(gate, fake_ofd::Result(1, "refused")));
  const std::size_t before = api_->ofd.Requests().size();
  ApiAnswer deposit;
  std::thread till([&] { deposit = Call("MoneyPlacement", kCashierPin, json{{"operation", 0}, {"sum", 250}}); });
  const bool arrived = api_->ofd.WaitForRequests(before + 1, std::chrono::seconds(10));
  TForeignWriteLock lock(file);
  const bool locked = lock.Take();
  gate->Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  lock.Release();
  till.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(locked) << lock.Error();

  ASSERT_NE(deposit.code(), 0) << deposit.http.raw;
  const json after = stored();
  EXPECT_EQ(after.value("cash_sum", json()), cash_before)
      << "the till was told " << deposit.code() << ", the drawer counts the deposit: " << after.dump();
  EXPECT_EQ(after.value("is_offline", true), false) << after.dump();
}

}  // namespace
}  // namespace brevanto::test
