#include "foundation/log_queue.h"

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "foundation/logging.h"
#include "foundation/synchronize.h"

namespace {

// Touched on the main thread only (through the hand-off).
std::unique_ptr<std::deque<std::string>> g_log_queue;  // LogQueue

std::thread g_writer;  // LogWriterThread
std::atomic<bool> g_terminate{false};

// One pass of the writer: take the first entry (on the main thread), write it
// here. Returns the queue's count as taken.
std::size_t WriterPass() {
  TLogRecord record;
  bool have = false;
  std::size_t count = 0;
  try {
    RunSynchronized([&] {
      if (!g_log_queue) return;
      count = g_log_queue->size();
      if (count == 0) return;
      std::string entry = std::move(g_log_queue->front());
      g_log_queue->pop_front();
      record = ParseLogRecord(entry);
      have = true;
    });
  } catch (...) {
    // A malformed entry is dropped without a word.
  }
  if (have && record.LogDate.value > 0) {
    const std::string line = FormatLogLine(record.LogDate, record.Data);
    WriteLogToScreen(line, record.LogType);
    WriteLogToFile(record.FileName, line, record.LogType);
  }
  return count;
}

void WriterBody() {
  try {
    while (!g_terminate.load()) {
      if (WriterPass() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (...) {
    // The thread ends; logging goes on through the direct method.
  }
}

}  // namespace

std::string LogRecordToJson(const TLogRecord& record) {
  return ToJSONText(record, /*ident=*/false, /*universal_time=*/true);
}

TLogRecord ParseLogRecord(const std::string& json) { return RecordFromJSONText<TLogRecord>(json); }

void QueueLogRecord(TLogType log_type, std::chrono::system_clock::time_point when, const std::string& file_name,
                    const std::string& text) {
  TLogRecord record;
  record.LogType = log_type;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  record.LogDate = UnixToLocal(ms / 1000, static_cast<int>(ms % 1000));
  record.FileName = file_name;
  record.Data = text;
  std::string entry = LogRecordToJson(record);
  RunSynchronized([&] {
    if (g_log_queue) g_log_queue->push_back(std::move(entry));
  });
}

void StartLogWriter() {
  if (g_writer.joinable()) return;
  RunSynchronized([] { g_log_queue = std::make_unique<std::deque<std::string>>(); });
  g_terminate.store(false);
  g_writer = std::thread(WriterBody);
}

void StopLogWriter() {
  g_terminate.store(true);
  // The writer may be waiting in a hand-off: keep serving while it ends.
  JoinWhileProcessingSynchronized(g_writer);
  RunSynchronized([] { g_log_queue.reset(); });
}

bool LogWriterRunning() { return g_writer.joinable(); }

std::size_t LogQueueCount() {
  std::size_t n = 0;
  RunSynchronized([&] { n = g_log_queue ? g_log_queue->size() : 0; });
  return n;
}
