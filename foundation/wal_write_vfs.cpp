#include "foundation/wal_write_vfs.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace brevanto {
namespace {

// The engine's log layout: a 32-byte file header at offset 0, then frames
// of a 24-byte header (page number, then the database's size in pages,
// which only a transaction's commit frame sets) and one page.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// A long transaction is written on in pieces of at most this size (the
// default file system writes no more than 128 KiB in one call).
constexpr std::size_t kMaxGathered = 64 * 1024;

std::atomic<uint64_t> g_log_writes{0};

struct LayerFile {
  sqlite3_file base{};  // first: the engine sees a LayerFile as its sqlite3_file
  sqlite3_file* real = nullptr;  // the default file system's file, right after this struct
  bool is_log = false;
  // A log: the database file it belongs to. A database: its own name.
  std::string database;
  bool header_before = false;  // the last write was a frame's header, not a commit's
  sqlite3_int64 start = 0;  // where `gathered` goes in the file
  std::string gathered;
};

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};
const char* g_name = nullptr;

// The logs open through the layer. The log's write lock is one for all
// connections of a database, in every process: while a connection holds
// it, no other log of that database has anything gathered.
std::mutex g_logs_mutex;
std::vector<LayerFile*> g_logs;

LayerFile* Of(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real; }

int Flush(LayerFile* f) {
  if (f->gathered.empty()) return SQLITE_OK;
  g_log_writes.fetch_add(1, std::memory_order_relaxed);
  const int rc = f->real->pMethods->xWrite(f->real, f->gathered.data(), static_cast<int>(f->gathered.size()), f->start);
  f->gathered.clear();
  if (f->gathered.capacity() > kMaxGathered) std::string().swap(f->gathered);
  return rc;
}

int Close(sqlite3_file* file) {
  LayerFile* f = Of(file);
  if (f->is_log) {
    std::lock_guard<std::mutex> lock(g_logs_mutex);
    for (auto it = g_logs.begin(); it != g_logs.end(); ++it) {
      if (*it == f) {
        g_logs.erase(it);
        break;
      }
    }
  }
  const int flushed = Flush(f);
  const int closed = f->real->pMethods->xClose(f->real);
  f->~LayerFile();
  return flushed != SQLITE_OK ? flushed : closed;
}

int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  const int rc = Flush(Of(file));
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xRead(Real(file), data, amount, offset);
}

int WriteThrough(LayerFile* f, const void* data, int amount, sqlite3_int64 offset) {
  const int rc = Flush(f);
  if (rc != SQLITE_OK) return rc;
  g_log_writes.fetch_add(1, std::memory_order_relaxed);
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LayerFile* f = Of(file);
  if (!f->is_log) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool page = f->header_before;
  f->header_before = false;
  const bool frame_header = amount == kFrameHeaderBytes;
  const bool commits = frame_header && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  const bool log_header = offset == 0 && amount == kLogHeaderBytes;
  // Only the log's header and whole frames before a commit frame are
  // gathered. Anything else is written at once, after what was gathered,
  // in the order the engine wrote it: the commit frame's page, a page the
  // engine writes again into a frame of the same transaction, and any
  // write of a shape not known here.
  if ((!frame_header && !log_header && !page) || static_cast<std::size_t>(amount) > kMaxGathered) {
    return WriteThrough(f, data, amount, offset);
  }
  if (!f->gathered.empty() && (offset != f->start + static_cast<sqlite3_int64>(f->gathered.size()) ||
                               f->gathered.size() + static_cast<std::size_t>(amount) > kMaxGathered)) {
    const int rc = Flush(f);
    if (rc != SQLITE_OK) return rc;
  }
  try {
    if (f->gathered.empty()) f->start = offset;
    f->gathered.append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  } catch (...) {
    // No room to gather: this write goes as it came.
    return WriteThrough(f, data, amount, offset);
  }
  // A commit frame's header is written out at once with all before it, its
  // page right after: whatever the engine does next (publish the commit to
  // readers, or nothing more when it wrote the header again over an
  // earlier one), the transaction is in the file.
  if (commits) return Flush(f);
  f->header_before = frame_header;
  return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  const int rc = Flush(Of(file));
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}

int Sync(sqlite3_file* file, int flags) {
  const int rc = Flush(Of(file));
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xSync(Real(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  const int rc = Flush(Of(file));
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xFileSize(Real(file), size);
}

int Lock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
int Unlock(sqlite3_file* file, int level) { return Real(file)->pMethods->xUnlock(Real(file), level); }
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  const int rc = Flush(Of(file));
  if (rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) { return Real(file)->pMethods->xDeviceCharacteristics(Real(file)); }

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  const sqlite3_io_methods* m = Real(file)->pMethods;
  if (m->iVersion < 2 || m->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return m->xShmMap(Real(file), region, size, extend, out);
}

// Slot 0 of the shared-memory locks is the log's write lock. A commit
// writes out all it gathered before it lets go of that lock, so frames
// still gathered then belong to a transaction that spilled pages to the
// log and was rolled back. They are dropped before the lock goes: written
// later, they would land on whatever another connection commits at the
// same place in the log.
void DropRolledBackFrames(const LayerFile* database) {
  std::lock_guard<std::mutex> lock(g_logs_mutex);
  for (LayerFile* log : g_logs) {
    if (log->database == database->database && !log->gathered.empty()) {
      log->gathered.clear();
      log->header_before = false;
    }
  }
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  const sqlite3_io_methods* m = Real(file)->pMethods;
  if (m->iVersion < 2 || m->xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
  if (offset == 0 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) DropRolledBackFrames(Of(file));
  return m->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  const sqlite3_io_methods* m = Real(file)->pMethods;
  if (m->iVersion >= 2 && m->xShmBarrier != nullptr) m->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int remove) {
  const sqlite3_io_methods* m = Real(file)->pMethods;
  if (m->iVersion < 2 || m->xShmUnmap == nullptr) return SQLITE_OK;
  return m->xShmUnmap(Real(file), remove);
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  const int rc = Flush(Of(file));
  if (rc != SQLITE_OK) return rc;
  const sqlite3_io_methods* m = Real(file)->pMethods;
  if (m->iVersion < 3 || m->xFetch == nullptr) return SQLITE_OK;
  return m->xFetch(Real(file), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  const sqlite3_io_methods* m = Real(file)->pMethods;
  if (m->iVersion < 3 || m->xUnfetch == nullptr) return SQLITE_OK;
  return m->xUnfetch(Real(file), offset, page);
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  LayerFile* f = new (file) LayerFile();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(LayerFile));
  f->real->pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The engine closes only what it sees opened: ours is not.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~LayerFile();
    file->pMethods = nullptr;
    return rc;
  }
  // A log is named after its database, "<database>-wal". One whose
  // database cannot be told from its name gathers nothing.
  try {
    const std::string opened = name != nullptr ? name : "";
    const std::string suffix = "-wal";
    if ((flags & SQLITE_OPEN_WAL) != 0) {
      if (opened.size() > suffix.size() && opened.compare(opened.size() - suffix.size(), suffix.size(), suffix) == 0) {
        f->database = opened.substr(0, opened.size() - suffix.size());
        std::lock_guard<std::mutex> lock(g_logs_mutex);
        g_logs.push_back(f);
        f->is_log = true;
      }
    } else {
      f->database = opened;
    }
  } catch (...) {
    f->is_log = false;
    f->database.clear();
  }
  f->base.pMethods = &g_methods;
  return SQLITE_OK;
}

void Register() {
  // Counting every allocation takes one process-wide mutex per malloc and
  // free, which the threads of several registers then queue on; nothing
  // here reads the counts. Only possible before SQLite is first used, and
  // harmless when it was (the call is then refused).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return;
  g_methods.iVersion = 3;
  g_methods.xClose = Close;
  g_methods.xRead = Read;
  g_methods.xWrite = Write;
  g_methods.xTruncate = Truncate;
  g_methods.xSync = Sync;
  g_methods.xFileSize = FileSize;
  g_methods.xLock = Lock;
  g_methods.xUnlock = Unlock;
  g_methods.xCheckReservedLock = CheckReservedLock;
  g_methods.xFileControl = FileControl;
  g_methods.xSectorSize = SectorSize;
  g_methods.xDeviceCharacteristics = DeviceCharacteristics;
  g_methods.xShmMap = ShmMap;
  g_methods.xShmLock = ShmLock;
  g_methods.xShmBarrier = ShmBarrier;
  g_methods.xShmUnmap = ShmUnmap;
  g_methods.xFetch = Fetch;
  g_methods.xUnfetch = Unfetch;

  // Everything but opening a file is the default file system's own.
  g_vfs = *g_base;
  g_vfs.pNext = nullptr;
  g_vfs.zName = "brevanto-log-writes";
  g_vfs.szOsFile = static_cast<int>(sizeof(LayerFile)) + g_base->szOsFile;
  g_vfs.pAppData = nullptr;
  g_vfs.xOpen = Open;
  g_vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync) { return g_base->xDelete(g_base, name, sync); };
  g_vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_base->xAccess(g_base, name, flags, out);
  };
  g_vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
    return g_base->xFullPathname(g_base, name, n, out);
  };
  g_vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); };
  g_vfs.xDlError = [](sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); };
  g_vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) { return g_base->xDlSym(g_base, handle, symbol); };
  g_vfs.xDlClose = [](sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); };
  g_vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); };
  g_vfs.xSleep = [](sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); };
  g_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); };
  g_vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); };
  if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64 != nullptr) {
    g_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); };
  }
  if (g_base->iVersion >= 3) {
    g_vfs.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
      return g_base->xSetSystemCall(g_base, name, call);
    };
    g_vfs.xGetSystemCall = [](sqlite3_vfs*, const char* name) { return g_base->xGetSystemCall(g_base, name); };
    g_vfs.xNextSystemCall = [](sqlite3_vfs*, const char* name) { return g_base->xNextSystemCall(g_base, name); };
  }
  if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) g_name = g_vfs.zName;
}

}  // namespace

const char* WalWriteVfsName() {
  static std::once_flag once;
  std::call_once(once, Register);
  return g_name;
}

uint64_t WalWriteVfsLogWrites() { return g_log_writes.load(std::memory_order_relaxed); }

}  // namespace brevanto
