// The queued logging method: a queue of pending lines (each a compact JSON
// TLogRecord) and the log writer thread that empties it.
//
// The writer thread runs for the life of the foundation even though nothing
// selects the queued method. It sleeps until a line is queued and takes the
// entries in the order queued; the queue has its own lock, so neither side
// needs the main thread.
#ifndef BREVANTO_FOUNDATION_LOG_QUEUE_H_
#define BREVANTO_FOUNDATION_LOG_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "foundation/datetime.h"
#include "foundation/json_fields.h"
#include "foundation/log_types.h"

// One pending line.
struct TLogRecord {
  TLogType LogType = ltGeneral;
  TDateTime LogDate;     // the moment of the call, local time
  std::string FileName;  // full path of the log file
  std::string Data;      // the text

  BREVANTO_JSON_FIELDS {
    v("LogType", s.LogType);
    v("LogDate", s.LogDate);
    v("FileName", s.FileName);
    v("Data", s.Data);
  }
};

// Queues a record; callable from any thread. Without a queue (before
// start-up, after shut-down) the line is dropped.
void QueueLogRecord(TLogType log_type, std::chrono::system_clock::time_point when, const std::string& file_name,
                    const std::string& text);

// The compact JSON of a queued record (LogDate in UTC with the Z suffix) and
// back. ParseLogRecord throws on a malformed entry.
std::string LogRecordToJson(const TLogRecord& record);
TLogRecord ParseLogRecord(const std::string& json);

// Creates the queue and starts the writer thread / tells the thread to end,
// waits until it has written what was queued, then frees the queue.
void StartLogWriter();
void StopLogWriter();
bool LogWriterRunning();
// Number of queued entries.
std::size_t LogQueueCount();

#endif  // BREVANTO_FOUNDATION_LOG_QUEUE_H_
