// Password derivation, connection variables and object-table creation.
#include <gtest/gtest.h>

#include <string>

#include "foundation/db_key.h"
#include "foundation/uDBUtils.h"
#include "tests/support/environment_setting.h"
#include "tests/unit/foundation/db_test_home.h"

namespace {

// Sets BREVANTO_DB_KEY_PREFIX for the life of the object.
class ScopedKeyPrefix : public brevanto::test::TEnvironmentSetting {
 public:
  // The value goes to TEnvironmentSetting as given. The tests pass a text, nullptr and an empty
  // string.
  explicit ScopedKeyPrefix(const char* value) : TEnvironmentSetting(kDBKeyPrefixVariable, value) {}
};

}  // namespace

// The source is the prefix plus the file name with the directory, its first five characters and
// its last three removed. For example, "BLVNTx.db" has 9 characters, and cutting 5 in front and 3
// at the end leaves "x". Names of 8 characters or fewer leave an empty middle.
TEST(DBPasswordTest, MiddleOfTheFileNameAfterThePrefix) {
  ScopedKeyPrefix prefix("Pq9Zx1");
  struct Case {
    const char* path;
    const char* source;
  } cases[] = {
      {"/home/u/Movira/BLVNT1712345678901V1.db", "Pq9Zx11712345678901V1"},
      {"BLVNT1712345678901V1.db", "Pq9Zx11712345678901V1"},
      {"/a/BLVNTx.db", "Pq9Zx1x"},
      {"/a/BLVNT.db", "Pq9Zx1"},  // 8 characters: empty middle
      {"/a/ABC.db", "Pq9Zx1"},    // shorter still
      {"/a/", "Pq9Zx1"},
      {"/a/BLVNT\xd0\x96\xd0\x96.db", "Pq9Zx1\xd0\x96\xd0\x96"},  // characters, not bytes
  };
  // Each case checks the source and the MD5 password derived from it. The path is printed when a
  // check fails.
  for (const Case& c : cases) {
    EXPECT_EQ(DBPasswordSource(c.path), c.source) << c.path;
    EXPECT_EQ(DBPasswordForFile(c.path), MD5Hex(c.source)) << c.path;
  }
  EXPECT_EQ(DBPasswordForFile("/x/BLVNT.db").size(), 32u);
}

// With no setting, DBKeyPrefix gives a built-in value of six characters. An empty setting gives
// the same value.
TEST(DBPasswordTest, PrefixComesFromTheSettingWithABuiltInDefault) {
  std::string builtin;
  {
    ScopedKeyPrefix prefix(nullptr);
    builtin = DBKeyPrefix();
    EXPECT_EQ(builtin.size(), 6u);
    EXPECT_EQ(DBPasswordForFile("/x/BLVNT.db"), MD5Hex(builtin));
  }
  {
    ScopedKeyPrefix prefix("");  // empty counts as unset
    EXPECT_EQ(DBKeyPrefix(), builtin);
  }
  ScopedKeyPrefix prefix("Other1");
  EXPECT_EQ(DBKeyPrefix(), "Other1");
  // A set prefix replaces the built-in one, so the password no longer matches the one the built-in
  // prefix would give.
  EXPECT_NE(DBPasswordForFile("/x/BLVNT123V1.db"), MD5Hex(builtin + "123V1"));
}

class DBUtilsTest : public DBTestHome {};

// Creating the table opens the encrypted file. Neither the database log nor the main log may then
// contain the derived password.
TEST_F(DBUtilsTest, PasswordIsNeverLogged) {
  TDBConnectionPtr connection = GetDBConnection(kDefinition);
  ASSERT_TRUE(CreateTableForClass(connection, "TKKMObject", true));
  const std::string password = DBPasswordForFile(path_);
  EXPECT_EQ(DBLog().find(password), std::string::npos);
  EXPECT_EQ(MainLog().find(password), std::string::npos);
}

// CreateDBConnection makes an object that is not yet connected. FreeDBConnection resets the
// variable, whether or not it held a connection.
TEST_F(DBUtilsTest, FreeDBConnectionClearsTheVariable) {
  TDBConnectionPtr connection;
  FreeDBConnection(connection);  // an empty variable: nothing happens
  EXPECT_FALSE(connection);
  CreateDBConnection(kDefinition, connection);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->Connected());  // opens on first use only
  connection->Open();
  FreeDBConnection(connection);
  EXPECT_FALSE(connection);
}

// The second call, with the flag set, must leave the existing row in place and free the connection
// afterwards. The row keeps ID 1, and the columns come back as ID then Object.
TEST_F(DBUtilsTest, CreateTableForClassTwiceKeepsRows) {
  TDBConnectionPtr connection = GetDBConnection(kDefinition);
  ASSERT_TRUE(CreateTableForClass(connection, "TKKMObject", false));
  ASSERT_TRUE(connection);
  {
    TDBQuery query(connection.get());
    query.SQL = AdaptSQLQuotes("INSERT INTO `TKKMObject` (`Object`) VALUES (:p0)");
    query.SetParams({std::string("{\"a\":1}")});
    query.ExecSQL();
  }
  ASSERT_TRUE(CreateTableForClass(connection, "TKKMObject", true));
  EXPECT_FALSE(connection);  // freed after

  connection = GetDBConnection(kDefinition);
  TDBQuery query(connection.get());
  DBQueryOpen(query, "SELECT * FROM `TKKMObject`");
  ASSERT_EQ(query.RecordCount(), 1u);
  EXPECT_EQ(query.FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(query.FieldByName("Object").AsString(), "{\"a\":1}");
  EXPECT_EQ(query.FieldNames(), (std::vector<std::string>{"ID", "Object"}));
}

// Three ways to fail, all returning false: an empty pointer, an unknown definition (which is freed
// and logged as EDBError), and a class name carrying quotes and SQL. With the flag false, the
// connection is kept.
TEST_F(DBUtilsTest, CreateTableForClassFailureIsLoggedAndFreesTheConnection) {
  TDBConnectionPtr empty;
  EXPECT_FALSE(CreateTableForClass(empty, "TKKMObject", true));

  TDBConnectionPtr connection = GetDBConnection("NoSuchDefinition");
  EXPECT_FALSE(CreateTableForClass(connection, "TKKMObject", true));
  EXPECT_FALSE(connection);
  EXPECT_NE(DBLog().find("CreateTableForClass exception [EDBError]: "), std::string::npos) << DBLog();

  connection = GetDBConnection(kDefinition);
  EXPECT_FALSE(CreateTableForClass(connection, "T\" (x); DROP TABLE y; --", false));
  EXPECT_TRUE(connection);  // kept: FreeAfter not set
}
