// Two service processes on one loopback notification port that keep their
// data in one database file (they share the application folder): what one
// instance checks against the stored rows before it writes must still hold
// when the other instance writes at the same moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "service/uBrevanto.h"
#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "7391";

ApiAnswer SaveOperator(uint16_t port, const json& op) {
  json body = op;
  body["pin"] = kAdminPin;
  return CallApi(port, "SaveOperator", body.dump());
}

TEST(SharedDatabase, OperatorSavesOnTwoInstancesCannotShareAPin) {
  const uint16_t udp_port = FreeUdpPort();
  fake_ofd::TFakeOFDServer ofd;
  ofd.SetDefault(fake_ofd::AcceptEverything());
  ServiceProcess first(udp_port);
  ServiceProcess second(udp_port);
  first.SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd.Port()));
  second.SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd.Port()));
  ASSERT_TRUE(first.Start()) << first.Output();
  // The second instance's application folder is the first one's, so it
  // opens the first one's database file.
  std::filesystem::remove_all(second.app_folder());
  std::filesystem::create_directory_symlink(first.app_folder(), second.app_folder());
  ASSERT_TRUE(second.Start()) << second.Output();
  ASSERT_FALSE(first.DatabaseFile().empty());
  ASSERT_TRUE(std::filesystem::equivalent(second.DatabaseFile(), first.DatabaseFile()));

  // Each round a cashier is saved through one instance and an
  // administrator through the other, both with one new PIN.
  constexpr int kRounds = 20;
  int both_saved = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string pin = std::to_string(60000000 + round);
    auto cashier = std::async(std::launch::async, [&] {
      return SaveOperator(first.http_port(), json{{"ID", 0}, {"name", "cashier"}, {"access_pin", pin}, {"role", 3}});
    });
    auto admin = std::async(std::launch::async, [&] {
      return SaveOperator(second.http_port(), json{{"ID", 0}, {"name", "admin"}, {"access_pin", pin}, {"role", 1}});
    });
    const int a = cashier.get().code();
    const int b = admin.get().code();
    if (a == 0 && b == 0) ++both_saved;
  }
  EXPECT_EQ(both_saved, 0) << "rounds in which two operators were given one PIN";

  const ApiAnswer list = CallApi(first.http_port(), "GetOperatorList", WithPin(kAdminPin));
  ASSERT_EQ(list.code(), 0) << list.http.raw;
  std::map<std::string, int> holders;
  for (const auto& op : list.data()) ++holders[op.value("access_pin", std::string())];
  for (const auto& [pin, count] : holders) EXPECT_EQ(count, 1) << "PIN " << pin << " is held by " << count << " operators";
}

// Two instances set up together on one new application folder (a shop's
// first start, both started by the system at boot): both find the one
// database file and both start. Each keyed the file before either had
// written its first page, so each picked a salt of its own; the instance
// whose salt did not reach the file stopped at start with "file is
// encrypted or is not a database".
TEST(SharedDatabase, TwoInstancesStartingTogetherOnANewFolderBothStart) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const uint16_t udp_port = FreeUdpPort();
    ServiceProcess first(udp_port);
    ServiceProcess second(udp_port);
    std::filesystem::create_directories(first.app_folder());
    std::filesystem::permissions(first.app_folder(), std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(first.app_folder(), second.app_folder());
    auto started_first = std::async(std::launch::async, [&] { return first.Start(); });
    auto started_second = std::async(std::launch::async, [&] { return second.Start(); });
    const bool first_up = started_first.get();
    const bool second_up = started_second.get();
    // A stopped instance waits for a line on its input; its last lines are
    // out once it has ended.
    for (ServiceProcess* stopped : {first_up ? nullptr : &first, second_up ? nullptr : &second}) {
      if (stopped == nullptr) continue;
      stopped->CloseInput();
      stopped->WaitExit(5000);
    }
    // What stopped an instance is in the logs of the shared folder.
    EXPECT_TRUE(first_up) << "round " << round << "\n" << first.Logs();
    EXPECT_TRUE(second_up) << "round " << round << "\n" << first.Logs();
    if (!first_up || !second_up) return;
    EXPECT_TRUE(std::filesystem::equivalent(second.DatabaseFile(), first.DatabaseFile()));
  }
}

}  // namespace
}  // namespace brevanto::test
