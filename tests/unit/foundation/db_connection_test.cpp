// The encrypted database file, connection settings, queries, parameters and
// the in-process write lock.
#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/db_connection.h"
#include "foundation/db_key.h"
#include "foundation/uDBUtils.h"
#include "tests/unit/foundation/db_test_home.h"

namespace {

// Output of the sqlcipher shell run on `db` with `script` on its input;
// empty with *ran false when the shell is not installed.
std::string RunSqlcipherShell(const std::string& dir, const std::string& db, const std::string& script, bool* ran) {
  *ran = access("/usr/bin/sqlcipher", X_OK) == 0;
  if (!*ran) return std::string();
  std::string script_path = dir + "/script.sql";
  {
    std::ofstream out(script_path);
    out << script;
  }
  std::string command = "/usr/bin/sqlcipher '" + db + "' < '" + script_path + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
  pclose(pipe);
  return output;
}

int64_t CountRows(TDBConnection& connection, const std::string& table) {
  TDBQuery query(&connection);
  query.SQL = "SELECT count(*) AS n FROM \"" + table + "\"";
  query.Open();
  return query.FieldByName("n").AsInteger();
}

}  // namespace

class DBConnectionTest : public DBTestHome {};

TEST_F(DBConnectionTest, FileIsEncryptedAndOpensOnlyWithThePassword) {
  {
    TDBConnectionPtr connection = GetDBConnection(kDefinition);
    ASSERT_TRUE(CreateTableForClass(connection, "TKKMOperator", false));
    TDBQuery query(connection.get());
    query.SQL = "INSERT INTO \"TKKMOperator\" (\"Object\") VALUES (:p0)";
    query.SetParam("p0", std::string("{\"name\":\"secret-name\"}"));
    EXPECT_EQ(query.ExecSQL(), 1);
    FreeDBConnection(connection);
  }
  std::string bytes = ReadFile(path_);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_NE(bytes.compare(0, 15, "SQLite format 3"), 0);
  EXPECT_EQ(bytes.find("secret-name"), std::string::npos);
  EXPECT_EQ(bytes.find("TKKMOperator"), std::string::npos);

  // Without the key, and with a wrong one, the first read fails.
  TDBConnectionDef plain;
  plain.Name = "Plain";
  plain.Database = path_;
  plain.Encrypted = false;
  DBAddConnectionDef(plain);
  TDBConnectionDef wrong = plain;
  wrong.Name = "Wrong";
  wrong.Encrypted = true;
  wrong.Password = DBPasswordForFile(path_ + "x");
  DBAddConnectionDef(wrong);
  for (const char* name : {"Plain", "Wrong"}) {
    TDBConnection connection(name);
    EXPECT_THROW(connection.Open(), EDBError) << name;
    EXPECT_FALSE(connection.Connected()) << name;
  }

  // The sqlcipher shell opens it with the password alone, and with the raw
  // key this layer uses.
  bool ran = false;
  std::string out = RunSqlcipherShell(
      dir_, path_, "PRAGMA key = '" + DBPasswordForFile(path_) + "';\nSELECT \"Object\" FROM \"TKKMOperator\";\n",
      &ran);
  if (!ran) GTEST_SKIP() << "sqlcipher shell not installed";
  EXPECT_EQ(out, "{\"name\":\"secret-name\"}\n");
  out = RunSqlcipherShell(dir_, path_,
                          "PRAGMA key = \"" + DBRawKeyForFile(path_, DBPasswordForFile(path_)) +
                              "\";\nSELECT count(*) FROM \"TKKMOperator\";\n",
                          &ran);
  EXPECT_EQ(out, "1\n");
  out = RunSqlcipherShell(dir_, path_, "PRAGMA key = 'wrong';\nSELECT count(*) FROM \"TKKMOperator\";\n", &ran);
  EXPECT_NE(out.find("file is encrypted or is not a database"), std::string::npos) << out;
}

TEST_F(DBConnectionTest, SettingsReadBackAsSet) {
  TDBConnection connection(kDefinition);
  struct Case {
    const char* pragma;
    const char* expected;
  } cases[] = {
      {"PRAGMA journal_mode", "wal"},   {"PRAGMA busy_timeout", "5000"},   {"PRAGMA cache_size", "20000"},
      {"PRAGMA synchronous", "2"},      {"PRAGMA locking_mode", "normal"}, {"PRAGMA cipher", "AES-256-CBC"},
  };
  for (const Case& c : cases) {
    TDBQuery query(&connection);
    query.SQL = c.pragma;
    query.Open();
    ASSERT_EQ(query.RecordCount(), 1u) << c.pragma;
    EXPECT_EQ(query.FieldByName(query.FieldNames().at(0)).AsString(), c.expected) << c.pragma;
  }
}

TEST_F(DBConnectionTest, KeyIsDerivedOncePerFile) {
  { TDBConnection(kDefinition).Open(); }
  unsigned long before = DBKeyDerivationCount();
  for (int i = 0; i < 20; ++i) {
    TDBConnection connection(kDefinition);
    connection.Open();
    EXPECT_TRUE(connection.Connected());
  }
  EXPECT_EQ(DBKeyDerivationCount(), before);
}

TEST_F(DBConnectionTest, UnknownDefinitionFailsOnFirstUse) {
  TDBConnectionPtr connection = GetDBConnection("NoSuchDefinition");
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->Connected());
  TDBQuery query(connection.get());
  query.SQL = "SELECT 1";
  EXPECT_THROW(query.Open(), EDBError);
}

TEST_F(DBConnectionTest, ParametersAreBoundNeverFormatted) {
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  DBExecSQL(query, "CREATE TABLE `t` (`ID` INTEGER PRIMARY KEY AUTOINCREMENT, `s` TEXT, `n` INTEGER, `f` REAL, `b` BLOB)");
  const std::string hostile = "x'); DROP TABLE \"t\"; --";
  const std::string blob("\0\1\2\xff", 4);
  query.SQL = AdaptSQLQuotes("INSERT INTO `t` (`s`, `n`, `f`, `b`) VALUES (:p0, :p1, :p2, :p3)");
  query.SetParams({hostile, 42, 2.5, TDBBlob{blob}});
  EXPECT_EQ(query.ExecSQL(), 1);
  EXPECT_EQ(connection.LastInsertRowID(), 1);

  DBQueryOpenWithParams(query, "SELECT * FROM `t` WHERE `s` = :p0 AND `n` = :p1", {hostile, 42});
  ASSERT_EQ(query.RecordCount(), 1u);
  EXPECT_EQ(query.FieldByName("s").AsString(), hostile);
  EXPECT_EQ(query.FieldByName("N").AsInteger(), 42);  // column names ignore case
  EXPECT_EQ(query.FieldByName("f").AsFloat(), 2.5);
  EXPECT_EQ(query.FieldByName("b").AsBytes(), blob);
  EXPECT_EQ(query.FieldByName("b").GetKind(), TDBValue::kBlob);
  EXPECT_THROW(query.FieldByName("missing"), EDBError);

  // A parameter without a value is an error, not a silent NULL.
  query.ClearParams();
  query.SQL = "SELECT * FROM \"t\" WHERE \"s\" = :p0";
  EXPECT_THROW(query.Open(), EDBError);
  // NULL is bound when asked for.
  DBQueryOpenWithParams(query, "SELECT :p0 AS v", {nullptr});
  EXPECT_TRUE(query.FieldByName("v").IsNull());
  EXPECT_EQ(query.FieldByName("v").AsString(), "");
}

TEST_F(DBConnectionTest, RowsWalkInOrderAndExecCountsChangedRows) {
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  EXPECT_EQ(DBExecSQL(query, "CREATE TABLE `t` (`v` INTEGER)"), 0);
  EXPECT_EQ(DBExecSQL(query, "INSERT INTO `t` VALUES (1); INSERT INTO `t` VALUES (2); INSERT INTO `t` VALUES (3);"), 3);
  EXPECT_EQ(DBExecSQL(query, "UPDATE `t` SET `v` = `v` + 10 WHERE `v` > 1"), 2);
  EXPECT_EQ(DBExecSQL(query, "UPDATE `t` SET `v` = 0 WHERE `v` > 100"), 0);

  query.SQL = "";
  query.AddLine("SELECT `v`");
  query.AddLine("FROM `t`");
  query.AddLine("ORDER BY `v`");
  DBQueryOpenCurrent(query);
  std::vector<int64_t> seen;
  for (query.First(); !query.Eof(); query.Next()) seen.push_back(query.FieldByName("v").AsInteger());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 12, 13}));
  EXPECT_THROW(query.FieldByName("v"), EDBError);  // past the last row

  // Errors of the engine pass to the caller.
  EXPECT_THROW(DBExecSQL(query, "SELECT * FROM `nothing`"), EDBError);
  EXPECT_THROW(DBQueryOpen(query, "SELEC 1"), EDBError);
}

TEST_F(DBConnectionTest, TextValuesConvertLikeFields) {
  EXPECT_EQ(TDBValue(std::string("17")).AsInteger(), 17);
  EXPECT_EQ(TDBValue(std::string("-2.5")).AsFloat(), -2.5);
  EXPECT_EQ(TDBValue(7).AsString(), "7");
  EXPECT_EQ(TDBValue(0.1 + 0.2).AsString(), "0.3");
  EXPECT_EQ(TDBValue(3.9).AsInteger(), 3);
  EXPECT_EQ(TDBValue().AsInteger(), 0);
  EXPECT_TRUE(TDBValue(1).AsBoolean());
  EXPECT_THROW(TDBValue(std::string("12abc")).AsInteger(), EDBError);
  EXPECT_THROW(TDBValue(1e300).AsInteger(), EDBError);
  EXPECT_EQ(TDBValue(size_t{9}).AsInteger(), 9);
  EXPECT_EQ(TDBValue(uint64_t{INT64_MAX}).AsInteger(), INT64_MAX);
  EXPECT_THROW(TDBValue(uint64_t{INT64_MAX} + 1), EDBError);
}

TEST_F(DBConnectionTest, TransactionCommitsOrRollsBack) {
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  DBExecSQL(query, "CREATE TABLE `t` (`v` INTEGER)");
  {
    TDBTransaction transaction(connection);
    DBExecSQL(query, "INSERT INTO `t` VALUES (1)");
    EXPECT_TRUE(connection.InTransaction());
    EXPECT_THROW(TDBTransaction nested(connection), EDBError);
  }  // not committed: rolled back
  EXPECT_FALSE(connection.InTransaction());
  EXPECT_EQ(CountRows(connection, "t"), 0);
  {
    TDBTransaction transaction(connection);
    DBExecSQL(query, "INSERT INTO `t` VALUES (1)");
    DBExecSQL(query, "INSERT INTO `t` VALUES (2)");
    transaction.Commit();
  }
  TDBConnection other(kDefinition);
  EXPECT_EQ(CountRows(other, "t"), 2);
}

// Another process that opens the file and closes it again (a second start
// in the same folder that fails on its port, a backup) must find the file
// in use while this process has connections on it: it may not checkpoint
// and delete the write-ahead log under them, or every later commit of this
// process goes to a log that no one will ever read again.
TEST_F(DBConnectionTest, AnotherProcessCannotTakeTheLogFromUnderOpenConnections) {
  auto insert = [](TDBConnection& connection, const std::string& name) {
    TDBQuery query(&connection);
    query.SQL = "INSERT INTO \"TKKMOperator\" (\"Object\") VALUES (:p0)";
    query.SetParam("p0", "{\"name\":\"" + name + "\"}");
    EXPECT_EQ(query.ExecSQL(), 1);
  };
  TDBConnectionPtr first = GetDBConnection(kDefinition);
  ASSERT_TRUE(CreateTableForClass(first, "TKKMOperator", false));
  insert(*first, "one");
  // Opened while the first is in use: an engine handle of its own.
  TDBConnectionPtr second = GetDBConnection(kDefinition);
  ASSERT_NE(second->Handle(), first->Handle());
  EXPECT_EQ(CountRows(*second, "TKKMOperator"), 1);

  bool ran = false;
  const std::string count = "PRAGMA key = '" + DBPasswordForFile(path_) + "';\nSELECT count(*) FROM \"TKKMOperator\";\n";
  std::string out = RunSqlcipherShell(dir_, path_, count, &ran);
  if (!ran) GTEST_SKIP() << "sqlcipher shell not installed";
  EXPECT_EQ(out, "1\n");
  EXPECT_EQ(access((path_ + "-wal").c_str(), F_OK), 0) << "the write-ahead log was deleted under open connections";

  // A commit made now is in the file for whoever opens it next.
  insert(*first, "two");
  EXPECT_EQ(CountRows(*second, "TKKMOperator"), 2);
  out = RunSqlcipherShell(dir_, path_, count, &ran);
  EXPECT_EQ(out, "2\n");
}

// Two instances starting together on a new folder: the other one is still
// writing the new file's first pages, with the rollback journal, at the
// moment this one switches the file to the write-ahead log. The engine does
// not wait for that writer before the switch (it answers "database is
// locked" at once), so the first use waits for it here, for the busy
// time-out as any write would.
TEST_F(DBConnectionTest, AFileWrittenByAnotherProgramWhileItsJournalModeIsSwitchedStillOpens) {
  TDBConnectionDef rollback;
  rollback.Name = "TestDBConnectionRollbackJournal";
  rollback.DriverID = "SQLite";
  rollback.Database = path_;
  rollback.JournalMode = "DELETE";
  rollback.Encrypted = true;
  rollback.Password = DBPasswordForFile(path_);
  DBAddConnectionDef(rollback);
  TDBConnectionPtr other = GetDBConnection(rollback.Name);
  ASSERT_TRUE(CreateTableForClass(other, "TKKMObject", false));
  ASSERT_EQ(sqlite3_exec(other->Handle(), "BEGIN IMMEDIATE; INSERT INTO \"TKKMObject\" (\"Object\") VALUES ('{}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread done([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other->Handle(), "COMMIT;", nullptr, nullptr, nullptr);
  });
  TDBConnectionPtr connection = GetDBConnection(kDefinition);
  EXPECT_TRUE(CreateTableForClass(connection, "TKKMOperator", false));
  done.join();
  EXPECT_EQ(CountRows(*connection, "TKKMObject"), 1);
  TDBQuery mode(connection.get());
  mode.SQL = "PRAGMA journal_mode;";
  mode.Open();
  EXPECT_EQ(mode.FieldByName("journal_mode").AsString(), "wal");
  FreeDBConnection(other);
}

// Writers of this process queue on the file's lock: with many threads
// writing at once, single statements and transactions alike, none fails
// with "database is locked" and none is lost.
TEST_F(DBConnectionTest, ConcurrentWritersAllCommit) {
  {
    TDBConnection connection(kDefinition);
    TDBQuery query(&connection);
    DBExecSQL(query, "CREATE TABLE `t` (`thread` INTEGER, `v` INTEGER)");
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      try {
        TDBConnection connection(kDefinition);
        TDBQuery query(&connection);
        for (int i = 0; i < kRounds; ++i) {
          if (i % 2 == 0) {
            query.SQL = "INSERT INTO \"t\" VALUES (:p0, :p1)";
            query.SetParams({t, i});
            query.ExecSQL();
          } else {
            TDBTransaction transaction(connection);
            query.SQL = "INSERT INTO \"t\" VALUES (:p0, :p1)";
            query.SetParams({t, i});
            query.ExecSQL();
            query.SQL = "SELECT count(*) AS n FROM \"t\" WHERE \"thread\" = :p0";
            query.SetParams({t});
            query.Open();
            if (query.FieldByName("n").AsInteger() != i + 1) ++failures;
            transaction.Commit();
          }
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  TDBConnection connection(kDefinition);
  EXPECT_EQ(CountRows(connection, "t"), kThreads * kRounds);
}

// The database and the journal files SQLite makes beside it are readable by
// the owner only, whatever the process's umask lets through.
TEST_F(DBConnectionTest, NewFileAndItsWalFilesAreOwnerOnly) {
  struct UmaskGuard {
    mode_t old = ::umask(022);
    ~UmaskGuard() { ::umask(old); }
  } loose_umask;
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  DBExecSQL(query, "CREATE TABLE `t` (`v` INTEGER)");
  DBExecSQL(query, "INSERT INTO `t` VALUES (1)");
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(DBDriverTest, DriverFromName) {
  EXPECT_EQ(DBDriverFromName("sqlite"), diSQLite);
  EXPECT_EQ(DBDriverFromName("SQLITE"), diSQLite);
  EXPECT_EQ(DBDriverFromName("pg"), diPostgreSQL);
  EXPECT_EQ(DBDriverFromName("MySql"), diMySQL);
  for (const char* bad : {"Postgres", "", "SQLite3", "MSSQL"}) {
    try {
      DBDriverFromName(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Unknown DBDriverID");
      EXPECT_EQ(GetExceptionHelpContext(e), 0);
    }
  }
}

TEST(DBDriverTest, AdaptSQLQuotesFollowsDefaultDriver) {
  const std::string sql = "SELECT * FROM `TKKMOperator`;";
  const TDBDriverID saved = DefaultDBDriver;
  struct Case {
    TDBDriverID driver;
    const char* expected;
  } cases[] = {
      {diSQLite, "SELECT * FROM \"TKKMOperator\";"},
      {diPostgreSQL, "SELECT * FROM \"TKKMOperator\";"},
      {diMySQL, "SELECT * FROM `TKKMOperator`;"},
  };
  for (const Case& c : cases) {
    DefaultDBDriver = c.driver;
    EXPECT_EQ(AdaptSQLQuotes(sql), c.expected);
  }
  DefaultDBDriver = diSQLite;
  // Only backticks change, also inside literals.
  EXPECT_EQ(AdaptSQLQuotes("WHERE `Object` LIKE '%\"ofd_id\":5,%' AND x = '`'"),
            "WHERE \"Object\" LIKE '%\"ofd_id\":5,%' AND x = '\"'");
  DefaultDBDriver = saved;
}

TEST_F(DBConnectionTest, DateTimesAreStoredAsSortableText) {
  TDBConnection connection(kDefinition);
  TDBQuery query(&connection);
  DBExecSQL(query, "CREATE TABLE `j` (`ID` INTEGER PRIMARY KEY AUTOINCREMENT, `request_date` DATETIME)");
  const TDateTime early = EncodeDateTime(2021, 3, 5, 14, 22, 1, 7);
  const TDateTime late = EncodeDateTime(2021, 11, 30, 9, 0, 0, 0);
  for (TDateTime when : {late, early}) {
    query.SQL = AdaptSQLQuotes("INSERT INTO `j` (`request_date`) VALUES (:p0)");
    query.SetParams({when});
    query.ExecSQL();
  }
  DBQueryOpenWithParams(query, "SELECT * FROM `j` WHERE `request_date` > :p0 ORDER BY `request_date`",
                        {EncodeDateTime(2021, 1, 1)});
  ASSERT_EQ(query.RecordCount(), 2u);
  EXPECT_EQ(query.FieldByName("request_date").AsString(), "2021-03-05 14:22:01.007");
  EXPECT_EQ(query.FieldByName("request_date").AsDateTime(), early);
  query.Next();
  EXPECT_EQ(query.FieldByName("request_date").AsDateTime(), late);

  DBQueryOpenWithParams(query, "SELECT * FROM `j` WHERE `request_date` > :p0", {late});
  EXPECT_TRUE(query.IsEmpty());

  struct Case {
    const char* text;
    TDateTime expected;
  } cases[] = {
      {"2021-03-05", EncodeDateTime(2021, 3, 5)},
      {"2021-03-05 14:22:01", EncodeDateTime(2021, 3, 5, 14, 22, 1)},
      {"2021-03-05T14:22:01.5", EncodeDateTime(2021, 3, 5, 14, 22, 1, 500)},
  };
  for (const Case& c : cases) EXPECT_EQ(TDBValue(c.text).AsDateTime(), c.expected) << c.text;
  EXPECT_EQ(TDBValue().AsDateTime(), TDateTime());
  EXPECT_EQ(TDBValue(1.5).AsDateTime(), TDateTime(1.5));
  for (const char* bad : {"2021-13-05", "2021-03-05 25:00:00", "yesterday", "2021-03-05 14:22:01.1234"}) {
    EXPECT_THROW(TDBValue(bad).AsDateTime(), EDBError) << bad;
  }
}
