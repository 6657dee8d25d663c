// Object tables: rows of stored objects and operators as compact JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "foundation/db_key.h"
#include "foundation/db_objects.h"
#include "foundation/uDBUtils.h"
#include "foundation/uTypes.h"
#include "foundation/uUtils.h"
#include "tests/support/text_count.h"
#include "tests/unit/foundation/db_test_home.h"

namespace {

// A stored object with the members the service's searches rely on.
class TTestStoredObject : public TSimpleDBClass {
  BREVANTO_DB_CLASS(TTestStoredObject)
 public:
  uint32_t ofd_id = 0;
  std::string name;
  bool is_offline = false;
  bool is_invalid_token = false;

  BREVANTO_JSON_FIELDS {
    v("ofd_id", s.ofd_id);
    v("name", s.name);
    v("is_offline", s.is_offline);
    v("is_invalid_token", s.is_invalid_token);
    TSimpleDBClass::JsonFields(s, v);
  }
};

constexpr const char* kTable = "TTestStoredObject";

TTestStoredObject MakeObject(uint32_t ofd_id, const std::string& name, bool offline = false) {
  TTestStoredObject object;
  object.ofd_id = ofd_id;
  object.name = name;
  object.is_offline = offline;
  return object;
}

TKKMOperator MakeOperator(int32_t id, const std::string& name, const std::string& pin, TKKMOperatorRole role) {
  TKKMOperator op;
  op.ID = id;
  op.name = name;
  op.access_pin = pin;
  op.role = role;
  return op;
}

}  // namespace

class DBObjectsTest : public DBTestHome {
 protected:
  void SetUp() override {
    DBTestHome::SetUp();
    for (const char* table : {kTable, "TKKMOperator"}) {
      TDBConnectionPtr connection = GetDBConnection(kDefinition);
      ASSERT_TRUE(CreateTableForClass(connection, table, true));
    }
    connection_ = GetDBConnection(kDefinition);
  }

  // The rows of a table as (ID, Object) in key order.
  std::vector<std::pair<int64_t, std::string>> Rows(const std::string& table) {
    // Rows opens its own TDBConnection instead of using connection_, so it still works after a
    // test has passed free_after as true and emptied connection_.
    TDBConnection connection(kDefinition);
    TDBQuery query(&connection);
    // Ordering by ID lists rows in the order they were inserted, so rows[0] and rows[1] are the
    // first and second saves.
    DBQueryOpen(query, "SELECT * FROM `" + table + "` ORDER BY `ID`");
    std::vector<std::pair<int64_t, std::string>> rows;
    for (; !query.Eof(); query.Next()) {
      rows.emplace_back(query.FieldByName("ID").AsInteger(), query.FieldByName("Object").AsString());
    }
    return rows;
  }

  // InsertRaw writes the Object text as it is, without serializing, so tests can plant malformed
  // rows. The text is bound as :p0, so its quotes and braces need no escaping. The ID column is
  // left to the table, so four raw inserts get the keys 1 to 4.
  void InsertRaw(const std::string& table, const std::string& object_text) {
    TDBConnection connection(kDefinition);
    TDBQuery query(&connection);
    query.SQL = AdaptSQLQuotes("INSERT INTO `" + table + "` (`Object`) VALUES (:p0)");
    query.SetParams({object_text});
    query.ExecSQL();
  }

  // connection_ is shared by each test's calls. After a call with free_after set to true it is
  // empty, as the checks on it show, and is not used again for a save.
  TDBConnectionPtr connection_;
};

TEST_F(DBObjectsTest, SaveInsertsWithoutIDThenUpdatesTheSameRow) {
  TTestStoredObject object = MakeObject(5, "first");
  ASSERT_TRUE(DBObjectSave(connection_, &object, false));
  // An object whose ID is still at its default is inserted, and the first key in the fresh table
  // is 1.
  EXPECT_EQ(object.ID, 1);
  ASSERT_TRUE(connection_);
  auto rows = Rows(kTable);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, 1);
  // The stored text holds the members in the order JsonFields visits them and has no ID member,
  // because the key lives only in the ID column.
  EXPECT_EQ(rows[0].second, "{\"ofd_id\":5,\"name\":\"first\",\"is_offline\":false,\"is_invalid_token\":false}");

  object.name = "second";
  object.is_offline = true;
  // The object now has ID 1, so the same call updates row 1 instead of inserting a second row.
  ASSERT_TRUE(DBObjectSave(connection_, &object, true));
  EXPECT_FALSE(connection_);  // freed after
  EXPECT_EQ(object.ID, 1);
  rows = Rows(kTable);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, "{\"ofd_id\":5,\"name\":\"second\",\"is_offline\":true,\"is_invalid_token\":false}");

  // The main log gets one DBObjectSave line with the ID before the call (0) and one with ID 1,
  // plus the DBObjectUpdate line that the second save leads to.
  const std::string main_log = MainLog();
  EXPECT_NE(main_log.find("DBObjectSave: 0"), std::string::npos);
  EXPECT_NE(main_log.find("DBObjectSave: 1"), std::string::npos);
  EXPECT_NE(main_log.find("DBObjectUpdate: 1"), std::string::npos);
}

TEST_F(DBObjectsTest, UpdateOfAMissingRowFailsAndIsLogged) {
  TTestStoredObject object = MakeObject(7, "ghost");
  object.ID = 77;
  EXPECT_FALSE(DBObjectUpdate(connection_, &object, false));
  object.ID = -1;  // only an ID of exactly 0 inserts
  EXPECT_FALSE(DBObjectSave(connection_, &object, false));
  // Neither the failed update nor the save with ID -1 created a row.
  EXPECT_TRUE(Rows(kTable).empty());
  EXPECT_NE(DBLog().find("DBObjectUpdate: no row with ID 77 in table TTestStoredObject"), std::string::npos)
      << DBLog();
  EXPECT_NE(DBLog().find("DBObjectUpdate: no row with ID -1 in table TTestStoredObject"), std::string::npos);
}

TEST_F(DBObjectsTest, EmptyConnectionOrObjectFailsAtOnce) {
  TDBConnectionPtr none;
  TTestStoredObject object = MakeObject(1, "x");
  EXPECT_FALSE(DBObjectSave(none, &object, true));
  EXPECT_FALSE(DBObjectUpdate(none, &object, true));
  EXPECT_FALSE(DBObjectSave(connection_, nullptr, false));
  TKKMOperator op = MakeOperator(0, "a", "1", lrCashier);
  EXPECT_FALSE(DBOperatorSave(none, op, true));
  EXPECT_FALSE(DBOperatorUpdate(none, op, true));
  // The lookup fails on an empty connection but still resets the operator: ID 0 and an empty name,
  // as the next checks show.
  EXPECT_FALSE(DBOperatorGetByField(none, op, "access_pin", TJSONValue("1"), true));
  EXPECT_EQ(op.ID, 0);
  EXPECT_EQ(op.name, "");  // cleared
  EXPECT_TRUE(Rows(kTable).empty());
}

TEST_F(DBObjectsTest, ListLoadPutsTheKeyBackAsLastMember) {
  for (uint32_t id : {5u, 15u, 25u}) {
    TTestStoredObject object = MakeObject(id, "r" + std::to_string(id), id == 15);
    ASSERT_TRUE(DBObjectSave(connection_, &object, false));
  }
  TJSONValue list;
  // free_after is true here, so connection_ is empty afterwards.
  ASSERT_TRUE(DBObjectListLoad(connection_, kTable, list, true));
  EXPECT_FALSE(connection_);
  // Each loaded element is the stored text with "ID" added as its last member. The keys 1 to 3
  // follow the save order of 5, 15 and 25.
  EXPECT_EQ(WriteJSON(list),
            "[{\"ofd_id\":5,\"name\":\"r5\",\"is_offline\":false,\"is_invalid_token\":false,\"ID\":1},"
            "{\"ofd_id\":15,\"name\":\"r15\",\"is_offline\":true,\"is_invalid_token\":false,\"ID\":2},"
            "{\"ofd_id\":25,\"name\":\"r25\",\"is_offline\":false,\"is_invalid_token\":false,\"ID\":3}]");
  // A loaded row reads back into the object, key included.
  TTestStoredObject loaded;
  // Element 1 is the second row, which was saved with ofd_id 15 and got key 2.
  loaded.AssignFromJSON(list.at(1));
  EXPECT_EQ(loaded.ID, 2);
  EXPECT_EQ(loaded.ofd_id, 15u);
}

// The service finds registers by LIKE patterns on the stored text.
TEST_F(DBObjectsTest, LikePatternsMatchTheCompactForm) {
  // The saves in the order 15, 5, 51 get the keys 1, 2 and 3, so ORDER BY ID returns ofd_ids in
  // that order, as the last case expects.
  for (uint32_t id : {15u, 5u, 51u}) {
    TTestStoredObject object = MakeObject(id, "r", id == 51);
    ASSERT_TRUE(DBObjectSave(connection_, &object, false));
  }
  // The first pattern relies on the compact form. "\"ofd_id\":5," is not found in "\"ofd_id\":15,"
  // because of the quote and colon before the digits. It is not found in "\"ofd_id\":51," because
  // the comma must follow the 5.
  struct Case {
    const char* pattern;
    std::vector<int64_t> ofd_ids;
  } cases[] = {
      {"%\"ofd_id\":5,%", {5}},
      {"%\"ofd_id\":15,%", {15}},
      {"%\"is_offline\":true%", {51}},
      {"%\"is_invalid_token\":false%", {15, 5, 51}},
  };
  for (const Case& c : cases) {
    TDBQuery query(connection_.get());
    DBQueryOpenWithParams(query, "SELECT * FROM `" + std::string(kTable) + "` WHERE `Object` LIKE :p0 ORDER BY `ID`",
                          {std::string(c.pattern)});
    std::vector<int64_t> found;
    for (; !query.Eof(); query.Next()) {
      // The match is checked by parsing the stored text again rather than by its key.
      found.push_back(ParseJSON(query.FieldByName("Object").AsString())["ofd_id"].get<int64_t>());
    }
    EXPECT_EQ(found, c.ofd_ids) << c.pattern;
  }
}

TEST_F(DBObjectsTest, MalformedRowIsSkippedAndLoggedOthersKept) {
  // The second and third rows fail: one is cut off mid-member and the other is an array, not an
  // object. The first and fourth rows stay readable.
  InsertRaw(kTable, "{\"ofd_id\":1}");
  InsertRaw(kTable, "{\"ofd_id\":");
  InsertRaw(kTable, "[1,2]");
  InsertRaw(kTable, "{\"ofd_id\":4}");
  TJSONValue list;
  ASSERT_TRUE(DBObjectListLoad(connection_, kTable, list, false));
  // The kept rows carry keys 1 and 4, so the ID comes from the row's column, not from its place in
  // the list.
  EXPECT_EQ(WriteJSON(list), "[{\"ofd_id\":1,\"ID\":1},{\"ofd_id\":4,\"ID\":4}]");
  EXPECT_EQ(CountOccurrences(DBLog(), "DBObjectListLoad deserialization exception ["), 2u) << DBLog();
}

TEST_F(DBObjectsTest, ListLoadOfNothing) {
  // The list starts non-empty so the test can see that a load replaces it with an empty array,
  // even when the load returns false.
  TJSONValue list = TJSONValue::array({1});
  EXPECT_FALSE(DBObjectListLoad(connection_, kTable, list, false));  // empty table: no log line
  EXPECT_EQ(WriteJSON(list), "[]");
  EXPECT_EQ(DBLog().find("DBObjectListLoad"), std::string::npos);

  // A failing query is logged: it must not look like an empty table.
  EXPECT_FALSE(DBObjectListLoad(connection_, "NoSuchTable", list, true));
  EXPECT_EQ(WriteJSON(list), "[]");
  EXPECT_FALSE(connection_);
  EXPECT_NE(DBLog().find("DBObjectListLoad exception [EDBError] no such table: NoSuchTable"), std::string::npos)
      << DBLog();
}

TEST_F(DBObjectsTest, ListLoadWithAWrongKeyIsLogged) {
  TTestStoredObject object = MakeObject(5, "kept");
  ASSERT_TRUE(DBObjectSave(connection_, &object, false));
  // This definition names the same file but derives its password from another path. Reading
  // through it fails with SQLite's encrypted-file error instead of returning an empty table.
  TDBConnectionDef wrong;
  wrong.Name = "WrongKey";
  wrong.Database = path_;
  wrong.Password = DBPasswordForFile(path_ + ".other");
  DBAddConnectionDef(wrong);
  TDBConnectionPtr connection = GetDBConnection("WrongKey");
  TJSONValue list;
  EXPECT_FALSE(DBObjectListLoad(connection, kTable, list, true));
  EXPECT_TRUE(list.empty());
  EXPECT_NE(DBLog().find("DBObjectListLoad exception [EDBError] file is encrypted or is not a database"),
            std::string::npos)
      << DBLog();
}

TEST_F(DBObjectsTest, OperatorSaveInsertsBelowOneAndUpdatesOtherwise) {
  // Unlike DBObjectSave, where -1 goes to an update, an operator with ID -1 is inserted, because
  // any ID below one inserts.
  TKKMOperator admin = MakeOperator(-1, "Administrator", "7391", lrAdministrator);
  ASSERT_TRUE(DBOperatorSave(connection_, admin, false));
  EXPECT_EQ(admin.ID, 1);
  TKKMOperator cashier = MakeOperator(0, "Cashier", "1111", lrCashier);
  ASSERT_TRUE(DBOperatorSave(connection_, cashier, false));
  EXPECT_EQ(cashier.ID, 2);
  auto rows = Rows("TKKMOperator");
  ASSERT_EQ(rows.size(), 2u);
  // Roles are stored as numbers: lrAdministrator is written as 1 here, lrSeniorCashier as 2 and
  // lrCashier as 3 in the later expectations.
  EXPECT_EQ(rows[0].second, "{\"name\":\"Administrator\",\"access_pin\":\"7391\",\"role\":1}");

  cashier.name = "Senior";
  cashier.role = lrSeniorCashier;
  // cashier now has ID 2, so this save rewrites row 2 and the row count stays at 2.
  ASSERT_TRUE(DBOperatorSave(connection_, cashier, false));
  EXPECT_EQ(cashier.ID, 2);
  rows = Rows("TKKMOperator");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].second, "{\"name\":\"Senior\",\"access_pin\":\"1111\",\"role\":2}");

  // ID 9 is above zero, so this goes to an update of a row that does not exist. It fails, adds no
  // row and logs the missing key.
  TKKMOperator missing = MakeOperator(9, "Nobody", "0000", lrCashier);
  EXPECT_FALSE(DBOperatorUpdate(connection_, missing, true));
  EXPECT_FALSE(connection_);
  EXPECT_EQ(Rows("TKKMOperator").size(), 2u);
  EXPECT_NE(DBLog().find("DBOperatorUpdate: no row with ID 9 in table TKKMOperator"), std::string::npos);
}

TEST_F(DBObjectsTest, OperatorGetByFieldMatchesExactly) {
  TKKMOperator a = MakeOperator(0, "A", "abc1", lrAdministrator);
  TKKMOperator b = MakeOperator(0, "B", "4321", lrCashier);
  ASSERT_TRUE(DBOperatorSave(connection_, a, false));
  ASSERT_TRUE(DBOperatorSave(connection_, b, false));

  struct Case {
    const char* field;
    TJSONValue value;
    int32_t expected_id;  // 0: not found
  } cases[] = {
      {"access_pin", TJSONValue("4321"), 2},
      {"ACCESS_PIN", TJSONValue("abc1"), 1},  // member names ignore case
      {"access_pin", TJSONValue("ABC1"), 0},  // values do not
      {"access_pin", TJSONValue(" 4321"), 0},
      {"access_pin", TJSONValue("4321 "), 0},
      {"access_pin", TJSONValue(4321), 0},  // a number is not the text
      {"role", TJSONValue(3), 2},
      {"role", TJSONValue(3.0), 2},
      {"nosuchmember", TJSONValue("4321"), 0},
  };
  for (const Case& c : cases) {
    // found starts with stale values. A hit must overwrite every member, and a miss must reset ID
    // to 0 and empty the name.
    TKKMOperator found = MakeOperator(55, "stale", "stale", lrCashier);
    bool ok = DBOperatorGetByField(connection_, found, c.field, c.value, false);
    // role matches both the integer 3 and the double 3.0, but access_pin "4321" does not match the
    // number 4321.
    EXPECT_EQ(ok, c.expected_id != 0) << c.field << " " << c.value.dump();
    EXPECT_EQ(found.ID, c.expected_id) << c.field << " " << c.value.dump();
    if (c.expected_id == 2) {
      EXPECT_EQ(found.name, "B");
      EXPECT_EQ(found.access_pin, "4321");
      EXPECT_EQ(found.role, lrCashier);
    }
    if (c.expected_id == 0) {
      EXPECT_EQ(found.name, "");
    }
  }
  TKKMOperator found;
  EXPECT_TRUE(DBOperatorGetByField(connection_, found, "access_pin", TJSONValue("abc1"), true));
  EXPECT_FALSE(connection_);
}

TEST_F(DBObjectsTest, OperatorSearchSkipsAMalformedRow) {
  InsertRaw("TKKMOperator", "{\"name\":\"A\",\"access_pin\":\"1\",\"role\":1}");
  InsertRaw("TKKMOperator", "{\"name\":");
  InsertRaw("TKKMOperator", "{\"name\":\"C\",\"access_pin\":\"3\",\"role\":3}");
  TKKMOperator found;
  // The truncated row with key 2 is skipped, and the search goes on to find key 3.
  ASSERT_TRUE(DBOperatorGetByField(connection_, found, "access_pin", TJSONValue("3"), false));
  EXPECT_EQ(found.ID, 3);
  EXPECT_EQ(found.name, "C");
  // The skipped row is logged once, in the main log rather than the DB log.
  EXPECT_EQ(CountOccurrences(MainLog(), "DBOperatorGetByField exception : ["), 1u) << MainLog();
}

// Saves from other threads make their JSON through the main thread, which
// serves the hand-offs meanwhile; every save gets its own key.
TEST_F(DBObjectsTest, SavesFromSeveralThreadsGetDistinctKeys) {
  constexpr int kThreads = 4;
  constexpr int kSaves = 10;
  std::vector<std::vector<int32_t>> keys(kThreads);
  std::atomic<int> failures{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &keys, &failures, &running] {
      TDBConnectionPtr connection = GetDBConnection(kDefinition);
      for (int i = 0; i < kSaves; ++i) {
        // ofd_id encodes the thread and the save index. For example, thread 2, save 7 gives 207,
        // which the final loop splits as 207 / 100 = 2 and 207 % 100 = 7. This only works while
        // kSaves stays below 100.
        TTestStoredObject object = MakeObject(static_cast<uint32_t>(t * 100 + i), "t");
        if (!DBObjectSave(connection, &object, false)) ++failures;
        // Each thread writes only its own keys[t], so the vectors need no lock.
        keys[static_cast<size_t>(t)].push_back(object.ID);
      }
      // The connection is freed before running is decremented, so every handle is back before the
      // main thread stops serving.
      FreeDBConnection(connection);
      --running;
    });
  }
  // The main thread serves the hand-offs until every thread has finished its saves. Only then does
  // it join, because the saves need it to make their JSON.
  ProcessSynchronizedUntil([&] { return running.load() == 0; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int32_t> distinct;
  for (const auto& list : keys) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kSaves));
  // No key is 0, so every save got a key from its own insert.
  EXPECT_EQ(distinct.count(0), 0u);
  // Each object's key is its own row.
  for (const auto& row : Rows(kTable)) {
    int64_t ofd_id = ParseJSON(row.second)["ofd_id"].get<int64_t>();
    const auto& list = keys[static_cast<size_t>(ofd_id / 100)];
    EXPECT_EQ(list[static_cast<size_t>(ofd_id % 100)], row.first);
  }
}

namespace {

// Members of every kind the writer distinguishes.
class TTestRichObject : public TSimpleDBClass {
  BREVANTO_DB_CLASS(TTestRichObject)
 public:
  double whole = 100.0;
  // 0.1 + 0.2 is not exactly 0.3 as a double, yet the stored text expects 0.3. The same goes for
  // 1e20 and 1e-7, which are expected as 1E20 and 1E-7.
  double tenth = 0.1 + 0.2;
  double huge = 1e20;
  double tiny = 1e-7;
  TDateTime when = EncodeDateTime(2021, 3, 5, 14, 22, 1, 7);
  // A default TDateTime is expected as 1899-12-30T00:00:00.000.
  TDateTime never;
  // The expected text shows the quote, backslash, tab and the control byte \x01 escaped, while the
  // slash is left as it is.
  std::string text = "\xd0\x96 a/b \"q\" \\ \t\x01";
  std::vector<int32_t> empty;
  std::array<double, 4> sums{{1.5, 0, -2, 3}};
  TKKMOperator op = MakeOperator(3, "nested", "9", lrCashier);  // nested "ID" stays

  BREVANTO_JSON_FIELDS {
    v("whole", s.whole);
    v("tenth", s.tenth);
    v("huge", s.huge);
    v("tiny", s.tiny);
    v("when", s.when);
    v("never", s.never);
    v("text", s.text);
    v("empty", s.empty);
    v("sums", s.sums);
    TSimpleDBClass::JsonFields(s, v);
    v("op", s.op, mvProtected);
  }
};

}  // namespace

// The stored text is the object's compact JSON without its top-level "ID",
// whether made from the tree or by parsing the text again.
TEST(DBStoredJSONTest, TreeAndTextGiveTheSameStoredText) {
  TTestRichObject object;
  // A non-zero ID is set to show that the top-level "ID" is dropped, while the nested operator's
  // "ID":3 is kept.
  object.ID = 42;
  const std::string stored = DBStoredJSON(object);
  // The same stored text must come from the object's tree and from parsing its JSON text.
  EXPECT_EQ(stored, DBStoredJSONFromText(object.AsJSON()));
  EXPECT_EQ(stored,
            "{\"whole\":100,\"tenth\":0.3,\"huge\":1E20,\"tiny\":1E-7,\"when\":\"2021-03-05T14:22:01.007\","
            "\"never\":\"1899-12-30T00:00:00.000\",\"text\":\"\\u0416 a/b \\\"q\\\" \\\\ \\t\\u0001\","
            "\"empty\":[],\"sums\":[1.5,0,-2,3],"
            "\"op\":{\"ID\":3,\"name\":\"nested\",\"access_pin\":\"9\",\"role\":3}}");
  const TKKMOperator op = MakeOperator(8, "x", "1", lrAdministrator);
  EXPECT_EQ(DBStoredJSON(op), DBStoredJSONFromText(ToJSONText(op)));
}
