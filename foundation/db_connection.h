// Connections to the service's encrypted SQLite database, and queries on
// them.
//
// A connection is made from a named definition (database file, password,
// settings), opens itself on first use and belongs to whoever holds it.
// Each connection and each query is used by one thread at a time.
//
// Queries run their SQL text as it stands (quote adaptation is the caller's
// business, see uDBUtils.h) with named parameters (:p0, :p1, ...) bound from
// values, never formatted into the text. Opening a query reads all its rows
// at once, so no read transaction stays open while the holder walks them.
//
// Engine handles are long-lived: opening a connection takes an open handle
// from a small per-file pool (keyed, set up, with a warm page cache and its
// prepared statements), and closing it gives the handle back. A handle that
// may be in an unknown state after an engine error is closed instead, and a
// handle given back inside a transaction is rolled back first, so what one
// holder leaves never reaches the next. Statements are prepared once per
// handle and SQL text and reused.
//
// Writers: SQLite's busy handler polls with sleeps of up to 100 ms, which
// starves some writers for seconds when several threads of this process
// write at once. So every write on a file first takes one in-process lock per
// file (waiting at most the busy time-out); SQLite's own locking and busy
// time-out still arbitrate between processes. A write outside a
// TDBTransaction holds the lock for that statement; a TDBTransaction holds it
// from BEGIN IMMEDIATE to COMMIT or ROLLBACK.
//
// A TDBTransaction runs on the file's writer handle, lent to its connection
// for the transaction's length: one handle makes every transaction of this
// process on the file. A handle's page cache is emptied whenever another
// handle has committed to the file since it last read, so with one handle
// per register every transaction would read (and decrypt) its pages again
// while holding the write lock; the writer keeps them. The holder's own
// handle waits, untouched, and is its again after the transaction. The
// file's first transaction makes the writer of its own handle, warm with
// what it wrote, when the pool has an idle handle to give its holder
// instead. A connection must not keep a TDBRowReader open across a
// transaction.
#ifndef BREVANTO_FOUNDATION_DB_CONNECTION_H_
#define BREVANTO_FOUNDATION_DB_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/datetime.h"

struct sqlite3;
struct sqlite3_stmt;

// An error reported by the database engine (or by this layer about a
// connection or query it cannot run).
class EDBError : public std::runtime_error {
 public:
  EDBError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  // The engine's result code (SQLITE_*), 0 when the layer raised it itself.
  int Code() const { return code_; }

 private:
  int code_;
};

// Bytes of a binary large object.
struct TDBBlob {
  std::string bytes;
};

// One parameter value or one column value of a result row.
class TDBValue {
 public:
  enum Kind { kNull, kInteger, kFloat, kText, kBlob };

  TDBValue() = default;
  TDBValue(std::nullptr_t) {}
  TDBValue(int v) : kind_(kInteger), int_(v) {}
  TDBValue(unsigned v) : kind_(kInteger), int_(v) {}
  TDBValue(long v) : kind_(kInteger), int_(v) {}
  TDBValue(long long v) : kind_(kInteger), int_(v) {}
  // Unsigned 64-bit values above the signed range throw EDBError: SQLite
  // keeps signed 64-bit integers only.
  TDBValue(unsigned long v);
  TDBValue(unsigned long long v);
  TDBValue(bool v) : kind_(kInteger), int_(v ? 1 : 0) {}
  TDBValue(double v) : kind_(kFloat), float_(v) {}
  TDBValue(std::string v) : kind_(kText), text_(std::move(v)) {}
  TDBValue(const char* v) : kind_(kText), text_(v) {}
  TDBValue(TDBBlob v) : kind_(kBlob), text_(std::move(v.bytes)) {}
  // A date-time is stored as the text "yyyy-mm-dd hh:nn:ss.zzz" (local
  // time), which sorts and compares in time order.
  TDBValue(TDateTime v);

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == kNull; }

  // Conversions as a data-access field gives them: a number as its decimal
  // text, a text read as a number (0 when it holds none), NULL as 0 or "".
  std::string AsString() const;
  int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const { return AsInteger() != 0; }
  // A text "yyyy-mm-dd[( |T)hh:nn:ss[.zzz]]" or a number of days; NULL is 0.
  TDateTime AsDateTime() const;
  // The raw bytes of a blob or text; empty for NULL and numbers.
  const std::string& AsBytes() const;

 private:
  Kind kind_ = kNull;
  int64_t int_ = 0;
  double float_ = 0;
  std::string text_;
};

// A named connection definition: where the database is and how to open it.
struct TDBConnectionDef {
  std::string Name;
  std::string DriverID = "SQLite";  // the only kind this layer opens
  std::string Database;             // file path
  std::string Password;             // never logged
  int BusyTimeout = 5000;           // ms
  int CacheSize = 20000;            // pages
  bool SharedCache = false;
  std::string LockingMode = "NORMAL";
  std::string Synchronous = "FULL";
  std::string JournalMode = "WAL";
  bool Encrypted = true;  // AES-256 page codec keyed by Password
};

// Registers (or replaces) a definition; thread-safe.
void DBAddConnectionDef(const TDBConnectionDef& def);
// Copies the definition called `name` into `def`; false when there is none.
bool DBFindConnectionDef(const std::string& name, TDBConnectionDef* def);
// Removes every definition (tests).
void DBClearConnectionDefs();

// Closes the engine handles that the layer keeps open per database file:
// the idle ones of the pool, and the anchor that keeps the WAL from being
// checkpointed and deleted whenever the last connection closes. Called at
// shut-down; opening a connection again re-creates them. Handles in use are
// not affected (they are closed or pooled when their connection closes).
void DBReleaseFileAnchors();

// Number of engine handles opened so far (benchmarks and tests check that
// connections reuse them).
unsigned long DBHandleOpenCount();

// Number of flushes TDBConnection::SyncCommitted has made (tests check that
// concurrent writers share them).
unsigned long DBSharedFlushCount();

class TDBQuery;

class TDBConnection {
 public:
  explicit TDBConnection(std::string definition_name);
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  const std::string& DefinitionName() const { return definition_name_; }

  // Opens the database when not open yet: takes an idle handle of the same
  // file and settings from the pool, or opens a new one (keys it, proves the
  // key with a read, applies the definition's settings). Throws EDBError.
  void Open();
  // Gives the handle back to the pool (or closes it, see the top of this
  // file); the next use opens again. Never throws.
  void Close() noexcept;
  bool Connected() const { return db_ != nullptr; }

  // The driver id of the connection's definition ("SQLite"); throws EDBError
  // for an unknown definition.
  std::string DriverID() const;

  // The open engine handle (opens first).
  sqlite3* Handle();

  // The key of the row inserted last on this connection.
  int64_t LastInsertRowID();

  // Sets the page cache size (in pages) for this holder only: the handle
  // gets the definition's size back when it is given back to the pool. For
  // a read of far more pages than any cache holds (a long journal listing),
  // which a small cache serves as well as a large one, without allocating
  // and then freeing megabytes of pages. Throws EDBError.
  void SetCacheSize(int pages);

  // True while a TDBTransaction of this connection is active.
  bool InTransaction() const { return transaction_active_; }

  // Makes every transaction this connection has committed durable: flushes
  // the file's write-ahead log to the disk (the database file itself when
  // it has none). One flush serves the commits of every connection of this
  // process to the file made before it started, so writers that commit with
  // synchronous = NORMAL and then call this share one flush where each
  // would wait for its own with FULL. Returns at once when a flush since the
  // last commit covered it. Throws EDBError when the flush fails: what was
  // committed may then be lost to a power cut.
  void SyncCommitted();

 private:
  friend class TDBQuery;
  friend class TDBRowReader;
  friend class TDBTransaction;
  friend void DBReleaseFileAnchors();
  struct FileLock;
  struct EngineHandle;

  // Open's work; `new_salt` tells whether the handle was keyed with a salt
  // drawn for a file that had none yet.
  void OpenHandle(bool* new_salt);
  // Runs a statement that needs no parameters and returns no rows.
  void ExecDirect(const char* sql);
  // Throws the engine's error `rc`; first marks the handle for closing when
  // the error may have left it in a state the next holder cannot trust.
  [[noreturn]] void Fail(int rc);
  // Under the file's write lock: the file's writer handle in place of this
  // connection's own for a transaction, and back. Never throw.
  void BorrowWriter() noexcept;
  void ReturnWriter() noexcept;

  std::string definition_name_;
  std::unique_ptr<EngineHandle> handle_;
  sqlite3* db_ = nullptr;  // handle_'s engine handle, or null
  // This connection's own handle while handle_ is the file's writer.
  std::unique_ptr<EngineHandle> parked_;
  bool writer_lent_ = false;
  std::shared_ptr<FileLock> file_lock_;
  int busy_timeout_ms_ = 5000;
  bool transaction_active_ = false;
  uint64_t last_commit_ = 0;  // the file's commit count at this connection's last commit
};

// A write transaction: BEGIN IMMEDIATE on construction (after taking the
// file's in-process write lock), COMMIT by Commit(), ROLLBACK by the
// destructor when not committed. One at a time per connection.
//
// A relaxed transaction commits without waiting for the disk (synchronous
// NORMAL): the write-ahead log keeps commits in order, so it is durable once
// a later durable commit or TDBConnection::SyncCommitted has flushed the log.
class TDBTransaction {
 public:
  enum TCommit { kDurable, kRelaxed };
  explicit TDBTransaction(TDBConnection& connection, TCommit commit = kDurable);
  ~TDBTransaction();
  TDBTransaction(const TDBTransaction&) = delete;
  TDBTransaction& operator=(const TDBTransaction&) = delete;

  // Throws EDBError when the commit fails; the transaction is rolled back.
  void Commit();

 private:
  void Release() noexcept;

  TDBConnection& connection_;
  bool done_ = false;
};

// A query on a connection. The connection is borrowed: detach it (or free
// the query) before the connection goes away.
class TDBQuery {
 public:
  explicit TDBQuery(TDBConnection* connection = nullptr) : connection_(connection) {}

  TDBConnection* Connection() const { return connection_; }
  void SetConnection(TDBConnection* connection) { connection_ = connection; }

  // The SQL text, set whole or built line by line.
  std::string SQL;
  void AddLine(const std::string& line);

  // Parameter values by name without the colon ("p0"); a name set twice
  // keeps the later value. Every parameter in the text must have a value.
  void SetParam(const std::string& name, TDBValue value);
  // Sets p0, p1, ... from the values in order (and clears the others).
  void SetParams(std::vector<TDBValue> values);
  void ClearParams() { params_.clear(); }

  // Runs the text and keeps the rows of its last statement that returns
  // rows; positions on the first row. Throws EDBError.
  void Open();
  // Runs the text and returns the number of rows its statements changed.
  // Throws EDBError.
  int64_t ExecSQL();
  // Forgets the rows.
  void Close();

  bool IsActive() const { return active_; }
  size_t RecordCount() const { return rows_.size(); }
  bool IsEmpty() const { return rows_.empty(); }
  bool Eof() const { return row_ >= rows_.size(); }
  void First() { row_ = 0; }
  void Next() {
    if (row_ < rows_.size()) ++row_;
  }

  const std::vector<std::string>& FieldNames() const { return columns_; }
  // The column of the current row by name, ignoring ASCII case; throws
  // EDBError when the result has no such column or no current row.
  const TDBValue& FieldByName(const std::string& name) const;
  bool HasField(const std::string& name) const;

 private:
  int64_t Run(bool keep_rows);
  int ColumnIndex(const std::string& name) const;

  TDBConnection* connection_;
  std::vector<std::pair<std::string, TDBValue>> params_;
  std::vector<std::string> columns_;
  std::vector<std::vector<TDBValue>> rows_;
  size_t row_ = 0;
  bool active_ = false;
};

// The rows of one statement that reads, one at a time, for results too
// large to hold at once (a journal listing). Unlike TDBQuery, the statement
// stays open from Open to the end of the rows (or Close), and with it a read
// transaction: every row comes from the state of the file when the first
// was read, and a checkpoint cannot pass that state meanwhile. So walk the
// rows without waiting on anything else, and close the reader before its
// connection. Column values belong to the current row and are valid until
// the next Step.
class TDBRowReader {
 public:
  explicit TDBRowReader(TDBConnection* connection) : connection_(connection) {}
  ~TDBRowReader() { Close(); }
  TDBRowReader(const TDBRowReader&) = delete;
  TDBRowReader& operator=(const TDBRowReader&) = delete;

  // Prepares the statement `sql` (run as it stands, like TDBQuery's text)
  // and binds :p0, :p1, ... from the values in order. Throws EDBError, also
  // for a statement that writes.
  void Open(const std::string& sql, std::vector<TDBValue> params);
  // Moves to the next row: false after the last one (the read transaction
  // has then ended). Throws EDBError.
  bool Step();
  // Ends the reading; the next Open starts afresh. Never throws.
  void Close() noexcept;

  // Column `column` (from 0, in the order of the statement's result) of
  // the current row as TDBQuery would hold it. Throws EDBError without a
  // current row or such a column.
  TDBValue Value(int column) const;
  // The bytes of a text or blob column without a copy; empty for NULL and
  // numbers (as TDBValue::AsBytes).
  std::string_view Bytes(int column) const;

 private:
  TDBConnection* connection_;
  std::string sql_;
  std::vector<std::pair<std::string, TDBValue>> params_;  // bound without a copy
  sqlite3_stmt* statement_ = nullptr;
  bool kept_ = false;  // the handle keeps the statement for later runs
  bool done_ = false;
};

#endif  // BREVANTO_FOUNDATION_DB_CONNECTION_H_
