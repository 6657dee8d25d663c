#include "foundation/log_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/logging.h"

namespace {

// The queue and the writer's state, under one lock; the writer sleeps on
// `has_work` until a line is queued or it is told to end.
struct TLogQueueState {
  std::mutex mu;
  std::condition_variable has_work;
  std::unique_ptr<std::deque<std::string>> queue;  // LogQueue
  bool terminate = false;
};

TLogQueueState& QueueState() {
  static TLogQueueState state;
  return state;
}

std::thread g_writer;  // LogWriterThread

void WriteEntry(const std::string& entry) {
  TLogRecord record;
  try {
    record = ParseLogRecord(entry);
  } catch (const std::exception&) {
    return;  // a malformed entry is dropped without a word
  }
  if (record.LogDate.value > 0) {
    const std::string line = FormatLogLine(record.LogDate, record.Data);
    WriteLogToScreen(line, record.LogType);
    WriteLogToFile(record.FileName, line, record.LogType);
  }
}

// Writes the queued lines one by one, in the order queued; the lines still
// queued when the thread is told to end are written before it ends.
void WriterBody() {
  TLogQueueState& s = QueueState();
  try {
    for (;;) {
      std::string entry;
      {
        std::unique_lock<std::mutex> lock(s.mu);
        s.has_work.wait(lock, [&s] { return s.terminate || (s.queue && !s.queue->empty()); });
        if (!s.queue || s.queue->empty()) return;
        entry = std::move(s.queue->front());
        s.queue->pop_front();
      }
      WriteEntry(entry);
    }
  } catch (...) {
    // Nothing may leave a thread body. The thread ends; logging goes on
    // through the direct method.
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
  TLogQueueState& s = QueueState();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.queue) return;
    s.queue->push_back(std::move(entry));
  }
  s.has_work.notify_one();
}

void StartLogWriter() {
  if (g_writer.joinable()) return;
  TLogQueueState& s = QueueState();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.queue = std::make_unique<std::deque<std::string>>();
    s.terminate = false;
  }
  g_writer = std::thread(WriterBody);
}

void StopLogWriter() {
  TLogQueueState& s = QueueState();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.terminate = true;
  }
  s.has_work.notify_all();
  if (g_writer.joinable()) g_writer.join();
  std::lock_guard<std::mutex> lock(s.mu);
  s.queue.reset();
}

bool LogWriterRunning() { return g_writer.joinable(); }

std::size_t LogQueueCount() {
  TLogQueueState& s = QueueState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.queue ? s.queue->size() : 0;
}
