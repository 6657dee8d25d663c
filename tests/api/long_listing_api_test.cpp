// A long journal listing over real HTTP, as the service binary serves it: the
// megabytes of its answer go back to the system once it has been sent, the
// second and third time as the first.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/db_key.h"
#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/support/raw_http_client.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "31415926";
constexpr const char* kCashierPin = "27182818";
constexpr uint32_t kOfdId = 5151;
// Some 470 bytes each in a listing: an answer of about 19 MB.
constexpr int kRows = 40000;

std::string DatabaseFile(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".db") return entry.path().string();
  }
  return std::string();
}

// Copies of the journal's one answered receipt, a minute apart and ending an
// hour ago, written straight into the file while the service is stopped.
::testing::AssertionResult FillJournal(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return ::testing::AssertionFailure() << "cannot open " << path;
  }
  const std::string key = DBRawKeyForFile(path, DBPasswordForFile(path));
  sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  sqlite3_stmt* sample = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool ok = sqlite3_exec(db, "PRAGMA journal_mode = WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "SELECT `kkm_id`, `request_data`, `response_data` FROM `operations` WHERE `command` = 1 "
                               "AND `is_processed` = 1 ORDER BY `ID` DESC LIMIT 1",
                               -1, &sample, nullptr) == SQLITE_OK &&
            sqlite3_step(sample) == SQLITE_ROW &&
            sqlite3_prepare_v2(db,
                               "INSERT INTO `operations` (`request_date`, `response_date`, `command`, `operation`, "
                               "`kkm_id`, `fr_shift_number`, `shift_document_number`, `is_offline`, `is_processed`, "
                               "`request_data`, `response_data`, `req_num`) "
                               "VALUES (?1, ?1, 1, 2, ?2, 1, ?3, 0, 1, ?4, ?5, ?3)",
                               -1, &insert, nullptr) == SQLITE_OK;
  const std::time_t newest = std::time(nullptr) - 3600;
  for (int i = 0; ok && i < rows; ++i) {
    const std::time_t when = newest - 60 * static_cast<std::time_t>(rows - i);
    std::tm local{};
    localtime_r(&when, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S.000", &local);
    sqlite3_bind_text(insert, 1, date, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, sqlite3_column_int64(sample, 0));
    sqlite3_bind_int64(insert, 3, i + 2);
    sqlite3_bind_blob(insert, 4, sqlite3_column_blob(sample, 1), sqlite3_column_bytes(sample, 1), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, sqlite3_column_blob(sample, 2), sqlite3_column_bytes(sample, 2), SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(sample);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  const std::string error = sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "filling the journal failed: " << error;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(LongListingApi, TheAnswersMemoryGoesBackOnceSent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their allocators keep freed memory aside on purpose.
  GTEST_SKIP() << "the memory a sanitizer's allocator holds says nothing of the service's";
#endif
  OperatorBackedService api(kAdminPin);
  ASSERT_TRUE(api.Start());
  ASSERT_TRUE(api.AddOperator("Kassir", kCashierPin, 3));
  ASSERT_TRUE(api.AddRegister(json{{"ofd_id", kOfdId}, {"local_name", "Till 3"}}));
  const ApiAnswer sale = CallApi(api.port(), "TradeOperation", WithPin(kCashierPin, TeaSale(kOfdId, 50, 2, 150)));
  ASSERT_EQ(sale.code(), 0) << sale.http.raw;

  api.service.Kill();
  const std::string db = DatabaseFile(api.service.app_folder());
  ASSERT_FALSE(db.empty());
  ASSERT_TRUE(FillJournal(db, kRows));
  api.service.WriteConfigWithPort(FreeTcpPort());
  ASSERT_TRUE(api.Start());

  const std::string list = WithPin(kAdminPin, json{{"kkm_ofd_id", kOfdId}});
  // A short listing first, so that what the service keeps for any listing
  // (its readers, their caches) is in the measure taken before.
  const ApiAnswer shortlist =
      CallApi(api.port(), "GetTransactionList", WithPin(kAdminPin, json{{"kkm_ofd_id", kOfdId}, {"shift_number", 7}}));
  ASSERT_EQ(shortlist.code(), 0) << shortlist.http.raw;
  const long before = ResidentKiB(api.service.pid());
  ASSERT_GT(before, 0);

  std::size_t answer_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const ApiAnswer a = CallApi(api.port(), "GetTransactionList", list);
    ASSERT_EQ(a.code(), 0) << a.http.status_line;
    ASSERT_EQ(a.data().size(), static_cast<std::size_t>(kRows + 1));
    answer_bytes = a.http.body.size();
  }
  ASSERT_GT(answer_bytes, 16u << 20);

  // The answer is logged after it went out, and freed after that. What
  // stays is what the listing's threads keep at hand (some megabytes); an
  // answer kept would be the whole of one at least.
  const long bound = before + static_cast<long>(answer_bytes * 3 / 4 / 1024);
  long after = ResidentKiB(api.service.pid());
  for (int i = 0; i < 50 && after > bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentKiB(api.service.pid());
  }
  EXPECT_LE(after, bound) << "resident " << before << " KiB before the listings, " << after << " KiB after, answers of "
                          << answer_bytes / 1024 << " KiB";
}

}  // namespace
}  // namespace brevanto::test
