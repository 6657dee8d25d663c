#include "foundation/db_connection.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/db_key.h"
#include "foundation/file_identity.h"
#include "foundation/helpers.h"
#include "foundation/kept_descriptor.h"
#include "foundation/wal_write_vfs.h"

namespace {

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
std::map<std::string, TDBConnectionDef> g_defs;  // by lower-cased name

std::string DefKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = AsciiLower(c);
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

// A statement for one run: a kept one is reset afterwards and loses its
// parameter values (they point into the query's own strings); one that is
// not kept is finalized.
class StatementUse {
 public:
  StatementUse(sqlite3_stmt* statement, bool kept) : statement_(statement), kept_(kept) {}
  ~StatementUse() {
    if (kept_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    } else {
      sqlite3_finalize(statement_);
    }
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
  bool kept_;
};

using TNamedParams = std::vector<std::pair<std::string, TDBValue>>;

// Binds every parameter of the statement by its name (:p0, @p0 or $p0 all
// take the value "p0"; names ignore ASCII case, the last value of a name
// wins). The values are bound without a copy: they must outlive the run.
// Returns the engine's first failing result code, or SQLITE_OK; throws
// EDBError for a parameter without a value.
int BindParams(sqlite3_stmt* raw, const TNamedParams& params) {
  const int count = sqlite3_bind_parameter_count(raw);
  for (int i = 1; i <= count; ++i) {
    const char* full = sqlite3_bind_parameter_name(raw, i);
    if (full == nullptr) throw EDBError("Unnamed parameters are not supported");
    std::string name = full + 1;  // skip the ':' (or '@', '$')
    const TDBValue* value = nullptr;
    for (const auto& p : params) {
      if (EqualsIgnoringAsciiCase(p.first, name)) value = &p.second;
    }
    if (value == nullptr) throw EDBError("Parameter [" + name + "] has no value");
    int rc = SQLITE_OK;
    switch (value->GetKind()) {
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
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Column `c` of the statement's current row.
TDBValue ColumnValue(sqlite3_stmt* raw, int c) {
  switch (sqlite3_column_type(raw, c)) {
    case SQLITE_INTEGER:
      return TDBValue(static_cast<long long>(sqlite3_column_int64(raw, c)));
    case SQLITE_FLOAT:
      return TDBValue(sqlite3_column_double(raw, c));
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
      return TDBValue(std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, c))));
    }
    case SQLITE_BLOB: {
      const char* bytes = static_cast<const char*>(sqlite3_column_blob(raw, c));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(raw, c));
      return TDBValue(TDBBlob{bytes != nullptr ? std::string(bytes, n) : std::string()});
    }
    default:
      return TDBValue();
  }
}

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

namespace {

// Idle handles kept per file: enough for the registers and requests of a
// busy service working at once; a handle given back beyond that is closed.
constexpr size_t kMaxIdleHandles = 16;
// Prepared statements kept per handle; the least recently used one goes
// when a new text comes.
constexpr size_t kMaxKeptStatements = 48;
// Page cache an idle handle may keep. The receipt path reads a few pages;
// a handle that read far more (a long journal listing, a report) frees its
// cache when given back instead of holding it while idle.
constexpr int kMaxIdleCacheBytes = 1 << 20;
// Page cache of a file's writer handle (see TDBConnection::ReturnWriter).
constexpr int kWriterCachePages = 2000;

std::atomic<unsigned long> g_handle_opens{0};
std::atomic<unsigned long> g_shared_flushes{0};

// Engine errors after which a handle is as it was before the failed call:
// the statement failed as a whole or never ran. After any other error (I/O,
// a full disk, a damaged file, no memory, an interrupt) the handle's state
// is not known, and it is closed instead of being handed on.
bool LeavesHandleIntact(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR:  // an SQL error: no such table, syntax, duplicate column
    case SQLITE_CONSTRAINT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return true;
    default:
      return false;
  }
}

// The in-process write lock of one file: a timed lock made of a flag, a
// mutex and a condition variable, which thread checkers understand (a
// std::timed_mutex waits in pthread_mutex_clocklock, which they do not
// follow, and then report every unlock as wrong).
class TWriteLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!released_.wait_for(guard, timeout, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace

// One open engine handle and the statements prepared on it. It belongs to
// the connection that has it open, or waits idle in its file's pool.
struct TDBConnection::EngineHandle {
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    size_t length = 0;  // bytes of the text the statement took
    uint64_t last_use = 0;
  };

  sqlite3* db = nullptr;
  std::string settings;  // the definition values it was set up with
  dev_t device = 0;      // the file it has open
  ino_t inode = 0;
  bool poolable = false;  // a file that later connections can share
  bool doubtful = false;  // saw an error that may have left it changed
  int cache_size = 0;     // the definition's page cache size (pages)
  bool cache_changed = false;  // its holder set another cache size
  std::string synchronous;       // the definition's commit level
  std::string synchronous_now;   // the level in force (see SetCommitLevel)
  // By the text from the statement's start to the end of the query's text:
  // a query of several statements keeps one entry per statement.
  std::unordered_map<std::string, Kept> kept;
  uint64_t uses = 0;

  EngineHandle() = default;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle() {
    for (auto& entry : kept) sqlite3_finalize(entry.second.statement);
    sqlite3_close_v2(db);
  }

  // The statement at the start of [text, end), prepared on the first use
  // of the text and kept; *next is where the following statement starts.
  // *statement is null when only blanks or comments are left; *is_kept
  // says whether the handle keeps it (else the caller finalizes it).
  int Prepare(const char* text, const char* end, sqlite3_stmt** statement, const char** next, bool* is_kept) {
    std::string key(text, end);
    auto found = kept.find(key);
    if (found != kept.end() && !sqlite3_stmt_busy(found->second.statement)) {
      found->second.last_use = ++uses;
      *statement = found->second.statement;
      *next = text + found->second.length;
      *is_kept = true;
      return SQLITE_OK;
    }
    *is_kept = false;
    int rc = sqlite3_prepare_v2(db, text, static_cast<int>(end - text), statement, next);
    if (rc != SQLITE_OK || *statement == nullptr || found != kept.end()) return rc;
    if (kept.size() >= kMaxKeptStatements) {
      auto oldest = kept.begin();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->second.last_use < oldest->second.last_use) oldest = it;
      }
      sqlite3_finalize(oldest->second.statement);
      kept.erase(oldest);
    }
    kept.emplace(std::move(key), Kept{*statement, static_cast<size_t>(*next - text), ++uses});
    *is_kept = true;
    return rc;
  }

  // True when the next holder may take the handle as it is. What the last
  // holder left open is rolled back first.
  bool ReadyForReuse() {
    if (!poolable || !FitForWriting()) return false;
    // Only the kept statements may exist: a statement that someone else
    // prepared could still be used by its maker.
    size_t count = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st)) ++count;
    if (count != kept.size()) return false;
    if (cache_changed) {
      const std::string pragma = "PRAGMA cache_size = " + std::to_string(cache_size) + ";";
      if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
      cache_changed = false;
    }
    return SetCommitLevel(synchronous);
  }

  // Sets the commit level of what this handle commits next, when another is
  // in force. False when it cannot: the level in force is then unknown.
  bool SetCommitLevel(const std::string& level) {
    if (synchronous_now == level) return true;
    const std::string pragma = "PRAGMA synchronous = " + level + ";";
    synchronous_now.clear();
    if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    synchronous_now = level;
    return true;
  }

  // True when the handle can serve its next user as it is (the file's next
  // transaction, or the next holder, see ReadyForReuse): no error that may
  // have changed it, no statement running, and what was left open rolled
  // back.
  bool FitForWriting() {
    if (doubtful) return false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st)) {
      if (sqlite3_stmt_busy(st)) return false;
    }
    if (!sqlite3_get_autocommit(db)) {
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      if (!sqlite3_get_autocommit(db)) return false;
    }
    return true;
  }

  void TrimCache() {
    int used = 0;
    int highest = 0;
    if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK &&
        used > kMaxIdleCacheBytes) {
      sqlite3_db_release_memory(db);
      // The pages were allocated among the reader's other large
      // allocations; a handle that lives on keeps small blocks there that
      // would pin the freed memory of the thread's heap. Give it back.
      GiveFreeMemoryBack();
    }
  }
};

// What the connections of this process share about one database file: the
// in-process write lock, the pool of idle handles, and one idle "anchor"
// handle that stays open for the life of the process (see
// DBReleaseFileAnchors). Without it, closing the file's last handle would
// checkpoint and delete the WAL (several ms with synchronous FULL) and the
// next open would rebuild it.
struct TDBConnection::FileLock {
  explicit FileLock(std::string file_path) : path(std::move(file_path)) {}

  const std::string path;
  TWriteLock mutex;
  // The handle that makes the transactions of this process on the file
  // (see the header); touched only by the holder of `mutex`.
  std::unique_ptr<EngineHandle> writer;
  // Counts the commits made under `mutex`; flushed_through is the count the
  // last completed flush covered.
  std::atomic<uint64_t> commits{0};
  std::mutex flush_mutex;
  std::condition_variable flush_done;
  uint64_t flushed_through = 0;
  bool flushing = false;
  ino_t synced_log_inode = 0;  // the log whose directory entry was flushed
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<EngineHandle>> idle;  // the most recently given back last
  sqlite3* anchor = nullptr;
  dev_t anchor_device = 0;
  ino_t anchor_inode = 0;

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
    if (!slot) slot = std::make_shared<FileLock>(path);
    return slot;
  }

  // Waits until a flush that started after commit number `commit` has
  // completed, making one itself when none is under way.
  void FlushThrough(uint64_t commit) {
    std::unique_lock<std::mutex> lock(flush_mutex);
    while (flushed_through < commit) {
      if (flushing) {
        flush_done.wait(lock);
        continue;
      }
      flushing = true;
      // Every commit counted so far has written its pages: the flush below
      // makes them all durable.
      const uint64_t target = commits.load(std::memory_order_acquire);
      lock.unlock();
      std::string error;
      const bool ok = FlushToDisk(&error);
      lock.lock();
      flushing = false;
      if (ok && target > flushed_through) flushed_through = target;
      flush_done.notify_all();
      if (!ok) throw EDBError(error, SQLITE_IOERR_FSYNC);
    }
  }

 private:
  // Flushes the write-ahead log, or the database file when there is no log.
  // A log made since the last flush also has its directory entry flushed,
  // so that the file itself survives a power cut.
  bool FlushToDisk(std::string* error) {
    if (path.empty() || path == ":memory:") return true;
    g_shared_flushes.fetch_add(1);
    const std::string log = path + "-wal";
    bool is_log = true;
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // The database file itself is flushed through the descriptor kept
      // for it: closing one of its own would drop the engine's locks.
      is_log = false;
      fd = brevanto::KeptFileDescriptor(path);
    }
    if (fd < 0) {
      *error = "disk I/O error: cannot open " + (is_log ? log : path) + " to flush it: " + std::strerror(errno);
      return false;
    }
    bool ok = ::fdatasync(fd) == 0;
    if (!ok) *error = "disk I/O error: flushing " + (is_log ? log : path) + " failed: " + std::strerror(errno);
    brevanto::TFileIdentity identity;
    if (ok && is_log && brevanto::GetFileIdentity(fd, &identity) && identity.inode != synced_log_inode) {
      const std::string folder = FolderOf(path);
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = dir >= 0 && ::fsync(dir) == 0;
      if (!ok) *error = "disk I/O error: flushing folder " + folder + " failed: " + std::strerror(errno);
      if (dir >= 0) ::close(dir);
      if (ok) synced_log_inode = identity.inode;
    }
    if (is_log) ::close(fd);
    return ok;
  }

  static std::string FolderOf(const std::string& file) {
    const std::size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
  }

 public:

  // Waits at most `timeout_ms`, like SQLite's busy time-out would.
  void Acquire(int timeout_ms) {
    if (!mutex.try_lock_for(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0))) {
      throw EDBError("database is locked", SQLITE_BUSY);
    }
  }

  // The idle handle given back last that was set up alike, or null. Idle
  // handles of a file that has since been replaced at the path are closed.
  std::unique_ptr<EngineHandle> Take(const std::string& settings, dev_t device, ino_t inode) {
    std::vector<std::unique_ptr<EngineHandle>> stale;  // closed outside the lock
    std::unique_ptr<EngineHandle> found;
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->device != device || idle[i]->inode != inode) {
        stale.push_back(std::move(idle[i]));
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (!found && idle[i]->settings == settings) {
        found = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return found;
  }

  // Keeps the handle for the next connection; leaves it with the caller
  // (to close) when the pool is full.
  void Give(std::unique_ptr<EngineHandle>& handle) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  // Opens the anchor once per file; failing to do so only costs speed.
  void EnsureAnchor(const std::string& path, const std::string& raw_key, int flags, dev_t device, ino_t inode) {
    sqlite3* replaced = nullptr;
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (anchor != nullptr && anchor_device == device && anchor_inode == inode) return;
      replaced = anchor;
      anchor = nullptr;
    }
    sqlite3_close_v2(replaced);
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, flags, brevanto::WalWriteVfsName()) == SQLITE_OK &&
              (raw_key.empty() || sqlite3_key(db, raw_key.data(), static_cast<int>(raw_key.size())) == SQLITE_OK) &&
              // A read puts it into WAL mode, where it holds the file open.
              sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (anchor == nullptr) {
        anchor = db;
        anchor_device = device;
        anchor_inode = inode;
        db = nullptr;
      }
    }
    sqlite3_close_v2(db);
  }

  void CloseIdle() {
    std::vector<std::unique_ptr<EngineHandle>> closing;
    sqlite3* closing_anchor = nullptr;
    // The writer only when no transaction has it (lent or about to be).
    if (mutex.try_lock_for(std::chrono::milliseconds(0))) {
      if (writer) closing.push_back(std::move(writer));
      mutex.unlock();
    }
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      for (auto& handle : idle) closing.push_back(std::move(handle));
      idle.clear();
      closing_anchor = anchor;
      anchor = nullptr;
    }
    closing.clear();
    sqlite3_close_v2(closing_anchor);
  }
};

void DBReleaseFileAnchors() {
  std::vector<std::shared_ptr<TDBConnection::FileLock>> files;
  {
    std::lock_guard<std::mutex> lock(TDBConnection::FileLock::RegistryMutex());
    for (auto& entry : TDBConnection::FileLock::Registry()) files.push_back(entry.second);
  }
  for (auto& file : files) file->CloseIdle();
}

unsigned long DBHandleOpenCount() { return g_handle_opens.load(); }

unsigned long DBSharedFlushCount() { return g_shared_flushes.load(); }

void TDBConnection::SyncCommitted() {
  if (!file_lock_ || last_commit_ == 0) return;
  file_lock_->FlushThrough(last_commit_);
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
  bool new_salt = false;
  try {
    OpenHandle(&new_salt);
  } catch (const EDBError& e) {
    // Processes that make the file at the same time (instances started
    // together on a new folder) each draw a salt for its key before any of
    // them has written the file's first page, and only one salt lands in
    // the file. The others key the file again, once, with the salt now in
    // it.
    if (!new_salt || e.Code() != SQLITE_NOTADB) throw;
    OpenHandle(&new_salt);
  }
}

void TDBConnection::OpenHandle(bool* new_salt) {
  TDBConnectionDef def;
  if (!DBFindConnectionDef(definition_name_, &def)) {
    throw EDBError("Connection definition [" + definition_name_ + "] not found");
  }
  if (!EqualsIgnoringAsciiCase(def.DriverID, "SQLite")) {
    throw EDBError("Driver [" + def.DriverID + "] is not supported");
  }
  if (!IsBareWord(def.LockingMode) || !IsBareWord(def.Synchronous) || !IsBareWord(def.JournalMode)) {
    throw EDBError("Invalid settings in connection definition [" + definition_name_ + "]");
  }

  // SQLite would make a new file 0644 less the umask, and gives its -wal,
  // -shm and journal files the mode of the database file: made here first,
  // empty (an empty file is an empty database), all of them are the owner's
  // only. An existing file is left as it is. Its identity (device and
  // inode) tells a pooled handle of this file from one of a file that was
  // replaced at the same path.
  const bool on_disk = !def.Database.empty() && def.Database != ":memory:";
  brevanto::TFileIdentity file_id;
  bool shared = on_disk && brevanto::GetPathIdentity(def.Database.c_str(), &file_id);
  if (on_disk && !shared) {
    const int fd = ::open(def.Database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    shared = brevanto::GetPathIdentity(def.Database.c_str(), &file_id);
  }

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                    (def.SharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
  // Everything a handle is set up with: a pooled handle serves only a
  // connection whose definition would set it up alike.
  const std::string settings = std::to_string(flags) + '\n' + (def.Encrypted ? "1" : "0") + '\n' + def.Password +
                               '\n' + std::to_string(def.BusyTimeout) + '\n' + std::to_string(def.CacheSize) +
                               '\n' + def.LockingMode + '\n' + def.Synchronous + '\n' + def.JournalMode;
  std::shared_ptr<FileLock> file = FileLock::ForPath(def.Database);
  std::unique_ptr<EngineHandle> handle;
  if (shared) handle = file->Take(settings, file_id.device, file_id.inode);
  file_lock_ = file;
  busy_timeout_ms_ = def.BusyTimeout;
  if (handle) {
    handle_ = std::move(handle);
    db_ = handle_->db;
    return;
  }

  handle = std::make_unique<EngineHandle>();
  ++g_handle_opens;
  int rc = sqlite3_open_v2(def.Database.c_str(), &handle->db, flags, brevanto::WalWriteVfsName());
  if (rc != SQLITE_OK) {
    std::string message = handle->db != nullptr ? sqlite3_errmsg(handle->db) : sqlite3_errstr(rc);
    throw EDBError(message, rc);
  }
  handle->settings = settings;
  handle->cache_size = def.CacheSize;
  handle->synchronous = def.Synchronous;
  handle->synchronous_now = def.Synchronous;
  handle->device = file_id.device;
  handle->inode = file_id.inode;
  handle_ = std::move(handle);
  db_ = handle_->db;
  try {
    std::string raw;
    if (def.Encrypted) {
      raw = DBRawKeyForFile(def.Database, def.Password, new_salt);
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

    // Switching the journal mode writes the file; only a new file needs it,
    // and then under the write lock like any other write.
    sqlite3_stmt* raw_st = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode;", -1, &raw_st, nullptr);
    if (rc != SQLITE_OK) ThrowEngineError(db_, rc);
    Statement mode_st(raw_st);
    std::string mode;
    if (sqlite3_step(mode_st.get()) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(mode_st.get(), 0);
      if (text != nullptr) mode = reinterpret_cast<const char*>(text);
    }
    mode_st.reset();
    if (!EqualsIgnoringAsciiCase(mode, def.JournalMode)) {
      file_lock_->Acquire(busy_timeout_ms_);
      std::lock_guard<TWriteLock> held(file_lock_->mutex, std::adopt_lock);
      std::string set_mode = "PRAGMA journal_mode = " + def.JournalMode + ";";
      // The engine answers "busy" at once, without its busy wait, while
      // another program writes the file (another instance making the same
      // new file): tried again until the busy time-out, as a write would
      // wait. Once the other program has switched the file, the switch
      // is one that changes nothing.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms_);
      for (;;) {
        try {
          ExecDirect(set_mode.c_str());
          break;
        } catch (const EDBError& e) {
          if ((e.Code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (shared) file_lock_->EnsureAnchor(def.Database, raw, flags, file_id.device, file_id.inode);
    // Only now may it serve other connections: a handle that failed its
    // set-up is closed, not pooled.
    handle_->poolable = shared;
  } catch (...) {
    // A connection half set up is closed, never used; the error goes on.
    Close();
    throw;
  }
}

void TDBConnection::Close() noexcept {
  // Closed inside a transaction: the writer goes back to its file (rolled
  // back), and this connection's own handle is closed below.
  if (writer_lent_) ReturnWriter();
  if (!handle_) return;
  std::unique_ptr<EngineHandle> handle = std::move(handle_);
  db_ = nullptr;
  try {
    if (handle->ReadyForReuse() && file_lock_) {
      handle->TrimCache();
      file_lock_->Give(handle);
    }
  } catch (...) {
    // No room to keep it: it is closed below like any other.
  }
  // A handle not given to the pool is closed here. close_v2 never fails for
  // an open handle: it defers the close until the last statement is
  // finalized.
  handle.reset();
}

sqlite3* TDBConnection::Handle() {
  Open();
  return db_;
}

int64_t TDBConnection::LastInsertRowID() { return sqlite3_last_insert_rowid(Handle()); }

void TDBConnection::SetCacheSize(int pages) {
  Open();
  const std::string pragma = "PRAGMA cache_size = " + std::to_string(pages) + ";";
  ExecDirect(pragma.c_str());
  handle_->cache_changed = true;
}

void TDBConnection::ExecDirect(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    if (handle_ && !LeavesHandleIntact(rc)) handle_->doubtful = true;
    throw EDBError(message, rc);
  }
}

void TDBConnection::Fail(int rc) {
  if (handle_ && !LeavesHandleIntact(rc)) handle_->doubtful = true;
  ThrowEngineError(db_, rc);
}

void TDBConnection::BorrowWriter() noexcept {
  FileLock& file = *file_lock_;
  if (!file.writer || !handle_) return;
  if (file.writer->settings != handle_->settings || file.writer->device != handle_->device ||
      file.writer->inode != handle_->inode) {
    // Set up otherwise, or a file since replaced at the path: this
    // transaction is made on the connection's own handle, which may then
    // become the writer.
    if (file.writer->device != handle_->device || file.writer->inode != handle_->inode) file.writer.reset();
    return;
  }
  parked_ = std::move(handle_);
  handle_ = std::move(file.writer);
  db_ = handle_->db;
  writer_lent_ = true;
}

void TDBConnection::ReturnWriter() noexcept {
  FileLock& file = *file_lock_;
  if (writer_lent_) {
    writer_lent_ = false;
    std::unique_ptr<EngineHandle> writer = std::move(handle_);
    handle_ = std::move(parked_);
    db_ = handle_ ? handle_->db : nullptr;
    // One that may have been changed by an error is closed here; the next
    // transaction makes another the writer.
    if (writer && writer->FitForWriting()) file.writer = std::move(writer);
    return;
  }
  if (!handle_) return;
  // No writer yet (or it was closed): the handle that just committed, whose
  // cache holds what it wrote, becomes the writer when the pool has an idle
  // handle for this connection (opening one would cost an open; the next
  // transaction tries again).
  if (!file.writer && handle_->ReadyForReuse()) {
    std::unique_ptr<EngineHandle> other;
    try {
      other = file.Take(handle_->settings, handle_->device, handle_->inode);
    } catch (...) {
      // The pool could not be looked at (no memory): no writer yet, which
      // costs speed only.
    }
    if (other) {
      // What transactions touch is the inner pages of the file's trees and
      // the leaves being written: a small cache keeps it, and the writer,
      // never given back to the pool, does not grow to the full size.
      if (handle_->cache_size > kWriterCachePages) {
        const std::string pragma = "PRAGMA cache_size = " + std::to_string(kWriterCachePages) + ";";
        if (sqlite3_exec(handle_->db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
          handle_->cache_changed = true;
        }
      }
      file.writer = std::move(handle_);
      handle_ = std::move(other);
      db_ = handle_->db;
      return;
    }
  }
  // The connection keeps the handle: what it commits outside a transaction
  // is as durable as its definition says.
  if (!handle_->SetCommitLevel(handle_->synchronous)) handle_->doubtful = true;
}

// ---------------------------------------------------------- transactions

TDBTransaction::TDBTransaction(TDBConnection& connection, TCommit commit) : connection_(connection) {
  if (connection_.transaction_active_) throw EDBError("A transaction is already active on this connection");
  connection_.Open();
  connection_.file_lock_->Acquire(connection_.busy_timeout_ms_);
  connection_.BorrowWriter();
  try {
    // A level that cannot be set leaves the commit as durable as the
    // definition makes it, or more.
    TDBConnection::EngineHandle& handle = *connection_.handle_;
    if (!handle.SetCommitLevel(commit == kRelaxed ? std::string("NORMAL") : handle.synchronous)) {
      handle.SetCommitLevel(handle.synchronous);
    }
    connection_.ExecDirect("BEGIN IMMEDIATE;");
  } catch (...) {
    // No transaction began, so the write lock is not kept; the error goes on.
    connection_.ReturnWriter();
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
    // A COMMIT that failed is rolled back and the write lock let go; the
    // error goes on.
    try {
      connection_.ExecDirect("ROLLBACK;");
    } catch (...) {
      // The COMMIT's error is the one the caller must see, not this one.
    }
    Release();
    throw;
  }
  connection_.last_commit_ = connection_.file_lock_->commits.fetch_add(1, std::memory_order_acq_rel) + 1;
  Release();
}

void TDBTransaction::Release() noexcept {
  if (done_) return;
  done_ = true;
  connection_.transaction_active_ = false;
  connection_.ReturnWriter();
  connection_.file_lock_->mutex.unlock();
}

// --------------------------------------------------------------- queries

void TDBQuery::AddLine(const std::string& line) {
  if (!SQL.empty()) SQL += '\n';
  SQL += line;
}

void TDBQuery::SetParam(const std::string& name, TDBValue value) {
  for (auto& p : params_) {
    if (EqualsIgnoringAsciiCase(p.first, name)) {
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
  TDBConnection::EngineHandle& handle = *connection_->handle_;
  const int before = sqlite3_total_changes(db);

  const char* tail = SQL.c_str();
  const char* end = tail + SQL.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    bool kept = false;
    int rc = handle.Prepare(tail, end, &raw, &next, &kept);
    if (rc != SQLITE_OK) connection_->Fail(rc);
    tail = next;
    if (raw == nullptr) continue;  // white space or a comment
    StatementUse use(raw, kept);

    rc = BindParams(raw, params_);
    if (rc != SQLITE_OK) connection_->Fail(rc);

    // Writes of this process queue on the file's lock, not in SQLite's
    // sleeping busy handler (see the header).
    std::unique_lock<TWriteLock> write_lock;
    if (!sqlite3_stmt_readonly(raw) && !connection_->transaction_active_) {
      connection_->file_lock_->Acquire(connection_->busy_timeout_ms_);
      write_lock = std::unique_lock<TWriteLock>(connection_->file_lock_->mutex, std::adopt_lock);
    }

    const int ncols = sqlite3_column_count(raw);
    std::vector<std::vector<TDBValue>> rows;
    for (;;) {
      rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) connection_->Fail(rc);
      if (!keep_rows) continue;
      std::vector<TDBValue> row;
      row.reserve(ncols);
      for (int c = 0; c < ncols; ++c) row.push_back(ColumnValue(raw, c));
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
    if (EqualsIgnoringAsciiCase(columns_[i], name)) return static_cast<int>(i);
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

// ------------------------------------------------------------ row readers

void TDBRowReader::Open(const std::string& sql, std::vector<TDBValue> params) {
  Close();
  if (connection_ == nullptr) throw EDBError("The reader has no connection");
  if (sql.find_first_not_of(" \t\r\n") == std::string::npos) throw EDBError("The query has no SQL text");
  sql_ = sql;
  for (size_t i = 0; i < params.size(); ++i) params_.emplace_back("p" + std::to_string(i), std::move(params[i]));
  connection_->Open();
  const char* text = sql_.c_str();
  const char* next = nullptr;
  int rc = connection_->handle_->Prepare(text, text + sql_.size(), &statement_, &next, &kept_);
  if (rc != SQLITE_OK) connection_->Fail(rc);
  if (statement_ == nullptr) throw EDBError("The query has no SQL text");
  try {
    // Its rows are read between other work with no write lock held (see
    // the top of the header), so the statement must only read.
    if (!sqlite3_stmt_readonly(statement_)) throw EDBError("A row reader runs only statements that read");
    rc = BindParams(statement_, params_);
    if (rc != SQLITE_OK) connection_->Fail(rc);
  } catch (...) {
    // The statement is finalized, not left half bound; the error goes on.
    Close();
    throw;
  }
}

bool TDBRowReader::Step() {
  if (statement_ == nullptr || done_) return false;
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  // Done (or failed): the read transaction ends now, not when the reader
  // goes.
  done_ = true;
  sqlite3_reset(statement_);
  if (rc != SQLITE_DONE) connection_->Fail(rc);
  return false;
}

void TDBRowReader::Close() noexcept {
  if (statement_ != nullptr) {
    // A kept statement goes back to its handle reset and without the
    // values, which point into params_.
    StatementUse release(statement_, kept_);
  }
  statement_ = nullptr;
  kept_ = false;
  done_ = false;
  params_.clear();
  sql_.clear();
}

TDBValue TDBRowReader::Value(int column) const {
  if (statement_ == nullptr || done_) throw EDBError("No current row");
  if (column < 0 || column >= sqlite3_column_count(statement_)) throw EDBError("No column " + std::to_string(column));
  return ColumnValue(statement_, column);
}

std::string_view TDBRowReader::Bytes(int column) const {
  if (statement_ == nullptr || done_) throw EDBError("No current row");
  if (column < 0 || column >= sqlite3_column_count(statement_)) throw EDBError("No column " + std::to_string(column));
  const int type = sqlite3_column_type(statement_, column);
  if (type == SQLITE_TEXT) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  if (type == SQLITE_BLOB) {
    const char* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    if (bytes == nullptr) return std::string_view();
    return std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  return std::string_view();
}
