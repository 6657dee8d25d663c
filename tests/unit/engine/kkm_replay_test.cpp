/*
 * Tests for TKKMObject::CheckOfflineQueue, which sends journaled offline rows to a fake operator
 * server in journal order and brings the register online once none are left. Each test starts from
 * register 701 marked offline since 09:00 with req_num 500; QueueRows journals receipts and
 * Processed reads their flag back from the operations table. The cases cover a full and a partial
 * replay, reuse of the request number a row first took, a one-row transaction, calls that send
 * nothing, stops for a shutdown, an undecodable row or an operator refusal, and giving way when
 * another operation waits. The boolean result is true only when the replay gave way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/unit/engine/kkm_report_helpers.h"
#include "tests/unit/engine/kkm_test_home.h"

namespace {

using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using proto::message::TRequest;
using namespace kkm_report_test;

class KKMReplayTest : public KKMTestHome {
 protected:
  void SetUp() override {
    KKMTestHome::SetUp();
    server_ = std::make_unique<TFakeOFDServer>();
    server_->SetDefault(fake_ofd::Result(0, "ok"));
    kkm_ = StoredKKM(701);
    // req_num 500 is the base a row journaled without a number draws its first number from, giving
    // 501 below.
    kkm_->AssignFromJSON(R"({"is_offline":true,"offline_start_date":"2026-03-01T09:00:00.000","req_num":500})");
    kkm_->SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
  }
  void TearDown() override {
    kkm_.reset();
    server_.reset();
    KKMTestHome::TearDown();
  }

  // Queues `count` offline receipts with request numbers 101, 102, ...
  std::vector<int64_t> QueueRows(int count) {
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) {
      TRequest receipt = Receipt(2, 10 + i);
      // Amounts 10, 11 and so on let each replayed request be matched to its row.
      ids.push_back(kkm_->SaveRequest(receipt, true, static_cast<uint16_t>(101 + i)));
      EXPECT_GT(ids.back(), 0);
    }
    return ids;
  }

  bool Processed(int64_t id) {
    TDBQuery query(db_.get());
    DBQueryOpenWithParams(query, "SELECT `is_processed` FROM `operations` WHERE `ID` = :p0",
                          {static_cast<long long>(id)});
    // A row counts as sent once its is_processed column is 1.
    return query.FieldByName("is_processed").AsInteger() == 1;
  }

  std::string KKMLog() {
    kkm_->UpdateKKMLogFileName();
    return ReadFile(kkm_->GetKKMLogFileName());
  }

  std::unique_ptr<TFakeOFDServer> server_;
  std::unique_ptr<TKKMObject> kkm_;
};

TEST_F(KKMReplayTest, FullReplayBringsTheRegisterOnline) {
  const auto ids = QueueRows(3);
  kkm_->CheckOfflineQueue(false);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Rows go out in journal order under the numbers they were saved with, 101 to 103.
    EXPECT_EQ(requests[i].header.ReqNum, 101 + i);
    ASSERT_TRUE(requests[i].request);
    EXPECT_DOUBLE_EQ(Amount(requests[i].request->ticket().amounts().total()), 10 + i);
    // The offline period travels with every replayed row.
    EXPECT_TRUE(requests[i].request->service().GetFieldHasValue(4));
    // Start hour 9 of the offline period matches offline_start_date from SetUp.
    EXPECT_EQ(requests[i].request->service().offline_period().begin_time().time().hour(), 9u);
    EXPECT_TRUE(Processed(ids[i]));
  }
  EXPECT_FALSE(kkm_->get_is_offline());
  const std::string log = KKMLog();
  EXPECT_NE(log.find("CheckOfflineQueue rows processed: 3 / 3"), std::string::npos);
  EXPECT_NE(log.find("CheckOfflineQueue: KKM returned from offline mode."), std::string::npos);
}

TEST_F(KKMReplayTest, PartialReplayStopsAndResumesAtTheFailedRow) {
  const auto ids = QueueRows(3);
  // The first connection answers ok and the second closes at once; later connections fall back to
  // the default ok.
  server_->Push(fake_ofd::Result(0, "ok"));
  server_->Push(TBehaviour::CloseAtOnce());
  kkm_->CheckOfflineQueue(false);
  // Two connections: row 1 sent, row 2 failed, row 3 never tried, and the register stays offline.
  ASSERT_EQ(server_->ConnectionCount(), 2u);
  EXPECT_TRUE(Processed(ids[0]));
  EXPECT_FALSE(Processed(ids[1]));
  EXPECT_FALSE(Processed(ids[2]));
  EXPECT_TRUE(kkm_->get_is_offline());
  EXPECT_NE(KKMLog().find("CheckOfflineQueue rows processed: 1 / 3"), std::string::npos);

  // The next call starts with the row that failed, under its own number
  // (the connection closed at once recorded no request).
  kkm_->CheckOfflineQueue(false);
  // Two more connections cover rows 2 and 3; Requests still lists three because the closed
  // connection recorded none.
  EXPECT_EQ(server_->ConnectionCount(), 4u);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header.ReqNum, 101);
  EXPECT_EQ(requests[1].header.ReqNum, 102);
  EXPECT_EQ(requests[2].header.ReqNum, 103);
  EXPECT_TRUE(Processed(ids[1]));
  EXPECT_TRUE(Processed(ids[2]));
  EXPECT_FALSE(kkm_->get_is_offline());
}

// A row journaled without a request number takes a fresh one when it is
// first sent, and keeps it: when that attempt's answer is lost, the operator
// may hold the document already, and only the same number lets it know the
// next attempt for a repeat.
TEST_F(KKMReplayTest, RowWithoutANumberIsSentAgainUnderTheNumberItFirstTook) {
  TRequest receipt = Receipt(2, 10);
  // A request number of 0 journals the row without a number.
  const int64_t id = kkm_->SaveRequest(receipt, true, 0);
  ASSERT_GT(id, 0);
  // The server takes the request but closes before answering, so the row stays unprocessed.
  server_->Push(TBehaviour::CloseWithoutAnswer());
  kkm_->CheckOfflineQueue(false);
  EXPECT_FALSE(Processed(id));
  kkm_->CheckOfflineQueue(false);
  EXPECT_TRUE(Processed(id));
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first attempt takes 501 from req_num 500, and the retry reuses it.
  EXPECT_EQ(requests[0].header.ReqNum, 501);
  EXPECT_EQ(requests[1].header.ReqNum, requests[0].header.ReqNum);
}

TEST_F(KKMReplayTest, EmptyQueueGoesOnlineAtOnce) {
  // With no rows nothing is sent and the register goes online; no rows-processed line is written.
  kkm_->CheckOfflineQueue(false);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_FALSE(kkm_->get_is_offline());
  const std::string log = KKMLog();
  EXPECT_NE(log.find("CheckOfflineQueue: KKM returned from offline mode."), std::string::npos);
  EXPECT_EQ(log.find("rows processed"), std::string::npos);
}

TEST_F(KKMReplayTest, OneTransactionSendsOneRow) {
  QueueRows(2);
  // Passing true limits the call to one row, so one of two rows goes out and the register stays
  // offline.
  kkm_->CheckOfflineQueue(true);
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  EXPECT_TRUE(kkm_->get_is_offline());
}

TEST_F(KKMReplayTest, InvalidTokenOrOnlineRegisterDoesNothing) {
  QueueRows(1);
  // An invalid token, and then an online register, each make the call return before it logs its
  // start.
  kkm_->AssignFromJSON(R"({"is_invalid_token":true})");
  kkm_->CheckOfflineQueue(false);
  kkm_->AssignFromJSON(R"({"is_invalid_token":false,"is_offline":false})");
  kkm_->CheckOfflineQueue(false);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(KKMLog().find("Method [CheckOfflineQueue]"), std::string::npos);
}

TEST_F(KKMReplayTest, TerminatedThreadStopsBeforeTheNextRow) {
  QueueRows(2);
  // A termination check that is already true stops before the first row and logs a break.
  kkm_->CheckOfflineQueue(false, [] { return true; });
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_TRUE(kkm_->get_is_offline());
  EXPECT_NE(KKMLog().find("[CheckOfflineQueue] <break>: TThread.CurrentThread.CheckTerminated"), std::string::npos);
}

TEST_F(KKMReplayTest, UndecodableRowStopsTheReplay) {
  const auto ids = QueueRows(2);
  TDBQuery query(db_.get());
  query.SQL = AdaptSQLQuotes("UPDATE `operations` SET `request_data` = :p0 WHERE `ID` = :p1");
  // The first row's request data is overwritten with bytes that do not decode, and the replay
  // stops before sending anything.
  query.SetParams({TDBBlob{"\xff\xff"}, static_cast<long long>(ids[0])});
  query.ExecSQL();
  kkm_->CheckOfflineQueue(false);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_TRUE(kkm_->get_is_offline());
}

TEST_F(KKMReplayTest, OperatorRefusalStopsTheQueueAtThatRow) {
  const auto ids = QueueRows(2);
  // Code 3 on the first row leaves it unprocessed, the second is never tried, and the exception is
  // logged under SendRequest.
  server_->Push(fake_ofd::Result(3, "bad"));
  kkm_->CheckOfflineQueue(false);
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  EXPECT_FALSE(Processed(ids[0]));
  EXPECT_FALSE(Processed(ids[1]));
  EXPECT_TRUE(kkm_->get_is_offline());
  EXPECT_NE(KKMLog().find("CheckOfflineQueue exception <SendRequest>"), std::string::npos);
}

// Before every row the replay asks how many operations wait for the
// register; once one does, it stops before that row and says it gave way.
TEST_F(KKMReplayTest, ReplayGivesWayBeforeTheNextRowOnceAnOperationWaits) {
  struct Case {
    int waiting_from_row;  // 1-based row before which one operation waits; 0 for never
    size_t rows_sent;
  };
  // Case {n, n-1}: the n-th question answers 1, so n-1 rows go out; {0, 3} never waits, all three
  // rows go out and the count is asked once per row.
  const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("waiting from row " + std::to_string(c.waiting_from_row));
    // Each case on a fresh register, journal and operator.
    TearDown();
    SetUp();
    const auto ids = QueueRows(3);
    int asked = 0;
    // No termination check is passed; the third argument reports how many operations wait.
    const bool gave_way = kkm_->CheckOfflineQueue(false, {}, [&] {
      ++asked;
      return c.waiting_from_row > 0 && asked >= c.waiting_from_row ? 1 : 0;
    });
    EXPECT_EQ(server_->Requests().size(), c.rows_sent);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Processed(ids[i]), i < c.rows_sent) << i;
    const std::string log = KKMLog();
    if (c.waiting_from_row == 0) {
      EXPECT_FALSE(gave_way);
      EXPECT_EQ(asked, 3);
      EXPECT_FALSE(kkm_->get_is_offline());
      EXPECT_EQ(log.find("<break>"), std::string::npos);
    } else {
      EXPECT_TRUE(gave_way);
      EXPECT_TRUE(kkm_->get_is_offline());
      // The waiting operation and the replay's own turn.
      EXPECT_NE(log.find("[CheckOfflineQueue] <break>: FOperationQueue.Count = 2"), std::string::npos);
      EXPECT_NE(log.find("CheckOfflineQueue rows processed: " + std::to_string(c.rows_sent) + " / 3"),
                std::string::npos);
    }
  }
}

// A replay that stopped for a shutdown or a failed row did not give way.
TEST_F(KKMReplayTest, OnlyAWaitingOperationCountsAsGivingWay) {
  QueueRows(2);
  // A stop for shutdown returns false even though the waiting count always says 0.
  EXPECT_FALSE(kkm_->CheckOfflineQueue(false, [] { return true; }, [] { return 0; }));
  server_->Push(TBehaviour::CloseAtOnce());
  // A failed row also returns false; only this call connects, so the total is one connection.
  EXPECT_FALSE(kkm_->CheckOfflineQueue(false, {}, [] { return 0; }));
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  EXPECT_TRUE(kkm_->get_is_offline());
}

}  // namespace
