#include "foundation/db_connection.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "foundation/db_key.h"

namespace {

bool SameTextIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A pragma value of a definition is put into SQL text, so it must be a bare
// word; definitions are our own, this only guards against a slip.
bool IsBareWord(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::mutex g_defs_mutex;
std::map<std::string, TDBConnectionDef> g_defs;  // by upper-cased name

std::string DefKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

[[noreturn]] void ThrowEngineError(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw EDBError(message, rc);
}

struct StatementCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

}  // namespace

// ---------------------------------------------------------------- values

std::string TDBValue::AsString() const {
  switch (kind_) {
    case kNull:
      return std::string();
    case kInteger:
      return std::to_string(int_);
    case kFloat: {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.15g", float_);
      return buf;
    }
    case kText:
    case kBlob:
      return text_;
  }
  return std::string();
}

int64_t TDBValue::AsInteger() const {
  switch (kind_) {
    case kNull:
      return 0;
    case kInteger:
      return int_;
    case kFloat:
      // 2^63 is exact as a double; anything at or beyond it cannot narrow.
      if (!std::isfinite(float_) || float_ >= 9223372036854775808.0 || float_ < -9223372036854775808.0) {
        throw EDBError("Cannot convert the value " + AsString() + " to an integer");
      }
      return static_cast<int64_t>(float_);
    case kText:
    case kBlob: {
      int64_t v = 0;
      const char* first = text_.data();
      const char* last = first + text_.size();
      auto res = std::from_chars(first, last, v);
      if (res.ec == std::errc() && res.ptr == last && !text_.empty()) return v;
      throw EDBError("Cannot convert the text '" + text_ + "' to an integer");
    }
  }
  return 0;
}

double TDBValue::AsFloat() const {
  switch (kind_) {
    case kNull:
      return 0;
    case kInteger:
      return static_cast<double>(int_);
    case kFloat:
      return float_;
    case kText:
    case kBlob: {
      double v = 0;
      const char* first = text_.data();
      const char* last = first + text_.size();
      auto res = std::from_chars(first, last, v);
      if (res.ec == std::errc() && res.ptr == last && !text_.empty()) return v;
      throw EDBError("Cannot convert the text '" + text_ + "' to a number");
    }
  }
  return 0;
}

TDBValue::TDBValue(unsigned long v) : TDBValue(static_cast<unsigned long long>(v)) {}

TDBValue::TDBValue(unsigned long long v) : kind_(kInteger) {
  if (v > static_cast<unsigned long long>(INT64_MAX)) {
    throw EDBError("The value " + std::to_string(v) + " is out of the integer range of the database");
  }
  int_ = static_cast<int64_t>(v);
}

TDBValue::TDBValue(TDateTime v) : kind_(kText) {
  TDateTimeParts p = DecodeDateTime(v);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  text_ = buf;
}

TDateTime TDBValue::AsDateTime() const {
  switch (kind_) {
    case kNull:
      return TDateTime();
    case kInteger:
    case kFloat:
      return TDateTime(AsFloat());
    case kText:
    case kBlob:
      break;
  }
  // yyyy-mm-dd, then optionally a blank or T and hh:nn:ss, then optionally
  // a point and 1 to 3 digits of milliseconds.
  const std::string& t = text_;
  auto digits = [&t](size_t pos, size_t n, int* out) {
    if (pos + n > t.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  bool ok = digits(0, 4, &year) && t.size() >= 10 && t[4] == '-' && digits(5, 2, &month) && t[7] == '-' &&
            digits(8, 2, &day);
  if (ok && t.size() > 10) {
    ok = (t[10] == ' ' || t[10] == 'T') && t.size() >= 19 && digits(11, 2, &hour) && t[13] == ':' &&
         digits(14, 2, &minute) && t[16] == ':' && digits(17, 2, &second);
    if (ok && t.size() > 19) {
      size_t n = t.size() - 20;
      ok = t[19] == '.' && n >= 1 && n <= 3 && digits(20, n, &ms);
      if (ok) ms *= n == 1 ? 100 : n == 2 ? 10 : 1;
    }
  }
  if (!ok || !IsValidDate(year, month, day) || !IsValidTime(hour, minute, second, ms)) {
    throw EDBError("Cannot convert the text '" + t + "' to a date-time");
  }
  return EncodeDateTime(year, month, day, hour, minute, second, ms);
}

const std::string& TDBValue::AsBytes() const {
  static const std::string kEmpty;
  return (kind_ == kText || kind_ == kBlob) ? text_ : kEmpty;
}

// ----------------------------------------------------------- definitions

void DBAddConnectionDef(const TDBConnectionDef& def) {
  std::lock_guard<std::mutex> lock(g_defs_mutex);
  g_defs[DefKey(def.Name)] = def;
}

bool DBFindConnectionDef(const std::string& name, TDBConnectionDef* def) {
  std::lock_guard<std::mutex> lock(g_defs_mutex);
  auto it = g_defs.find(DefKey(name));
  if (it == g_defs.end()) return false;
  if (def != nullptr) *def = it->second;
  return true;
}

void DBClearConnectionDefs() {
  std::lock_guard<std::mutex> lock(g_defs_mutex);
  g_defs.clear();
}

// ----------------------------------------------------------- connections

// What the connections of this process share about one database file: the
// in-process write lock, and one idle "anchor" connection that stays open
// for the life of the process (see DBReleaseFileAnchors). Without it, every
// close of the last connection would checkpoint and delete the WAL (several
// ms with synchronous FULL) and the next open would rebuild it.
struct TDBConnection::FileLock {
  std::timed_mutex mutex;
  std::mutex anchor_mutex;
  sqlite3* anchor = nullptr;

  static std::mutex& RegistryMutex() {
    static std::mutex registry_mutex;
    return registry_mutex;
  }
  static std::map<std::string, std::shared_ptr<FileLock>>& Registry() {
    static std::map<std::string, std::shared_ptr<FileLock>> registry;
    return registry;
  }

  static std::shared_ptr<FileLock> ForPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    std::shared_ptr<FileLock>& slot = Registry()[path];
    if (!slot) slot = std::make_shared<FileLock>();
    return slot;
  }

  // Waits at most `timeout_ms`, like SQLite's busy time-out would.
  void Acquire(int timeout_ms) {
    if (!mutex.try_lock_for(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0))) {
      throw EDBError("database is locked", SQLITE_BUSY);
    }
  }

  // Opens the anchor once; failing to do so only costs speed.
  void EnsureAnchor(const std::string& path, const std::string& raw_key, int flags) {
    std::lock_guard<std::mutex> lock(anchor_mutex);
    if (anchor != nullptr) return;
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK &&
              (raw_key.empty() || sqlite3_key(db, raw_key.data(), static_cast<int>(raw_key.size())) == SQLITE_OK) &&
              // A read puts it into WAL mode, where it holds the file open.
              sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
      anchor = db;
    } else {
      sqlite3_close_v2(db);
    }
  }

  void CloseAnchor() {
    std::lock_guard<std::mutex> lock(anchor_mutex);
    if (anchor != nullptr) sqlite3_close_v2(anchor);
    anchor = nullptr;
  }
};

void DBReleaseFileAnchors() {
  std::vector<std::shared_ptr<TDBConnection::FileLock>> files;
  {
    std::lock_guard<std::mutex> lock(TDBConnection::FileLock::RegistryMutex());
    for (auto& entry : TDBConnection::FileLock::Registry()) files.push_back(entry.second);
  }
  for (auto& file : files) file->CloseAnchor();
}

TDBConnection::TDBConnection(std::string definition_name) : definition_name_(std::move(definition_name)) {}

TDBConnection::~TDBConnection() { Close(); }

std::string TDBConnection::DriverID() const {
  TDBConnectionDef def;
  if (!DBFindConnectionDef(definition_name_, &def)) {
    throw EDBError("Connection definition [" + definition_name_ + "] not found");
  }
  return def.DriverID;
}

void TDBConnection::Open() {
  if (db_ != nullptr) return;
  TDBConnectionDef def;
  if (!DBFindConnectionDef(definition_name_, &def)) {
    throw EDBError("Connection definition [" + definition_name_ + "] not found");
  }
  if (!SameTextIgnoringAsciiCase(def.DriverID, "SQLite")) {
    throw EDBError("Driver [" + def.DriverID + "] is not supported");
  }
  if (!IsBareWord(def.LockingMode) || !IsBareWord(def.Synchronous) || !IsBareWord(def.JournalMode)) {
    throw EDBError("Invalid settings in connection definition [" + definition_name_ + "]");
  }

  // SQLite would make a new file 0644 less the umask, and gives its -wal,
  // -shm and journal files the mode of the database file: made here first,
  // empty (an empty file is an empty database), all of them are the owner's
  // only. An existing file is left as it is.
  if (!def.Database.empty() && def.Database != ":memory:") {
    const int fd = ::open(def.Database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
              (def.SharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(def.Database.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw EDBError(message, rc);
  }
  db_ = db;
  busy_timeout_ms_ = def.BusyTimeout;
  try {
    std::string raw;
    if (def.Encrypted) {
      raw = DBRawKeyForFile(def.Database, def.Password);
      rc = sqlite3_key(db_, raw.data(), static_cast<int>(raw.size()));
      if (rc != SQLITE_OK) ThrowEngineError(db_, rc);
    }
    sqlite3_busy_timeout(db_, def.BusyTimeout);
    // Any key is accepted until the first page is read: prove it now, so a
    // wrong password or a foreign file fails here and not in some later
    // statement.
    ExecDirect("SELECT count(*) FROM sqlite_master;");
    std::string pragmas = "PRAGMA cache_size = " + std::to_string(def.CacheSize) +
                          "; PRAGMA locking_mode = " + def.LockingMode +
                          "; PRAGMA synchronous = " + def.Synchronous + ";";
    ExecDirect(pragmas.c_str());

    file_lock_ = FileLock::ForPath(def.Database);
    // Switching the journal mode writes the file; only a new file needs it,
    // and then under the write lock like any other write.
    sqlite3_stmt* raw_st = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode;", -1, &raw_st, nullptr);
    if (rc != SQLITE_OK) ThrowEngineError(db_, rc);
    Statement st(raw_st);
    std::string mode;
    if (sqlite3_step(st.get()) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st.get(), 0);
      if (text != nullptr) mode = reinterpret_cast<const char*>(text);
    }
    st.reset();
    if (!SameTextIgnoringAsciiCase(mode, def.JournalMode)) {
      file_lock_->Acquire(busy_timeout_ms_);
      std::lock_guard<std::timed_mutex> held(file_lock_->mutex, std::adopt_lock);
      std::string set_mode = "PRAGMA journal_mode = " + def.JournalMode + ";";
      ExecDirect(set_mode.c_str());
    }
    file_lock_->EnsureAnchor(def.Database, raw, flags);
  } catch (...) {
    Close();
    throw;
  }
}

void TDBConnection::Close() noexcept {
  if (db_ == nullptr) return;
  // close_v2 never fails for an open handle: it defers the close until the
  // last statement is finalized (queries finalize theirs at once).
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* TDBConnection::Handle() {
  Open();
  return db_;
}

int64_t TDBConnection::LastInsertRowID() { return sqlite3_last_insert_rowid(Handle()); }

void TDBConnection::ExecDirect(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw EDBError(message, rc);
  }
}

// ---------------------------------------------------------- transactions

TDBTransaction::TDBTransaction(TDBConnection& connection) : connection_(connection) {
  if (connection_.transaction_active_) throw EDBError("A transaction is already active on this connection");
  connection_.Open();
  connection_.file_lock_->Acquire(connection_.busy_timeout_ms_);
  try {
    connection_.ExecDirect("BEGIN IMMEDIATE;");
  } catch (...) {
    connection_.file_lock_->mutex.unlock();
    throw;
  }
  connection_.transaction_active_ = true;
}

TDBTransaction::~TDBTransaction() {
  if (done_) return;
  if (connection_.Connected()) {
    try {
      connection_.ExecDirect("ROLLBACK;");
    } catch (...) {
      // Nothing to do: closing the connection rolls back anyway.
    }
  }
  Release();
}

void TDBTransaction::Commit() {
  if (done_) throw EDBError("The transaction has already ended");
  if (!connection_.Connected()) {
    Release();
    throw EDBError("The connection closed before the transaction was committed");
  }
  try {
    connection_.ExecDirect("COMMIT;");
  } catch (...) {
    try {
      connection_.ExecDirect("ROLLBACK;");
    } catch (...) {
    }
    Release();
    throw;
  }
  Release();
}

void TDBTransaction::Release() noexcept {
  if (done_) return;
  done_ = true;
  connection_.transaction_active_ = false;
  connection_.file_lock_->mutex.unlock();
}

// --------------------------------------------------------------- queries

void TDBQuery::AddLine(const std::string& line) {
  if (!SQL.empty()) SQL += '\n';
  SQL += line;
}

void TDBQuery::SetParam(const std::string& name, TDBValue value) {
  for (auto& p : params_) {
    if (SameTextIgnoringAsciiCase(p.first, name)) {
      p.second = std::move(value);
      return;
    }
  }
  params_.emplace_back(name, std::move(value));
}

void TDBQuery::SetParams(std::vector<TDBValue> values) {
  params_.clear();
  for (size_t i = 0; i < values.size(); ++i) params_.emplace_back("p" + std::to_string(i), std::move(values[i]));
}

void TDBQuery::Open() {
  Run(true);
  active_ = true;
}

int64_t TDBQuery::ExecSQL() { return Run(false); }

void TDBQuery::Close() {
  columns_.clear();
  rows_.clear();
  row_ = 0;
  active_ = false;
}

int64_t TDBQuery::Run(bool keep_rows) {
  Close();
  if (connection_ == nullptr) throw EDBError("The query has no connection");
  if (SQL.find_first_not_of(" \t\r\n") == std::string::npos) throw EDBError("The query has no SQL text");
  sqlite3* db = connection_->Handle();
  const int before = sqlite3_total_changes(db);

  const char* tail = SQL.c_str();
  const char* end = tail + SQL.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) ThrowEngineError(db, rc);
    tail = next;
    if (raw == nullptr) continue;  // white space or a comment
    Statement st(raw);

    const int count = sqlite3_bind_parameter_count(raw);
    for (int i = 1; i <= count; ++i) {
      const char* full = sqlite3_bind_parameter_name(raw, i);
      if (full == nullptr) throw EDBError("Unnamed parameters are not supported");
      std::string name = full + 1;  // skip the ':' (or '@', '$')
      const TDBValue* value = nullptr;
      for (const auto& p : params_) {
        if (SameTextIgnoringAsciiCase(p.first, name)) value = &p.second;
      }
      if (value == nullptr) throw EDBError("Parameter [" + name + "] has no value");
      switch (value->kind()) {
        case TDBValue::kNull:
          rc = sqlite3_bind_null(raw, i);
          break;
        case TDBValue::kInteger:
          rc = sqlite3_bind_int64(raw, i, value->AsInteger());
          break;
        case TDBValue::kFloat:
          rc = sqlite3_bind_double(raw, i, value->AsFloat());
          break;
        case TDBValue::kText:
          rc = sqlite3_bind_text(raw, i, value->AsBytes().data(), static_cast<int>(value->AsBytes().size()),
                                 SQLITE_STATIC);
          break;
        case TDBValue::kBlob:
          rc = sqlite3_bind_blob(raw, i, value->AsBytes().data(), static_cast<int>(value->AsBytes().size()),
                                 SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) ThrowEngineError(db, rc);
    }

    // Writes of this process queue on the file's lock, not in SQLite's
    // sleeping busy handler (see the header).
    std::unique_lock<std::timed_mutex> write_lock;
    if (!sqlite3_stmt_readonly(raw) && !connection_->transaction_active_) {
      connection_->file_lock_->Acquire(connection_->busy_timeout_ms_);
      write_lock = std::unique_lock<std::timed_mutex>(connection_->file_lock_->mutex, std::adopt_lock);
    }

    const int ncols = sqlite3_column_count(raw);
    std::vector<std::vector<TDBValue>> rows;
    for (;;) {
      rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) ThrowEngineError(db, rc);
      if (!keep_rows) continue;
      std::vector<TDBValue> row;
      row.reserve(ncols);
      for (int c = 0; c < ncols; ++c) {
        switch (sqlite3_column_type(raw, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<long long>(sqlite3_column_int64(raw, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(raw, c));
            break;
          case SQLITE_TEXT: {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
            row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, c))));
            break;
          }
          case SQLITE_BLOB: {
            const char* bytes = static_cast<const char*>(sqlite3_column_blob(raw, c));
            size_t n = static_cast<size_t>(sqlite3_column_bytes(raw, c));
            row.emplace_back(TDBBlob{bytes != nullptr ? std::string(bytes, n) : std::string()});
            break;
          }
          default:
            row.emplace_back();
            break;
        }
      }
      rows.push_back(std::move(row));
    }
    if (keep_rows && ncols > 0) {
      columns_.clear();
      for (int c = 0; c < ncols; ++c) {
        const char* name = sqlite3_column_name(raw, c);
        columns_.emplace_back(name != nullptr ? name : "");
      }
      rows_ = std::move(rows);
    }
  }
  return sqlite3_total_changes(db) - before;
}

int TDBQuery::ColumnIndex(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (SameTextIgnoringAsciiCase(columns_[i], name)) return static_cast<int>(i);
  }
  return -1;
}

bool TDBQuery::HasField(const std::string& name) const { return ColumnIndex(name) >= 0; }

const TDBValue& TDBQuery::FieldByName(const std::string& name) const {
  int index = ColumnIndex(name);
  if (index < 0) throw EDBError("Field [" + name + "] not found");
  if (row_ >= rows_.size()) throw EDBError("No current row");
  return rows_[row_][static_cast<size_t>(index)];
}
