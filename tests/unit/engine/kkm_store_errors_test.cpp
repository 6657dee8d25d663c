// Failures of the register's row writes are raised, and the journal
// transaction around them turns them into the operation's result.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/cents.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/unit/engine/kkm_messages.h"
#include "tests/unit/engine/kkm_test_home.h"

namespace {

using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using namespace kkm_test;

class KKMStoreErrorsTest : public KKMTestHome {
 protected:
  void DeleteRow(int32_t id) {
    TDBQuery query(db_.get());
    query.SQL = AdaptSQLQuotes("DELETE FROM `TKKMObject` WHERE `ID` = :p0;");
    query.SetParams({id});
    query.ExecSQL();
  }
};

TEST_F(KKMStoreErrorsTest, RewritingAMissingRowIsRaised) {
  auto kkm = StoredKKM(31);
  UpdateKKMObjectRowText(*db_, kkm->ID, R"({"ofd_id":31,"note":1})");
  EXPECT_EQ(StoredRow(kkm->ID), R"({"ofd_id":31,"note":1})");

  DeleteRow(kkm->ID);
  try {
    UpdateKKMObjectRowText(*db_, kkm->ID, R"({"ofd_id":31})");
    FAIL() << "a missing row was rewritten without an error";
  } catch (const EDBError& e) {
    EXPECT_STREQ(e.what(), "The register's row is missing");
  }
  EXPECT_EQ(CountRows("TKKMObject"), 0);
}

// A register whose row is gone cannot commit its moved counters: the
// document is refused with 19 before anything is sent or journaled, and the
// register log names the cause.
TEST_F(KKMStoreErrorsTest, DocumentOfARegisterWithoutItsRowIsRefusedUnsent) {
  TFakeOFDServer server;
  server.SetDefault(
      TBehaviour::Answer(Bytes(Answer(proto::message::COMMAND_MONEY_PLACEMENT, 0).SaveToString())));
  auto kkm = StoredKKM(32);
  kkm->SetLinkSettings(server.LinkSettings(2000ms, 2000ms));
  DeleteRow(kkm->ID);

  const TResultRecord result =
      kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(500), emptyKKMOperator);
  EXPECT_EQ(result.ResultCode, 19);
  EXPECT_EQ(result.ResultText, "Unable to save Request to DB");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(CountRows("operations"), 0);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(0));
  EXPECT_EQ(kkm->get_shift_document_number(), 1);
  kkm->UpdateKKMLogFileName();
  const std::string log = ReadFile(kkm->GetKKMLogFileName());
  EXPECT_NE(log.find("] Journal transaction failed [EDBError]: The register's row is missing"), std::string::npos)
      << log;
}

// The operator took the document, but its journal row written ahead is gone
// by the time the answer is stored: the failed journal transaction is logged,
// the counters moved ahead stand, and the client is told what the exchange
// gave.
TEST_F(KKMStoreErrorsTest, AnswerWhoseJournalRowIsGoneIsLoggedAndKeepsTheExchangesResult) {
  TFakeOFDServer server;
  auto kkm = StoredKKM(33);
  kkm->SetLinkSettings(server.LinkSettings(2000ms, 2000ms));
  int64_t rows_during = -1;
  server.Push(TBehaviour::Respond([&](const fake_ofd::TRecordedRequest&) {
    rows_during = CountRows("operations");
    TDBQuery query(db_.get());
    DBExecSQL(query, "DELETE FROM `operations`");
    return Bytes(Answer(proto::message::COMMAND_MONEY_PLACEMENT, 0).SaveToString());
  }));

  const TResultRecord result =
      kkm->MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(500), emptyKKMOperator);
  EXPECT_EQ(rows_during, 1);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_EQ(result.OFDResultCode, 0);
  EXPECT_EQ(CountRows("operations"), 0);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(500));
  EXPECT_EQ(kkm->get_shift_document_number(), 2);
  kkm->UpdateKKMLogFileName();
  const std::string log = ReadFile(kkm->GetKKMLogFileName());
  EXPECT_NE(log.find("] Journal transaction failed [EDBError]: The journal row written ahead is missing"),
            std::string::npos)
      << log;
}

}  // namespace
