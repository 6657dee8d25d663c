// The service killed with SIGKILL at random moments while cashiers ring up
// receipts on several registers, now and then with a cash deposit or
// withdrawal, an X report or a shift close, against a fake operator that
// keeps books and now and then loses an answer on its way back (every third
// kill lands just after the operator lost the answer to a sale or a close,
// or held back the answer to a close or to the withdrawal before it). After
// every kill, with the service down, the test reads the database and checks
// that it is sound and tells one story with what the clients were told and
// what the operator received, in what order and under which request
// numbers; at the end, once the offline queues have drained, it checks the
// operator's side once more.
//
// The power-cut run does the same, but after each kill it also takes back
// every database write that no flush had made durable, as a power cut may
// (see power_cut_shim.c): a commit that skips its flush shows there, where
// a kill alone leaves it in the kernel's cache.
//
// Settings (environment):
//   BREVANTO_CRASH_KILLS       number of kills (default 30)
//   BREVANTO_CRASH_POWER_CUTS  number of power cuts (default half the kills)
//   BREVANTO_CRASH_SECONDS     time limit of a kill phase (default 60 + 8 per kill)
//   BREVANTO_CRASH_SEED        seed of the kill moments (default: random, printed)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/proto_message.h"
#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/crash/database_snapshot.h"
#include "tests/crash/ledger_operator.h"
#include "tests/support/temp_home.h"

namespace brevanto::crash {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test::ApiAnswer;
using test::CallApi;
using test::OperatorBackedService;
using test::WithPin;

constexpr const char* kAdminPin = "48151623";
constexpr const char* kCashierPin = "55511177";
constexpr uint32_t kFirstOfdId = 7101;
constexpr int kRegisters = 4;
constexpr int kClients = 8;
constexpr int kMaxClientPauseUs = 10000;
// Up to this long after the registers are ready (or after Ping, see
// below), the kill comes.
constexpr int kMaxKillDelayMs = 300;
// Every this many kills, the kill may land while the registers are still
// being initialised after the restart.
constexpr int kEarlyKillEvery = 5;
// While the kills go on, the operator loses the answers to this many in a
// thousand of the documents of the first register, whose clients pause; the
// drain at the end loses none. A register whose answer was lost works
// offline until the next restart replays it, so the other register whose
// clients pause loses none and keeps the exchanges with the operator.
constexpr uint32_t kLosingOfdId = kFirstOfdId;
constexpr int kLosingClient = 0;  // one of that register's clients
constexpr unsigned kLostAnswersPerMille = 5;
// Every this many kills, the kill lands up to kMaxTargetedKillDelayUs
// after the operator received a document of that register: a sale or a
// shift close whose answer it lost (while the service finds the exchange
// failed and completes the document offline), or a shift close or the
// withdrawal before it whose answer it holds back for kHeldAnswerMs (while
// the service waits for it, the document written ahead and at the
// operator). They take turns in the order of kTargetedKills.
constexpr int kTargetedKillEvery = 3;
constexpr int kMaxTargetedKillDelayUs = 5000;
constexpr int kHeldAnswerMs = 20;
// Request numbers wrap after 65535: a number's second use is looked for
// among this many of the register's requests before it.
constexpr std::size_t kRequestNumberSpan = 60000;
constexpr int kSellOperation = 2;
constexpr int kDepositOperation = 0;
constexpr int kWithdrawalOperation = 1;
// Of every thousand documents a client sends, this many are each of these
// (the rest are sales). A shift close ends the shift: the next sale or
// placement opens the next one.
constexpr int kDepositsPerMille = 30;
constexpr int kWithdrawalsPerMille = 30;
constexpr int kXReportsPerMille = 5;
constexpr int kZReportsPerMille = 4;
// The register whose shift close withdraws all the cash first: the one the
// targeted kills aim at.
constexpr uint32_t kWithdrawingOfdId = kLosingOfdId;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoul(value, nullptr, 10);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Money(Cents cents) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100,
                std::llabs(cents) % 100);
  return text;
}

enum class Kind { kSale, kDeposit, kWithdrawal, kXReport, kZReport };

// What the operator does with the document a targeted kill follows.
enum class Answer { kLost, kHeld };

struct TargetedKill {
  Kind kind;    // what the client sends: kSale or kZReport
  int command;  // the envelope command of the document the kill follows
  Answer answer;
  const char* name;
};
constexpr TargetedKill kTargetedKills[] = {
    {Kind::kSale, proto::message::COMMAND_TICKET, Answer::kLost, "after a sale's lost answer"},
    {Kind::kZReport, proto::message::COMMAND_CLOSE_SHIFT, Answer::kHeld, "while a close's answer was held"},
    {Kind::kSale, proto::message::COMMAND_TICKET, Answer::kLost, "after a sale's lost answer"},
    {Kind::kZReport, proto::message::COMMAND_CLOSE_SHIFT, Answer::kLost, "after a close's lost answer"},
    {Kind::kSale, proto::message::COMMAND_TICKET, Answer::kLost, "after a sale's lost answer"},
    {Kind::kZReport, proto::message::COMMAND_MONEY_PLACEMENT, Answer::kHeld,
     "while the answer to the withdrawal before a close was held"}};

// The operation a client's sale or placement carries, and is journaled
// with.
int OperationOf(Kind kind) {
  switch (kind) {
    case Kind::kSale: return kSellOperation;
    case Kind::kDeposit: return kDepositOperation;
    case Kind::kWithdrawal: return kWithdrawalOperation;
    default: return -1;
  }
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kSale: return "sales";
    case Kind::kDeposit: return "deposits";
    case Kind::kWithdrawal: return "withdrawals";
    case Kind::kXReport: return "X reports";
    case Kind::kZReport: return "shift closes";
  }
  return "?";
}

// One document a client sent and what it was told.
struct SentDocument {
  Kind kind = Kind::kSale;
  uint32_t ofd_id = 0;
  Cents amount = 0;  // a sale's total, a placement's sum (0 for a report)
  int http_status = 0;
  int code = -1;
  bool is_offline = false;
  int64_t shift = 0;
  int64_t document = 0;
  uint32_t offline_number = 0;  // printed on a receipt completed offline
  bool AnsweredOk() const { return http_status == 200 && code == 0; }
};

json Sale(uint32_t ofd_id, Cents amount) {
  const double price = static_cast<double>(amount) / 100.0;
  return json{
      {"kkm_ofd_id", ofd_id},
      {"operation", kSellOperation},
      {"items", json::array({json{
                    {"type", 1},
                    {"commodity",
                     {{"name", "Tea"}, {"section_code", "1"}, {"quantity", 1}, {"price", price}, {"sum", price}}}}})},
      {"payments", json::array({json{{"type", 0}, {"sum", price}}})},
      {"amounts", {{"total", price}, {"taken", price}}}};
}

json Placement(uint32_t ofd_id, int operation, Cents amount) {
  return json{{"kkm_ofd_id", ofd_id}, {"operation", operation}, {"sum", static_cast<double>(amount) / 100.0}};
}

json Report(uint32_t ofd_id, int report_type) { return json{{"kkm_ofd_id", ofd_id}, {"report_type", report_type}}; }

// New lines of the service's main log since the last Mark: the log folder
// is shared by every run of the service on the same HOME.
class MainLogWatch {
 public:
  explicit MainLogWatch(std::string logs_folder) : folder_(std::move(logs_folder)) {}

  void Mark() {
    offsets_.clear();
    for (const auto& file : Files()) offsets_[file] = std::filesystem::file_size(file);
  }
  int CountSinceMark(const std::string& text) const {
    int count = 0;
    for (const auto& file : Files()) {
      std::ifstream in(file, std::ios::binary);
      const auto it = offsets_.find(file);
      if (it != offsets_.end()) in.seekg(static_cast<std::streamoff>(it->second));
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string fresh = ss.str();
      for (auto pos = fresh.find(text); pos != std::string::npos; pos = fresh.find(text, pos + text.size())) ++count;
    }
    return count;
  }

 private:
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    std::error_code ec;
    if (!std::filesystem::exists(folder_, ec)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && EndsWith(name, "_Brevanto.log")) {
        files.push_back(entry.path().string());
      }
    }
    return files;
  }

  std::string folder_;
  std::map<std::string, std::uintmax_t> offsets_;
};

// Every fault the checks find, each reported once: a lasting fault (a
// counter off by one amount) is reported when it appears or changes, not
// after every kill again.
class Findings {
 public:
  void Report(const std::string& kind, const std::string& key, const std::string& message) {
    if (!seen_.insert(kind + "|" + key).second) return;
    int& count = counts_[kind];
    ++count;
    if (count <= kPrintedPerKind) {
      ADD_FAILURE() << message;
    } else if (count == kPrintedPerKind + 1) {
      ADD_FAILURE() << "(more findings of the kind \"" << kind << "\" are counted in the summary only)";
    }
  }
  int Total() const {
    int total = 0;
    for (const auto& kv : counts_) total += kv.second;
    return total;
  }
  std::string Summary() const {
    if (counts_.empty()) return "none";
    std::string text;
    for (const auto& kv : counts_) {
      if (!text.empty()) text += ", ";
      text += kv.first + ": " + std::to_string(kv.second);
    }
    return text;
  }

 private:
  static constexpr int kPrintedPerKind = 25;
  std::set<std::string> seen_;
  std::map<std::string, int> counts_;
};

class CrashTest : public ::testing::Test {
 protected:
  explicit CrashTest(bool power_cuts = false)
      : power_cuts_(power_cuts), api_(kAdminPin), log_(api_.service.app_folder() + "/LOGS") {}

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (power_cuts_) PreloadFlushCopier();
    api_.ofd.SetDefault(ledger_.Behaviour());
    ASSERT_TRUE(api_.Start());
    ASSERT_TRUE(api_.AddOperator("Kassir", kCashierPin, 3));
    for (int i = 0; i < kRegisters; ++i) {
      const uint32_t ofd_id = kFirstOfdId + static_cast<uint32_t>(i);
      json reg{{"ofd_id", ofd_id}, {"local_name", "Till " + std::to_string(i + 1)}};
      // Its shift close first withdraws the drawer's cash, a document of
      // its own in the same turn of the register.
      if (ofd_id == kWithdrawingOfdId) reg["auto_withdraw_money"] = true;
      ASSERT_TRUE(api_.AddRegister(reg));
    }
  }

  void TearDown() override {
    StopClients();
    api_.service.Kill();
  }

  // --- the cashiers -------------------------------------------------------

  // The clients of half the registers pause between documents, as cashiers
  // do. Two clients that never pause keep their register offline once a
  // kill has left it a queue: each turn of the replay sends one row while
  // they queue two. So those registers mostly complete their documents
  // offline, and the others mostly exchange them with the operator, where
  // a kill can land between the write-ahead and the answer.
  void StartClients() {
    for (int c = 0; c < kClients; ++c) {
      const int index = c % kRegisters;
      const uint32_t ofd_id = kFirstOfdId + static_cast<uint32_t>(index);
      const bool pauses = index < kRegisters / 2;
      clients_.emplace_back([this, c, ofd_id, pauses] { ClientLoop(c, ofd_id, pauses ? c + 1 : 0); });
    }
  }
  void StopClients() {
    stop_ = true;
    for (auto& t : clients_) t.join();
    clients_.clear();
  }
  // `pause_seed` 0: no pause between documents; otherwise the seed of the
  // pauses, each up to kMaxClientPauseUs.
  void ClientLoop(int client, uint32_t ofd_id, unsigned pause_seed) {
    std::mt19937 random(pause_seed);
    std::uniform_int_distribution<int> pause_us(0, kMaxClientPauseUs);
    std::mt19937 choices(static_cast<unsigned>(client) + 1000);
    std::uniform_int_distribution<int> per_mille(0, 999);
    while (!stop_) {
      if (!service_up_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const int alone = alone_;
      if (alone >= 0 && alone != client) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (pause_seed != 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      SentDocument sent;
      sent.ofd_id = ofd_id;
      int choice = per_mille(choices);
      for (const auto& [kind, share] : {std::pair{Kind::kDeposit, kDepositsPerMille},
                                        std::pair{Kind::kWithdrawal, kWithdrawalsPerMille},
                                        std::pair{Kind::kXReport, kXReportsPerMille},
                                        std::pair{Kind::kZReport, kZReportsPerMille}}) {
        if (choice < share) {
          sent.kind = kind;
          break;
        }
        choice -= share;
      }
      if (alone == client) {
        const int wanted = next_kind_.exchange(-1);
        if (wanted >= 0) sent.kind = static_cast<Kind>(wanted);
      }
      // Every sale and placement has its own amount, so the journal row of
      // each is found by it.
      ApiAnswer a;
      switch (sent.kind) {
        case Kind::kSale:
          sent.amount = next_amount_.fetch_add(1);
          a = CallApi(api_.port(), "TradeOperation", WithPin(kCashierPin, Sale(ofd_id, sent.amount)));
          break;
        case Kind::kDeposit:
        case Kind::kWithdrawal:
          sent.amount = next_amount_.fetch_add(1);
          a = CallApi(api_.port(), "MoneyPlacement",
                      WithPin(kCashierPin, Placement(ofd_id, OperationOf(sent.kind), sent.amount)));
          break;
        case Kind::kXReport:
        case Kind::kZReport:
          a = CallApi(api_.port(), "ZXReport", WithPin(kAdminPin, Report(ofd_id, sent.kind == Kind::kZReport ? 0 : 1)));
          break;
      }
      sent.http_status = a.http.status;
      sent.code = a.code();
      if (sent.AnsweredOk()) {
        try {
          const json& d = a.data();
          sent.shift = d.at("fr_shift_number").get<int64_t>();
          sent.document = d.at("shift_document_number").get<int64_t>();
          sent.is_offline = d.at("is_offline").get<bool>();
          if (sent.kind == Kind::kSale) sent.offline_number = d.at("body").value("offline_ticket_number", uint32_t{0});
        } catch (const std::exception&) {
          std::lock_guard<std::mutex> lock(mutex_);
          malformed_answers_.push_back(a.http.raw);
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(sent);
      }
    }
  }
  std::vector<SentDocument> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  // --- the service --------------------------------------------------------

  void KillHard() {
    service_up_ = false;
    api_.service.KillHard();
    if (power_cuts_) PutBackFlushedFiles();
  }
  bool Restart() {
    if (power_cuts_) TakeFilesAsFlushed();
    log_.Mark();
    const bool started = api_.service.Start();
    service_up_ = started;
    return started;
  }
  // Waits (bounded) until every register has been initialised by this run.
  void WaitForRegistersReady(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (log_.CountSinceMark("] result: isStarted") < kRegisters && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits (bounded) until the service reports no offline register.
  void WaitForNoOfflineRegister(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const ApiAnswer a = CallApi(api_.port(), "GetOfflineKKMCount", "{}");
      if (a.http.status == 200 && a.code() == 0 && a.envelope.contains("response_data") && a.data().is_array() &&
          a.data().empty()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  // --- the power cuts -----------------------------------------------------

  // Database files are named by their path below the application folder,
  // every '/' made '%' (as the preloaded library names its copies).
  static std::string FlushedName(const std::string& relative) {
    std::string name = relative;
    std::replace(name.begin(), name.end(), '/', '%');
    return name;
  }
  static std::string RelativePathOf(const std::string& flushed_name) {
    std::string relative = flushed_name;
    std::replace(relative.begin(), relative.end(), '%', '/');
    return relative;
  }
  static bool IsDatabaseFile(const std::filesystem::path& path) {
    return path.filename().string().find(".db") != std::string::npos;
  }
  // Has the service copy each database file as it flushes it.
  void PreloadFlushCopier() {
#ifdef BREVANTO_POWER_CUT_SHIM
    namespace fs = std::filesystem;
    // The library sees the files by their resolved paths.
    app_folder_ = fs::weakly_canonical(api_.service.app_folder()).string();
    flushed_folder_ = fs::weakly_canonical(api_.service.home()).parent_path().string() + "/flushed";
    fs::create_directories(flushed_folder_);
    api_.service.SetEnv("LD_PRELOAD", BREVANTO_POWER_CUT_SHIM);
    api_.service.SetEnv("BREVANTO_POWER_DIR", app_folder_);
    api_.service.SetEnv("BREVANTO_POWER_SHADOW", flushed_folder_);
#endif
  }
  // Listed before any is removed or added.
  std::vector<std::filesystem::path> FlushedCopies() const {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(flushed_folder_)) copies.push_back(entry.path());
    return copies;
  }
  // After a kill: every database file as its last flush left it. A file
  // never flushed since it was made or taken as flushed is dropped when it
  // is a write-ahead log (its every commit lost) and kept otherwise; the
  // shared-memory index goes, as a power cut leaves it unreliable. A file
  // removed since its last flush stays removed.
  void PutBackFlushedFiles() {
    namespace fs = std::filesystem;
    std::set<std::string> put_back;
    for (const fs::path& copy : FlushedCopies()) {
      const std::string name = copy.filename().string();
      if (EndsWith(name, ".part")) {
        fs::remove(copy);
        continue;
      }
      const std::string file = app_folder_ + "/" + RelativePathOf(name);
      if (!fs::exists(file)) {
        fs::remove(copy);
        continue;
      }
      fs::copy_file(copy, file, fs::copy_options::overwrite_existing);
      put_back.insert(file);
    }
    std::vector<std::string> dropped;
    for (const auto& entry : fs::recursive_directory_iterator(app_folder_)) {
      const std::string file = entry.path().string();
      if (!entry.is_regular_file() || !IsDatabaseFile(entry.path())) continue;
      if (EndsWith(file, "-shm") || (EndsWith(file, "-wal") && put_back.count(file) == 0)) dropped.push_back(file);
    }
    for (const std::string& file : dropped) fs::remove(file);
  }
  // Before a start: the database files as they are count as flushed (the
  // test's own reading may have checkpointed the log into the file).
  void TakeFilesAsFlushed() {
    namespace fs = std::filesystem;
    for (const fs::path& copy : FlushedCopies()) fs::remove(copy);
    for (const auto& entry : fs::recursive_directory_iterator(app_folder_)) {
      if (!entry.is_regular_file() || !IsDatabaseFile(entry.path())) continue;
      const std::string relative = entry.path().string().substr(app_folder_.size() + 1);
      fs::copy_file(entry.path(), flushed_folder_ + "/" + FlushedName(relative));
    }
  }

  void RunKills(const char* test, const char* kill_name, int kills, int seconds, unsigned seed);

  // --- the checks ---------------------------------------------------------

  void Check(const std::string& when, bool at_the_end);
  void CheckRegister(const std::string& when, const RegisterRow& reg, const std::vector<const JournalRow*>& rows);
  void CheckAnsweredDocuments(const std::string& when, const std::map<uint32_t, const RegisterRow*>& registers,
                              const std::map<int64_t, std::vector<const JournalRow*>>& journal);
  void CheckOperator(const std::string& when, const std::map<uint32_t, const RegisterRow*>& registers,
                     const std::map<int64_t, std::vector<const JournalRow*>>& journal);

  const bool power_cuts_;
  std::string app_folder_, flushed_folder_;  // resolved paths (power cuts)
  TTempHome home_;  // the test's own database-layer logs go here
  LedgerOperator ledger_;
  OperatorBackedService api_;
  MainLogWatch log_;
  Findings findings_;

  std::atomic<bool> stop_{false};
  // Clients send only while the service runs, so every document without an
  // answer is one the kill cut off.
  std::atomic<bool> service_up_{true};
  // When not -1, only the client of this number sends; its next document
  // is of the kind next_kind_ names, when that is not -1.
  std::atomic<int> alone_{-1};
  std::atomic<int> next_kind_{-1};
  std::atomic<Cents> next_amount_{101};
  std::vector<std::thread> clients_;
  std::mutex mutex_;
  std::vector<SentDocument> sent_;
  std::vector<std::string> malformed_answers_;
  std::map<std::string, Cents> last_difference_;  // by register and counter
};

std::string RowText(const JournalRow& row) {
  return "row " + std::to_string(row.id) + " (shift " + std::to_string(row.shift) + " document " +
         std::to_string(row.document) + ", request " + std::to_string(row.req_num) + ", total " +
         Money(row.request.total) + (row.is_offline ? ", offline" : "") + (row.is_processed ? "" : ", unprocessed") +
         ")";
}

void CrashTest::Check(const std::string& when, bool at_the_end) {
  const DatabaseSnapshot db = ReadDatabase(api_.service.app_folder());
  if (!db.error.empty()) {
    findings_.Report("database", when, when + ": the database does not open: " + db.error);
    return;
  }
  if (db.integrity != "ok") {
    findings_.Report("database", when, when + ": PRAGMA integrity_check says:\n" + db.integrity);
  }

  std::map<uint32_t, const RegisterRow*> registers;
  std::map<int64_t, const RegisterRow*> by_key;
  for (const auto& reg : db.registers) {
    if (!reg.parse_error.empty()) {
      findings_.Report("database", when + std::to_string(reg.id),
                       when + ": register row " + std::to_string(reg.id) + " does not read: " + reg.parse_error);
      continue;
    }
    registers[reg.ofd_id] = &reg;
    by_key[reg.id] = &reg;
  }
  for (int i = 0; i < kRegisters; ++i) {
    const uint32_t ofd_id = kFirstOfdId + static_cast<uint32_t>(i);
    if (registers.count(ofd_id) == 0) {
      findings_.Report("database", when + std::to_string(ofd_id),
                       when + ": register " + std::to_string(ofd_id) + " is not in the database");
    }
  }

  std::map<int64_t, std::vector<const JournalRow*>> journal;  // by register key
  for (const auto& row : db.journal) {
    if (by_key.count(row.kkm_id) == 0) {
      findings_.Report(
          "journal", "orphan " + std::to_string(row.id),
          when + ": journal " + RowText(row) + " belongs to no register (kkm_id " + std::to_string(row.kkm_id) + ")");
      continue;
    }
    journal[row.kkm_id].push_back(&row);
  }
  for (const auto& kv : registers) CheckRegister(when, *kv.second, journal[kv.second->id]);
  CheckAnsweredDocuments(when, registers, journal);
  CheckOperator(when, registers, journal);

  if (at_the_end) {
    for (const auto& row : db.journal) {
      if (!row.is_processed) {
        findings_.Report("queue not drained", std::to_string(row.id),
                         when + ": journal " + RowText(row) + " of register key " + std::to_string(row.kkm_id) +
                             " still has no answer after the queues drained");
      }
    }
  }
}

// Counters against the journal. For the documents this workload makes:
// cash_sum = the cash kept by every sale plus every deposit minus every
// withdrawal; revenue = sum of the totals of the current shift's sales (0
// while the shift is closed); non_nullable_sums[operation] = sum of the
// totals of every receipt of that operation; shift_document_number = the
// next number after the current shift's last journaled document (1 when
// there is none); offline receipt numbers each given once, none above
// offline_ticket_number. A shift close's Z report states the cash and the
// shift's revenue as the journal's rows before it give them. The registers
// are new at the start, with every sum 0.
void CrashTest::CheckRegister(const std::string& when, const RegisterRow& reg,
                              const std::vector<const JournalRow*>& rows) {
  namespace msg = proto::message;
  const std::string name = "register " + std::to_string(reg.ofd_id);
  Cents cash = 0;
  std::map<int64_t, Cents> shift_revenue;
  std::array<Cents, 4> non_nullable{};
  int64_t last_document = 0;
  std::map<std::pair<int64_t, int64_t>, const JournalRow*> numbers;
  std::map<uint32_t, const JournalRow*> offline_numbers;
  for (const JournalRow* row : rows) {
    const std::string row_key = std::to_string(row->id);
    if (!row->decoded) {
      findings_.Report(
          "journal", "undecodable " + row_key,
          when + ": " + name + " journal row " + row_key + " has a request that does not decode: " + row->decode_error);
      continue;
    }
    const Document& r = row->request;
    const bool placement = row->command == msg::COMMAND_MONEY_PLACEMENT &&
                           (r.operation == kDepositOperation || r.operation == kWithdrawalOperation);
    const bool expected = r.command == row->command &&
                          ((row->command == msg::COMMAND_TICKET && r.operation == kSellOperation) || placement ||
                           row->command == msg::COMMAND_REPORT || row->command == msg::COMMAND_CLOSE_SHIFT);
    if (!expected) {
      findings_.Report("journal", "unexpected " + row_key,
                       when + ": " + name + " journal row " + row_key + " holds command " +
                           std::to_string(row->command) + " (request command " + std::to_string(r.command) +
                           ", operation " + std::to_string(r.operation) +
                           "); only cash sales, placements, X reports and shift closes were made");
      continue;
    }
    // An X report's request carries its shift but no document number.
    const bool numbered = row->command != msg::COMMAND_REPORT;
    if (static_cast<int64_t>(r.shift) != row->shift ||
        (numbered && static_cast<int64_t>(r.document) != row->document)) {
      findings_.Report("journal", "numbers " + row_key,
                       when + ": " + name + " journal " + RowText(*row) + " carries a request numbered shift " +
                           std::to_string(r.shift) + " document " + std::to_string(r.document));
    }
    const auto inserted = numbers.emplace(std::make_pair(row->shift, row->document), row);
    if (!inserted.second) {
      findings_.Report("journal", "twice " + std::to_string(inserted.first->second->id) + " " + row_key,
                       when + ": " + name + " journal holds shift " + std::to_string(row->shift) + " document " +
                           std::to_string(row->document) + " twice: " + RowText(*inserted.first->second) + " and " +
                           RowText(*row));
    }
    if (r.offline_number != 0) {
      const auto given = offline_numbers.emplace(r.offline_number, row);
      if (!given.second) {
        findings_.Report("offline numbers", "twice " + std::to_string(given.first->second->id) + " " + row_key,
                         when + ": " + name + " journal holds offline receipt number " +
                             std::to_string(r.offline_number) + " twice: " + RowText(*given.first->second) +
                             " and " + RowText(*row));
      }
    }
    if (row->command == msg::COMMAND_CLOSE_SHIFT) {
      const Cents revenue = shift_revenue[row->shift];
      if (r.z_cash != cash || r.z_revenue != revenue) {
        findings_.Report("Z report", row_key,
                         when + ": " + name + " journal " + RowText(*row) + " closes the shift with cash " +
                             Money(r.z_cash) + " and revenue " + Money(r.z_revenue) +
                             " where the rows before it give " + Money(cash) + " and " + Money(revenue));
      }
    }
    cash += r.cash_change;
    if (row->command == msg::COMMAND_TICKET) {
      non_nullable[static_cast<std::size_t>(r.operation)] += r.total;
      shift_revenue[row->shift] += r.revenue_change;
    }
    if (row->shift == reg.fr_shift_number) last_document = std::max(last_document, row->document);
  }
  Cents revenue = shift_revenue[reg.fr_shift_number];
  if (reg.shift_state == 0) revenue = 0;
  // The next offline receipt takes the number after the register's counter:
  // one the journal already holds would be printed twice.
  if (!offline_numbers.empty() && reg.offline_ticket_number < offline_numbers.rbegin()->first) {
    findings_.Report("offline numbers", name + " counter " + std::to_string(reg.offline_ticket_number),
                     when + ": " + name + " offline_ticket_number is " + std::to_string(reg.offline_ticket_number) +
                         " but its journal holds offline receipt number " +
                         std::to_string(offline_numbers.rbegin()->first));
  }

  const auto compare = [&](const std::string& counter, Cents stored, Cents expected, bool money) {
    const std::string key = name + " " + counter;
    const Cents difference = stored - expected;
    const auto last = last_difference_.find(key);
    const Cents previous = last == last_difference_.end() ? 0 : last->second;
    last_difference_[key] = difference;
    if (difference == 0 || difference == previous) return;
    const auto show = [&](Cents v) { return money ? Money(v) : std::to_string(v); };
    findings_.Report("counters", key + " " + when,
                     when + ": " + name + " " + counter + " is " + show(stored) + " but its journal (" +
                         std::to_string(rows.size()) + " rows) gives " + show(expected) + " (difference " +
                         show(difference) + ")");
  };
  compare("cash_sum", reg.cash_sum, cash, true);
  compare("revenue", reg.revenue, revenue, true);
  for (std::size_t op = 0; op < non_nullable.size(); ++op) {
    compare("non_nullable_sums[" + std::to_string(op) + "]", reg.non_nullable_sums[op], non_nullable[op], true);
  }
  compare("shift_document_number (shift " + std::to_string(reg.fr_shift_number) + ")", reg.shift_document_number,
          last_document + 1, false);
}

// Every sale and placement answered 0 is in its register's journal once,
// found by its kind and own amount, with the numbers the client was told (a
// sale's offline receipt number too, or none) and its amount as cash; every
// shift close answered 0 is journaled once under the numbers it was
// answered with. A withdrawal that empties the drawer may be the one a
// close made by itself, whose amount is the drawer's and may be a client's
// too: where a client's amount finds more than one row, such a withdrawal
// is not counted among them.
void CrashTest::CheckAnsweredDocuments(const std::string& when,
                                       const std::map<uint32_t, const RegisterRow*>& registers,
                                       const std::map<int64_t, std::vector<const JournalRow*>>& journal) {
  namespace msg = proto::message;
  // By register key, command, operation and amount.
  std::map<std::tuple<int64_t, int, int, Cents>, std::vector<const JournalRow*>> by_amount;
  std::set<const JournalRow*> emptying;
  std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<const JournalRow*>> closes;
  for (const auto& kv : journal) {
    Cents cash = 0;
    for (const JournalRow* row : kv.second) {
      if (!row->decoded) continue;
      cash += row->request.cash_change;
      if (row->command == msg::COMMAND_TICKET || row->command == msg::COMMAND_MONEY_PLACEMENT) {
        by_amount[{kv.first, row->command, row->request.operation, row->request.total}].push_back(row);
        if (row->command == msg::COMMAND_MONEY_PLACEMENT && row->request.operation == kWithdrawalOperation &&
            cash == 0) {
          emptying.insert(row);
        }
      } else if (row->command == msg::COMMAND_CLOSE_SHIFT) {
        closes[{kv.first, row->shift, row->document}].push_back(row);
      }
    }
  }
  for (const SentDocument& sent : Sent()) {
    if (!sent.AnsweredOk() || sent.kind == Kind::kXReport) continue;
    const auto reg = registers.find(sent.ofd_id);
    if (reg == registers.end()) continue;  // reported with the registers
    const std::string numbers = "shift " + std::to_string(sent.shift) + " document " + std::to_string(sent.document);
    const bool close = sent.kind == Kind::kZReport;
    std::string what = close                       ? "shift close"
                       : sent.kind == Kind::kSale    ? "receipt"
                       : sent.kind == Kind::kDeposit ? "cash deposit"
                                                     : "cash withdrawal";
    if (!close) what += " of " + Money(sent.amount);
    what += " on register " + std::to_string(sent.ofd_id) + ", answered 0 as " + numbers +
            (sent.offline_number != 0 ? " offline number " + std::to_string(sent.offline_number)
                                      : std::string(sent.is_offline ? " offline" : ""));
    const std::string key = close ? std::to_string(sent.ofd_id) + " " + numbers : std::to_string(sent.amount);
    std::vector<const JournalRow*> found;
    if (close) {
      const auto it = closes.find({reg->second->id, sent.shift, sent.document});
      if (it != closes.end()) found = it->second;
    } else {
      const int command = sent.kind == Kind::kSale ? msg::COMMAND_TICKET : msg::COMMAND_MONEY_PLACEMENT;
      const auto it = by_amount.find({reg->second->id, command, OperationOf(sent.kind), sent.amount});
      if (it != by_amount.end()) found = it->second;
      if (found.size() > 1) {
        std::vector<const JournalRow*> kept;
        for (const JournalRow* row : found) {
          if (emptying.count(row) == 0) kept.push_back(row);
        }
        if (!kept.empty()) found = kept;
      }
    }
    if (found.empty()) {
      findings_.Report("answered document", key, when + ": the " + what + ", is not in the journal");
      continue;
    }
    if (found.size() > 1) {
      std::string list;
      for (const JournalRow* row : found) list += " " + RowText(*row);
      findings_.Report("answered document", key, when + ": the " + what + ", is journaled more than once:" + list);
      continue;
    }
    if (close) continue;
    const JournalRow& row = *found.front();
    const Cents cash = sent.kind == Kind::kWithdrawal ? -sent.amount : sent.amount;
    if (row.shift != sent.shift || row.document != sent.document || row.request.cash_change != cash ||
        row.request.offline_number != sent.offline_number) {
      findings_.Report("answered document", key,
                       when + ": the " + what + ", is journaled as " + RowText(row) + " with cash " +
                           Money(row.request.cash_change) + " and offline receipt number " +
                           std::to_string(row.request.offline_number));
    }
  }
}

// The operator's side: no two different requests with one (shift, document)
// number of a register, and no document the register's journal lacks (same
// kind, numbers, request number and total).
void CrashTest::CheckOperator(const std::string& when, const std::map<uint32_t, const RegisterRow*>& registers,
                              const std::map<int64_t, std::vector<const JournalRow*>>& journal) {
  const auto describe = [](const OperatorDocument& d) {
    return "request " + std::to_string(d.req_num) + " command " + std::to_string(d.request.command) + " total " +
           Money(d.request.total);
  };
  // Decoded once for both checks below: a long run's operator holds many
  // thousands of requests.
  const std::vector<OperatorDocument> requests = OperatorRequests(api_.ofd);
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<OperatorDocument>> documents;
  std::set<decltype(std::declval<OperatorDocument>().Key())> seen;
  const auto numbers_text = [](uint32_t ofd_id, uint32_t shift, uint32_t document) {
    return "register " + std::to_string(ofd_id) + " shift " + std::to_string(shift) + " document " +
           std::to_string(document);
  };
  // The operator receives a register's documents in the order of their
  // numbers: a document sent while one before it still waits in the
  // register's queue, or a queue sent out of order, arrives after a higher
  // number. A document sent again arrives late by nature; it counts where
  // it first arrived.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> highest;  // by register: shift and document
  for (const OperatorDocument& d : requests) {
    if (!IsNumberedDocument(static_cast<uint32_t>(d.request.command))) continue;
    if (!seen.insert(d.Key()).second) continue;  // the same request again
    auto& numbered_alike = documents[{d.ofd_id, d.request.shift, d.request.document}];
    if (numbered_alike.empty()) {
      const std::pair<uint32_t, uint32_t> position{d.request.shift, d.request.document};
      const auto before = highest.find(d.ofd_id);
      if (before == highest.end()) {
        highest.emplace(d.ofd_id, position);
      } else if (position < before->second) {
        const std::string numbers = numbers_text(d.ofd_id, d.request.shift, d.request.document);
        findings_.Report("operator: documents out of order", numbers,
                         when + ": the operator received " + numbers + " (" + describe(d) +
                             ") after shift " + std::to_string(before->second.first) + " document " +
                             std::to_string(before->second.second) + " of the register");
      } else {
        before->second = position;
      }
    }
    numbered_alike.push_back(d);
  }
  // No request number of a register goes with two requests: an operator
  // takes a number it knows for a request sent again, and answers it as it
  // answered it the first time. A request sent again keeps its number and
  // its document's numbers.
  struct NumberUse {
    std::tuple<int, uint32_t, uint32_t> request;  // command, shift, document
    std::size_t at;                               // among the register's requests
  };
  std::map<std::pair<uint32_t, uint32_t>, NumberUse> number_uses;  // by register and number
  std::map<uint32_t, std::size_t> requests_of;                      // by register
  for (const OperatorDocument& r : requests) {
    const std::size_t at = requests_of[r.ofd_id]++;
    const NumberUse use{std::make_tuple(r.request.command, r.request.shift, r.request.document), at};
    const auto [last, first] = number_uses.try_emplace({r.ofd_id, r.req_num}, use);
    if (!first && last->second.request != use.request && at - last->second.at < kRequestNumberSpan) {
      const auto& [command, shift, document] = last->second.request;
      findings_.Report("operator: one request number, two requests",
                       std::to_string(r.ofd_id) + " " + std::to_string(r.req_num) + " " + std::to_string(at),
                       when + ": register " + std::to_string(r.ofd_id) + " sent request " + std::to_string(r.req_num) +
                           " for command " + std::to_string(r.request.command) + " shift " +
                           std::to_string(r.request.shift) + " document " + std::to_string(r.request.document) +
                           ", a number it had sent for command " + std::to_string(command) + " shift " +
                           std::to_string(shift) + " document " + std::to_string(document));
    }
    last->second = use;
  }
  // The journal's rows by register key and numbers: with every document
  // looked for among all its register's rows, a long run's checks would
  // take time that grows with the square of the receipts.
  std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<const JournalRow*>> numbered;
  for (const auto& kv : journal) {
    for (const JournalRow* row : kv.second) numbered[{kv.first, row->shift, row->document}].push_back(row);
  }
  for (const auto& kv : documents) {
    const uint32_t ofd_id = std::get<0>(kv.first);
    const std::string numbers = numbers_text(ofd_id, std::get<1>(kv.first), std::get<2>(kv.first));
    if (kv.second.size() > 1) {
      std::string list;
      for (const auto& d : kv.second) list += (list.empty() ? "" : " and ") + describe(d);
      findings_.Report("operator: one number, two documents", numbers + " " + std::to_string(kv.second.size()),
                       when + ": the operator received " + std::to_string(kv.second.size()) +
                           " different requests for " + numbers + ": " + list);
    }
    const auto reg = registers.find(ofd_id);
    if (reg == registers.end()) continue;
    const auto rows = numbered.find({reg->second->id, std::get<1>(kv.first), std::get<2>(kv.first)});
    for (const auto& d : kv.second) {
      bool journaled = false;
      std::string instead;
      if (rows != numbered.end()) {
        for (const JournalRow* row : rows->second) {
          if (row->req_num == d.req_num && row->command == d.request.command && row->request.total == d.request.total) {
            journaled = true;
          } else {
            instead += " " + RowText(*row);
          }
        }
      }
      if (!journaled) {
        findings_.Report("operator: document not in the journal", numbers + " " + std::to_string(d.req_num),
                         when + ": the operator holds " + numbers + " (" + describe(d) + ") that the journal lacks" +
                             (instead.empty() ? "" : "; the journal has" + instead));
      }
    }
  }
}

void CrashTest::RunKills(const char* test, const char* kill_name, int kills, int seconds, unsigned seed) {
  std::printf("%s: %d %ss, time limit %d s, seed %u (BREVANTO_CRASH_SEED to repeat)\n", test, kills, kill_name,
              seconds, seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_delay(0, kMaxKillDelayMs);
  std::uniform_int_distribution<int> targeted_kill_delay(0, kMaxTargetedKillDelayUs);
  // Before a targeted kill, no answer is lost by chance: the register would
  // be offline by then, not sending to the operator.
  const auto lose_answers_until = [&](int kill) {
    ledger_.LoseAnswers(kLosingOfdId, kill % kTargetedKillEvery == 0 ? 0 : kLostAnswersPerMille,
                        seed + static_cast<unsigned>(kill));
  };
  lose_answers_until(1);
  std::map<std::string, std::pair<int, int>> targeted;  // by name: landed, tried

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(seconds);
  StartClients();
  int done = 0;
  int kills_with_findings = 0;
  bool running = true;
  for (int kill = 1; kill <= kills && Clock::now() < deadline; ++kill) {
    // Mostly the kill lands while receipts flow; now and then while the
    // registers are still being brought in line with the operator.
    // (The registers of the first run are ready once saved.)
    if (kill > 1 && kill % kEarlyKillEvery != 0) WaitForRegistersReady(std::chrono::seconds(10));
    bool landed = false;
    if (kill % kTargetedKillEvery == 0) {
      const TargetedKill& target =
          kTargetedKills[static_cast<std::size_t>(kill / kTargetedKillEvery - 1) % std::size(kTargetedKills)];
      ++targeted[target.name].second;
      // The other clients hold back meanwhile, the other client of that
      // register too, and the replays of the queues they left end first:
      // any commit that waits for the disk would flush what the register
      // wrote just before, so a power cut could not show a flush the
      // register skipped.
      alone_ = kLosingClient;
      WaitForNoOfflineRegister(std::chrono::seconds(3));
      // A register still offline sends nothing before its replay: the waits
      // are bounded, and the kill then comes as any other. The operator
      // acts on the client's next document once the client has taken it up,
      // so the one it was sending meanwhile is answered as usual.
      next_kind_ = static_cast<int>(target.kind);
      const auto pick_up_deadline = Clock::now() + std::chrono::seconds(2);
      while (next_kind_ != -1 && Clock::now() < pick_up_deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      if (next_kind_.exchange(-1) == -1) {
        const std::size_t lost = ledger_.LostAnswers();
        const std::size_t received = ledger_.Received(kLosingOfdId, target.command);
        if (target.answer == Answer::kLost) {
          ledger_.LoseNextAnswer(target.command);
          landed = ledger_.WaitForLostAnswer(lost, std::chrono::seconds(2));
        } else {
          ledger_.HoldNextAnswer(target.command, std::chrono::milliseconds(kHeldAnswerMs));
          landed = ledger_.WaitForReceived(kLosingOfdId, target.command, received, std::chrono::seconds(2));
        }
      }
      if (landed) ++targeted[target.name].first;
    }
    if (landed) {
      std::this_thread::sleep_for(std::chrono::microseconds(targeted_kill_delay(random)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_delay(random)));
    }
    KillHard();
    alone_ = -1;
    ++done;
    // Lets the operator's threads record what reached them before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = findings_.Total();
    Check(std::string("after ") + kill_name + " " + std::to_string(kill), false);
    if (findings_.Total() > before) ++kills_with_findings;
    if (!Restart()) {
      running = false;
      ADD_FAILURE() << "the service did not start again after " << kill_name << " " << kill << ":\n"
                    << api_.service.Output();
      break;
    }
    lose_answers_until(kill + 1);
  }
  const double kill_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(done, kills) << "only " << done << " of " << kills << " " << kill_name << "s within " << seconds << " s";
  StopClients();
  const std::size_t lost_answers = ledger_.LostAnswers();
  ledger_.LoseAnswers(0, 0, 0);

  // The queues drain: every run of the service replays its offline
  // registers soon after it starts. Between rounds the service stops so the
  // journal can be read; the rounds end once every row has its answer, or
  // when two rounds in a row answered nothing more.
  const auto drain_deadline = Clock::now() + std::chrono::seconds(90);
  int rounds = 0;
  std::size_t pending = std::numeric_limits<std::size_t>::max();
  int idle_rounds = 0;
  while (running) {
    ++rounds;
    WaitForRegistersReady(std::chrono::seconds(10));
    WaitForNoOfflineRegister(std::chrono::seconds(20));
    api_.service.Kill();
    const DatabaseSnapshot db = ReadDatabase(api_.service.app_folder());
    const auto now_pending = static_cast<std::size_t>(
        std::count_if(db.journal.begin(), db.journal.end(), [](const JournalRow& row) { return !row.is_processed; }));
    idle_rounds = now_pending < pending ? 0 : idle_rounds + 1;
    pending = now_pending;
    if (pending == 0 || idle_rounds >= 2 || Clock::now() >= drain_deadline) break;
    running = Restart();
  }
  Check("at the end", true);

  // Outcomes by kind of document, in the order of the kinds.
  std::map<Kind, std::pair<std::size_t, std::map<std::string, int>>> outcomes;
  for (const auto& d : Sent()) {
    const std::string outcome = d.http_status == 0 ? "no answer"
                                : d.AnsweredOk()   ? (d.is_offline ? "0 offline" : "0")
                                                   : "code " + std::to_string(d.code);
    ++outcomes[d.kind].first;
    ++outcomes[d.kind].second[outcome];
  }
  std::string outcome_text;
  for (const auto& [kind, counts] : outcomes) {
    outcome_text += std::string("\n    ") + KindName(kind) + ": " + std::to_string(counts.first) + " (";
    std::string list;
    for (const auto& kv : counts.second) {
      list += (list.empty() ? "" : ", ") + kv.first + ": " + std::to_string(kv.second);
    }
    outcome_text += list + ")";
  }
  std::string targeted_text;
  for (const auto& [name, counts] : targeted) {
    targeted_text += (targeted_text.empty() ? " " : ", ") + std::to_string(counts.first) + " of " +
                     std::to_string(counts.second) + " " + name;
  }
  const auto documents = OperatorDocuments(api_.ofd);
  std::printf(
      "%s: %d %ss in %.1f s, %d drain round(s), %.1f s in all; %d of them found a new fault\n"
      "  documents sent:%s\n"
      "  operator: %zu requests of numbered documents, %zu answers lost\n"
      "  targeted %ss:%s\n"
      "  findings: %s\n",
      test, done, kill_name, kill_seconds, rounds, std::chrono::duration<double>(Clock::now() - started).count(),
      kills_with_findings, outcome_text.c_str(), documents.size(), lost_answers, kill_name, targeted_text.c_str(),
      findings_.Summary().c_str());
  for (const auto& raw : malformed_answers_) ADD_FAILURE() << "an answer 0 without its numbers: " << raw;
}

int TimeLimitSeconds(int kills) {
  return static_cast<int>(EnvNumber("BREVANTO_CRASH_SECONDS", 60 + 8 * static_cast<unsigned long>(kills)));
}
unsigned Seed() { return static_cast<unsigned>(EnvNumber("BREVANTO_CRASH_SEED", std::random_device{}())); }
int Kills() { return std::max(1, static_cast<int>(EnvNumber("BREVANTO_CRASH_KILLS", 30))); }

TEST_F(CrashTest, KilledServiceKeepsEveryDocumentAndTellsOneStory) {
  const int kills = Kills();
  RunKills("crash test", "kill", kills, TimeLimitSeconds(kills), Seed());
}

class PowerCutTest : public CrashTest {
 protected:
  PowerCutTest() : CrashTest(true) {}
  void SetUp() override {
#ifndef BREVANTO_POWER_CUT_SHIM
    GTEST_SKIP() << "no power cuts in a sanitizer build: the flush-copying library cannot be preloaded there";
#endif
    CrashTest::SetUp();
  }
};

TEST_F(PowerCutTest, PowerCutKeepsEveryAnsweredDocumentAndTellsOneStory) {
  const int cuts = std::max(1, static_cast<int>(EnvNumber("BREVANTO_CRASH_POWER_CUTS", Kills() / 2)));
  RunKills("power-cut test", "power cut", cuts, TimeLimitSeconds(cuts), Seed());
}

}  // namespace
}  // namespace brevanto::crash
