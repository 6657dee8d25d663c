// What the service's database file holds, read by the test process with the
// project's own database layer while the service is not running: the result
// of the engine's integrity check, every register row and every journal row
// with its request decoded.
#ifndef BREVANTO_TESTS_CRASH_DATABASE_SNAPSHOT_H_
#define BREVANTO_TESTS_CRASH_DATABASE_SNAPSHOT_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brevanto::crash {

// Amounts are kept in whole hundredths, so sums compare exactly.
using Cents = int64_t;

// The numbers and money of a fiscal document, from an encoded request
// envelope: a receipt, a cash deposit or withdrawal, an X report or a shift
// close (Z report).
struct Document {
  int command = -1;       // envelope command
  int operation = -1;     // receipt or money placement operation
  uint32_t shift = 0;     // the shift number it carries
  uint32_t document = 0;  // the document number it carries (0: none, an X report)
  Cents total = 0;        // a receipt's amounts.total, a placement's sum
  Cents cash_kept = 0;    // a receipt's amounts.taken - amounts.change
  // What it does to the register's cash: the cash a sale kept, a deposit's
  // sum, a withdrawal's sum negated.
  Cents cash_change = 0;
  // What it does to the shift's revenue: a receipt's total, negated when
  // money goes out.
  Cents revenue_change = 0;
  uint32_t offline_number = 0;  // ticket offline_ticket_number (0: none)
  // A shift close: the cash and revenue its Z report states.
  Cents z_cash = 0;
  Cents z_revenue = 0;
};

// Decodes `bytes` as a request envelope. False, with the decoder's message
// in `error`, when they do not decode.
bool DecodeDocument(const std::string& bytes, Document& document, std::string& error);

struct JournalRow {
  int64_t id = 0;
  int64_t kkm_id = 0;
  int command = 0;
  int64_t shift = 0;     // column fr_shift_number
  int64_t document = 0;  // column shift_document_number
  bool is_offline = false;
  bool is_processed = false;
  int64_t req_num = 0;
  bool decoded = false;
  std::string decode_error;
  Document request;  // request_data decoded
};

struct RegisterRow {
  int64_t id = 0;  // key of the row: the journal's kkm_id
  uint32_t ofd_id = 0;
  int shift_state = 0;
  int64_t fr_shift_number = 0;
  int64_t shift_document_number = 0;
  Cents cash_sum = 0;
  Cents revenue = 0;
  std::array<Cents, 4> non_nullable_sums{};
  bool is_offline = false;
  int64_t offline_ticket_number = 0;  // the last offline receipt number given
  std::string parse_error;  // not empty when the stored JSON did not read
};

struct DatabaseSnapshot {
  std::string path;
  // Empty when everything below was read; the reason otherwise.
  std::string error;
  // The rows of PRAGMA integrity_check joined by new lines ("ok" when sound).
  std::string integrity;
  std::vector<RegisterRow> registers;
  std::vector<JournalRow> journal;  // in ID order
};

// Reads the one database file the service keeps in `app_folder`. The
// service must not be running. Every connection the read opened is closed
// again before it returns, so the service finds the file as it left it
// (apart from the write-ahead log, which closing the last connection folds
// into the file).
DatabaseSnapshot ReadDatabase(const std::string& app_folder);

// Whole hundredths of a stored amount.
Cents ToCents(double amount);

}  // namespace brevanto::crash

#endif  // BREVANTO_TESTS_CRASH_DATABASE_SNAPSHOT_H_
