/*
 * Implements the database layer: the DataBase log path is kept under a mutex, fixed at start-up
 * and cleared at shut-down, and recomputed lazily otherwise. Driver names map to kinds, and the
 * query helpers rewrite backtick identifier quotes for DefaultDBDriver before they open or
 * execute, letting engine exceptions pass. Connection definitions are registered for the encrypted
 * SQLite file, and object tables are created with DDL chosen by the connection's own kind.
 * FreeDBConnection and CreateTableForClass log failures instead of throwing.
 */
#include "foundation/uDBUtils.h"

#include <mutex>
#include <stdexcept>

#include "foundation/db_key.h"
#include "foundation/helpers.h"
#include "foundation/uUtils.h"

std::atomic<TDBDriverID> DefaultDBDriver{diMySQL};

namespace {

std::mutex g_log_name_mutex;
std::string g_db_log_file_name;

// Identifier quotes by TDBDriverID (diUnknown has none).
constexpr char kIdentifierQuotes[3] = {'"', '"', '`'};

}  // namespace

std::string DBLogFileName() {
  std::lock_guard<std::mutex> lock(g_log_name_mutex);
  // Computed at start-up; a program or test that skipped the start-up gets
  // today's path on first use.
  if (g_db_log_file_name.empty()) g_db_log_file_name = GetLogFileName("DataBase");
  return g_db_log_file_name;
}

void DBUtilsStartup() {
  std::lock_guard<std::mutex> lock(g_log_name_mutex);
  g_db_log_file_name = GetLogFileName("DataBase");
}

// Once the name is cleared, the next DBLogFileName call computes it again from the current day.
void DBUtilsShutdown() {
  DBReleaseFileAnchors();
  std::lock_guard<std::mutex> lock(g_log_name_mutex);
  g_db_log_file_name.clear();
}

TDBDriverID DBDriverFromName(const std::string& name) {
  if (EqualsIgnoringAsciiCase(name, "SQLite")) return diSQLite;
  if (EqualsIgnoringAsciiCase(name, "PG")) return diPostgreSQL;
  if (EqualsIgnoringAsciiCase(name, "MySQL")) return diMySQL;
  throw std::runtime_error("Unknown DBDriverID");
}

TDBDriverID GetConnectionDBDriver(const TDBConnection& connection) {
  return DBDriverFromName(connection.DriverID());
}

std::string AdaptSQLQuotes(const std::string& sql) {
  TDBDriverID driver = DefaultDBDriver.load();
  // diUnknown (3), or any other out-of-range value, returns the text unchanged, so the index stays
  // inside the three-entry table.
  if (driver < diSQLite || driver > diMySQL) return sql;
  const char quote = kIdentifierQuotes[driver];
  std::string out = sql;
  for (char& c : out) {
    if (c == '`') c = quote;
  }
  return out;
}

void DBQueryOpen(TDBQuery& query, const std::string& sql) {
  // An empty text leaves the query as it was and opens nothing.
  if (sql.empty()) return;
  query.SQL = AdaptSQLQuotes(sql);
  query.Open();
}

void DBQueryOpenWithParams(TDBQuery& query, const std::string& sql, std::vector<TDBValue> params) {
  if (sql.empty()) return;
  query.SQL = AdaptSQLQuotes(sql);
  query.SetParams(std::move(params));
  query.Open();
}

void DBQueryOpenCurrent(TDBQuery& query) {
  // Adapting twice does no harm: after the first pass no backtick is left, or, for MySQL, the text
  // was never changed.
  query.SQL = AdaptSQLQuotes(query.SQL);
  query.Open();
}

void DBQueryExec(TDBQuery& query) {
  if (query.SQL.empty()) return;
  query.SQL = AdaptSQLQuotes(query.SQL);
  query.ExecSQL();
}

int64_t DBExecSQL(TDBQuery& query, const std::string& sql) {
  query.SQL = AdaptSQLQuotes(sql);
  return query.ExecSQL();
}

void CreateDBConnection(const std::string& definition_name, TDBConnectionPtr& connection) {
  connection = std::make_unique<TDBConnection>(definition_name);
}

TDBConnectionPtr GetDBConnection(const std::string& definition_name) {
  return std::make_unique<TDBConnection>(definition_name);
}

void FreeDBConnection(TDBConnectionPtr& connection) {
  if (!connection) return;
  try {
    connection->Close();
    connection.reset();
  } catch (const std::exception& e) {
    WriteMainLogFmt("FreeDBConnection exception: [%s] %s", {GetExceptionClassName(e), e.what()}, ltInfo);
  }
}

bool PrepareDBConnection_SQLite(const std::string& database_path, const std::string& definition_name) {
  try {
    TDBConnectionDef def;
    def.Name = definition_name;
    def.DriverID = "SQLite";
    def.Database = database_path;
    def.BusyTimeout = 5000;
    def.CacheSize = 20000;
    def.SharedCache = false;
    def.LockingMode = "NORMAL";
    def.Synchronous = "FULL";
    def.JournalMode = "WAL";
    def.Encrypted = true;
    // The password is derived from the file path, so every definition for the same file gets the
    // same key.
    def.Password = DBPasswordForFile(database_path);
    DBAddConnectionDef(def);
    return true;
  } catch (const std::exception& e) {
    WriteMainLogFmt("PrepareDBConnection_SQLite exception: [%s] %s", {GetExceptionClassName(e), e.what()}, ltError);
    return false;
  }
}

// Any byte outside ASCII letters, digits and underscore fails, e.g. "Orders;X" stops at ';', so
// quotes and separators never reach the spliced SQL.
bool IsValidDBTableName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool CreateTableForClass(TDBConnectionPtr& connection, const std::string& table_name, bool FreeAfter) {
  // Built before the try, so its destructor runs after the catch too, detaching the query and
  // freeing the connection on success and failure alike.
  TDBQueryScope scope(connection, FreeAfter);
  TDBQuery& query = scope.query();
  try {
    // An empty variable still gets a scope with a connectionless query; this throw is then caught
    // and logged below.
    if (!connection) throw EDBError("No database connection");
    if (!IsValidDBTableName(table_name)) throw EDBError("Invalid table name [" + table_name + "]");
    // The kind of this connection, not DefaultDBDriver: the text is run
    // without quote adaptation.
    switch (GetConnectionDBDriver(*connection)) {
      case diSQLite:
        query.SQL = "CREATE TABLE IF NOT EXISTS \"" + table_name +
                    "\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"Object\" TEXT)";
        break;
      case diPostgreSQL:
        query.SQL = "CREATE TABLE IF NOT EXISTS \"" + table_name +
                    "\" (\"ID\" BIGSERIAL PRIMARY KEY NOT NULL, \"Object\" TEXT)";
        break;
      case diMySQL:
        query.SQL = "CREATE TABLE IF NOT EXISTS `" + table_name +
                    "` (`ID` INT NOT NULL AUTO_INCREMENT, `Object` TEXT, PRIMARY KEY (`ID`))";
        break;
      case diUnknown:
        throw EDBError("Unknown DBDriverID");
    }
    // Only -1 counts as failure; any other count, 0 included, is success.
    return query.ExecSQL() != -1;
  } catch (const std::exception& e) {
    WriteLogFmt(DBLogFileName(), "CreateTableForClass exception [%s]: %s", {GetExceptionClassName(e), e.what()},
                ltError);
    return false;
  }
}
