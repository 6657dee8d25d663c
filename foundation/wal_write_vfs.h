#pragma once

// A file layer under the engine that writes a transaction's log frames to
// the write-ahead log with one system call instead of two per page.
//
// The engine writes each frame as two writes (its 24-byte header, then the
// page). The layer gathers the writes of the log while they run on from
// one another and hands them to the file as one write when the frame that
// commits the transaction is complete, and before anything else touches
// the log (a read, a size, a sync, a truncation, a close, a write elsewhere
// in the file). A commit therefore returns with every one of its frames in
// the file, as before; frames gathered and not yet written belong to a
// transaction that has not committed, which no other connection reads.
// Every other file passes straight through.

#include <cstdint>

namespace brevanto {

// The name of the layer, registered on first use over the platform's
// default file system; pass it to sqlite3_open_v2.
const char* WalWriteVfsName();

// Writes the layer has made to log files since the process started.
uint64_t WalWriteVfsLogWrites();

}  // namespace brevanto
