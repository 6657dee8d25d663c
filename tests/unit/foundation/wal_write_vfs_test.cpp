// The layer that writes a transaction's log frames in one go must never let
// a commit return before its frames are in the log: another connection,
// reading the file on its own, sees every commit at once and whole.
#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/db_connection.h"
#include "foundation/uDBUtils.h"
#include "foundation/wal_write_vfs.h"
#include "tests/support/temp_home.h"
#include "tests/unit/foundation/db_test_home.h"

namespace {

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

std::string Scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare: " + std::string(sqlite3_errmsg(db));
  std::string out;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(st, 0);
    out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  } else {
    out = "step: " + std::string(sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  return out;
}

// A writer through the layer and a reader straight on the file, which
// only finds in the log what the writer's commits put there.
class LogWriteLayer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = home_.path() + "/layer.db";
    ASSERT_NE(brevanto::WalWriteVfsName(), nullptr);
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              brevanto::WalWriteVfsName()),
              SQLITE_OK);
    Exec(writer_, "PRAGMA journal_mode = WAL");
    Exec(writer_, std::string("PRAGMA synchronous = ") + GetParam());
    // A small cache makes long transactions spill pages to the log before
    // they commit.
    Exec(writer_, "PRAGMA cache_size = 8");
    Exec(writer_, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    Exec(writer_, "CREATE INDEX t_v ON t (v)");
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close_v2(reader_);
    sqlite3_close_v2(writer_);
  }

  // What the reader finds: the number of rows and of their bytes.
  static std::string Seen(sqlite3* db) {
    return Scalar(db, "SELECT count(*) || '/' || coalesce(sum(length(v)), 0) FROM t");
  }
  std::string Seen() { return Seen(reader_); }

  // What a copy of the files as they are now holds once the engine has
  // recovered it from them alone, as after the process was killed.
  std::string SeenInCopy() {
    const std::string copy = home_.path() + "/copy.db";
    std::remove((copy + "-shm").c_str());
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(path_ + suffix, std::ios::binary);
      std::ofstream out(copy + suffix, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return "cannot open the copy";
    }
    const std::string seen = Seen(db) + " " + Scalar(db, "PRAGMA integrity_check");
    sqlite3_close_v2(db);
    return seen;
  }

  void Insert(int rows, int bytes) {
    for (int i = 0; i < rows; ++i) {
      Exec(writer_, "INSERT INTO t (v) VALUES (randomblob(" + std::to_string(bytes) + "))");
    }
  }

  TTempHome home_;
  std::string path_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
};

TEST_P(LogWriteLayer, EveryCommitIsReadableByAnotherConnectionAtOnce) {
  int64_t rows = 0, bytes = 0;
  struct Step {
    const char* what;
    int rows;
    int bytes;
    bool commit;
    const char* after;  // run on the writer after the step
  } steps[] = {
      {"one small row", 1, 10, true, nullptr},
      {"rows over several pages", 20, 700, true, nullptr},
      {"a transaction larger than what is gathered at once", 150, 3000, true, nullptr},
      {"a spilled transaction rolled back", 120, 3000, false, nullptr},
      {"a commit after the rollback", 3, 100, true, "PRAGMA wal_checkpoint(TRUNCATE)"},
      {"a commit into a log started again", 30, 900, true, "PRAGMA wal_checkpoint(PASSIVE)"},
      {"a commit after a checkpoint", 5, 2000, true, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Exec(writer_, "BEGIN IMMEDIATE");
    Insert(step.rows, step.bytes);
    Exec(writer_, step.commit ? "COMMIT" : "ROLLBACK");
    if (step.commit) {
      rows += step.rows;
      bytes += static_cast<int64_t>(step.rows) * step.bytes;
    }
    EXPECT_EQ(Seen(), std::to_string(rows) + "/" + std::to_string(bytes));
    EXPECT_EQ(Scalar(reader_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(SeenInCopy(), std::to_string(rows) + "/" + std::to_string(bytes) + " ok");
    if (step.after != nullptr) Exec(writer_, step.after);
  }
  // Reopened from the files alone, the database holds every commit.
  sqlite3_close_v2(writer_);
  writer_ = nullptr;
  sqlite3_close_v2(reader_);
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(Seen(), std::to_string(rows) + "/" + std::to_string(bytes));
  EXPECT_EQ(Scalar(reader_, "PRAGMA integrity_check"), "ok");
}

// A transaction that spilled pages to the log and was then rolled back may
// leave frames gathered and never written. Those frames are dead: another
// connection of the file may commit over the same place in the log, and what
// the first connection does next (a read, here) must not write them over
// that commit.
TEST_P(LogWriteLayer, ARolledBackSpillNeverLandsOnAnotherConnectionsCommit) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, brevanto::WalWriteVfsName()), SQLITE_OK);
  Exec(other, std::string("PRAGMA synchronous = ") + GetParam());
  // The log starts again, so the next transaction writes it from its start.
  Exec(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");

  // Values of a fixed length that sort in the order they are added, so
  // that every run writes the same pages.
  auto insert = [](sqlite3* db, int from, int count, int bytes) {
    for (int i = from; i < from + count; ++i) {
      Exec(db, "INSERT INTO t (v) VALUES (CAST(printf('%0" + std::to_string(bytes) + "d', " + std::to_string(i) +
                   ") AS BLOB))");
    }
  };
  Exec(writer_, "BEGIN IMMEDIATE");
  insert(writer_, 1000, 15, 3000);  // spills past the 8 pages of its cache
  Exec(writer_, "ROLLBACK");

  Exec(other, "BEGIN IMMEDIATE");
  insert(other, 2000, 60, 1500);
  Exec(other, "COMMIT");
  const std::string committed = "60/" + std::to_string(60 * 1500);
  EXPECT_EQ(Seen(), committed);

  // The connection that rolled back reads again.
  EXPECT_EQ(Seen(writer_), committed);
  EXPECT_EQ(Seen(), committed);
  EXPECT_EQ(Scalar(reader_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(SeenInCopy(), committed + " ok");
  sqlite3_close_v2(other);
}

INSTANTIATE_TEST_SUITE_P(Sync, LogWriteLayer, ::testing::Values("NORMAL", "FULL"));

// The service's connections write through the layer: a transaction that
// changes several pages reaches the log with two writes.
class LogWriteLayerConnection : public DBTestHome {};

TEST_F(LogWriteLayerConnection, ACommitOfSeveralPagesIsTwoWrites) {
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  DBExecSQL(query, "CREATE TABLE `t` (`k` INTEGER, `v` TEXT)");
  DBExecSQL(query, "CREATE INDEX `t_v` ON `t` (`v`)");
  for (const auto kind : {TDBTransaction::kDurable, TDBTransaction::kRelaxed}) {
    const uint64_t before = brevanto::WalWriteVfsLogWrites();
    {
      TDBTransaction transaction(connection, kind);
      for (int i = 0; i < 8; ++i) {
        query.SQL = "INSERT INTO `t` VALUES (:p0, :p1)";
        query.SetParams({i, std::string(600, static_cast<char>('a' + i))});
        query.ExecSQL();
      }
      transaction.Commit();
    }
    EXPECT_EQ(brevanto::WalWriteVfsLogWrites() - before, 2u);
  }
  DBQueryOpen(query, "SELECT count(*) AS n FROM `t`");
  EXPECT_EQ(query.FieldByName("n").AsInteger(), 16);
}

}  // namespace
