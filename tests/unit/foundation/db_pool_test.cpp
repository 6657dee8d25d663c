// Connections share long-lived engine handles: a closed connection gives its
// handle to the next one, with its prepared statements, but never a handle
// in an unknown state, inside a transaction, of a file that was replaced, or
// to two users at once.
#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db_connection.h"
#include "foundation/uDBUtils.h"
#include "tests/support/file_times.h"
#include "tests/unit/foundation/db_test_home.h"

namespace {

class DBPoolTest : public DBTestHome {
 protected:
  void SetUp() override {
    DBTestHome::SetUp();
    TDBConnection connection(kDefinition);
    TDBQuery query(&connection);
    DBExecSQL(query, "CREATE TABLE `t` (`k` INTEGER, `v` TEXT)");
    DBExecSQL(query, "INSERT INTO `t` VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  }

  static std::string ValueOf(TDBConnection& connection, int key) {
    TDBQuery query(&connection);
    DBQueryOpenWithParams(query, "SELECT `v` FROM `t` WHERE `k` = :p0", {key});
    return query.IsEmpty() ? std::string() : query.FieldByName("v").AsString();
  }

  static int64_t Count(TDBConnection& connection) {
    TDBQuery query(&connection);
    DBQueryOpen(query, "SELECT count(*) AS n FROM `t`");
    return query.FieldByName("n").AsInteger();
  }

  // The statements that exist on the handle with the given text.
  static int StatementsWithText(sqlite3* db, const std::string& sql) {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st)) {
      if (sqlite3_sql(st) == sql) ++n;
    }
    return n;
  }
};

TEST_F(DBPoolTest, ClosedConnectionsHandTheirHandleAndStatementsOn) {
  const unsigned long before = DBHandleOpenCount();
  sqlite3* first = nullptr;
  for (int i = 0; i < 20; ++i) {
    TDBConnectionPtr connection = GetDBConnection(kDefinition);
    const int key = 1 + i % 3;
    // A kept statement runs with this use's values, not the last use's.
    EXPECT_EQ(ValueOf(*connection, key), key == 1 ? "one" : key == 2 ? "two" : "three");
    if (i == 0) first = connection->Handle();
    EXPECT_EQ(connection->Handle(), first);
    FreeDBConnection(connection);
  }
  EXPECT_EQ(DBHandleOpenCount() - before, 0u);
  TDBConnection connection(kDefinition);
  EXPECT_EQ(StatementsWithText(connection.Handle(), AdaptSQLQuotes("SELECT `v` FROM `t` WHERE `k` = :p0")), 1);
}

TEST_F(DBPoolTest, QueryOfSeveralStatementsRunsWholeEveryTime) {
  TDBConnection connection(kDefinition);
  for (int i = 0; i < 3; ++i) {
    TDBQuery query(&connection);
    DBQueryOpenWithParams(query, "INSERT INTO `t` VALUES (:p0, 'more'); SELECT count(*) AS n FROM `t`;", {10 + i});
    EXPECT_EQ(query.FieldByName("n").AsInteger(), 4 + i);
  }
}

// What a holder leaves open is rolled back before anyone else gets the
// handle: a statement's BEGIN as much as an unfinished TDBTransaction.
TEST_F(DBPoolTest, TransactionLeftOpenIsRolledBackBeforeTheHandleIsReused) {
  const unsigned long before = DBHandleOpenCount();
  {
    TDBConnection connection(kDefinition);
    TDBQuery query(&connection);
    DBExecSQL(query, "BEGIN; INSERT INTO `t` VALUES (4, 'four');");
    ASSERT_EQ(sqlite3_get_autocommit(connection.Handle()), 0);
  }
  {
    TDBConnection connection(kDefinition);
    EXPECT_NE(sqlite3_get_autocommit(connection.Handle()), 0);
    EXPECT_EQ(Count(connection), 3);
    EXPECT_EQ(ValueOf(connection, 4), "");
  }
  {
    TDBConnection connection(kDefinition);
    TDBTransaction transaction(connection);
    TDBQuery query(&connection);
    DBExecSQL(query, "INSERT INTO `t` VALUES (5, 'five')");
    connection.Close();
    TDBConnection other(kDefinition);
    EXPECT_NE(sqlite3_get_autocommit(other.Handle()), 0);
    EXPECT_EQ(Count(other), 3);
  }
  EXPECT_EQ(DBHandleOpenCount() - before, 0u);
  // The file's write lock was released with the transaction.
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  EXPECT_EQ(DBExecSQL(query, "INSERT INTO `t` VALUES (6, 'six')"), 1);
}

// An interrupted statement may leave a handle in a state nobody knows: it
// is closed, and the next connection gets a fresh one.
TEST_F(DBPoolTest, HandleThatSawAnUnknownErrorIsClosedNotReused) {
  const unsigned long before = DBHandleOpenCount();
  {
    TDBConnection connection(kDefinition);
    ASSERT_EQ(Count(connection), 3);
    sqlite3_progress_handler(connection.Handle(), 1, [](void*) { return 1; }, nullptr);
    try {
      Count(connection);
      ADD_FAILURE() << "the interrupted query succeeded";
    } catch (const EDBError& e) {
      EXPECT_EQ(e.Code(), SQLITE_INTERRUPT);
    }
  }
  TDBConnection connection(kDefinition);
  EXPECT_EQ(Count(connection), 3);
  EXPECT_EQ(DBHandleOpenCount() - before, 1u);

  // A plain SQL error leaves the handle as it was: it is kept.
  {
    TDBQuery query(&connection);
    EXPECT_THROW(DBExecSQL(query, "INSERT INTO `no_such_table` VALUES (1)"), EDBError);
  }
  connection.Close();
  TDBConnection next(kDefinition);
  EXPECT_EQ(Count(next), 3);
  EXPECT_EQ(DBHandleOpenCount() - before, 1u);
}

// A handle kept open on a file that was removed would still show the old
// file's rows: a connection opens the file that is at the path now.
TEST_F(DBPoolTest, FileReplacedAtItsPathIsNotServedByAnOldHandle) {
  {
    TDBConnection connection(kDefinition);
    ASSERT_EQ(Count(connection), 3);
  }
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) ::unlink(file.c_str());
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  DBQueryOpen(query, "SELECT count(*) AS n FROM `sqlite_master` WHERE `name` = 't'");
  EXPECT_EQ(query.FieldByName("n").AsInteger(), 0);
}

// A handle that read a lot does not hold its page cache while it waits idle.
TEST_F(DBPoolTest, IdleHandleDoesNotKeepTheCacheOfALongRead) {
  sqlite3* db = nullptr;
  {
    TDBConnection connection(kDefinition);
    TDBQuery query(&connection);
    DBExecSQL(query, "CREATE TABLE `big` (`v` BLOB)");
    {
      TDBTransaction transaction(connection);
      for (int i = 0; i < 400; ++i) {
        query.SQL = "INSERT INTO `big` VALUES (:p0)";
        query.SetParams({TDBBlob{std::string(8000, static_cast<char>('a' + i % 26))}});
        query.ExecSQL();
      }
      transaction.Commit();
    }
    DBQueryOpen(query, "SELECT sum(length(`v`)) AS n FROM `big`");
    ASSERT_EQ(query.FieldByName("n").AsInteger(), 400 * 8000);
    db = connection.Handle();
    int used = 0;
    int highest = 0;
    ASSERT_EQ(sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
    ASSERT_GT(used, 2 << 20);
  }
  TDBConnection connection(kDefinition);
  ASSERT_EQ(connection.Handle(), db);
  int used = 0;
  int highest = 0;
  ASSERT_EQ(sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_LE(used, 1 << 20);
  EXPECT_EQ(Count(connection), 3);
}

// One handle is used by one connection at a time, whatever the threads do.
TEST_F(DBPoolTest, NoHandleServesTwoConnectionsAtOnce) {
  std::mutex mutex;
  std::set<sqlite3*> in_use;
  std::atomic<int> shared{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        try {
          TDBConnection connection(kDefinition);
          sqlite3* db = connection.Handle();
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (!in_use.insert(db).second) ++shared;
          }
          if (ValueOf(connection, 1 + (t + i) % 3).empty()) ++failures;
          if (i % 10 == 0) {
            TDBTransaction transaction(connection);
            TDBQuery query(&connection);
            DBExecSQL(query, "UPDATE `t` SET `v` = `v` WHERE `k` = 1");
            transaction.Commit();
          }
          std::lock_guard<std::mutex> lock(mutex);
          in_use.erase(db);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

// A row reader walks the rows one at a time and leaves its handle, and its
// kept statement, ready for the next holder whether it read every row or
// stopped early.
TEST_F(DBPoolTest, RowReaderStepsTheRowsAndHandsItsHandleOn) {
  const std::string sql = AdaptSQLQuotes("SELECT `k`, `v`, NULL FROM `t` WHERE `k` >= :p0 ORDER BY `k` DESC");
  const unsigned long before = DBHandleOpenCount();
  sqlite3* handle = nullptr;
  for (const bool to_the_end : {true, false, true}) {
    TDBConnectionPtr connection = GetDBConnection(kDefinition);
    if (handle == nullptr) handle = connection->Handle();
    EXPECT_EQ(connection->Handle(), handle);
    {
      TDBRowReader rows(connection.get());
      rows.Open(sql, {2});
      ASSERT_TRUE(rows.Step());
      EXPECT_EQ(rows.Value(0).AsInteger(), 3);
      EXPECT_EQ(rows.Bytes(1), "three");
      EXPECT_EQ(rows.Bytes(0), "");  // a number has no bytes
      EXPECT_TRUE(rows.Value(2).IsNull());
      EXPECT_THROW(rows.Value(3), EDBError);
      if (to_the_end) {
        ASSERT_TRUE(rows.Step());
        EXPECT_EQ(rows.Bytes(1), "two");
        EXPECT_FALSE(rows.Step());
        EXPECT_FALSE(rows.Step());
        EXPECT_THROW(rows.Value(0), EDBError);
      }
    }
    // The next holder reads the file as usual.
    EXPECT_EQ(Count(*connection), 3);
    FreeDBConnection(connection);
  }
  EXPECT_EQ(DBHandleOpenCount() - before, 0u);
  TDBConnection connection(kDefinition);
  EXPECT_EQ(StatementsWithText(connection.Handle(), sql), 1);
}

TEST_F(DBPoolTest, RowReaderRunsOnlyReadsWithEveryParameter) {
  TDBConnection connection(kDefinition);
  TDBRowReader rows(&connection);
  EXPECT_THROW(rows.Open(AdaptSQLQuotes("INSERT INTO `t` VALUES (:p0, 'x')"), {9}), EDBError);
  EXPECT_THROW(rows.Open(AdaptSQLQuotes("SELECT `v` FROM `t` WHERE `k` = :p1"), {1}), EDBError);
  EXPECT_THROW(rows.Open(AdaptSQLQuotes("SELECT `v` FROM `nothing`"), {}), EDBError);
  EXPECT_FALSE(rows.Step());
  EXPECT_EQ(Count(connection), 3);
}

// A holder's own cache size goes with it: the next holder of the handle has
// the definition's again.
TEST_F(DBPoolTest, CacheSizeOfAHolderIsNotHandedOn) {
  const auto cache_size = [](TDBConnection& connection) {
    TDBQuery query(&connection);
    DBQueryOpen(query, "PRAGMA cache_size");
    return query.FieldByName(query.FieldNames().at(0)).AsInteger();
  };
  TDBConnectionPtr first = GetDBConnection(kDefinition);
  sqlite3* handle = first->Handle();
  first->SetCacheSize(50);
  EXPECT_EQ(cache_size(*first), 50);
  FreeDBConnection(first);
  TDBConnection next(kDefinition);
  EXPECT_EQ(next.Handle(), handle);
  EXPECT_EQ(cache_size(next), 20000);
}

namespace {

// Writers that commit without waiting for the disk and then ask for their
// commits to be made durable share the flush: one flush covers every commit
// made before it started, of any connection to the file.
class DBSharedFlushTest : public DBPoolTest {
 protected:
  static void CommitRelaxed(TDBConnection& connection, int key) {
    TDBQuery pragma(&connection);
    DBExecSQL(pragma, "PRAGMA synchronous = NORMAL");
    TDBTransaction transaction(connection);
    TDBQuery insert(&connection);
    insert.SQL = AdaptSQLQuotes("INSERT INTO `t` VALUES (:p0, 'relaxed')");
    insert.SetParams({key});
    insert.ExecSQL();
    transaction.Commit();
  }
};

TEST_F(DBSharedFlushTest, OneFlushCoversEveryCommitMadeBeforeIt) {
  TDBConnection a(kDefinition), b(kDefinition);
  const unsigned long start = DBSharedFlushCount();
  // Nothing committed yet: nothing to flush.
  a.SyncCommitted();
  EXPECT_EQ(DBSharedFlushCount(), start);

  CommitRelaxed(a, 10);
  CommitRelaxed(b, 11);
  a.SyncCommitted();
  EXPECT_EQ(DBSharedFlushCount(), start + 1);
  // b's commit came before that flush began: it is durable already.
  b.SyncCommitted();
  a.SyncCommitted();
  EXPECT_EQ(DBSharedFlushCount(), start + 1);

  CommitRelaxed(b, 12);
  b.SyncCommitted();
  EXPECT_EQ(DBSharedFlushCount(), start + 2);
  EXPECT_EQ(Count(a), 6);
}

TEST_F(DBSharedFlushTest, ConcurrentWritersAllReturnWithTheirRowsStored) {
  constexpr int kThreads = 8, kEach = 25;
  const unsigned long start = DBSharedFlushCount();
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      try {
        TDBConnection connection(kDefinition);
        for (int i = 0; i < kEach; ++i) {
          CommitRelaxed(connection, 100 + t * kEach + i);
          connection.SyncCommitted();
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const unsigned long flushes = DBSharedFlushCount() - start;
  EXPECT_GE(flushes, 1u);
  EXPECT_LE(flushes, static_cast<unsigned long>(kThreads * kEach));
  TDBConnection connection(kDefinition);
  EXPECT_EQ(Count(connection), 3 + kThreads * kEach);
}

// A flush never reads the log's times: where the kernel then gives the next
// write a fine-grained time, every commit would mark the log's inode for
// writing, and every flush would wait for one more disk write.
TEST_F(DBSharedFlushTest, AFlushLeavesTheLogsTimesAlone) {
  TDBConnection a(kDefinition);
  CommitRelaxed(a, 10);
  a.SyncCommitted();
  if (!brevanto::test::FineTimesOnDemand(dir_)) GTEST_SKIP() << "this kernel stamps file writes with its coarse clock only";
  int key = 20;
  EXPECT_TRUE(brevanto::test::SecondWriteKeepsCoarseTimes(path_ + "-wal", [&] {
    CommitRelaxed(a, key++);
    a.SyncCommitted();
  }));
}

}  // namespace

// The writer's log is checkpointed as the transactions of connections
// taking turns go on, so it does not grow without end.
TEST_F(DBPoolTest, TheLogIsCheckpointedAsTransactionsGoOn) {
  {
    // Idle handles in the pool: the first transaction's handle becomes the
    // file's writer.
    TDBConnection a(kDefinition), b(kDefinition), c(kDefinition);
    ASSERT_EQ(Count(a) + Count(b) + Count(c), 9);
  }
  TDBConnection first(kDefinition), second(kDefinition);
  const auto log_bytes = [&] {
    struct stat st {};
    return ::stat((path_ + "-wal").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
  };
  for (int i = 0; i < 3000; ++i) {
    TDBConnection& connection = i % 2 == 0 ? first : second;
    TDBQuery query(&connection);
    TDBTransaction transaction(connection, TDBTransaction::kRelaxed);
    query.SQL = "INSERT INTO `t` VALUES (:p0, :p1)";
    query.SetParams({100 + i, std::string(700, static_cast<char>('a' + i % 26))});
    query.ExecSQL();
    transaction.Commit();
  }
  // Each transaction writes about three frames of 1 KiB: unchecked, the
  // log would hold some 9 MB.
  EXPECT_LT(log_bytes(), 3 << 20);
  EXPECT_EQ(Count(first), 3003);
}

// The log is checkpointed and started again as transactions go on, also
// while several threads write at once, so it does not grow without end.
TEST_F(DBPoolTest, TheLogStaysShortWhileSeveralThreadsWrite) {
  {
    // Idle handles in the pool: the first transaction's handle becomes the
    // file's writer.
    TDBConnection a(kDefinition), b(kDefinition), c(kDefinition);
    ASSERT_EQ(Count(a) + Count(b) + Count(c), 9);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      try {
        TDBConnection connection(kDefinition);
        TDBQuery query(&connection);
        for (int i = 0; i < 750; ++i) {
          TDBTransaction transaction(connection, TDBTransaction::kRelaxed);
          query.SQL = "INSERT INTO `t` VALUES (:p0, :p1)";
          query.SetParams({100 + w * 1000 + i, std::string(700, static_cast<char>('a' + i % 26))});
          query.ExecSQL();
          transaction.Commit();
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  // Each transaction writes about three frames of 1 KiB: never started
  // again, the log would hold some 9 MB.
  struct stat st {};
  ASSERT_EQ(::stat((path_ + "-wal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 3 << 20);
  TDBConnection connection(kDefinition);
  EXPECT_EQ(Count(connection), 3003);
}

// Transactions of several connections on one file are made by one engine
// handle, whose cache keeps the pages they write: a connection's transaction
// after another's reads no page from the file again. Each connection gets
// a handle of its own afterwards, never the writer, and no handle is
// opened for it.
TEST_F(DBPoolTest, TransactionsOfSeveralConnectionsKeepTheirPagesCached) {
  // Enough rows for an index of a few levels.
  {
    TDBConnection connection(kDefinition);
    TDBQuery query(&connection);
    DBExecSQL(query, "CREATE INDEX `t_k` ON `t` (`k`)");
    TDBTransaction transaction(connection);
    for (int k = 10; k < 2010; ++k) {
      query.SQL = AdaptSQLQuotes("INSERT INTO `t` VALUES (:p0, 'a text long enough to fill pages')");
      query.SetParams({k});
      query.ExecSQL();
    }
    transaction.Commit();
  }
  std::vector<TDBConnectionPtr> connections;
  for (int i = 0; i < 4; ++i) {
    connections.push_back(GetDBConnection(kDefinition));
    connections.back()->Handle();
  }
  // An idle handle for the connection whose handle becomes the writer.
  connections.pop_back();
  const unsigned long opened = DBHandleOpenCount();
  int key = 5000;
  int misses = 0;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      TDBConnection& connection = *connections[i];
      TDBTransaction transaction(connection);
      int before = 0;
      int highest = 0;
      ASSERT_EQ(sqlite3_db_status(connection.Handle(), SQLITE_DBSTATUS_CACHE_MISS, &before, &highest, 0), SQLITE_OK);
      TDBQuery query(&connection);
      query.SQL = AdaptSQLQuotes("INSERT INTO `t` VALUES (:p0, 'x')");
      query.SetParams({key++});
      query.ExecSQL();
      int after = 0;
      ASSERT_EQ(sqlite3_db_status(connection.Handle(), SQLITE_DBSTATUS_CACHE_MISS, &after, &highest, 0), SQLITE_OK);
      sqlite3* writer = connection.Handle();
      transaction.Commit();
      if (round > 0) misses += after - before;
      EXPECT_NE(connection.Handle(), writer);
    }
  }
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(DBHandleOpenCount(), opened);
  TDBConnection reader(kDefinition);
  EXPECT_EQ(Count(reader), 3 + 2000 + 12);
}

// A relaxed transaction leaves the handle's own commits as durable as its
// definition says, and an error that may have changed the writer closes it:
// the next transaction is made, and sees the file as committed.
TEST_F(DBPoolTest, RelaxedCommitsAndFailuresDoNotOutliveTheirTransaction) {
  auto level = [](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &st, nullptr);
    int value = -1;
    if (sqlite3_step(st) == SQLITE_ROW) value = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return value;
  };
  TDBConnectionPtr first = GetDBConnection(kDefinition);
  TDBConnectionPtr second = GetDBConnection(kDefinition);
  const int durable = level(first->Handle());
  second->Handle();
  GetDBConnection(kDefinition)->Handle();  // an idle handle, for the writer's first holder
  for (TDBConnectionPtr* connection : {&first, &second, &first}) {
    TDBTransaction transaction(**connection, TDBTransaction::kRelaxed);
    EXPECT_EQ(level((*connection)->Handle()), 1);  // NORMAL
    TDBQuery query(connection->get());
    DBExecSQL(query, "INSERT INTO `t` VALUES (7, 'seven')");
    transaction.Commit();
    EXPECT_EQ(level((*connection)->Handle()), durable);
  }
  {
    TDBTransaction transaction(*first);
    EXPECT_EQ(level(first->Handle()), durable);
    sqlite3_progress_handler(first->Handle(), 1, [](void*) { return 1; }, nullptr);
    TDBQuery query(first.get());
    EXPECT_THROW(DBExecSQL(query, "INSERT INTO `t` VALUES (8, 'eight')"), EDBError);
  }
  {
    TDBTransaction transaction(*second);
    TDBQuery query(second.get());
    DBExecSQL(query, "INSERT INTO `t` VALUES (9, 'nine')");
    transaction.Commit();
  }
  EXPECT_EQ(Count(*first), 3 + 3 + 1);
  EXPECT_EQ(ValueOf(*second, 8), "");
  EXPECT_EQ(ValueOf(*second, 9), "nine");
}
