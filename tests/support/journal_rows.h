// Journal rows written straight into a service's database file, the way the
// service stores them, for the end-to-end benchmark's floor and journal, and
// for tests that need a long journal without ringing it up over HTTP.
//
//   std::string error;
//   FillJournal(path, 40000, &error);  // the service stopped meanwhile
#ifndef BREVANTO_TESTS_SUPPORT_JOURNAL_ROWS_H_
#define BREVANTO_TESTS_SUPPORT_JOURNAL_ROWS_H_

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace brevanto::test {

// The journal's table and the statement that adds an answered receipt to it
// (bound by InsertRow).
extern const char* const kOperationsTable;
extern const char* const kInsertRow;

// A journal row as the floor and the journal filler write it.
struct TJournalRow {
  int64_t kkm_id = 1;
  int64_t shift = 1;
  std::string request;
  std::string response;
};

// Opens a database file with the key and settings the service uses for its
// own: the raw key derived from the file's password, busy time-out 5000 ms,
// cache 20000 pages, synchronous FULL, WAL. Null (and `error` set, when
// given) when it cannot.
sqlite3* OpenLikeTheService(const std::string& path, std::string* error);

// The file's write lock as another program holds it (a backup, the
// sqlcipher shell, a second instance): from Take until Release, or the end.
class TForeignWriteLock {
 public:
  explicit TForeignWriteLock(std::string path) : path_(std::move(path)) {}
  ~TForeignWriteLock() { Release(); }
  TForeignWriteLock(const TForeignWriteLock&) = delete;
  TForeignWriteLock& operator=(const TForeignWriteLock&) = delete;

  // Opens the file like the service and begins a write transaction; false
  // (and Error() set) when it cannot.
  bool Take();
  // Rolls back and closes; nothing when not taken.
  void Release();
  const std::string& Error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  sqlite3* db_ = nullptr;
};

// "yyyy-mm-dd hh:nn:ss.zzz" in local time, as the service stores dates.
std::string DateText(std::chrono::system_clock::time_point t);

// Steps `insert` (prepared from kInsertRow) once for `row`, dated `date`,
// as document `number`.
bool InsertRow(sqlite3_stmt* insert, const TJournalRow& row, const std::string& date, int64_t number);

// Writes `rows` answered receipts of the register into the journal of a
// stopped service, copies of its newest answered receipt, dated one a minute
// back from an hour ago (older than anything the register did) and filed
// under shift 0, so they weigh on every journal query of the register but on
// none of its current shift's sums. One transaction.
bool FillJournal(const std::string& path, int rows, std::string* error);

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_SUPPORT_JOURNAL_ROWS_H_
