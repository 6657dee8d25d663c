// Database layer benchmarks, on a real encrypted file in a temporary HOME:
//   - opening a connection (target: well under 1 ms);
//   - DBObjectSave (insert) + DBObjectUpdate of a register-sized object,
//     beside a bare SQLCipher C-API loop running the same INSERT and UPDATE
//     with the same key and settings; the ratio of the two rates is printed
//     (target: at least 0.8).
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/db_key.h"
#include "foundation/db_objects.h"
#include "foundation/uDBUtils.h"
#include "foundation/uTypes.h"
#include "foundation/uUtils.h"

namespace {

constexpr const char* kDefinition = "BenchDBConnection";
std::string g_db_path;

// A stored object of about the size of a register row.
class TBenchObject : public TSimpleDBClass {
  BREVANTO_DB_CLASS(TKKMObject)
 public:
  int64_t ofd_id = 5;
  std::string ofd_host = "127.0.0.1";
  int32_t ofd_port = 7777;
  int64_t req_num = 0;
  double cash_sum = 12345.67;
  bool is_offline = false;
  bool is_invalid_token = false;
  std::string serial = std::string(40, 'S');
  std::vector<std::string> bindings = std::vector<std::string>(12, std::string(48, 'b'));
  std::string reg_info = std::string(600, 'r');

  BREVANTO_JSON_FIELDS {
    v("ID", s.ID);
    v("ofd_id", s.ofd_id);
    v("ofd_host", s.ofd_host);
    v("ofd_port", s.ofd_port);
    v("req_num", s.req_num);
    v("cash_sum", s.cash_sum);
    v("is_offline", s.is_offline);
    v("is_invalid_token", s.is_invalid_token);
    v("serial", s.serial);
    v("bindings", s.bindings);
    v("reg_info", s.reg_info);
    TSimpleDBClass::JsonFields(s, v);
  }
};

void BM_ConnectionOpen(benchmark::State& state) {
  for (auto _ : state) {
    TDBConnection connection(kDefinition);
    auto start = std::chrono::steady_clock::now();
    connection.Open();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_ConnectionOpen)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A bare SQLCipher handle with the layer's key and settings, running the
// same INSERT and UPDATE as DBObjectSave and DBObjectUpdate, with its
// statements prepared once and the JSON made once.
class TBareWriter {
 public:
  TBareWriter() {
    sqlite3_open_v2(g_db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE,
                    nullptr);
    const std::string key = DBRawKeyForFile(g_db_path, DBPasswordForFile(g_db_path));
    sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_,
                 "SELECT count(*) FROM sqlite_master; PRAGMA cache_size = 20000; PRAGMA locking_mode = NORMAL; "
                 "PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL;",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO \"TKKMObject\" (\"Object\") VALUES (:p0);", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "UPDATE \"TKKMObject\" SET \"Object\" = :p0 WHERE \"ID\" = :p1 ;", -1, &update_,
                       nullptr);
    json_ = DBStoredJSON(TBenchObject());
  }
  ~TBareWriter() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(update_);
    sqlite3_close_v2(db_);
  }
  TBareWriter(const TBareWriter&) = delete;
  TBareWriter& operator=(const TBareWriter&) = delete;

  bool SaveAndUpdate() {
    sqlite3_bind_text(insert_, 1, json_.data(), static_cast<int>(json_.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    sqlite3_bind_text(update_, 1, json_.data(), static_cast<int>(json_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update_, 2, id);
    ok = sqlite3_step(update_) == SQLITE_DONE && ok;
    sqlite3_reset(update_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  std::string json_;
};

// One DBObjectSave (insert) + DBObjectUpdate, and one bare insert + update,
// per iteration, alternating which goes first: both see the same disk at the
// same moments, so flush-time drift on a shared disk cancels out.
void BM_DBObjectSaveUpdateVsBare(benchmark::State& state) {
  TDBConnectionPtr connection = GetDBConnection(kDefinition);
  TBareWriter bare;
  TBenchObject object;
  double layer_seconds = 0;
  double bare_seconds = 0;
  bool layer_first = true;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if (layer_first == (turn == 0)) {
        object.ID = 0;
        if (!DBObjectSave(connection, &object, false)) state.SkipWithError("DBObjectSave failed");
        ++object.req_num;
        if (!DBObjectUpdate(connection, &object, false)) state.SkipWithError("DBObjectUpdate failed");
        layer_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      } else {
        if (!bare.SaveAndUpdate()) state.SkipWithError("bare insert or update failed");
        bare_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    layer_first = !layer_first;
  }
  const double rows = 2.0 * static_cast<double>(state.iterations());
  if (layer_seconds > 0 && bare_seconds > 0) {
    state.counters["layer_rows/s"] = rows / layer_seconds;
    state.counters["bare_rows/s"] = rows / bare_seconds;
    state.counters["ratio"] = bare_seconds / layer_seconds;
  }
}
BENCHMARK(BM_DBObjectSaveUpdateVsBare)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints the benchmarks as usual and keeps what the summary needs.
class TSummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const char* counter : {"layer_rows/s", "bare_rows/s", "ratio"}) {
        auto it = run.counters.find(counter);
        if (it != run.counters.end()) counters_[counter] = it->second.value;
      }
      if (run.benchmark_name().rfind("BM_ConnectionOpen", 0) == 0) open_us_ = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    if (open_us_ > 0) std::printf("connection open: %.1f us (target: under 1000 us)\n", open_us_);
    if (counters_.count("ratio") != 0) {
      std::printf(
          "DBObjectSave+DBObjectUpdate: %.0f rows/s, bare SQLCipher: %.0f rows/s, ratio %.2f (target: >= 0.8)\n",
          counters_.at("layer_rows/s"), counters_.at("bare_rows/s"), counters_.at("ratio"));
    }
  }

 private:
  std::map<std::string, double> counters_;
  double open_us_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The file lies in a temporary HOME under TMPDIR (default /tmp). With
  // synchronous FULL every commit waits for the disk, so on a busy disk the
  // rates follow its flush times; TMPDIR=/dev/shm shows the layer's own cost.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/brevanto_bench_db_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return 1;
  const std::string home = tmpl;
  setenv("HOME", home.c_str(), 1);
  int rc = 0;
  {
    TFoundationScope foundation;
    DefaultDBDriver = diSQLite;
    g_db_path = GetAppFolder() + "/BLVNT1712345678901V1.db";
    if (!PrepareDBConnection_SQLite(g_db_path, kDefinition)) return 1;
    TDBConnectionPtr connection = GetDBConnection(kDefinition);
    if (!CreateTableForClass(connection, "TKKMObject", true)) return 1;

    benchmark::Initialize(&argc, argv);
    TSummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    DBUtilsShutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return rc;
}
