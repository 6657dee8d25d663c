/*
 * Startup and shutdown of the process-wide foundation are checked, together with the GUID and
 * host-IP helpers. Each startup test runs in a temporary home that is made the working directory,
 * with BREVANTO_HOST_IP fixed. Startup comes either from FoundationStartup/FoundationShutdown or
 * from a TFoundationScope. After shutdown, synchronized calls stay stopped, so each test calls
 * StartSynchronizedCalls and restores the FSettings copy it saved, leaving later tests unaffected.
 */
#include "foundation/foundation_startup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/log_queue.h"
#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/synchronize.h"
#include "tests/support/environment_setting.h"
#include "tests/support/temp_home.h"

namespace {

// A missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using brevanto::test::TEnvironmentSetting;

}  // namespace

// Two calls in a row must differ, and each must be exactly 32 characters of 0-9 and A-F.
TEST(InstanceGUID, ThirtyTwoUpperCaseHexDigitsAndDistinct) {
  const std::regex hex("[0-9A-F]{32}");
  const std::string a = MakeInstanceGUID();
  const std::string b = MakeInstanceGUID();
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_TRUE(std::regex_match(b, hex)) << b;
  EXPECT_NE(a, b);
}

// With the variable set, its value is returned as it is. Without it, the result only has to look
// like a dotted quad; the pattern allows 1 to 3 digits per group and does not check their range.
TEST(HostIP, HonoursTheEnvironment) {
  {
    TEnvironmentSetting ip("BREVANTO_HOST_IP", "127.0.0.9");
    EXPECT_EQ(GetHostIP(), "127.0.0.9");
  }
  TEnvironmentSetting none("BREVANTO_HOST_IP", nullptr);
  const std::regex ipv4("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}");
  EXPECT_TRUE(std::regex_match(GetHostIP(), ipv4)) << GetHostIP();
}

// Stdout is captured so the screen log does not clutter the test output. With no settings file,
// the defaults apply and the failed load is written to the main log.
TEST(FoundationStartup, StartsAndStopsInOrder) {
  TTempHome home(/*chdir_into=*/true);
  TEnvironmentSetting ip("BREVANTO_HOST_IP", "127.0.0.1");
  const TSettings saved = FSettings;
  ::testing::internal::CaptureStdout();
  FoundationStartup();
  EXPECT_TRUE(IsMainThread());
  EXPECT_TRUE(LogWriterRunning());
  EXPECT_EQ(std::filesystem::path(ConfigFileName),
            std::filesystem::current_path() / "Brevanto.conf");
  EXPECT_EQ(FGUID.size(), 32u);
  EXPECT_EQ(FHostIP, "127.0.0.1");
  // No file: the defaults and the load error in the main log.
  EXPECT_EQ(FSettings.http_port, 8080);
  EXPECT_TRUE(std::filesystem::is_directory(home.app_folder()));
  EXPECT_NE(ReadFile(GetMainLogFileName()).find("Load settings exception"), std::string::npos);
  // The idle writer thread sleeps: it hands nothing to the main thread.
  EXPECT_EQ(WaitAndProcessSynchronized(std::chrono::milliseconds(100)), 0u);
  EXPECT_EQ(PendingSynchronizedCalls(), 0u);

  // Shutdown clears the globals and stops synchronized calls. A call from another thread then runs
  // directly, without waiting for the main thread.
  FoundationShutdown();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(LogWriterRunning());
  EXPECT_TRUE(FGUID.empty());
  EXPECT_TRUE(FHostIP.empty());
  EXPECT_TRUE(ConfigFileName.empty());
  EXPECT_TRUE(SynchronizedCallsStopped());
  // Hand-offs no longer wait for a main loop.
  bool ran = false;
  std::thread late([&] { RunSynchronized([&] { ran = true; }); });
  late.join();
  EXPECT_TRUE(ran);
  StartSynchronizedCalls();
  FSettings = saved;
}

// The JSON sets log_level_to_screen to 0, which must read back as llNone. The scope shuts down
// when it ends, which is why StartSynchronizedCalls follows it.
TEST(FoundationStartup, ReadsTheSettingsFileOfTheWorkingDirectory) {
  TTempHome home(/*chdir_into=*/true);
  TEnvironmentSetting ip("BREVANTO_HOST_IP", "127.0.0.1");
  const TSettings saved = FSettings;
  {
    std::ofstream out("Brevanto.conf");
    out << R"({"http_port":9090,"log_level_to_file":2,"log_level_to_screen":0})";
  }
  {
    TFoundationScope foundation;
    EXPECT_EQ(FSettings.http_port, 9090);
    EXPECT_EQ(FSettings.log_level_to_screen, llNone);
  }
  StartSynchronizedCalls();
  FSettings = saved;
}

// A data folder left readable by others (an older version, a copy, a
// restore) is closed at start: folders 0700, files 0600, down the whole tree.
// What a link inside points to is not the service's to change.
TEST(FoundationStartup, ClosesTheDataFolderLeftOpenToOthers) {
  namespace fs = std::filesystem;
  // Each entry has the mode it is given before startup and the mode expected after. The file
  // outside the app folder is reached only through the link, and must keep 0644.
  TTempHome home(/*chdir_into=*/true);
  TEnvironmentSetting ip("BREVANTO_HOST_IP", "127.0.0.1");
  const TSettings saved = FSettings;
  const std::string app = home.app_folder();
  const std::string old_day = app + "/LOGS/2020-01-02";
  fs::create_directories(old_day);
  const std::string outside = home.path() + "/outside.txt";
  struct Entry {
    std::string path;
    mode_t loose;
    mode_t closed;
  } entries[] = {
      {app, 0755, 0700},
      {app + "/LOGS", 0777, 0700},
      {old_day, 0750, 0700},
      {old_day + "/2020-01-02_Brevanto.log", 0644, 0600},
      {app + "/BLVNT1000V1.db", 0644, 0600},
      {app + "/BLVNT1000V1.db-wal", 0666, 0600},
      {app + "/BLVNT1000V1.db-shm", 0604, 0600},
      {outside, 0644, 0644},
  };
  for (const Entry& e : entries) {
    // Directories already exist; every other path is created as a small file, then loosened.
    if (!fs::is_directory(e.path)) std::ofstream(e.path) << "x";
    ASSERT_EQ(::chmod(e.path.c_str(), e.loose), 0) << e.path;
  }
  fs::create_symlink(outside, app + "/link-to-outside");
  {
    ::testing::internal::CaptureStdout();
    TFoundationScope foundation;
    ::testing::internal::GetCapturedStdout();
    // Only the permission bits are compared.
    for (const Entry& e : entries) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
      EXPECT_EQ(st.st_mode & 0777, e.closed) << e.path;
    }
  }
  StartSynchronizedCalls();
  FSettings = saved;
}
