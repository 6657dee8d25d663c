/*
 * Builds table t of random 900-byte blobs in a new encrypted database, and later checks its row
 * count and total blob length. Both functions open the file through OpenKeyed with the same fixed
 * key, so a file written by one opens in the other. Every failed step is reported as a non-fatal
 * test failure.
 */
#include "tests/support/encrypted_rows.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

namespace {

constexpr int kRowBytes = 900;

sqlite3* OpenKeyed(const std::string& path) {
  static const std::string key = "x'" + std::string(64, 'a') + "'";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  EXPECT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK) << path;
  return db;
}

}  // namespace

void WriteEncryptedRows(const std::string& path, int rows) {
  sqlite3* db = OpenKeyed(path);
  const std::string count = std::to_string(rows);
  const std::string bytes = std::to_string(kRowBytes);
  // A recursive counter yields the numbers 1 to `rows`, and one randomblob is inserted for each,
  // all in a single statement.
  const std::string sql = "CREATE TABLE t (v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < " + count + ") INSERT INTO t SELECT randomblob(" + bytes + ") FROM n;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void ExpectEncryptedRows(const std::string& path, int rows) {
  sqlite3* db = OpenKeyed(path);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(length(v)) FROM t", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), rows);
  // Only the total length is checked, since randomblob content differs on every run: 2000 rows
  // give 2000 * 900 = 1,800,000.
  EXPECT_EQ(sqlite3_column_int64(st, 1), static_cast<sqlite3_int64>(rows) * kRowBytes);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
