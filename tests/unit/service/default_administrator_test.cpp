// The default Administrator made at start: only into an operator table that
// has no Administrator and no operator with its PIN.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "foundation/db_connection.h"
#include "foundation/db_objects.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kNotCreatedLine = "The default Administrator is not created";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DefaultAdministratorTest : public ::testing::Test {
 protected:
  DefaultAdministratorTest() {
    brevanto::test::SetLoopbackNetwork();
    unsetenv("BREVANTO_ADMIN_PIN");
    foundation_ = std::make_unique<TFoundationScope>();
  }
  ~DefaultAdministratorTest() override {
    processor_.reset();
    foundation_.reset();
  }

  // A new processor on the same database file, as after a restart.
  bool Restart() {
    processor_.reset();
    FSettings.http_port = brevanto::test::FreeTcpPort();
    processor_ = std::make_unique<TBrevantoProcessor>();
    return processor_->Start();
  }
  void Exec(const std::string& sql) {
    TDBConnectionPtr c = GetDBConnection("BrevantoDBConnection");
    TDBQuery q(c.get());
    DBExecSQL(q, sql);
    FreeDBConnection(c);
  }
  // Replaces the operator table's rows by `operators` (stored JSON texts).
  void SetOperators(const std::vector<std::string>& operators) {
    Exec("DELETE FROM `TKKMOperator`");
    for (const std::string& op : operators) Exec("INSERT INTO `TKKMOperator` (`Object`) VALUES ('" + op + "')");
  }
  json Operators() {
    TJSONValue list = TJSONValue::array();
    TDBConnectionPtr c = GetDBConnection("BrevantoDBConnection");
    DBObjectListLoad(c, "TKKMOperator", list, true);
    return json::parse(list.dump());
  }

  TTempHome home_{true};
  std::unique_ptr<TFoundationScope> foundation_;
  std::unique_ptr<TBrevantoProcessor> processor_;
};

TEST_F(DefaultAdministratorTest, MadeOnlyWhenNoAdministratorAndNoOperatorHoldsItsPin) {
  ASSERT_TRUE(Restart());
  EXPECT_EQ(Operators(), (json::parse(R"([{"name":"Administrator","access_pin":"7391","role":1,"ID":1}])")));
  const std::string admin = R"({"name":"Boss","access_pin":"27182818","role":1})";
  const std::string senior_other_pin = R"({"name":"Senior","access_pin":"11112222","role":2})";
  const std::string cashier_with_pin = R"({"name":"Till","access_pin":"7391","role":3})";
  struct Case {
    const char* what;
    std::vector<std::string> before;
    bool created;
    bool error_line;
  } cases[] = {
      {"empty table", {}, true, false},
      {"an Administrator with another PIN", {admin}, false, false},
      {"no Administrator, nobody holds the PIN", {senior_other_pin}, true, false},
      {"no Administrator, a cashier holds the PIN", {senior_other_pin, cashier_with_pin}, false, true},
      {"an Administrator, a cashier holds the PIN", {admin, cashier_with_pin}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetOperators(c.before);
    const std::size_t log_before = ReadFile(GetMainLogFileName()).size();
    // The start goes on in every case.
    ASSERT_TRUE(Restart());
    const json after = Operators();
    ASSERT_EQ(after.size(), c.before.size() + (c.created ? 1 : 0)) << after.dump();
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      json expected = json::parse(c.before[i]);
      json stored = after[i];
      stored.erase("ID");
      EXPECT_EQ(stored, expected);
    }
    if (c.created) {
      EXPECT_EQ(after.back().at("name"), "Administrator");
      EXPECT_EQ(after.back().at("access_pin"), "7391");
      EXPECT_EQ(after.back().at("role"), 1);
    }
    const std::string log = ReadFile(GetMainLogFileName()).substr(log_before);
    const std::size_t at = log.find(kNotCreatedLine);
    EXPECT_EQ(at != std::string::npos, c.error_line) << log;
    if (at != std::string::npos) {
      // The line names the operator, never the PIN itself.
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find("Till"), std::string::npos) << line;
      EXPECT_EQ(line.find("7391"), std::string::npos) << line;
    }
  }
}

TEST_F(DefaultAdministratorTest, PinFromTheSettingIsCheckedLikeTheBuiltInOne) {
  ASSERT_TRUE(Restart());
  SetOperators({R"({"name":"Till","access_pin":"31415926","role":3})"});
  setenv("BREVANTO_ADMIN_PIN", "31415926", 1);
  const bool started = Restart();
  unsetenv("BREVANTO_ADMIN_PIN");
  ASSERT_TRUE(started);
  EXPECT_EQ(Operators().size(), 1u);
  EXPECT_NE(ReadFile(GetMainLogFileName()).find(kNotCreatedLine), std::string::npos);
}

// Two instances starting at once on one new file: the other one has found
// no Administrator and written its own, not yet committed, while this one
// looks. This one must wait for that write and then see it, not add a
// second Administrator with the same PIN, which would keep the known PIN
// working after the first one's is changed.
TEST_F(DefaultAdministratorTest, OneStartingAtTheSameTimeOnTheSameFileAddsNoSecond) {
  ASSERT_TRUE(Restart());
  processor_.reset();
  SetOperators({});
  std::promise<void> written;
  std::thread other([&written] {
    TDBConnectionPtr c = GetDBConnection("BrevantoDBConnection");
    {
      TDBTransaction transaction(*c);
      TDBQuery q(c.get());
      DBExecSQL(q, "INSERT INTO `TKKMOperator` (`Object`) VALUES "
                   R"(('{"name":"Administrator","access_pin":"7391","role":1}'))");
      written.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      transaction.Commit();
    }
    FreeDBConnection(c);
  });
  written.get_future().wait();
  FSettings.http_port = brevanto::test::FreeTcpPort();
  processor_ = std::make_unique<TBrevantoProcessor>();
  const bool started = processor_->Start();
  other.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(Operators().size(), 1u) << Operators().dump();
}

}  // namespace
