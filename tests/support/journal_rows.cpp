#include "tests/support/journal_rows.h"

#include <cstdio>
#include <ctime>

#include "foundation/db_key.h"

namespace brevanto::test {

sqlite3* OpenLikeTheService(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE,
                      nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle carries the
    // message; it is closed either way, and closing null does nothing.
    if (error != nullptr) *error = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path;
    sqlite3_close_v2(db);
    return nullptr;
  }
  // The raw key comes from the path and that file's password, so each file gets its own key, and
  // it is set before any statement reads the file.
  const std::string key = DBRawKeyForFile(path, DBPasswordForFile(path));
  sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db,
                   "SELECT count(*) FROM sqlite_master; PRAGMA cache_size = 20000; PRAGMA locking_mode = NORMAL; "
                   "PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL;",
                   nullptr, nullptr, &message) != SQLITE_OK) {
    if (error != nullptr) *error = message != nullptr ? message : "cannot key " + path;
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

std::string DateText(std::chrono::system_clock::time_point t) {
  // For 1700000000123 ms, secs is 1700000000 for localtime_r and the remainder 123 becomes the
  // .zzz part.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&secs, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

const char* const kOperationsTable =
    "CREATE TABLE IF NOT EXISTS `operations` (`ID` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "`request_date` DATETIME, `response_date` DATETIME, `command` INTEGER, `operation` INTEGER, "
    "`kkm_id` INTEGER, `fr_shift_number` INTEGER, `shift_document_number` INTEGER, `is_offline` INTEGER, "
    "`is_processed` INTEGER, `request_data` BLOB, `response_data` BLOB, `req_num` INTEGER DEFAULT 0)";

const char* const kInsertRow =
    "INSERT INTO `operations` (`request_date`, `response_date`, `command`, `operation`, `kkm_id`, "
    "`fr_shift_number`, `shift_document_number`, `is_offline`, `is_processed`, `request_data`, `response_data`, "
    "`req_num`) VALUES (?1, ?2, 1, 2, ?3, ?4, ?5, 0, 1, ?6, ?7, ?8)";

bool InsertRow(sqlite3_stmt* insert, const TJournalRow& row, const std::string& date, int64_t number) {
  // Both dates get the same text, so each copy looks answered at the moment it was sent.
  sqlite3_bind_text(insert, 1, date.c_str(), static_cast<int>(date.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 2, date.c_str(), static_cast<int>(date.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 3, row.kkm_id);
  sqlite3_bind_int64(insert, 4, row.shift);
  sqlite3_bind_int64(insert, 5, number);
  // The blobs are bound SQLITE_STATIC, so `row` must outlive the step; the reset below readies the
  // statement for the next call.
  sqlite3_bind_blob(insert, 6, row.request.data(), static_cast<int>(row.request.size()), SQLITE_STATIC);
  sqlite3_bind_blob(insert, 7, row.response.data(), static_cast<int>(row.response.size()), SQLITE_STATIC);
  // req_num is the document number modulo 65536: number 70000 gives 4464.
  sqlite3_bind_int64(insert, 8, number % 65536);
  const bool ok = sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_reset(insert);
  return ok;
}

bool FillJournal(const std::string& path, int rows, std::string* error) {
  sqlite3* db = OpenLikeTheService(path, error);
  if (db == nullptr) return false;
  TJournalRow row;
  bool ok = false;
  sqlite3_stmt* sample = nullptr;
  // The sample is the newest processed row of command 1 that has a response; its shift is replaced
  // by 0 below.
  if (sqlite3_prepare_v2(db,
                         "SELECT `kkm_id`, `request_data`, `response_data` FROM `operations` WHERE `command` = 1 "
                         "AND `is_processed` = 1 AND `response_data` IS NOT NULL ORDER BY `ID` DESC LIMIT 1",
                         -1, &sample, nullptr) == SQLITE_OK &&
      sqlite3_step(sample) == SQLITE_ROW) {
    row.kkm_id = sqlite3_column_int64(sample, 0);
    row.shift = 0;
    row.request.assign(static_cast<const char*>(sqlite3_column_blob(sample, 1)),
                       static_cast<std::size_t>(sqlite3_column_bytes(sample, 1)));
    row.response.assign(static_cast<const char*>(sqlite3_column_blob(sample, 2)),
                        static_cast<std::size_t>(sqlite3_column_bytes(sample, 2)));
    ok = true;
  }
  sqlite3_finalize(sample);
  // With no answered receipt there is nothing to copy, and the file is closed untouched.
  if (!ok) {
    *error = "no answered receipt in the journal to copy";
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_stmt* insert = nullptr;
  // BEGIN IMMEDIATE takes the write lock up front, waiting up to the busy time-out, so all rows
  // land in one transaction or none do.
  ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, kInsertRow, -1, &insert, nullptr) == SQLITE_OK;
  // With rows = 3, row 1 is dated 63 minutes ago and row 3 61 minutes ago, so even the newest copy
  // is over an hour old; document numbers run from 1.
  const auto newest = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (int i = 0; ok && i < rows; ++i) {
    ok = InsertRow(insert, row, DateText(newest - std::chrono::minutes(rows - i)), i + 1);
  }
  sqlite3_finalize(insert);
  // After any failed step COMMIT is skipped, and closing with the transaction still open discards
  // the rows.
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) *error = std::string("filling the journal failed: ") + sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  return ok;
}

bool TForeignWriteLock::Take() {
  // Releasing first means a second Take drops the earlier connection and lock instead of leaking
  // them.
  Release();
  db_ = OpenLikeTheService(path_, &error_);
  if (db_ == nullptr) return false;
  // The transaction stays open on db_ until Release, so other connections cannot write the file
  // meanwhile; they wait or get busy.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error_ = sqlite3_errmsg(db_);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  return false;
}

void TForeignWriteLock::Release() {
  if (db_ == nullptr) return;
  // Ends the open transaction before the close; this lock wrote nothing, so nothing is lost.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace brevanto::test
