/*
 * Checks static parts of the processor: how the database file name is chosen in the app folder,
 * access-code validation, the response codes of local states and the operation table. The DBName
 * tests create files in a temporary home and read the chosen name back through GetDBName with the
 * prefix BLVNT.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "foundation/uUtils.h"
#include "service/uBrevanto.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

class DBNameTest : public ::testing::Test {
 protected:
  // Creates a one-byte file with the given name in the app folder.
  void Touch(const std::string& name) { std::ofstream(home_.app_folder() + "/" + name) << "x"; }
  std::string Chosen() { return fs::path(TBrevantoProcessor::GetDBName("BLVNT")).filename().string(); }

  TTempHome home_;
  std::string folder_ = GetAppFolder();
};

TEST_F(DBNameTest, EmptyFolderGivesANewNameWithTheLocalMillisecondCount) {
  const int64_t before = LocalMillisSince1970();
  const std::string path = TBrevantoProcessor::GetDBName("BLVNT");
  const int64_t after = LocalMillisSince1970();
  EXPECT_EQ(fs::path(path).parent_path().string(), folder_);
  std::smatch m;
  const std::string name = fs::path(path).filename().string();
  // With no matching file, the name is BLVNT, then a millisecond count between the readings taken
  // before and after the call, then V1.db. The file itself is not created.
  ASSERT_TRUE(std::regex_match(name, m, std::regex("BLVNT([1-9][0-9]*)V1\\.db"))) << name;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);
  EXPECT_FALSE(fs::exists(path)) << "the name is not a file yet";
}

TEST_F(DBNameTest, GreatestMatchingNameWins) {
  Touch("BLVNT1000V1.db");
  Touch("BLVNT2000V1.db");
  EXPECT_EQ(Chosen(), "BLVNT2000V1.db");
}

// The match ignores case, and blvnt5.DB counts even without the V1 part.
TEST_F(DBNameTest, PrefixAndExtensionIgnoreCase) {
  Touch("blvnt5.DB");
  EXPECT_EQ(Chosen(), "blvnt5.DB");
}

// None of these match: a leading extra character, a trailing suffix, a longer extension, or a
// directory. A new name is made instead.
TEST_F(DBNameTest, OtherNamesAndFoldersDoNotMatch) {
  Touch("xBLVNT1.db");
  Touch("BLVNT1.db.bak");
  Touch("BLVNT1.dbx");
  fs::create_directory(folder_ + "/BLVNT9.db");
  EXPECT_TRUE(std::regex_match(Chosen(), std::regex("BLVNT[0-9]+V1\\.db")));
  EXPECT_NE(Chosen(), "BLVNT9.db");
}

// A sign counts toward the length: "+123" passes with four characters. "-001" and "-0001" still
// fail, while "0000" and "00001234" pass.
TEST(AccessCode, FourToEightCharactersThatReadAsAnInteger) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", false},          {"123", false},       {"1234", true},       {"00001234", true},
      {"123456789", false}, {"12a4", false},      {"-001", false},      {"-1234", true},
      {"+123", true},       {" 123", false},      {"1234 ", false},     {"99999999", true},
      {"0000", true},       {"12.4", false},      {"-0001", false},     {"abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TBrevantoProcessor::IsValidAccessCode(c.text), c.valid) << c.text;
}

TEST(LocalState, ResponseCodes) {
  EXPECT_EQ(TBrevantoProcessor::GetResponseCodeByLocalState(lsOK), 0);
  EXPECT_EQ(TBrevantoProcessor::GetResponseCodeByLocalState(lsValuesConflict), 68);
}

// Every entry must have a method, and the names must be fifteen distinct ones; a repeated name
// would shrink the set below 15.
TEST(OperationTable, HoldsTheFifteenOperationsOnce) {
  std::set<std::string> names;
  for (const auto& e : kBrevantoOperations) {
    ASSERT_NE(e.method, nullptr);
    names.insert(e.name);
  }
  EXPECT_EQ(names.size(), 15u);
}

}  // namespace
