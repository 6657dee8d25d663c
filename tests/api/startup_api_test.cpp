// Start-up of the service process: database file, default Administrator,
// version lines, failures and the closing line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::vector<std::string> DatabaseFiles(const ServiceProcess& s) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.app_folder())) {
    const std::string n = e.path().filename().string();
    if (e.is_regular_file() && n.size() > 3 && n.substr(n.size() - 3) == ".db") names.push_back(n);
  }
  return names;
}

int64_t LocalMillisNow() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  return ms + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

TEST(StartupApi, FirstStartCreatesTheDatabaseAndTheDefaultAdministrator) {
  ServiceProcess s;
  const int64_t before = LocalMillisNow();
  ASSERT_TRUE(s.Start()) << s.Output();
  const int64_t after = LocalMillisNow();

  const auto files = DatabaseFiles(s);
  ASSERT_EQ(files.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(files[0], m, std::regex("BLVNT([1-9][0-9]*)V1\\.db"))) << files[0];
  const int64_t made = std::stoll(m[1]);
  EXPECT_GE(made, before);
  EXPECT_LE(made, after);

  const auto list = CallApi(s.http_port(), "GetOperatorList", WithPin("7391"));
  ASSERT_EQ(list.code(), 0) << list.http.raw;
  ASSERT_EQ(list.data().size(), 1u);
  EXPECT_EQ(list.data()[0], (json{{"name", "Administrator"}, {"access_pin", "7391"}, {"role", 1}, {"ID", 1}}));

  const std::string log = s.MainLog();
  for (const char* line : {"Starting service...", "TBrevantoProcessor.Create: [GUID] = ", "Protocol version: 2.0.2",
                           "Platform: LINUX", "OS version: ", "Build configuration:  WORKSTATION [TEST]",
                           "BrevantoVersion: 1.0.9", "BrevantoVersionDate: 20240416", "TBrevantoProcessor.Create: OK",
                           "TBrevantoProcessor.Start", "KKM list is empty, initialization not started.",
                           "default Administrator PIN"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("Service started. Listening ports: " + std::to_string(s.http_port()) + " [http]"),
            std::string::npos);
}

TEST(StartupApi, AdministratorPinComesFromTheSettingAndIsNotRecreated) {
  ServiceProcess s;
  s.SetEnv("BREVANTO_ADMIN_PIN", "31415926");
  ASSERT_TRUE(s.Start()) << s.Output();
  EXPECT_EQ(CallApi(s.http_port(), "GetOperatorList", WithPin("7391")).code(), 5);
  auto list = CallApi(s.http_port(), "GetOperatorList", WithPin("31415926"));
  ASSERT_EQ(list.code(), 0);
  const int id = list.data()[0].at("ID").get<int>();
  EXPECT_EQ(s.MainLog().find("default Administrator PIN"), std::string::npos);
  // The administrator changes the PIN; a restart must not bring back one.
  const auto saved = CallApi(s.http_port(), "SaveOperator",
                             WithPin("31415926", json{{"ID", id}, {"name", "Boss"}, {"access_pin", "27182818"},
                                                      {"role", 1}}));
  ASSERT_EQ(saved.code(), 0) << saved.http.raw;
  s.Kill();

  s.WriteConfigWithPort(FreeTcpPort());
  s.SetEnv("BREVANTO_ADMIN_PIN", "");
  ASSERT_TRUE(s.Start()) << s.Output();
  EXPECT_EQ(CallApi(s.http_port(), "GetOperatorList", WithPin("7391")).code(), 5);
  list = CallApi(s.http_port(), "GetOperatorList", WithPin("27182818"));
  ASSERT_EQ(list.code(), 0);
  EXPECT_EQ(list.data().size(), 1u);
  // The same file was used again.
  EXPECT_EQ(DatabaseFiles(s).size(), 1u);
}

// Both administrators demoted to cashier, the default PIN kept by one: a
// restart must not add a second operator with that PIN (the PIN would go on
// finding the cashier). The error line says why; a PIN nobody holds, given
// in the setting, brings an Administrator back.
TEST(StartupApi, DefaultAdministratorNeverDuplicatesAPin) {
  ServiceProcess s;
  ASSERT_TRUE(s.Start()) << s.Output();
  const auto second = CallApi(s.http_port(), "SaveOperator",
                              WithPin("7391", json{{"ID", 0}, {"name", "Second"}, {"access_pin", "11112222"},
                                                   {"role", 1}}));
  ASSERT_EQ(second.code(), 0) << second.http.raw;
  const int second_id = second.data().at("ID").get<int>();
  for (const json& demoted : {json{{"ID", 1}, {"name", "Administrator"}, {"access_pin", "7391"}, {"role", 3}},
                              json{{"ID", second_id}, {"name", "Second"}, {"access_pin", "11112222"}, {"role", 3}}}) {
    const auto saved = CallApi(s.http_port(), "SaveOperator", WithPin("11112222", demoted));
    ASSERT_EQ(saved.code(), 0) << saved.http.raw;
  }
  s.Kill();

  s.WriteConfigWithPort(FreeTcpPort());
  ASSERT_TRUE(s.Start()) << s.Output();
  const std::string log = s.MainLog();
  const auto line = log.find("The default Administrator is not created");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.substr(line, log.find('\n', line) - line).find("7391"), std::string::npos);
  // The PIN still finds the cashier.
  EXPECT_EQ(CallApi(s.http_port(), "GetOperatorList", WithPin("7391")).code(), 5);
  s.Kill();

  s.WriteConfigWithPort(FreeTcpPort());
  s.SetEnv("BREVANTO_ADMIN_PIN", "33334444");
  ASSERT_TRUE(s.Start()) << s.Output();
  const auto list = CallApi(s.http_port(), "GetOperatorList", WithPin("33334444"));
  ASSERT_EQ(list.code(), 0) << list.http.raw;
  ASSERT_EQ(list.data().size(), 3u) << list.data().dump();
  int holders = 0;
  for (const json& op : list.data()) holders += op.at("access_pin") == "7391" ? 1 : 0;
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(list.data()[2].at("name"), "Administrator");
  EXPECT_EQ(list.data()[2].at("role"), 1);
}

// Every folder under the application folder (itself included) and every file
// in it, as `ls -l` would show them: 0700 and 0600 expected.
std::vector<std::string> LooseEntries(const std::string& app_folder) {
  std::vector<std::string> loose;
  auto check = [&loose](const fs::path& p) {
    const fs::file_status st = fs::symlink_status(p);
    const auto mode = static_cast<unsigned>(st.permissions() & fs::perms::mask);
    if (fs::is_directory(st) && mode != 0700) loose.push_back(p.string() + " " + std::to_string(mode));
    if (fs::is_regular_file(st) && mode != 0600) loose.push_back(p.string() + " " + std::to_string(mode));
  };
  check(app_folder);
  for (const auto& e : fs::recursive_directory_iterator(app_folder)) check(e.path());
  return loose;
}

TEST(StartupApi, DataFolderIsOwnerOnlyAlsoWhenItWasLeftOpen) {
  // The service, not the umask it inherits, decides.
  struct UmaskGuard {
    mode_t old = ::umask(022);
    ~UmaskGuard() { ::umask(old); }
  } loose_umask;
  ServiceProcess s;
  ASSERT_TRUE(s.Start()) << s.Output();
  // A write makes sure the journal files are there.
  ASSERT_EQ(CallApi(s.http_port(), "SaveOperator",
                    WithPin("7391", json{{"ID", 0}, {"name", "C"}, {"access_pin", "11112222"}, {"role", 3}}))
                .code(),
            0);
  int files = 0;
  for (const auto& e : fs::directory_iterator(s.app_folder())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3) << "the database file and its -wal and -shm files";
  EXPECT_EQ(LooseEntries(s.app_folder()), std::vector<std::string>());
  s.Kill();

  // Left open by someone else: everything is closed again at the next start.
  fs::permissions(s.app_folder(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(s.app_folder())) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  ASSERT_FALSE(LooseEntries(s.app_folder()).empty());
  s.WriteConfigWithPort(FreeTcpPort());
  ASSERT_TRUE(s.Start()) << s.Output();
  EXPECT_EQ(LooseEntries(s.app_folder()), std::vector<std::string>());
}

TEST(StartupApi, SettingsWrittenBackThroughALinkKeepTheLink) {
  ServiceProcess s;
  // The settings live elsewhere and the working folder only links to them.
  const fs::path conf = fs::path(s.workdir()) / "Brevanto.conf";
  fs::create_directory(fs::path(s.workdir()) / "etc");
  const fs::path target = fs::path(s.workdir()) / "etc" / "shop.conf";
  fs::rename(conf, target);
  fs::create_symlink("etc/shop.conf", conf);
  ASSERT_TRUE(s.Start()) << s.Output();

  ASSERT_TRUE(fs::is_symlink(conf)) << "the link was replaced by a plain file";
  EXPECT_EQ(fs::read_symlink(conf), fs::path("etc/shop.conf"));
  std::ifstream in(target);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json written = json::parse(text);
  EXPECT_EQ(written.value("http_port", 0), s.http_port());
  EXPECT_NE(text.find('\n'), std::string::npos) << "written back indented";
}

TEST(StartupApi, PortInUseEndsTheStartWithAnErrorAndTheClosingLine) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor busy(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
  ServiceProcess s;
  s.WriteConfigWithPort(busy.local_endpoint().port());
  s.Launch();
  ASSERT_TRUE(s.WaitForOutput("Brevanto service stoped.\n")) << s.Output();
  const std::string out = s.Output();
  const auto error = out.find("<Processor.Start> ERROR [");
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_LT(error, out.find("Brevanto service stoped."));
  EXPECT_EQ(s.MainLog().find("Service started. Listening ports"), std::string::npos);
  // The process waits for one line on standard input, then ends.
  EXPECT_EQ(s.WaitExit(300), -1);
  s.SendLine("");
  EXPECT_EQ(s.WaitExit(), 0);
}

// A mistyped setting must not leave a service that answers Ping while every
// fiscal request fails, or one that listens on another port than its peers.
// (A mistyped broadcast address is covered by the transport's own test: on a
// build that took the default, a test of it here would broadcast beyond the
// machine.)
TEST(StartupApi, ASettingThatCannotBeReadEndsTheProcessWithAFailureStatus) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"BREVANTO_OFD_PORT", "7777x"},
      {"BREVANTO_OFD_PORT", "70000"},
      {"BREVANTO_UDP_PORT", "70000"},
      {"BREVANTO_UDP_PORT", "19x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ServiceProcess s;
    s.SetEnv(c.name, c.value);
    s.Launch();
    const int status = s.WaitExit(10000);
    EXPECT_NE(status, -1) << "still running\n" << s.Output();
    EXPECT_NE(status, 0);
    EXPECT_NE(s.Output().find(std::string("<Processor.Create> ERROR [")), std::string::npos) << s.Output();
    EXPECT_NE(s.Output().find(c.name), std::string::npos) << s.Output();
    EXPECT_EQ(s.MainLog().find("Service started."), std::string::npos);
    EXPECT_FALSE(HttpRequest(s.http_port(), "GET", "/Ping").ok);
  }
}

// The harness's own guard: a test whose port another test's service took
// first must not go on talking to that service.
TEST(StartupApi, AStartWhosePortWasTakenMovesToAFreePort) {
  ServiceProcess first;
  first.SetEnv("BREVANTO_ADMIN_PIN", "13572468");
  ASSERT_TRUE(first.Start()) << first.Output();
  ServiceProcess second;
  second.SetEnv("BREVANTO_ADMIN_PIN", "24681357");
  second.WriteConfigWithPort(first.http_port());
  ASSERT_TRUE(second.Start()) << second.Output();
  EXPECT_NE(second.http_port(), first.http_port());
  EXPECT_EQ(CallApi(second.http_port(), "GetOperatorList", WithPin("24681357")).code(), 0);
}

TEST(StartupApi, FailedDatabasePreparationStillLogsTheStartLine) {
  ServiceProcess s;
  fs::create_directories(s.app_folder());
  // The greatest name is chosen, and it is no database.
  std::ofstream(s.app_folder() + "/BLVNT9999999999999V1.db", std::ios::binary) << std::string(4096, 'x');
  s.Launch();
  ASSERT_TRUE(s.WaitForOutput("Brevanto service stoped.\n")) << s.Output();
  EXPECT_NE(s.MainLog().find("Service started. Listening ports: " + std::to_string(s.http_port()) + " [http]"),
            std::string::npos);
  EXPECT_FALSE(HttpRequest(s.http_port(), "GET", "/Ping").ok);
  s.SendLine("x");
  EXPECT_EQ(s.WaitExit(), 0);
}

TEST(StartupApi, EndOfInputEndsTheProcessAfterTheClosingLine) {
  ServiceProcess s;
  fs::create_directories(s.app_folder());
  std::ofstream(s.app_folder() + "/BLVNT9999999999999V1.db", std::ios::binary) << std::string(4096, 'x');
  s.Launch();
  ASSERT_TRUE(s.WaitForOutput("Brevanto service stoped.\n")) << s.Output();
  s.CloseInput();
  EXPECT_EQ(s.WaitExit(), 0);
}

TEST(StartupApi, PortZeroListensOnPort80) {
  // Port 80 may be taken or not ours to bind (another run of this test, a
  // user without the right): then the start fails on the bind. Either way
  // the service never listens anywhere else.
  ServiceProcess s;
  s.WriteConfig("{\"http_port\":0,\"log_level_to_file\":2,\"log_level_to_screen\":1}");
  s.Launch();
  bool started = false, stopped = false;
  for (int i = 0; i < 1000 && !started && !stopped; ++i) {
    started = s.MainLog().find("Service started. Listening ports: 0 [http]") != std::string::npos;
    stopped = s.Output().find("Brevanto service stoped.") != std::string::npos;
    if (!started && !stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started || stopped) << s.Output();
  if (started) {
    EXPECT_EQ(HttpRequest(80, "GET", "/Ping").status, 200);
  } else {
    EXPECT_NE(s.Output().find("<Processor.Start> ERROR ["), std::string::npos) << s.Output();
  }
}

}  // namespace
}  // namespace brevanto::test
