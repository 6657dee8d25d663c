// A temporary HOME with one registered connection definition for the
// database tests; everything is removed again after the test.
#ifndef BREVANTO_TESTS_UNIT_FOUNDATION_DB_TEST_HOME_H_
#define BREVANTO_TESTS_UNIT_FOUNDATION_DB_TEST_HOME_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"

class DBTestHome : public ::testing::Test {
 protected:
  static constexpr const char* kDefinition = "TestDBConnection";

  void SetUp() override {
    char tmpl[] = "/tmp/brevanto_db_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* home = std::getenv("HOME");
    had_home_ = home != nullptr;
    if (had_home_) old_home_ = home;
    setenv("HOME", dir_.c_str(), 1);
    ResetAppFolderCache();
    DBUtilsShutdown();
    DBUtilsStartup();
    DefaultDBDriver = diSQLite;
    path_ = GetAppFolder() + "/BLVNT1712345678901V1.db";
    ASSERT_TRUE(PrepareDBConnection_SQLite(path_, kDefinition));
  }

  void TearDown() override {
    DBClearConnectionDefs();
    DBUtilsShutdown();
    DefaultDBDriver = diMySQL;
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    ResetAppFolderCache();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string DBLog() const { return ReadFile(DBLogFileName()); }
  std::string MainLog() const { return ReadFile(GetMainLogFileName()); }

  std::string dir_;
  std::string path_;

 private:
  bool had_home_ = false;
  std::string old_home_;
};

#endif  // BREVANTO_TESTS_UNIT_FOUNDATION_DB_TEST_HOME_H_
