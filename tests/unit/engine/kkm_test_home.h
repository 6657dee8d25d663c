// A temporary HOME with the service's database (register and journal
// tables) for the register tests; everything is removed after the test.
#ifndef BREVANTO_TESTS_UNIT_ENGINE_KKM_TEST_HOME_H_
#define BREVANTO_TESTS_UNIT_ENGINE_KKM_TEST_HOME_H_

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/kkm_store.h"
#include "engine/uKKM.h"
#include "tests/support/temp_home.h"

class KKMTestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<TTempHome>();
    dir_ = home_->path();
    DBUtilsShutdown();
    DBUtilsStartup();
    DefaultDBDriver = diSQLite;
    ASSERT_TRUE(PrepareDBConnection_SQLite(GetAppFolder() + "/BLVNT1712345678901V1.db", kBrevantoDBConnection));
    db_ = GetDBConnection(kBrevantoDBConnection);
    ASSERT_TRUE(CreateTableForClass(db_, "TKKMObject", false));
    ASSERT_TRUE(CheckOperationsTable(*db_));
  }

  void TearDown() override {
    FreeDBConnection(db_);
    DBClearConnectionDefs();
    DBUtilsShutdown();
    DefaultDBDriver = diMySQL;
    home_.reset();
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The Object column of the register row `id`; empty when there is none.
  std::string StoredRow(int32_t id) {
    TDBQuery query(db_.get());
    DBQueryOpenWithParams(query, "SELECT `Object` FROM `TKKMObject` WHERE `ID` = :p0", {id});
    return query.IsEmpty() ? std::string() : query.FieldByName("Object").AsString();
  }

  int64_t CountRows(const std::string& table) {
    TDBQuery query(db_.get());
    DBQueryOpen(query, "SELECT COUNT(*) AS n FROM `" + table + "`");
    return query.FieldByName("n").AsInteger();
  }

  // A register with a row of its own, holding its own connection.
  std::unique_ptr<TKKMObject> StoredKKM(uint32_t ofd_id) {
    auto kkm = std::make_unique<TKKMObject>();
    kkm->ofd_id = ofd_id;
    kkm->SetDBConnectionName(kBrevantoDBConnection);
    EXPECT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
    EXPECT_GT(kkm->ID, 0);
    return kkm;
  }

  TDBConnectionPtr db_;
  std::string dir_;

 private:
  std::unique_ptr<TTempHome> home_;
};

#endif  // BREVANTO_TESTS_UNIT_ENGINE_KKM_TEST_HOME_H_
