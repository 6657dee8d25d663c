// Finding the stored rows of registers (table TKKMObject).
//
// A row is a register's compact JSON, and that JSON also carries text the
// client chose (custom_data, names). So a row is kept only when the parsed
// top-level members of its own object have the values asked for; a text
// pattern in the SQL only narrows the rows read and never decides. No value
// nested in one register's row can make it pass for another register, and
// the order of the rows changes nothing.
#ifndef BREVANTO_SERVICE_KKM_LOOKUP_H_
#define BREVANTO_SERVICE_KKM_LOOKUP_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/json_value.h"
#include "foundation/uDBUtils.h"

// One condition on a top-level member: `key` (found as the object reader
// finds it) must hold `value`, a number or a Boolean.
struct TKKMRowMatch {
  std::string key;
  TJSONValue value;
};

// One stored register: its row key and its stored JSON object (without
// "ID").
struct TStoredKKMRow {
  int64_t ID = 0;
  TJSONValue object;
};

// Every row of table TKKMObject whose stored JSON is an object meeting all
// of `matches` (every row for none), in the order of their keys. Rows that
// are no JSON object are skipped. Database errors are raised.
std::vector<TStoredKKMRow> FindKKMRows(TDBConnection& connection, const std::vector<TKKMRowMatch>& matches);

// The condition that names one register by its own ofd_id.
TKKMRowMatch KKMRowWithOfdId(uint32_t ofd_id);

// The row each register was last found in, so that a register is read by
// its row's key: searching every register's row made each request cost
// more with every register stored, because the rows are read and decrypted
// again after each commit to the file. A remembered row is used only when
// it still holds that register (another instance or a hand may have changed
// the table); otherwise the register is searched for again. Row keys are
// never reused, and a register gets a new row only when it has none, so
// the remembered row is the one a search would find first. Only registers
// found are remembered. Thread-safe.
class TKKMRowKeys {
 public:
  // The register's own row, as the first of FindKKMRows(connection,
  // {KKMRowWithOfdId(ofd_id)}); none when it has none. Database errors are
  // raised.
  std::optional<TStoredKKMRow> Find(TDBConnection& connection, uint32_t ofd_id);
  // Notes a row read from the table, a register's stored JSON with its "ID"
  // member added (rows that name no register are passed over). Of two rows
  // of one register the first, as a search would find it, is kept.
  void Remember(const TJSONValue& stored);

 private:
  std::mutex FLock;
  std::unordered_map<uint32_t, int64_t> FRowIds;  // guarded by FLock
};

#endif  // BREVANTO_SERVICE_KKM_LOOKUP_H_
