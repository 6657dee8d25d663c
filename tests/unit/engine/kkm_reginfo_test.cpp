/*
 * Tests for TKKMObject::RequestRegInfo and DoInit against a fake operator server. Each register is
 * loaded from StoredKKM(601) with some members overlaid, linked to the fake server, and given a
 * zero init pause. The Answer helper builds a reply carrying registration info, one ad and, unless
 * turned off, a shift report shaped by TOperatorState. The tests check how that report moves the
 * local shift state, cash, revenue and running sums, when a higher operator shift is logged as a
 * conflict, how an offline register or a failing operator leaves counters alone, and that DoInit
 * repeats only after a connection error, three attempts in all when every one fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/unit/engine/kkm_report_helpers.h"
#include "tests/unit/engine/kkm_test_home.h"
#include "tests/support/cents.h"

namespace {

using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using proto::message::TRequest;
using proto::message::TResponse;
using namespace kkm_report_test;

// What the operator's report in the answer says.
struct TOperatorState {
  // Defaults describe an X report for shift 5 with zero sums and no close time.
  uint8_t type = proto::report::REPORT_X;
  uint32_t shift_number = 5;
  bool closed = false;
  double cash = 0;
  double revenue = 0;
  bool negative = false;
  std::vector<std::pair<uint8_t, double>> sums;
  std::vector<std::pair<uint8_t, double>> start_sums;
};

class KKMRegInfoTest : public KKMTestHome {
 protected:
  void SetUp() override {
    KKMTestHome::SetUp();
    server_ = std::make_unique<TFakeOFDServer>();
  }
  void TearDown() override {
    server_.reset();
    KKMTestHome::TearDown();
  }

  std::unique_ptr<TKKMObject> Register(const std::string& json = "") {
    auto kkm = StoredKKM(601);
    // The given JSON is laid over the stored register before the link is set.
    if (!json.empty()) kkm->AssignFromJSON(json);
    kkm->SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
    // A zero pause keeps DoInit from waiting between attempts; the pause is asked for once per
    // attempt.
    kkm->SetInitPause([] { return 0ms; });
    return kkm;
  }

  // An answer with registration information, one ad and the given report.
  static TBehaviour Answer(const TOperatorState& state, bool with_report = true) {
    // The answer is always result 0; registration info and the ad are added before the with_report
    // check, so even a report-less answer carries them.
    return fake_ofd::Result(0, "ok", [state, with_report](const TRequest&, TResponse& response) {
      proto::service::TRegInfo info;
      info.kkm().fns_kkm_id("FNS-601");
      info.SetFieldHasValue(1, true);
      fake_ofd::SetRegInfo(response, info);
      proto::common::TTicketAd ad;
      ad.info().type(static_cast<proto::common::TTicketAdTypeEnum>(0));
      ad.info().version(1);
      ad.SetFieldHasValue(1, true);
      ad.text("Ad of the day");
      response.service().ticket_adsList.push_back(std::move(ad));
      response.service().SetFieldHasValue(1, true);
      if (!with_report) return;
      fake_ofd::SetReport(response, state.type, state.shift_number);
      auto& zx = response.report().zx_report();
      // The close time and its presence flag 17 are set only for a closed shift, while the open
      // time is always set.
      if (state.closed) {
        DateTimeToProtoDateTime(zx.close_shift_time(), EncodeDateTime(2026, 2, 28, 23, 0, 0));
        zx.SetFieldHasValue(17, true);
      }
      DateTimeToProtoDateTime(zx.open_shift_time(), EncodeDateTime(2026, 2, 28, 8, 0, 0));
      zx.SetFieldHasValue(16, true);
      Money(zx.cash_sum(), state.cash);
      Money(zx.revenue().sum(), state.revenue);
      zx.revenue().is_negative(state.negative);
      // Each sum goes in with its operation code, and the list flag is set only once an entry
      // exists, so an empty list leaves the field absent.
      for (const auto& [op, sum] : state.sums) {
        proto::report::TNonNullableSum entry;
        entry.operation(static_cast<proto::common::TOperationTypeEnum>(op));
        Money(entry.sum(), sum);
        entry.SetFieldHasValue(2, true);
        zx.non_nullable_sumsList.push_back(std::move(entry));
        zx.SetFieldHasValue(15, true);
      }
      for (const auto& [op, sum] : state.start_sums) {
        proto::report::TNonNullableSum entry;
        entry.operation(static_cast<proto::common::TOperationTypeEnum>(op));
        Money(entry.sum(), sum);
        entry.SetFieldHasValue(2, true);
        zx.start_shift_non_nullable_sumsList.push_back(std::move(entry));
        zx.SetFieldHasValue(9, true);
      }
    });
  }

  std::string KKMLog(TKKMObject& kkm) {
    // The log file name is refreshed first so the read goes to the register's current file.
    kkm.UpdateKKMLogFileName();
    return ReadFile(kkm.GetKKMLogFileName());
  }

  std::unique_ptr<TFakeOFDServer> server_;
};

TEST_F(KKMRegInfoTest, ZReportWithCloseTimeStartsTheNextShift) {
  // Local shift 5 is open with revenue 40; a closed Z report for it closes the shift and moves the
  // number to 6.
  auto kkm = Register(R"({"fr_shift_number":5,"shift_state":1,"revenue":40})");
  TOperatorState state;
  state.type = proto::report::REPORT_Z;
  state.closed = true;
  state.cash = 120.5;
  state.revenue = 40;
  server_->SetDefault(Answer(state));
  const TResultRecord result = kkm->RequestRegInfo();
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_EQ(kkm->get_shift_state(), ssClosed);
  EXPECT_EQ(kkm->get_fr_shift_number(), 6);
  EXPECT_EQ(kkm->get_revenue(), Cents(0));
  // Cash 120.5 becomes Cents(12050) and revenue is reset to 0 for the new shift.
  EXPECT_EQ(kkm->get_cash_sum(), Cents(12050));
  EXPECT_EQ(kkm->get_shift_close_date(), EncodeDateTime(2026, 2, 28, 23, 0, 0));
  EXPECT_EQ(kkm->get_shift_open_date(), EncodeDateTime(2026, 2, 28, 8, 0, 0));
  // The request was an information request, not journaled.
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].request);
  EXPECT_EQ(requests[0].request->command(), proto::message::COMMAND_INFO);
  // Exactly one COMMAND_INFO request reached the server and no operations row was journaled.
  EXPECT_EQ(CountRows("operations"), 0);
  // Registration information and ads are taken over.
  ASSERT_TRUE(kkm->reg_info);
  EXPECT_EQ(kkm->reg_info->kkm().fns_kkm_id(), "FNS-601");
  ASSERT_EQ(TKKMReportTestAccess::Ads(*kkm).size(), 1u);
  EXPECT_EQ(TKKMReportTestAccess::Ads(*kkm)[0].text(), "Ad of the day");
}

TEST_F(KKMRegInfoTest, XReportOpensTheShiftWithNegativeRevenue) {
  // A stored close date meets an X report: the shift opens, the close date is cleared and the
  // negative flag turns 100.5 into Cents(-10050).
  auto kkm = Register(R"({"fr_shift_number":5,"shift_close_date":"2026-02-27T20:00:00.000"})");
  TOperatorState state;
  state.revenue = 100.5;
  state.negative = true;
  server_->SetDefault(Answer(state));
  ASSERT_EQ(kkm->RequestRegInfo().ResultCode, 0);
  EXPECT_EQ(kkm->get_shift_state(), ssOpened);
  EXPECT_EQ(kkm->get_fr_shift_number(), 5);
  EXPECT_EQ(kkm->get_shift_close_date(), TDateTime());
  EXPECT_EQ(kkm->get_revenue(), Cents(-10050));
}

TEST_F(KKMRegInfoTest, RunningSumsNeverDecrease) {
  auto kkm = Register(
      R"({"fr_shift_number":5,"non_nullable_sums":[100,0,900,0],"start_shift_non_nullable_sums":[0,0,50,0]})");
  TOperatorState state;
  state.sums = {{0, 150}, {2, 800}};
  state.start_sums = {{2, 40}, {3, 7}};
  server_->SetDefault(Answer(state));
  ASSERT_EQ(kkm->RequestRegInfo().ResultCode, 0);
  const TSimpleNonNullableSum sums = kkm->get_non_nullable_sums();
  EXPECT_EQ(sums[0], Cents(15000));
  EXPECT_EQ(sums[2], Cents(90000));
  const TSimpleNonNullableSum start = kkm->get_start_shift_non_nullable_sums();
  EXPECT_EQ(start[2], Cents(5000));
  EXPECT_EQ(start[3], Cents(700));
  // The received sums are dumped with the names padded to 21 characters.
  const std::string log = KKMLog(*kkm);
  EXPECT_NE(log.find("[0: OPERATION_BUY        ] = 150"), std::string::npos) << log;
  EXPECT_NE(log.find("Local KKM state:"), std::string::npos);  // the sums differed
}

TEST_F(KKMRegInfoTest, HigherOperatorShiftIsAConflictThatIsLoggedAndResolved) {
  auto kkm = Register(R"({"fr_shift_number":5})");
  TOperatorState state;
  // Operator shift 9 against local 5: the log must show the local state, then the lock at 1, then
  // the unlock at 0, and the register ends at lsOK with shift 9.
  state.shift_number = 9;
  server_->SetDefault(Answer(state));
  ASSERT_EQ(kkm->RequestRegInfo().ResultCode, 0);
  const std::string log = KKMLog(*kkm);
  const size_t local = log.find("Local KKM state:");
  const size_t locked = log.find("KKM lock state changed: 1");
  const size_t unlocked = log.find("KKM lock state changed: 0");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(locked, std::string::npos);
  ASSERT_NE(unlocked, std::string::npos);
  EXPECT_LT(local, locked);
  EXPECT_LT(locked, unlocked);
  EXPECT_EQ(kkm->local_state, lsOK);
  EXPECT_EQ(kkm->get_fr_shift_number(), 9);
}

TEST_F(KKMRegInfoTest, WithQueuedOfflineRowsNoConflictIsLoggedButCountersFollow) {
  auto kkm = Register(R"({"fr_shift_number":5})");
  // One journaled offline row suppresses the conflict dump and the lock, yet the unlock line is
  // still written and the shift still follows the operator.
  ASSERT_GT(kkm->SaveRequest(Receipt(2, 10), true, 3), 0);
  TOperatorState state;
  state.shift_number = 9;
  server_->SetDefault(Answer(state));
  ASSERT_EQ(kkm->RequestRegInfo().ResultCode, 0);
  const std::string log = KKMLog(*kkm);
  EXPECT_EQ(log.find("Local KKM state:"), std::string::npos);
  EXPECT_EQ(log.find("KKM lock state changed: 1"), std::string::npos);
  EXPECT_NE(log.find("KKM lock state changed: 0"), std::string::npos);
  EXPECT_EQ(kkm->get_fr_shift_number(), 9);
}

TEST_F(KKMRegInfoTest, OfflineRegisterTakesOnlyRegistrationAndAds) {
  // An offline register takes registration info and ads but keeps shift 5 and cash 10 despite a
  // closed Z report with cash 99.
  auto kkm = Register(R"({"fr_shift_number":5,"is_offline":true,"cash_sum":10})");
  TOperatorState state;
  state.type = proto::report::REPORT_Z;
  state.closed = true;
  state.cash = 99;
  server_->SetDefault(Answer(state));
  ASSERT_EQ(kkm->RequestRegInfo().ResultCode, 0);
  EXPECT_EQ(kkm->get_fr_shift_number(), 5);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(1000));
  ASSERT_TRUE(kkm->reg_info);
  EXPECT_EQ(TKKMReportTestAccess::Ads(*kkm).size(), 1u);
  EXPECT_NE(KKMLog(*kkm).find("Unable to update local counters while offline."), std::string::npos);
}

TEST_F(KKMRegInfoTest, AnswerWithoutReportKeepsTheCounters) {
  auto kkm = Register(R"({"fr_shift_number":5,"shift_state":1,"cash_sum":70,"revenue":30})");
  // With no report in the answer, the open shift, cash 70 and revenue 30 stay as stored.
  server_->SetDefault(Answer(TOperatorState{}, false));
  ASSERT_EQ(kkm->RequestRegInfo().ResultCode, 0);
  EXPECT_EQ(kkm->get_shift_state(), ssOpened);
  EXPECT_EQ(kkm->get_fr_shift_number(), 5);
  EXPECT_EQ(kkm->get_cash_sum(), Cents(7000));
  EXPECT_EQ(kkm->get_revenue(), Cents(3000));
  ASSERT_TRUE(kkm->reg_info);
  EXPECT_EQ(kkm->reg_info->kkm().fns_kkm_id(), "FNS-601");
}

TEST_F(KKMRegInfoTest, OperatorErrorKeepsEverythingButTheAds) {
  auto kkm = Register(R"({"fr_shift_number":5})");
  // Operator code 3 comes back as OFDResultCode; no reg_info is set and the ad list is empty.
  server_->SetDefault(fake_ofd::Result(3, "Unknown register"));
  const TResultRecord result = kkm->RequestRegInfo();
  EXPECT_EQ(result.OFDResultCode, 3);
  EXPECT_EQ(kkm->get_fr_shift_number(), 5);
  EXPECT_FALSE(kkm->reg_info);
  EXPECT_TRUE(TKKMReportTestAccess::Ads(*kkm).empty());
}

TEST_F(KKMRegInfoTest, UnreachableOperatorGivesConnectionError) {
  auto kkm = Register(R"({"fr_shift_number":5})");
  // A connection closed at once gives result 20, logged as connection_error under RequestRegInfo.
  server_->SetDefault(TBehaviour::CloseAtOnce());
  const TResultRecord result = kkm->RequestRegInfo();
  EXPECT_EQ(result.ResultCode, 20);
  EXPECT_EQ(kkm->get_fr_shift_number(), 5);
  EXPECT_NE(KKMLog(*kkm).find("[RequestRegInfo] [20]: connection_error"), std::string::npos);
}

TEST_F(KKMRegInfoTest, DoInitTriesThreeTimesWhileTheOperatorCannotBeReached) {
  auto kkm = Register();
  int pauses = 0;
  // Counting pause calls shows one pause per attempt: three failed connections, three pauses.
  kkm->SetInitPause([&] {
    ++pauses;
    return 0ms;
  });
  server_->SetDefault(TBehaviour::CloseAtOnce());
  kkm->DoInit(true);
  EXPECT_EQ(server_->ConnectionCount(), 3u);
  EXPECT_EQ(pauses, 3);
  // Even after every attempt fails, the register counts as started and ready and is not switched
  // offline.
  EXPECT_TRUE(kkm->IsStarted());
  EXPECT_TRUE(kkm->IsReady());
  EXPECT_FALSE(kkm->get_is_offline());
}

TEST_F(KKMRegInfoTest, DoInitRetriesOnlyAConnectionError) {
  struct TCase {
    const char* name;
    std::vector<TBehaviour> answers;
    size_t expected_requests;
  };
  TOperatorState state;
  // Pushed answers are served first, then the default closes the link; only a closed link leads to
  // another try, while a refusal or an unreadable answer ends DoInit after one connection.
  const TCase cases[] = {
      {"answered at once", {Answer(state)}, 1},
      {"link fails once", {TBehaviour::CloseAtOnce(), Answer(state)}, 2},
      {"operator refuses", {fake_ofd::Result(3, "no")}, 1},
      {"garbage answer", {TBehaviour::Garbage()}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case so connection counts start from zero; Register links to this new
    // server_.
    server_ = std::make_unique<TFakeOFDServer>();
    for (const TBehaviour& b : c.answers) server_->Push(b);
    server_->SetDefault(TBehaviour::CloseAtOnce());
    auto kkm = Register();
    kkm->DoInit(true);
    EXPECT_EQ(server_->ConnectionCount(), c.expected_requests);
    // Clearing the connection name stops the destructor from saving, so every case starts from the
    // same stored row.
    kkm->SetDBConnectionName("");
  }
}

TEST_F(KKMRegInfoTest, DoInitWithoutRequestTakesOfflineFromTheJournal) {
  auto kkm = Register();
  // Without a request DoInit makes no connection and goes offline because of the journaled row.
  ASSERT_GT(kkm->SaveRequest(Receipt(2, 10), true, 3), 0);
  kkm->DoInit(false);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_TRUE(kkm->IsStarted());
  EXPECT_TRUE(kkm->get_is_offline());
}

TEST_F(KKMRegInfoTest, DoInitStaysOnlineAfterALinkFailureEvenWithQueuedRows) {
  auto kkm = Register();
  ASSERT_GT(kkm->SaveRequest(Receipt(2, 10), true, 3), 0);
  server_->SetDefault(TBehaviour::CloseAtOnce());
  // After a link failure DoInit stays online even though a row is queued.
  kkm->DoInit(true);
  EXPECT_FALSE(kkm->get_is_offline());
}

}  // namespace
