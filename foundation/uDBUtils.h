// The database layer of the service: the named connection definition of the
// encrypted SQLite file, connections made from it per task, SQL written once
// with backtick-quoted identifiers and adapted to the database kind before
// it runs, and the creation of the object tables.
//
// A connection "variable" is a std::unique_ptr<TDBConnection>, the
// connection's owning handle: when it lets go of the connection (goes out of
// scope, is reset or assigned) the connection is closed, its engine handle
// given back to the pool, and destroyed, on every path out of its holder.
// Routines that may free the connection take the variable itself and, last,
// a FreeAfter flag.
#ifndef BREVANTO_FOUNDATION_UDBUTILS_H_
#define BREVANTO_FOUNDATION_UDBUTILS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/db_connection.h"

enum TDBDriverID { diSQLite = 0, diPostgreSQL = 1, diMySQL = 2, diUnknown = 3 };

using TDBConnectionPtr = std::unique_ptr<TDBConnection>;

// The database kind that selects the identifier quote of AdaptSQLQuotes.
// Starts as diMySQL; the processor's start sets diSQLite before any SQL runs.
extern std::atomic<TDBDriverID> DefaultDBDriver;

// Full path of the "DataBase" log, fixed at foundation start-up (so a
// service running for days keeps logging into the start day's folder).
std::string DBLogFileName();

// Foundation start-up and shut-down of the database layer.
void DBUtilsStartup();
void DBUtilsShutdown();

// "SQLite", "PG", "MySQL" (ignoring ASCII case) to their kind; any other
// name throws the plain failure exception "Unknown DBDriverID".
TDBDriverID DBDriverFromName(const std::string& name);

// The kind of the connection's definition; throws for an unknown one.
TDBDriverID GetConnectionDBDriver(const TDBConnection& connection);

// The text with every backtick replaced by the identifier quote of
// DefaultDBDriver (nothing else changes).
std::string AdaptSQLQuotes(const std::string& sql);

// Query helpers; every one lets the engine's exception (EDBError) pass.
// Opens the query on the adapted text (nothing happens for an empty text).
void DBQueryOpen(TDBQuery& query, const std::string& sql);
// Same, with the values bound to :p0, :p1, ... in order.
void DBQueryOpenWithParams(TDBQuery& query, const std::string& sql, std::vector<TDBValue> params);
// Adapts the query's own text and opens it.
void DBQueryOpenCurrent(TDBQuery& query);
// Adapts the query's own text (when it has one) and executes it with the
// parameters already set.
void DBQueryExec(TDBQuery& query);
// Executes the adapted text; returns the number of rows it changed.
int64_t DBExecSQL(TDBQuery& query, const std::string& sql);

// A new connection bound to the definition name, not yet opened.
void CreateDBConnection(const std::string& definition_name, TDBConnectionPtr& connection);
TDBConnectionPtr GetDBConnection(const std::string& definition_name);
// Closes and destroys the connection and clears the variable, as the
// handle does when it lets go; nothing for an empty variable. Never throws.
void FreeDBConnection(TDBConnectionPtr& connection);

// The query of a routine that takes a connection variable and FreeAfter. On
// every way out of the routine the query is detached from the connection
// and, when FreeAfter is set, the connection is freed (the variable
// cleared). An empty variable gives a query without a connection.
class TDBQueryScope {
 public:
  TDBQueryScope(TDBConnectionPtr& connection, bool FreeAfter)
      : connection_(connection), free_after_(FreeAfter), query_(connection.get()) {}
  ~TDBQueryScope() {
    query_.SetConnection(nullptr);
    if (free_after_) connection_.reset();
  }
  TDBQueryScope(const TDBQueryScope&) = delete;
  TDBQueryScope& operator=(const TDBQueryScope&) = delete;

  TDBQuery& query() { return query_; }

 private:
  TDBConnectionPtr& connection_;
  bool free_after_;
  TDBQuery query_;
};

// Registers the connection definition `definition_name` for the encrypted
// database file at `database_path` (settings and password as the layer
// fixes them). False, and a main-log error line, on failure.
bool PrepareDBConnection_SQLite(const std::string& database_path, const std::string& definition_name);

// Creates the object table `table_name` (columns ID and Object) when it does
// not exist. Catches and logs every failure (False). The connection is freed
// afterwards when FreeAfter is set.
bool CreateTableForClass(TDBConnectionPtr& connection, const std::string& table_name, bool FreeAfter);

// True for a name that may stand as a table name in our SQL texts (letters,
// digits, underscore): table names are put into the text, not bound.
bool IsValidDBTableName(const std::string& name);

#endif  // BREVANTO_FOUNDATION_UDBUTILS_H_
