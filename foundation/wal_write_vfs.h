#pragma once

// A file layer under the engine that writes a transaction's frames to the
// write-ahead log with two system calls, where the engine makes two per
// page (the frame's 24-byte header, then the page).
//
// The layer gathers the log's writes while they run on from one another.
// When the header of the frame that commits the transaction comes, it
// writes all it gathered with it in one call, and the commit frame's page
// goes straight after. Anything else that touches the log (a read, a size,
// a sync, a truncation, a close, a write elsewhere in the file or of a
// shape not known here) first writes out what was gathered. A commit
// therefore returns with every one of its frames in the file, as before;
// frames gathered and not yet written belong to a transaction that has not
// committed, which no other connection reads, and are dropped if it is
// rolled back. Every other file passes straight through.

#include <cstdint>

namespace brevanto {

// The name of the layer, registered on first use over the platform's
// default file system; pass it to sqlite3_open_v2.
const char* WalWriteVfsName();

// Writes the layer has made to log files since the process started.
uint64_t WalWriteVfsLogWrites();

}  // namespace brevanto
