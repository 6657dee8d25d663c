// The queued logging method: a queue of pending lines (each a compact JSON
// TLogRecord) and the log writer thread that empties it.
//
// The writer thread runs for the life of the foundation even though nothing
// selects the queued method: each pass of its loop is one hand-off to the
// main thread (take the queue's count and its first entry) and, when the
// queue was empty, a 1 ms sleep.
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

// Queues a record (on the main thread, through the hand-off). Without a
// queue (before start-up, after shut-down) the line is dropped.
void QueueLogRecord(TLogType log_type, std::chrono::system_clock::time_point when, const std::string& file_name,
                    const std::string& text);

// The compact JSON of a queued record (LogDate in UTC with the Z suffix) and
// back. ParseLogRecord throws on a malformed entry.
std::string LogRecordToJson(const TLogRecord& record);
TLogRecord ParseLogRecord(const std::string& json);

// Creates the queue and starts the writer thread / tells the thread to end,
// waits for it while serving hand-offs, then frees the queue. Main thread.
void StartLogWriter();
void StopLogWriter();
bool LogWriterRunning();
// Number of queued entries (main thread).
std::size_t LogQueueCount();

#endif  // BREVANTO_FOUNDATION_LOG_QUEUE_H_
