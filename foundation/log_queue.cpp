#include "foundation/log_queue.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "foundation/logging.h"
#include "foundation/synchronize.h"

namespace {

// Touched on the main thread only (through the hand-off).
std::unique_ptr<std::deque<std::string>> g_log_queue;  // LogQueue

std::thread g_writer;  // LogWriterThread
std::atomic<bool> g_terminate{false};

std::string ToUtcText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

std::chrono::system_clock::time_point FromUtcText(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    throw std::runtime_error("Invalid log date: " + text);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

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
  if (have && record.LogDate.time_since_epoch().count() > 0) {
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
  nlohmann::ordered_json j;
  j["LogType"] = static_cast<int>(record.LogType);
  j["LogDate"] = ToUtcText(record.LogDate);
  j["FileName"] = record.FileName;
  j["Data"] = record.Data;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TLogRecord ParseLogRecord(const std::string& json) {
  const auto j = nlohmann::ordered_json::parse(json);
  TLogRecord r;
  r.LogType = static_cast<TLogType>(j.at("LogType").get<int>());
  r.LogDate = FromUtcText(j.at("LogDate").get<std::string>());
  r.FileName = j.at("FileName").get<std::string>();
  r.Data = j.at("Data").get<std::string>();
  return r;
}

void QueueLogRecord(TLogType log_type, std::chrono::system_clock::time_point when, const std::string& file_name,
                    const std::string& text) {
  TLogRecord record;
  record.LogType = log_type;
  record.LogDate = when;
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
