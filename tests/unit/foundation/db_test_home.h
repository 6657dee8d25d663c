// A temporary HOME with one registered connection definition for the
// database tests; everything is removed again after the test.
#ifndef BREVANTO_TESTS_UNIT_FOUNDATION_DB_TEST_HOME_H_
#define BREVANTO_TESTS_UNIT_FOUNDATION_DB_TEST_HOME_H_

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "tests/support/temp_home.h"

// Every test gets its own temporary home and restarted database utilities, with SQLite as the
// default driver and one prepared definition, kDefinition, for the file at path_.
class DBTestHome : public ::testing::Test {
 protected:
  static constexpr const char* kDefinition = "TestDBConnection";

  // Shutdown runs before Startup so that no utility state from an earlier test carries over. The
  // driver is set before the definition is prepared.
  void SetUp() override {
    home_ = std::make_unique<TTempHome>();
    dir_ = home_->path();
    DBUtilsShutdown();
    DBUtilsStartup();
    DefaultDBDriver = diSQLite;
    path_ = GetAppFolder() + "/BLVNT1712345678901V1.db";
    ASSERT_TRUE(PrepareDBConnection_SQLite(path_, kDefinition));
  }

  // The utilities are shut down before home_.reset() removes the temporary folder. DefaultDBDriver
  // goes back to diMySQL, so tests run later see that value again.
  void TearDown() override {
    DBClearConnectionDefs();
    DBUtilsShutdown();
    DefaultDBDriver = diMySQL;
    home_.reset();
  }

  // Reads the whole file as bytes. A file that cannot be opened gives an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Both logs are read in full so that tests can search them for text.
  std::string DBLog() const { return ReadFile(DBLogFileName()); }
  std::string MainLog() const { return ReadFile(GetMainLogFileName()); }

  std::string dir_;
  std::string path_;

 private:
  std::unique_ptr<TTempHome> home_;
};

#endif  // BREVANTO_TESTS_UNIT_FOUNDATION_DB_TEST_HOME_H_
