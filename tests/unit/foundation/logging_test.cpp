#include "foundation/logging.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings.h"
#include "foundation/synchronize.h"
#include "tests/support/file_times.h"
#include "tests/support/main_thread_pump.h"
#include "tests/support/temp_home.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = FSettings; }
  void TearDown() override { FSettings = saved_; }

  void SetLevels(TLogLevel file, TLogLevel screen) {
    FSettings.log_level_to_file = file;
    FSettings.log_level_to_screen = screen;
  }

  TTempHome home_;
  TSettings saved_;
};

}  // namespace

TEST_F(LoggingTest, FileNamesFollowTheAppFolderAndTheDay) {
  const std::string day = Today();
  EXPECT_EQ(GetAppFolder(), home_.app_folder());
  EXPECT_EQ(GetLogFileName("kkm_42"), home_.app_folder() + "/LOGS/" + day + "/" + day + "_kkm_42.log");
  EXPECT_EQ(GetLogFileName("DataBase", "2020-01-02"),
            home_.app_folder() + "/LOGS/2020-01-02/2020-01-02_DataBase.log");
  EXPECT_EQ(GetMainLogFileName(), home_.app_folder() + "/LOGS/" + day + "/" + day + "_Brevanto.log");
  // The day's folder exists; the file does not yet.
  EXPECT_TRUE(std::filesystem::is_directory(home_.app_folder() + "/LOGS/2020-01-02"));
  EXPECT_FALSE(std::filesystem::exists(GetMainLogFileName()));
  EXPECT_EQ(ModeOf(home_.app_folder()), 0700u);
  EXPECT_EQ(ModeOf(home_.app_folder() + "/LOGS"), 0700u);
  EXPECT_EQ(ModeOf(home_.app_folder() + "/LOGS/2020-01-02"), 0700u);
}

TEST_F(LoggingTest, AppFolderIsKeptUntilReset) {
  const std::string first = GetAppFolder();
  TTempHome other;  // changes HOME and resets the cache
  EXPECT_EQ(GetAppFolder(), other.app_folder());
  EXPECT_NE(first, other.app_folder());
}

TEST_F(LoggingTest, LineLayoutInTheFile) {
  SetLevels(llAll, llNone);
  const std::string file = GetLogFileName("t");
  WriteLog(file, "hello", ltInfo);
  WriteLog(file, "two\nlines", ltGeneral);
  const std::string text = ReadFile(file);
  const std::regex layout(
      "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\]: hello\r\n"
      "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\]: two\nlines\r\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_EQ(ModeOf(file), 0600u);
}

struct LevelCase {
  TLogLevel file;
  TLogLevel screen;
  TLogType type;
  bool to_file;
  bool to_screen;
};

class LogLevelTest : public LoggingTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, EachSinkFiltersByItsOwnLevel) {
  const LevelCase& c = GetParam();
  SetLevels(c.file, c.screen);
  const std::string file = GetLogFileName("levels");
  ::testing::internal::CaptureStdout();
  WriteLog(file, "the line", c.type);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::filesystem::exists(file), c.to_file);
  if (c.to_file) {
    EXPECT_NE(ReadFile(file).find("]: the line\r\n"), std::string::npos);
  }
  if (c.to_screen) {
    EXPECT_NE(screen.find("]: the line\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\r'), std::string::npos);
  } else {
    EXPECT_EQ(screen, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelTest,
    ::testing::Values(LevelCase{llAll, llErrors, ltInfo, true, false},
                      LevelCase{llAll, llErrors, ltError, true, true},
                      LevelCase{llAll, llErrors, ltGeneral, true, true},
                      LevelCase{llErrors, llAll, ltInfo, false, true},
                      LevelCase{llNone, llNone, ltError, false, false},
                      LevelCase{llNone, llNone, ltGeneral, false, false},
                      LevelCase{static_cast<TLogLevel>(5), static_cast<TLogLevel>(3), ltError, false, false},
                      LevelCase{llErrors, llNone, ltGeneral, true, false}));

TEST_F(LoggingTest, FailedAppendIsReportedOnTheScreenAsAnError) {
  SetLevels(llAll, llErrors);
  // A folder in place of the file.
  const std::string file = home_.path() + "/folder.log";
  std::filesystem::create_directory(file);
  ::testing::internal::CaptureStdout();
  WriteLog(file, "lost line", ltInfo);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(screen.find("WriteLogToFile exception [system_error][" + file + "]: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("lost line"), std::string::npos);

  // With both levels at llNone not even the report is written.
  SetLevels(llNone, llNone);
  ::testing::internal::CaptureStdout();
  WriteLog(file, "lost line", ltError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LoggingTest, FormattingWithAndWithoutArguments) {
  EXPECT_EQ(FormatLogText("100% %s %d", {}), "100% %s %d");
  EXPECT_EQ(FormatLogText("Method [%s] for kkm_ofd_id = %d", {"SaveRequest", 42}),
            "Method [SaveRequest] for kkm_ofd_id = 42");
  EXPECT_EQ(FormatLogText("%d %u %s %s", {-5, 7u, std::string("t"), 'c'}), "-5 7 t c");
  EXPECT_EQ(FormatLogText("%u", {static_cast<uint64_t>(18446744073709551615ull)}), "18446744073709551615");
  EXPECT_EQ(FormatLogText("%.2f", {1.005}), "1.00");
  // A format that does not fit its arguments keeps the text and the values.
  EXPECT_EQ(FormatLogText("%d", {"abc"}), "%d abc");
  EXPECT_EQ(FormatLogText("%s %s", {"one"}), "%s %s one");

  SetLevels(llAll, llNone);
  WriteMainLogFmt("%s=%d", {"port", 8080}, ltGeneral);
  WriteMainLogFmt("100%s", {}, ltGeneral);
  const std::string text = ReadFile(GetMainLogFileName());
  EXPECT_NE(text.find("]: port=8080\r\n"), std::string::npos);
  EXPECT_NE(text.find("]: 100%s\r\n"), std::string::npos);
}

TEST_F(LoggingTest, SecretsAreMaskedInEveryLine) {
  SetLevels(llAll, llNone);
  WriteMainLog(R"(Request body: {"pin":"1234","kkm_ofd_id":5})", ltInfo);
  const std::string text = ReadFile(GetMainLogFileName());
  EXPECT_EQ(text.find("1234"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"pin":"***","kkm_ofd_id":5})"), std::string::npos) << text;
}

// A line is written by the thread that logs it: a worker logs while the
// main thread serves no hand-off at all.
TEST_F(LoggingTest, ALineFromAWorkerNeedsNoMainThread) {
  SetLevels(llAll, llErrors);
  ASSERT_TRUE(IsMainThread());
  const std::string file = GetLogFileName("worker");
  ::testing::internal::CaptureStdout();
  std::packaged_task<void()> task([&] {
    WriteLog(file, "from a worker", ltInfo);
    WriteMainLogFmt("worker %s", {"error"}, ltError);
  });
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  // Generous: the bound only keeps a broken build from hanging here.
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) ProcessSynchronizedUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  worker.join();
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(finished) << "the worker waited for the main thread";
  EXPECT_NE(ReadFile(file).find("]: from a worker\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(GetMainLogFileName()).find("]: worker error\r\n"), std::string::npos);
  EXPECT_NE(screen.find("]: worker error\n"), std::string::npos) << screen;
}

// The file is opened once and stays open across lines; going back and forth
// between two files opens each once; a new name opens the new file.
TEST_F(LoggingTest, LogFilesStayOpenAcrossLines) {
  SetLevels(llAll, llNone);
  const std::string a = GetLogFileName("open_a");
  const std::string b = GetLogFileName("open_b");
  const TLogIOCounters before = LogIOCounters();
  for (int i = 0; i < 5; ++i) {
    WriteLog(a, "a" + std::to_string(i), ltInfo);
    WriteLog(b, "b" + std::to_string(i), ltInfo);
  }
  EXPECT_EQ(LogIOCounters().file_opens - before.file_opens, 2u);
  const std::string c = GetLogFileName("open_c");
  WriteLog(c, "c", ltInfo);
  WriteLog(a, "a5", ltInfo);
  EXPECT_EQ(LogIOCounters().file_opens - before.file_opens, 3u);
  std::istringstream lines(ReadFile(a));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.find("]: a" + std::to_string(n) + "\r"), std::string::npos) << line;
    ++n;
  }
  EXPECT_EQ(n, 6);
}

// The day folder is looked for on disk once per day, not at every name.
TEST_F(LoggingTest, DayFolderIsCheckedOncePerDay) {
  SetLevels(llAll, llNone);
  GetMainLogFileName();
  const TLogIOCounters before = LogIOCounters();
  for (int i = 0; i < 10; ++i) {
    WriteMainLog("line " + std::to_string(i), ltInfo);
    GetLogFileName("kkm_" + std::to_string(i));
  }
  EXPECT_EQ(LogIOCounters().folder_checks - before.folder_checks, 0u);
  // Another day's folder is another folder.
  GetLogFileName("DataBase", "2020-01-02");
  EXPECT_EQ(LogIOCounters().folder_checks - before.folder_checks, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(home_.app_folder() + "/LOGS/2020-01-02"));
}

// A log file or its whole day folder removed while the service runs comes
// back with the next line; no line after the removal is lost.
TEST_F(LoggingTest, RemovedFileOrFolderIsMadeAgain) {
  SetLevels(llAll, llErrors);
  const std::string file = GetLogFileName("removed");
  WriteLog(file, "first", ltInfo);
  ASSERT_TRUE(std::filesystem::remove(file));
  ::testing::internal::CaptureStdout();
  WriteLog(file, "after the file", ltInfo);
  EXPECT_EQ(ReadFile(file).find("first"), std::string::npos);
  EXPECT_NE(ReadFile(file).find("]: after the file\r\n"), std::string::npos);

  const std::string folder = std::filesystem::path(file).parent_path().string();
  std::filesystem::remove_all(folder);
  // A file never written before, in the removed folder, and the open one.
  const std::string other = GetLogFileName("new_in_removed");
  WriteLog(other, "new file", ltInfo);
  WriteLog(file, "after the folder", ltInfo);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(ReadFile(file).find("]: after the folder\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(other).find("]: new file\r\n"), std::string::npos);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
}

// A line never reads the file's times: where the kernel then gives the next
// write a fine-grained time, every line would mark the file's inode for
// writing, and a flush of the database next to it would wait for that too.
TEST_F(LoggingTest, ALineLeavesTheFileTimesAlone) {
  SetLevels(llAll, llNone);
  const std::string file = GetLogFileName("times");
  WriteLog(file, "first", ltInfo);
  if (!brevanto::test::FineTimesOnDemand(std::filesystem::path(file).parent_path().string())) {
    GTEST_SKIP() << "this kernel stamps file writes with its coarse clock only";
  }
  int n = 0;
  EXPECT_TRUE(brevanto::test::SecondWriteKeepsCoarseTimes(file, [&] { WriteLog(file, std::to_string(n++), ltInfo); }));
}

TEST_F(LoggingTest, LinesFromManyThreadsAreWholeAndInTheNamedFiles) {
  SetLevels(llAll, llNone);
  const std::string a = GetLogFileName("a");
  const std::string b = GetLogFileName("b");
  RunWithMainThreadPump([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) WriteLog(t % 2 == 0 ? a : b, "line " + std::to_string(i), ltInfo);
      });
    }
    for (auto& th : threads) th.join();
  });
  for (const std::string& file : {a, b}) {
    std::istringstream lines(ReadFile(file));
    std::string line;
    int count = 0;
    const std::regex layout("\\[[0-9: .-]{23}\\]: line \\d+\r");
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_TRUE(std::regex_match(line, layout)) << line;
    }
    EXPECT_EQ(count, 100);
  }
}

// A line given as a head and a long body is the line of the two joined,
// masked alike, in one piece in the file, even when it masks more values
// than one gathering write takes.
TEST_F(LoggingTest, LineWithABodyIsTheLineOfTheJoinedText) {
  SetLevels(llAll, llNone);
  std::string body = "\r\n{\"pin\":\"1234\",\"rows\":[";
  for (int i = 0; i < 3000; ++i) {
    body += "{\"access_pin\":" + std::to_string(i) + ",\"n\":\"" + std::string(40, 'x') + "\"},";
  }
  body += "0]}";
  const struct {
    std::string head;
    std::string body;
  } cases[] = {
      {"[5] ResponseBody: ", body},
      {"[5] ResponseBody: \r\n{\"pi", body.substr(6)},  // the body starts inside a key
      {"", "no secrets here"},
  };
  for (const auto& c : cases) {
    const std::string joined_file = GetLogFileName("joined");
    const std::string pieces_file = GetLogFileName("pieces");
    std::filesystem::remove(joined_file);
    std::filesystem::remove(pieces_file);
    WriteLog(joined_file, c.head + c.body, ltInfo);
    WriteLogWithBody(pieces_file, c.head, c.body, ltInfo);
    const std::string joined = ReadFile(joined_file);
    const std::string pieces = ReadFile(pieces_file);
    // Equal past the time stamps.
    ASSERT_GT(joined.size(), 27u);
    EXPECT_EQ(pieces.substr(26), joined.substr(26));
    EXPECT_EQ(pieces.find("1234"), std::string::npos);
    EXPECT_EQ(pieces.find("\"access_pin\":2999"), std::string::npos);
    EXPECT_EQ(pieces.substr(pieces.size() - 2), "\r\n");
  }
}

// Inside a batch the lines of each file reach it in one write when the
// outermost batch ends or is flushed, in the order they were written, each
// with the time it was written at; a line too long to gather goes at once,
// after what was gathered for it; outside a batch every line goes at once.
TEST_F(LoggingTest, ABatchWritesEachFilesLinesInOneWrite) {
  SetLevels(llAll, llNone);
  const std::string a = GetLogFileName("batch_a");
  const std::string b = GetLogFileName("batch_b");
  auto lines_of = [](const std::string& file) {
    std::vector<std::string> texts;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.substr(0, 1), "[") << line;
      EXPECT_EQ(line.back(), '\r') << line;
      const auto stamp_end = line.find("]: ");
      texts.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 3, line.size() - stamp_end - 4));
    }
    return texts;
  };
  using Lines = std::vector<std::string>;
  const TLogIOCounters before = LogIOCounters();
  auto writes = [&] { return LogIOCounters().file_writes - before.file_writes; };
  {
    TLogBatch batch;
    for (int i = 0; i < 3; ++i) {
      WriteLog(a, "a" + std::to_string(i), ltInfo);
      WriteLog(b, "b" + std::to_string(i), ltInfo);
    }
    {
      TLogBatch inner;  // joins the outer batch
      WriteLog(a, "inner", ltInfo);
    }
    EXPECT_EQ(writes(), 0u);
    EXPECT_FALSE(std::filesystem::exists(a));
    FlushLogLines();
    EXPECT_EQ(writes(), 2u);
    EXPECT_EQ(lines_of(a), (Lines{"a0", "a1", "a2", "inner"}));
    EXPECT_EQ(lines_of(b), (Lines{"b0", "b1", "b2"}));
    FlushLogLines();  // nothing left: no write
    EXPECT_EQ(writes(), 2u);

    WriteLog(a, "before the long one", ltInfo);
    const std::string long_line(70000, 'x');
    WriteLog(a, long_line, ltInfo);
    EXPECT_EQ(lines_of(a), (Lines{"a0", "a1", "a2", "inner", "before the long one", long_line}));
    WriteLog(b, "last", ltInfo);
  }
  EXPECT_EQ(lines_of(b), (Lines{"b0", "b1", "b2", "last"}));
  const uint64_t batched = writes();
  WriteLog(a, "alone", ltInfo);
  EXPECT_EQ(writes(), batched + 1);
  FlushLogLines();
  EXPECT_EQ(writes(), batched + 1);
  EXPECT_EQ(lines_of(a).back(), "alone");
}

// A file removed while its lines were being gathered is made again when
// they are written, and a file that cannot be written is reported on the
// screen with its lines lost, as single lines are.
TEST_F(LoggingTest, ABatchsFilesAreMadeAgainOrReported) {
  SetLevels(llAll, llErrors);
  const std::string file = GetLogFileName("batch_removed");
  WriteLog(file, "first", ltInfo);
  const std::string folder_file = home_.path() + "/batch_folder.log";
  std::filesystem::create_directory(folder_file);
  ::testing::internal::CaptureStdout();
  {
    TLogBatch batch;
    WriteLog(file, "gathered", ltInfo);
    WriteLog(folder_file, "lost line", ltInfo);
    ASSERT_TRUE(std::filesystem::remove(file));
  }
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(file).find("first"), std::string::npos);
  EXPECT_NE(ReadFile(file).find("]: gathered\r\n"), std::string::npos);
  EXPECT_NE(screen.find("WriteLogToFile exception [system_error][" + folder_file + "]: "), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("lost line"), std::string::npos);
}
