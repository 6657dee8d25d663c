#include "tests/support/register_table_scans.h"

#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/uDBUtils.h"

namespace register_table_scans {
namespace {

struct TRecord {
  std::mutex lock;
  bool on = false;
  TCounts counts;
};

TRecord& Record() {
  static TRecord record;
  return record;
}

int StatementDone(unsigned, void*, void* statement, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  const char* sql = sqlite3_sql(stmt);
  // Read (and reset) whether counting or not, so that each figure is of one run.
  const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  TRecord& record = Record();
  std::lock_guard<std::mutex> guard(record.lock);
  if (!record.on || sql == nullptr || std::strstr(sql, "TKKMObject") == nullptr) return 0;
  ++record.counts.statements;
  record.counts.full_scan_steps += steps;
  return 0;
}

void Watch(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &StatementDone, nullptr); }

int WatchOpened(sqlite3* db, char**, const void*) {
  Watch(db);
  return SQLITE_OK;
}

using TEntryPoint = void (*)();

TEntryPoint WatchOpenedEntry() {
  // The engine calls an automatic extension with the signature of an
  // extension's entry point, whatever the type it is registered under.
  return reinterpret_cast<TEntryPoint>(&WatchOpened);
}

}  // namespace

void WatchIdleHandles(const std::string& definition_name) {
  std::vector<TDBConnectionPtr> taken;
  for (int i = 0; i < 16; ++i) {
    taken.push_back(GetDBConnection(definition_name));
    Watch(taken.back()->Handle());
  }
  for (auto& connection : taken) FreeDBConnection(connection);
}

TWatchNewHandles::TWatchNewHandles() { sqlite3_auto_extension(WatchOpenedEntry()); }
TWatchNewHandles::~TWatchNewHandles() { sqlite3_cancel_auto_extension(WatchOpenedEntry()); }

void Count(bool on) {
  TRecord& record = Record();
  std::lock_guard<std::mutex> guard(record.lock);
  record.on = on;
  if (on) record.counts = TCounts{};
}

TCounts Counts() {
  TRecord& record = Record();
  std::lock_guard<std::mutex> guard(record.lock);
  return record.counts;
}

}  // namespace register_table_scans
