/*
 * Tests how the settings file is read into FSettings and written back. LoadSettings falls back to
 * defaults and logs the exception class when the file is missing or invalid, but once the file
 * parses as an object, absent keys read as zero; keys match ignoring case. SaveSettings writes a
 * fixed indented layout through a temporary file, follows symbolic links to replace their target,
 * and swallows any failure. The fixture points ConfigFileName into a temporary home and restores
 * both globals after each test.
 */
#include "foundation/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "tests/support/temp_home.h"

namespace {

// Two spaces follow each colon and the last line ends in a carriage return and newline before the
// brace; saved text must match byte for byte.
constexpr const char* kDefaultText =
    "{\n  \"http_port\":  8080,\n  \"log_level_to_file\":  2,\n  \"log_level_to_screen\":  1\r\n}";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A temporary HOME and working directory, the settings file inside it, and
// FSettings restored afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FSettings and ConfigFileName are process globals, so they are saved here and restored in
    // TearDown to keep the tests independent.
    saved_ = FSettings;
    saved_name_ = ConfigFileName;
    ConfigFileName = home_.path() + "/Brevanto.conf";
  }
  void TearDown() override {
    FSettings = saved_;
    ConfigFileName = saved_name_;
  }

  // The main log file may not exist when nothing was logged, and then reads as empty.
  std::string MainLog() {
    const std::string file = GetMainLogFileName();
    return std::filesystem::exists(file) ? ReadFile(file) : std::string();
  }

  // LoadSettings may print to the screen, so stdout is captured for the tests to inspect.
  void Load() {
    ::testing::internal::CaptureStdout();
    LoadSettings();
    screen_ = ::testing::internal::GetCapturedStdout();
  }

  TTempHome home_;
  TSettings saved_;
  std::string saved_name_;
  std::string screen_;
};

}  // namespace

TEST_F(SettingsTest, DefaultsWrittenInTheIndentedLayout) {
  EXPECT_EQ(SettingsToText(DefaultSettings()), kDefaultText);
  FSettings = DefaultSettings();
  SaveSettings();
  EXPECT_EQ(ReadFile(ConfigFileName), kDefaultText);
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndAnErrorLine) {
  FSettings = TSettings{};
  Load();
  EXPECT_EQ(FSettings.http_port, 8080);
  // The defaults: file logging at llAll, screen logging at llErrors.
  EXPECT_EQ(FSettings.log_level_to_file, llAll);
  EXPECT_EQ(FSettings.log_level_to_screen, llErrors);
  const std::string log = MainLog();
  // The log line names the exception class in brackets and then the file path.
  EXPECT_NE(log.find("]: Load settings exception: [system_error] Cannot open file \"" + ConfigFileName + "\""),
            std::string::npos)
      << log;
  // Under the defaults an ltError line reaches the screen too.
  EXPECT_NE(screen_.find("Load settings exception: ["), std::string::npos);
  // Written back at the next start: the file then holds the defaults.
  SaveSettings();
  EXPECT_EQ(ReadFile(ConfigFileName), kDefaultText);
}

TEST_F(SettingsTest, MissingKeysReadAsZeroAndAreWrittenBack) {
  WriteFile(ConfigFileName, R"({"http_port":9090})");
  Load();
  EXPECT_EQ(FSettings.http_port, 9090);
  // Once the file parses, a missing key is zero, not its default, so both levels become llNone.
  EXPECT_EQ(FSettings.log_level_to_file, llNone);
  EXPECT_EQ(FSettings.log_level_to_screen, llNone);
  // With both levels at llNone, loading logs nothing anywhere.
  EXPECT_EQ(MainLog(), "");
  EXPECT_EQ(screen_, "");
  SaveSettings();
  EXPECT_EQ(ReadFile(ConfigFileName),
            "{\n  \"http_port\":  9090,\n  \"log_level_to_file\":  0,\n  \"log_level_to_screen\":  0\r\n}");
}

TEST_F(SettingsTest, EmptyObjectTurnsEverythingOff) {
  WriteFile(ConfigFileName, "{}");
  Load();
  // An empty object sets even the port to 0.
  EXPECT_EQ(FSettings.http_port, 0);
  EXPECT_EQ(FSettings.log_level_to_file, llNone);
  EXPECT_EQ(FSettings.log_level_to_screen, llNone);
  // Nothing is logged any more.
  WriteMainLog("anything", ltError);
  EXPECT_EQ(MainLog(), "");
}

TEST_F(SettingsTest, UnknownLevelIsKeptAndSilencesItsSink) {
  WriteFile(ConfigFileName, R"({"http_port":8081,"log_level_to_file":5,"log_level_to_screen":1})");
  Load();
  // A level past the known ones is kept as its number and written back unchanged.
  EXPECT_EQ(static_cast<int>(FSettings.log_level_to_file), 5);
  SaveSettings();
  EXPECT_EQ(ReadFile(ConfigFileName),
            "{\n  \"http_port\":  8081,\n  \"log_level_to_file\":  5,\n  \"log_level_to_screen\":  1\r\n}");
  ::testing::internal::CaptureStdout();
  // Screen level 1 still lets an ltError line through, while the unknown file level writes
  // nothing.
  WriteMainLog("to the screen only", ltError);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("to the screen only"), std::string::npos);
  EXPECT_EQ(MainLog(), "");
}

TEST_F(SettingsTest, KeysMatchIgnoringCaseAndExtraKeysAreIgnored) {
  WriteFile(ConfigFileName, "\xEF\xBB\xBF{\"HTTP_Port\": 7000, \"Log_Level_To_File\": 1, \"other\": \"x\"}");
  Load();
  // Mixed-case keys are matched and the unknown key other is ignored; the absent screen level
  // reads as zero.
  EXPECT_EQ(FSettings.http_port, 7000);
  EXPECT_EQ(FSettings.log_level_to_file, llErrors);
  EXPECT_EQ(FSettings.log_level_to_screen, llNone);
}

struct BadFileCase {
  const char* text;
  const char* class_name;
};

class SettingsBadFileTest : public SettingsTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(SettingsBadFileTest, GivesDefaultsAndNamesTheError) {
  WriteFile(ConfigFileName, GetParam().text);
  FSettings = TSettings{};
  Load();
  // Whatever the fault, the settings become the defaults rather than keeping the zeroed values set
  // above.
  EXPECT_EQ(FSettings.http_port, 8080);
  EXPECT_EQ(FSettings.log_level_to_file, llAll);
  EXPECT_EQ(FSettings.log_level_to_screen, llErrors);
  EXPECT_NE(MainLog().find(std::string("]: Load settings exception: [") + GetParam().class_name + "] "),
            std::string::npos)
      << MainLog();
}

// Text that is not JSON, is empty or is cut short fails to parse; valid JSON of the wrong shape, a
// number out of range, a negative level or a quoted number fails conversion.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsBadFileTest,
                         ::testing::Values(BadFileCase{"port = 8080", "EJSONParseError"},
                                           BadFileCase{"", "EJSONParseError"},
                                           BadFileCase{"{\"http_port\":", "EJSONParseError"},
                                           BadFileCase{"[8080]", "EJSONConvertError"},
                                           BadFileCase{R"({"http_port":70000})", "EJSONConvertError"},
                                           BadFileCase{R"({"http_port":"8080"})", "EJSONConvertError"},
                                           BadFileCase{R"({"log_level_to_file":-1})", "EJSONConvertError"}));

TEST_F(SettingsTest, SaveReplacesTheFileThroughATemporaryOne) {
  // The old content is longer than the new, so a leftover tail would show if the file were
  // overwritten in place.
  WriteFile(ConfigFileName, "old content that is longer than the new one, much longer, really much longer");
  ::chmod(ConfigFileName.c_str(), 0644);
  FSettings = DefaultSettings();
  SaveSettings();
  EXPECT_EQ(ReadFile(ConfigFileName), kDefaultText);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigFileName.c_str(), &st), 0);
  // The file was 0644 before the save, so finding 0600 shows the save sets the mode instead of
  // keeping the old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the settings file is left beside the application folder.
  int files = 0;
  // Counting regular files in the home catches a temporary file left behind; folders are not
  // counted.
  for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(SettingsTest, SaveFailureIsSwallowedSilently) {
  // A folder that does not exist makes the write fail.
  ConfigFileName = home_.path() + "/no/such/folder/Brevanto.conf";
  FSettings = DefaultSettings();
  ::testing::internal::CaptureStdout();
  // No exception, no screen output and no log line follow, and FSettings is left as it was.
  EXPECT_NO_THROW(SaveSettings());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(MainLog(), "");
  EXPECT_EQ(FSettings.http_port, 8080);
}

// A settings file that is a symbolic link (to a shared or managed file) stays
// a link: its target gets the new content, replaced whole in its own folder.
TEST_F(SettingsTest, SaveThroughASymlinkKeepsTheLinkAndReplacesItsTarget) {
  namespace fs = std::filesystem;
  const std::string shared = home_.path() + "/shared";
  fs::create_directories(shared + "/deeper");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link path, link text
    std::string target;                                      // the file written
    bool target_exists;
  } cases[] = {
      {"absolute link", {{ConfigFileName, shared + "/a.conf"}}, shared + "/a.conf", true},
      {"relative link", {{ConfigFileName, "shared/b.conf"}}, shared + "/b.conf", true},
      {"chain of links, the second relative to its own folder",
       {{ConfigFileName, shared + "/hop.conf"}, {shared + "/hop.conf", "deeper/c.conf"}},
       shared + "/deeper/c.conf",
       true},
      {"link to a file not made yet", {{ConfigFileName, shared + "/d.conf"}}, shared + "/d.conf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& link : c.links) {
      // A link from an earlier case is removed first, since create_symlink fails on an existing
      // path.
      fs::remove(link.first);
      fs::create_symlink(link.second, link.first);
    }
    if (c.target_exists) WriteFile(c.target, "{\"http_port\":1}");
    FSettings = DefaultSettings();
    SaveSettings();
    for (const auto& link : c.links) {
      EXPECT_TRUE(fs::is_symlink(link.first)) << link.first;
      // The link text is unchanged, so the save wrote through the link instead of replacing it.
      EXPECT_EQ(fs::read_symlink(link.first).string(), link.second);
    }
    // The target is a regular file after the save, and is created when it was missing.
    EXPECT_FALSE(fs::is_symlink(c.target));
    EXPECT_EQ(ReadFile(c.target), kDefaultText);
    EXPECT_EQ(ReadFile(ConfigFileName), kDefaultText);
    // No temporary file is left in either folder.
    for (const std::string& folder : {home_.path(), shared, shared + "/deeper"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        // A name containing .conf. marks a temporary file left beside the settings.
        EXPECT_EQ(entry.path().filename().string().find(".conf."), std::string::npos) << entry.path();
      }
    }
  }
}

TEST_F(SettingsTest, SaveThroughALinkLoopFailsSilentlyAndKeepsTheLinks) {
  namespace fs = std::filesystem;
  const std::string other = home_.path() + "/other.conf";
  // Two links pointing at each other form a loop that never resolves to a file.
  fs::create_symlink(other, ConfigFileName);
  fs::create_symlink(ConfigFileName, other);
  FSettings = DefaultSettings();
  ::testing::internal::CaptureStdout();
  // The save gives up without throwing or printing, and both links remain.
  EXPECT_NO_THROW(SaveSettings());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_symlink(ConfigFileName));
  EXPECT_TRUE(fs::is_symlink(other));
}
