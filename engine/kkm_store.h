// Writing a register object's row of table TKKMObject.
#ifndef BREVANTO_ENGINE_KKM_STORE_H_
#define BREVANTO_ENGINE_KKM_STORE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/db_connection.h"

class TKKMObject;
struct TKKMCounters;

// The object's row text: its compact JSON without "ID". Made on the calling
// thread, which holds the register.
std::string KKMObjectStoredJSON(const TKKMObject& kkm);

// The same row text with the members of `counters` in place of the
// register's own (the row as it will be once the register takes them).
std::string KKMObjectStoredJSON(const TKKMObject& kkm, const TKKMCounters& counters);

// Rewrites the row `id` with `json`. Errors are raised, a missing row among
// them (EDBError "The register's row is missing"): the caller's transaction
// must not commit counters that no row holds.
void UpdateKKMObjectRowText(TDBConnection& connection, int32_t id, const std::string& json);

// Saves the whole object: inserts a row and takes its key when the object's
// ID is 0, else rewrites its row. False (and a database-log line) on failure.
bool SaveKKMObjectRow(TDBConnection& connection, TKKMObject& kkm);

// Sets the member `req_num` of the stored row `id`, and `ofd_token` when
// one is given, in one transaction (or in the caller's, when one is active
// on the connection), leaving every other member as stored. A row that is
// gone, or whose JSON is no object, has no members to set and is left as it
// is. Errors are raised.
void StoreKKMLinkCounters(TDBConnection& connection, int32_t id, uint16_t req_num,
                          std::optional<uint32_t> ofd_token);

#endif  // BREVANTO_ENGINE_KKM_STORE_H_
