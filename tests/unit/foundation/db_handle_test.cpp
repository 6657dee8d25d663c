// The connection variable is the connection's owning handle: however its
// holder is left, the connection is closed and its engine handle goes back
// to the pool, so holders need no clean-up of their own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/uDBUtils.h"
#include "tests/unit/foundation/db_test_home.h"

class DBHandleTest : public DBTestHome {};

TEST_F(DBHandleTest, HolderLeftByAnExceptionGivesTheEngineHandleBack) {
  sqlite3* pooled = nullptr;
  {
    TDBConnectionPtr connection = GetDBConnection(kDefinition);
    pooled = connection->Handle();
  }
  const unsigned long opened = DBHandleOpenCount();
  EXPECT_THROW(
      {
        TDBConnectionPtr connection = GetDBConnection(kDefinition);
        EXPECT_EQ(connection->Handle(), pooled);
        throw std::runtime_error("the holder fails");
      },
      std::runtime_error);
  TDBConnectionPtr next = GetDBConnection(kDefinition);
  EXPECT_EQ(next->Handle(), pooled);
  EXPECT_EQ(DBHandleOpenCount(), opened);
}

TEST_F(DBHandleTest, QueryScopeFreesOnlyWhenAskedAndDetachesItsQuery) {
  for (const bool free_after : {false, true}) {
    TDBConnectionPtr connection = GetDBConnection(kDefinition);
    {
      TDBQueryScope scope(connection, free_after);
      EXPECT_EQ(scope.query().Connection(), connection.get());
      DBQueryOpen(scope.query(), "SELECT 1 AS `one`");
      EXPECT_EQ(scope.query().FieldByName("one").AsInteger(), 1);
    }
    EXPECT_EQ(static_cast<bool>(connection), !free_after) << free_after;
  }
  TDBConnectionPtr empty;
  TDBQueryScope scope(empty, true);
  EXPECT_EQ(scope.query().Connection(), nullptr);
}
