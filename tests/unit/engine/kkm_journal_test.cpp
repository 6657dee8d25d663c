/*
 * Tests of the register's operations journal. Register gives each register its own stored row and
 * a clock that reads now_, and Advance moves now_, so every date that SaveRequest and SaveResponse
 * write is known to the millisecond; Row reads such a row back by ID. The tests cover making the
 * table again over existing rows, the fields of a written row, the start of the offline queue, the
 * clock check against rows dated later and loading the newest row of a document. They also check
 * the result codes for a missing row (37) and for undecodable stored bytes (19); a second fixture
 * checks that a failed table creation is logged and returns false.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/engine/kkm_messages.h"
#include "tests/unit/engine/kkm_test_home.h"

namespace {

using proto::message::TRequest;
using proto::message::TResponse;
using namespace kkm_test;

class KKMJournalTest : public KKMTestHome {
 protected:
  // A register with its own row and connection whose clock the test sets.
  std::unique_ptr<TKKMObject> Register(uint32_t ofd_id) {
    auto kkm = StoredKKM(ofd_id);
    // The lambda reads now_ at each call, so an Advance between two saves changes only what the
    // later save records; it holds this, so the register must not outlive the fixture.
    kkm->SetClock([this] { return now_; });
    return kkm;
  }

  // Goes through milliseconds, so a negative step moves back as well: 10:00:00.250 advanced by
  // 1000 gives 10:00:01.250, as the answered row's response_date shows.
  void Advance(int64_t msecs) { now_ = MSecsToDateTime(DateTimeToMSecs(now_) + msecs); }

  TDBQuery Row(int64_t id) {
    TDBQuery query(db_.get());
    DBQueryOpenWithParams(query, "SELECT * FROM `operations` WHERE `ID` = :p0", {static_cast<long long>(id)});
    return query;
  }

  // The 250 ms part shows that dates are stored to the millisecond, as "2026-03-01 10:00:00.250".
  TDateTime now_ = EncodeDateTime(2026, 3, 1, 10, 0, 0, 250);
};

TEST_F(KKMJournalTest, CreatingTheTableTwiceKeepsItAndItsRows) {
  auto kkm = Register(1);
  ASSERT_GT(kkm->SaveRequest(TicketRequest(), false, 5), 0);
  EXPECT_TRUE(CheckOperationsTable(*db_));
  EXPECT_EQ(CountRows("operations"), 1);
}

TEST_F(KKMJournalTest, OfflineRowIsWrittenWithItsFieldsAndJoinsTheOfflineQueue) {
  auto kkm = Register(3);
  const TRequest request = TicketRequest(2);
  const int64_t id = kkm->SaveRequest(request, true, 4242);
  ASSERT_GT(id, 0);
  TDBQuery row = Row(id);
  ASSERT_FALSE(row.IsEmpty());
  EXPECT_EQ(row.FieldByName("request_date").AsString(), "2026-03-01 10:00:00.250");
  EXPECT_TRUE(row.FieldByName("response_date").IsNull());
  EXPECT_TRUE(row.FieldByName("response_data").IsNull());
  EXPECT_EQ(row.FieldByName("command").AsInteger(), 1);
  EXPECT_EQ(row.FieldByName("operation").AsInteger(), 2);
  EXPECT_EQ(row.FieldByName("kkm_id").AsInteger(), kkm->ID);
  // The first row of a fresh register carries shift 1 and document 1.
  EXPECT_EQ(row.FieldByName("fr_shift_number").AsInteger(), 1);
  EXPECT_EQ(row.FieldByName("shift_document_number").AsInteger(), 1);
  EXPECT_EQ(row.FieldByName("is_offline").AsInteger(), 1);
  EXPECT_EQ(row.FieldByName("is_processed").AsInteger(), 0);
  EXPECT_EQ(row.FieldByName("req_num").AsInteger(), 4242);
  EXPECT_EQ(row.FieldByName("request_data").AsBytes(), request.SaveToString());

  // The only unprocessed offline row gives the queue its start at that row's request date; once
  // answered, the queue is empty and the result is a default TDateTime.
  EXPECT_EQ(kkm->GetOfflineQueueStartDate("test"), now_);

  Advance(1000);
  EXPECT_TRUE(kkm->SaveResponse(id, Answer(1, 0)));
  row = Row(id);
  EXPECT_EQ(row.FieldByName("is_processed").AsInteger(), 1);
  EXPECT_EQ(row.FieldByName("response_date").AsString(), "2026-03-01 10:00:01.250");
  EXPECT_EQ(kkm->GetOfflineQueueStartDate("test"), TDateTime());
  EXPECT_FALSE(kkm->SaveResponse(id + 100, Answer(1, 0)));  // no such row
}

TEST_F(KKMJournalTest, SystemCommandIsNeverJournaled) {
  auto kkm = Register(3);
  TRequest request;
  request.command(proto::message::COMMAND_SYSTEM);
  // 0 means the request was not journaled, unlike the -1 of a failed insert.
  EXPECT_EQ(kkm->SaveRequest(request, false, 1), 0);
  EXPECT_EQ(CountRows("operations"), 0);
}

TEST_F(KKMJournalTest, InsertWithoutAConnectionFails) {
  TKKMObject kkm;
  EXPECT_EQ(kkm.SaveRequest(TicketRequest(), false, 1), -1);
  EXPECT_FALSE(kkm.SaveResponse(1, Answer(1, 0)));
  EXPECT_FALSE(kkm.IsCorrectInternalDateTime());
  EXPECT_EQ(kkm.GetOfflineQueueStartDate("test"), TDateTime());
}

TEST_F(KKMJournalTest, OfflineQueueStartsWithTheOldestUnprocessedOfflineRow) {
  auto kkm = Register(3);
  auto other = Register(4);
  // This row is older than the others but belongs to another register, and the online row after it
  // is not queued, so the queue starts at `first`.
  Advance(-5000);
  ASSERT_GT(other->SaveRequest(TicketRequest(), true, 1), 0);  // another register's
  Advance(5000);
  ASSERT_GT(kkm->SaveRequest(TicketRequest(), false, 2), 0);  // online
  Advance(1);
  const TDateTime first = now_;
  ASSERT_GT(kkm->SaveRequest(TicketRequest(), true, 3), 0);
  Advance(1);
  ASSERT_GT(kkm->SaveRequest(TicketRequest(), true, 4), 0);
  EXPECT_EQ(kkm->GetOfflineQueueStartDate("test"), first);
}

TEST_F(KKMJournalTest, RowDatedAfterNowMakesTheClockWrongForThatRegisterOnly) {
  auto kkm = Register(3);
  auto other = Register(4);
  ASSERT_GT(kkm->SaveRequest(TicketRequest(), false, 1), 0);
  EXPECT_TRUE(kkm->IsCorrectInternalDateTime());  // same millisecond: not after now
  Advance(1000);
  ASSERT_GT(kkm->SaveRequest(TicketRequest(), false, 2), 0);
  Advance(-1000);
  // now_ is back at the first row's date, one second before the second row's, so the check fails
  // for this register alone.
  EXPECT_FALSE(kkm->IsCorrectInternalDateTime());
  EXPECT_TRUE(other->IsCorrectInternalDateTime());
  // The text comparison is exact to the millisecond.
  Advance(1001);
  // now_ is now 1 ms after the second row's date, so no row is dated after it.
  EXPECT_TRUE(kkm->IsCorrectInternalDateTime());
}

TEST_F(KKMJournalTest, GetOperationDataLoadsTheNewestRowOfTheDocument) {
  auto kkm = Register(3);
  TRequest request;
  TResponse response;
  // An empty journal has no row to load, which gives 37.
  EXPECT_EQ(kkm->GetOperationData(1, 1, request, response).ResultCode, 37);

  const int64_t older = kkm->SaveRequest(TicketRequest(2), false, 1);
  ASSERT_TRUE(kkm->SaveResponse(older, Answer(1, 0, "older")));
  Advance(1000);
  const int64_t newer = kkm->SaveRequest(TicketRequest(3), false, 2);
  ASSERT_GT(newer, older);

  // The newest row has no answer: its request loads, the answer stays empty.
  TResultRecord result = kkm->GetOperationData(1, 1, request, response);
  EXPECT_EQ(result.ResultCode, 0);
  // Both rows match (1, 1), and operation 3 shows that the newer row was the one loaded.
  EXPECT_EQ(request.ticket().operation(), 3);
  EXPECT_FALSE(response.GetFieldHasValue(2));
  // No row was written with these numbers, so the result is 37 again.
  EXPECT_EQ(kkm->GetOperationData(1, 2, request, response).ResultCode, 37);

  ASSERT_TRUE(kkm->SaveResponse(newer, Answer(1, 0, "newer")));
  TRequest request2;
  TResponse response2;
  result = kkm->GetOperationData(1, 1, request2, response2);
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_EQ(response2.result().result_text(), "newer");
}

TEST_F(KKMJournalTest, UndecodableStoredBytesGive19) {
  auto kkm = Register(3);
  const int64_t id = kkm->SaveRequest(TicketRequest(), false, 1);
  TDBQuery update(db_.get());
  update.SQL = "UPDATE operations SET request_data = :p0 WHERE ID = :p1";
  // These bytes do not decode as a request, so loading the row gives 19.
  update.SetParams({TDBBlob{std::string("\xff\xff\xff", 3)}, static_cast<long long>(id)});
  update.ExecSQL();
  TRequest request;
  TResponse response;
  EXPECT_EQ(kkm->GetOperationData(1, 1, request, response).ResultCode, 19);
}

// A table made without `req_num`: CheckOperationsTable adds the column, and the rows already there
// read 0 in it.
TEST_F(KKMJournalTest, RowsWrittenBeforeTheRequestNumberColumnReadZero) {
  TDBQuery query(db_.get());
  DBExecSQL(query, "DROP TABLE `operations`");
  DBExecSQL(query,
            "CREATE TABLE `operations` (`ID` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, `request_date` DATETIME, "
            "`response_date` DATETIME, `command` INTEGER, `operation` INTEGER, `kkm_id` INTEGER, "
            "`fr_shift_number` INTEGER, `shift_document_number` INTEGER, `is_offline` INTEGER, "
            "`is_processed` INTEGER, `request_data` BLOB, `response_data` BLOB)");
  DBExecSQL(query, "INSERT INTO `operations` (`command`) VALUES (1)");
  EXPECT_TRUE(CheckOperationsTable(*db_));
  DBQueryOpen(query, "SELECT `req_num` FROM `operations`");
  EXPECT_EQ(query.FieldByName("req_num").AsInteger(), 0);
}

}  // namespace

namespace {

class KKMJournalTableTest : public KKMTestHome {};

TEST_F(KKMJournalTableTest, FailureToCreateTheTableIsLoggedAndFalse) {
  // A connection whose definition name is not known, so the table cannot be made on it.
  TDBConnection broken("NoSuchDefinition");
  EXPECT_FALSE(CheckOperationsTable(broken));
  // The failure is also written to the main log, with this prefix.
  EXPECT_NE(ReadFile(GetMainLogFileName()).find("CheckOperationsTable error ["), std::string::npos);
}

}  // namespace
