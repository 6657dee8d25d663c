/*
 * Tests the log queue: a record's round trip through its compact JSON form, and the writer thread
 * that appends queued lines to their files. Each queue test uses a temporary home and saved
 * settings, starts the writer, logs, stops or waits for the writer, reads the file, then restores
 * the settings.
 */
#include "foundation/log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/synchronize.h"
#include "tests/support/temp_home.h"

namespace {

// Reads in binary so the "\r\n" line ends stay as written; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(LogRecord, CompactJsonWithUniversalTimeAndBack) {
  TLogRecord r;
  r.LogType = ltError;
  r.LogDate = EncodeDateTime(2024, 3, 5, 10, 20, 30, 456);
  r.FileName = "/x/y.log";
  r.Data = "line \"one\"\n";
  const std::string json = LogRecordToJson(r);
  // rfind at position 0 tests a prefix: the JSON starts with the type as a number.
  EXPECT_EQ(json.rfind("{\"LogType\":2,\"LogDate\":\"", 0), 0u) << json;
  // The date text ends with Z, and the quotes and newline in Data come out escaped.
  EXPECT_NE(json.find("Z\",\"FileName\":\"/x/y.log\",\"Data\":\"line \\\"one\\\"\\n\"}"), std::string::npos) << json;
  const TLogRecord back = ParseLogRecord(json);
  EXPECT_EQ(back.LogType, ltError);
  EXPECT_EQ(FormatISODateTime(back.LogDate), "2024-03-05T10:20:30.456");
  EXPECT_EQ(back.FileName, r.FileName);
  EXPECT_EQ(back.Data, r.Data);
}

TEST(LogQueue, QueuedLinesAreWrittenByTheWriterThread) {
  TTempHome home;
  const TSettings saved = FSettings;
  FSettings.log_level_to_file = llAll;
  FSettings.log_level_to_screen = llNone;
  StartLogWriter();
  LogMethod = lmStream;
  const std::string file = GetLogFileName("queued");
  WriteLog(file, "first", ltInfo);
  WriteLog(file, R"(second {"pin":"1"})", ltError);
  LogMethod = lmStandard;
  // Serves the main thread's synchronized calls until the second line is in the file, so the read
  // below sees both lines.
  ProcessSynchronizedUntil([&] { return ReadFile(file).find("second") != std::string::npos; });
  StopLogWriter();
  const std::string text = ReadFile(file);
  const auto first = text.find("]: first\r\n");
  // The pin value is written masked as "***".
  const auto second = text.find(R"(]: second {"pin":"***"})");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  // Nothing comes before the "[" of the first stamp.
  EXPECT_EQ(text.rfind('[', 0), 0u);
  FSettings = saved;
}

// The time in a queued line is the moment of the call, however much later
// the writer thread writes it; the queue needs no main thread on either side.
TEST(LogQueue, LineTimeIsTheMomentOfTheCall) {
  TTempHome home;
  const TSettings saved = FSettings;
  FSettings.log_level_to_file = llAll;
  FSettings.log_level_to_screen = llNone;
  const std::string file = GetLogFileName("timing");
  // Ninety seconds back, so a stamp taken at write time could not match.
  const auto called = std::chrono::system_clock::now() - std::chrono::seconds(90);
  StartLogWriter();
  QueueLogRecord(ltInfo, called, file, "late");
  // Stopping writes what is still queued.
  StopLogWriter();
  EXPECT_EQ(PendingSynchronizedCalls(), 0u);
  const std::string text = ReadFile(file);
  ASSERT_GE(text.size(), 25u) << text;
  // The stamp fills characters 1 to 23, e.g. "2024-03-05 10:20:30.456"; 25 covers it with both
  // brackets.
  EXPECT_EQ(text.substr(1, 23), FormatLogTime(called)) << text;
  EXPECT_NE(text.find("]: late\r\n"), std::string::npos) << text;
  FSettings = saved;
}
