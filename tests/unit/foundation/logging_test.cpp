#include "foundation/logging.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/settings.h"
#include "foundation/synchronize.h"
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

TEST_F(LoggingTest, LineTimeIsTheMomentOfTheCall) {
  SetLevels(llAll, llNone);
  const std::string file = GetLogFileName("timing");
  const auto called = std::chrono::system_clock::now();
  std::thread writer([&] { WriteLog(file, "late", ltInfo); });
  while (PendingSynchronizedCalls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The main thread writes the line a good while later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ProcessSynchronizedCalls();
  writer.join();
  const std::string text = ReadFile(file);
  ASSERT_GE(text.size(), 25u);
  // Lines carry whole seconds; the call's second, not the write's.
  const std::string stamp = text.substr(1, 19);
  EXPECT_EQ(stamp, FormatLogTime(called).substr(0, 19)) << text;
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
