// The register's journal queries find their rows through an index, so a
// receipt costs the same on a journal of ten rows as on one of a hundred
// thousand; the indexes are made at start, also in files made without them.
#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "tests/unit/engine/kkm_messages.h"
#include "tests/unit/engine/kkm_test_home.h"

namespace {

using namespace kkm_test;

// The texts of the statements run on one engine handle while it lives.
class TStatementLog {
 public:
  explicit TStatementLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &Traced, this); }
  ~TStatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  TStatementLog(const TStatementLog&) = delete;
  TStatementLog& operator=(const TStatementLog&) = delete;

  const std::set<std::string>& texts() const { return texts_; }

 private:
  static int Traced(unsigned, void* context, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr) static_cast<TStatementLog*>(context)->texts_.insert(sql);
    return 0;
  }

  sqlite3* db_;
  std::set<std::string> texts_;
};

// The columns that the statement compares with "=" to a value.
std::vector<std::string> EqualityColumns(const std::string& sql) {
  std::vector<std::string> columns;
  for (size_t at = sql.find(" = "); at != std::string::npos; at = sql.find(" = ", at + 3)) {
    if (at == 0 || (sql[at - 1] != '"' && sql[at - 1] != '`')) continue;
    const size_t open = sql.find_last_of("\"`", at - 2);
    if (open == std::string::npos) continue;
    const std::string column = sql.substr(open + 1, at - 2 - open);
    // Assignments of an UPDATE are no search terms.
    const size_t where = sql.find("WHERE");
    if (where != std::string::npos && open > where) columns.push_back(column);
  }
  return columns;
}

class KKMJournalIndexTest : public KKMTestHome {
 protected:
  // The detail lines of the statement's query plan.
  std::vector<std::string> QueryPlan(const std::string& sql) {
    TDBQuery query(db_.get());
    query.SQL = "EXPLAIN QUERY PLAN " + sql;
    // Any values do: the plan depends on the text only.
    query.SetParams({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    query.Open();
    std::vector<std::string> details;
    for (query.First(); !query.Eof(); query.Next()) details.push_back(query.FieldByName("detail").AsString());
    return details;
  }

  std::set<std::string> IndexesOfOperations() {
    TDBQuery query(db_.get());
    DBQueryOpen(query, "SELECT `name` FROM `sqlite_master` WHERE `type` = 'index' AND `tbl_name` = 'operations'");
    std::set<std::string> names;
    for (query.First(); !query.Eof(); query.Next()) names.insert(query.FieldByName("name").AsString());
    return names;
  }
};

TEST_F(KKMJournalIndexTest, EveryJournalQueryOfARegisterUsesAnIndex) {
  auto other = StoredKKM(11);
  auto kkm = StoredKKM(12);
  for (int i = 0; i < 20; ++i) {
    ASSERT_GT(other->SaveRequest(TicketRequest(), i % 2 == 0, static_cast<uint16_t>(i + 1)), 0);
  }
  std::set<std::string> texts;
  {
    TStatementLog log(kkm->DBConnection()->Handle());
    const int64_t id = kkm->SaveRequest(TicketRequest(), false, 7);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(kkm->SaveResponse(id, Answer(1, 0)));
    EXPECT_TRUE(kkm->IsCorrectInternalDateTime());
    EXPECT_EQ(kkm->GetOfflineQueueStartDate("test"), TDateTime());
    proto::message::TRequest request;
    proto::message::TResponse response;
    EXPECT_EQ(kkm->GetOperationData(1, 1, request, response).ResultCode, 0);
    // An offline register with nothing queued reads its queue and goes
    // online without sending anything.
    kkm->AssignFromJSON(R"({"is_offline":true})");
    kkm->CheckOfflineQueue(false);
    texts = log.texts();
  }

  int selects = 0;
  for (const std::string& sql : texts) {
    if (sql.find("`operations`") == std::string::npos && sql.find("\"operations\"") == std::string::npos) continue;
    if (sql.rfind("SELECT", 0) == 0) ++selects;
    const std::vector<std::string> plan = QueryPlan(sql);
    std::string details;
    for (const std::string& detail : plan) details += detail + "\n";
    EXPECT_EQ(details.find("SCAN TABLE"), std::string::npos) << details << "in: " << sql;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details << "in: " << sql;
    // The index narrows the rows by every column the query asks to be equal
    // to a value, not by the register alone.
    for (const std::string& column : EqualityColumns(sql)) {
      const std::string term = (column == "ID" ? std::string("rowid") : column) + "=?";
      EXPECT_NE(details.find(term), std::string::npos) << term << " not searched by\n" << details << "in: " << sql;
    }
  }
  // The clock check, the queue's start, the reprint and the replay.
  EXPECT_GE(selects, 4);
}

TEST_F(KKMJournalIndexTest, AFileMadeWithoutTheIndexesGetsThemAtStart) {
  const std::set<std::string> made = IndexesOfOperations();
  EXPECT_EQ(made.size(), 4u);
  {
    TDBQuery query(db_.get());
    for (const std::string& name : made) DBExecSQL(query, "DROP INDEX `" + name + "`");
  }
  ASSERT_TRUE(IndexesOfOperations().empty());
  EXPECT_TRUE(CheckOperationsTable(*db_));
  EXPECT_EQ(IndexesOfOperations(), made);
}

}  // namespace
