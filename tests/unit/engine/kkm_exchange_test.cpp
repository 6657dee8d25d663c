#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/environment_setting.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/unit/engine/kkm_messages.h"
#include "tests/unit/engine/kkm_test_home.h"

namespace {

using namespace std::chrono_literals;
using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using proto::message::TRequest;
using proto::message::TResponse;
using namespace kkm_test;

class KKMExchangeTest : public KKMTestHome {
 protected:
  void SetUp() override {
    KKMTestHome::SetUp();
    server_ = std::make_unique<TFakeOFDServer>();
    server_->SetDefault(TBehaviour::Answer(Bytes(Answer(5, 0, "ok").SaveToString())));
  }
  void TearDown() override {
    server_.reset();
    KKMTestHome::TearDown();
  }

  // A stored register that talks to the fake operator.
  std::unique_ptr<TKKMObject> Register(uint32_t ofd_id = 77, const std::string& json = "") {
    auto kkm = StoredKKM(ofd_id);
    if (!json.empty()) kkm->AssignFromJSON(json);
    kkm->SetLinkSettings(server_->LinkSettings(2000ms, read_timeout_));
    return kkm;
  }

  // `kkm` let go without being saved (as the start-up initialisation does),
  // and the register loaded afresh from its stored row, as the next request
  // loads it.
  std::unique_ptr<TKKMObject> LetGoAndReload(TKKMObject& kkm) {
    kkm.SetDBConnectionName("");
    auto next = std::make_unique<TKKMObject>();
    next->AssignFromJSON(StoredRow(kkm.ID));
    next->ID = kkm.ID;
    next->SetDBConnectionName(kBrevantoDBConnection);
    next->SetLinkSettings(server_->LinkSettings(2000ms, read_timeout_));
    return next;
  }

  static TRequest InfoRequest() {
    TRequest request;
    request.command(proto::message::COMMAND_INFO);
    return request;
  }

  TResultRecord Send(TKKMObject& kkm, TRequest request, int32_t operation_id = 0, uint16_t req_num = 0) {
    TResponse response;
    return kkm.SendRequest(request, response, emptyKKMOperator, operation_id, req_num);
  }

  // The request recorded as the server's `index`-th, decoded.
  TRequest Recorded(size_t index) {
    const auto requests = server_->Requests();
    TRequest request;
    EXPECT_LT(index, requests.size());
    if (index < requests.size()) {
      const auto& payload = requests[index].payload;
      request.LoadFromString(std::string(payload.begin(), payload.end()));
    }
    return request;
  }

  std::string KKMLog(TKKMObject& kkm) {
    kkm.UpdateKKMLogFileName();
    return ReadFile(kkm.GetKKMLogFileName());
  }

  std::unique_ptr<TFakeOFDServer> server_;
  std::chrono::milliseconds read_timeout_ = 2000ms;
};

TEST_F(KKMExchangeTest, AnsweredRequestCarriesTheRegistersHeader) {
  auto kkm = Register(77, R"({"ofd_token":4000000000})");
  const TResultRecord result = Send(*kkm, InfoRequest());
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_EQ(result.OFDResultCode, 0);
  EXPECT_EQ(result.OFDResultText, "ok");
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const THeader& header = requests[0].header;
  EXPECT_EQ(header.AppCode, 33186);
  EXPECT_EQ(header.Version, 202);
  EXPECT_EQ(header.ID, 77u);
  EXPECT_EQ(header.token, 4000000000u);
  EXPECT_EQ(header.ReqNum, 1);
  EXPECT_EQ(header.Size, 18 + requests[0].payload.size());
  const std::string log = KKMLog(*kkm);
  EXPECT_NE(log.find("Method [SendRequest]: kkm_ofd_id = 77, command = 5 [COMMAND_INFO]"), std::string::npos);
  EXPECT_NE(log.find("[OFD] 127.0.0.1:" + std::to_string(server_->Port())), std::string::npos);
  EXPECT_NE(log.find("Connection closed."), std::string::npos);
  EXPECT_EQ(log.find("Token updated!"), std::string::npos);
}

TEST_F(KKMExchangeTest, RequestNumbersAreConsecutiveAndSkipZero) {
  auto kkm = Register(77, R"({"req_num":65534})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(*kkm, InfoRequest()).ResultCode, 0);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header.ReqNum, 65535);
  EXPECT_EQ(requests[1].header.ReqNum, 1);
  EXPECT_EQ(requests[2].header.ReqNum, 2);
}

TEST_F(KKMExchangeTest, CountersAndTokenReachTheStoredRowAtOnce) {
  auto kkm = Register(77, R"({"req_num":41,"ofd_token":5})");
  kkm->local_name = "only in memory";
  server_->Push(TBehaviour::Answer(Bytes(Answer(5, 0).SaveToString())).WithToken(6));
  ASSERT_EQ(Send(*kkm, InfoRequest()).ResultCode, 0);
  EXPECT_EQ(kkm->ofd_token, 6u);
  // Before the object is freed: the row has the new number and token, and
  // nothing else of what the object holds in memory.
  const std::string row = StoredRow(kkm->ID);
  EXPECT_NE(row.find("\"req_num\":42,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"ofd_id\":77,\"ofd_token\":6,"), std::string::npos) << row;
  EXPECT_EQ(row.find("only in memory"), std::string::npos);
}

// A row written by an older version may lack the counter members; the
// number and the token an exchange takes must reach it all the same, or
// the next exchange sends the same number again (or a stale token).
TEST_F(KKMExchangeTest, CountersAndTokenReachARowThatLackedThem) {
  auto kkm = Register(77, R"({"req_num":41,"ofd_token":5})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  {
    TDBQuery strip(db_.get());
    strip.SQL = AdaptSQLQuotes(
        "UPDATE `TKKMObject` SET `Object` = replace(replace(`Object`, '\"req_num\":41,', ''), "
        "',\"ofd_token\":5', '') WHERE `ID` = :p0;");
    strip.SetParams({kkm->ID});
    ASSERT_EQ(strip.ExecSQL(), 1);
  }
  ASSERT_EQ(StoredRow(kkm->ID).find("req_num"), std::string::npos);
  server_->Push(TBehaviour::Answer(Bytes(Answer(5, 0).SaveToString())).WithToken(6));
  ASSERT_EQ(Send(*kkm, InfoRequest()).ResultCode, 0);
  ASSERT_EQ(server_->Requests().at(0).header.ReqNum, 42);
  auto next = LetGoAndReload(*kkm);
  ASSERT_EQ(Send(*next, InfoRequest()).ResultCode, 0);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header.ReqNum, 43);
  EXPECT_EQ(requests[1].header.token, 6u);
}

// The start-up initialisation works on a register it does not save when
// it lets it go: the request number it takes must be on the row before it
// is sent. When the row cannot be written (another program holds the file
// longer than the busy time-out), a number sent anyway would come again
// with the next request, which loads the register from its row.
TEST_F(KKMExchangeTest, NumberThatCouldNotBeStoredIsNeverSentTwice) {
  auto kkm = Register(77, R"({"req_num":41})");
  ASSERT_TRUE(SaveKKMObjectRow(*kkm->DBConnection(), *kkm));
  {
    TDBConnection other(kBrevantoDBConnection);
    TDBTransaction holder(other);  // the file's writer for the next 5 s and more
    EXPECT_EQ(Send(*kkm, InfoRequest()).ResultCode, rcDbError);
  }
  auto next = LetGoAndReload(*kkm);
  ASSERT_EQ(Send(*next, InfoRequest()).ResultCode, 0);
  const auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  for (size_t i = 0; i + 1 < requests.size(); ++i) {
    EXPECT_NE(requests[i].header.ReqNum, requests.back().header.ReqNum) << "request " << i;
  }
}

TEST_F(KKMExchangeTest, ReplayKeepsItsStoredNumber) {
  auto kkm = Register(77, R"({"req_num":10})");
  const int64_t row = kkm->SaveRequest(TicketRequest(), true, 777);
  ASSERT_GT(row, 0);
  TRequest replay;
  TResponse stored_answer;
  ASSERT_EQ(kkm->GetOperationData(1, 1, replay, stored_answer).ResultCode, 0);
  server_->Push(TBehaviour::Answer(Bytes(Answer(1, 0, "done").SaveToString())));
  EXPECT_EQ(Send(*kkm, std::move(replay), static_cast<int32_t>(row), 777).ResultCode, 0);
  EXPECT_EQ(Send(*kkm, InfoRequest()).ResultCode, 0);
  EXPECT_EQ(Send(*kkm, InfoRequest(), static_cast<int32_t>(row), 0).ResultCode, 0);  // no stored number
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header.ReqNum, 777);
  EXPECT_EQ(requests[1].header.ReqNum, 11);
  EXPECT_EQ(requests[2].header.ReqNum, 12);
  // The replay's answer is stored in its row.
  TDBQuery query(db_.get());
  DBQueryOpenWithParams(query, "SELECT `is_processed` FROM `operations` WHERE `ID` = :p0",
                        {static_cast<long long>(row)});
  EXPECT_EQ(query.FieldByName("is_processed").AsInteger(), 1);
}

TEST_F(KKMExchangeTest, NewTokenIsTakenBeforeTheBodyIsRead) {
  auto kkm = Register(77, R"({"ofd_token":5})");
  server_->Push(TBehaviour::CloseAfterHeader().WithToken(555));
  const TResultRecord result = Send(*kkm, InfoRequest());
  EXPECT_EQ(result.ResultCode, 20);
  EXPECT_EQ(kkm->ofd_token, 555u);
  EXPECT_NE(StoredRow(kkm->ID).find("\"ofd_token\":555,"), std::string::npos);
  const std::string log = KKMLog(*kkm);
  EXPECT_NE(log.find("Token updated!"), std::string::npos);
  // Both lines are written, their values are not.
  EXPECT_NE(log.find("OldToken: ***"), std::string::npos);
  EXPECT_NE(log.find("NewToken: ***"), std::string::npos);
  EXPECT_EQ(log.find("Token: 555"), std::string::npos);
  // The next request sends the new token.
  ASSERT_EQ(Send(*kkm, InfoRequest()).ResultCode, 0);
  EXPECT_EQ(server_->Requests().back().header.token, 555u);
}

TEST_F(KKMExchangeTest, EmptyAnswerPayloadGives28) {
  auto kkm = Register();
  server_->Push(TBehaviour::Answer({}));  // Size exactly 18
  const TResultRecord result = Send(*kkm, InfoRequest());
  EXPECT_EQ(result.ResultCode, 28);
  EXPECT_EQ(result.ResultText, "protobuf_deserialization_error");
  EXPECT_NE(KKMLog(*kkm).find("Protobuf deserialize error: ["), std::string::npos);
}

TEST_F(KKMExchangeTest, GarbageAnswerGives28) {
  auto kkm = Register();
  server_->Push(TBehaviour::Garbage());
  EXPECT_EQ(Send(*kkm, InfoRequest()).ResultCode, 28);
}

// An answer of 2 MiB made of auxiliary pairs with an empty key, five bytes
// each on the wire and a whole message object each in memory: once decoded
// into some forty megabytes, now refused as undecodable within the memory
// its size allows.
TEST_F(KKMExchangeTest, AnswerOfMinimalElementsGives28) {
  auto kkm = Register();
  std::string pairs;
  while (pairs.size() < (2u << 20)) pairs += std::string("\xF2\x01\x02\x0A\x00", 5);
  std::string service = "\x32";  // field 6, length-delimited
  size_t n = pairs.size();
  for (; n >= 0x80; n >>= 7) service.push_back(static_cast<char>(n | 0x80));
  service.push_back(static_cast<char>(n));
  server_->Push(TBehaviour::Answer(Bytes(Answer(5, 0).SaveToString() + service + pairs)));
  const TResultRecord result = Send(*kkm, InfoRequest());
  EXPECT_EQ(result.ResultCode, 28);
  EXPECT_NE(KKMLog(*kkm).find("Protobuf deserialize error: [EPBInputException] Protocol buffer exception: "
                              "message too large for its size"),
            std::string::npos);
}

TEST_F(KKMExchangeTest, LinkFailuresGive20) {
  read_timeout_ = 200ms;
  struct Case {
    const char* name;
    TBehaviour behaviour;
  };
  const Case cases[] = {
      {"closed at once", TBehaviour::CloseAtOnce()},
      {"closed without answer", TBehaviour::CloseWithoutAnswer()},
      {"closed after header", TBehaviour::CloseAfterHeader()},
      {"stalled", TBehaviour::Stall()},
      {"size below 18", TBehaviour::Answer(Bytes("abc")).WithSize(17)},
      {"size above 16 MiB", TBehaviour::Answer(Bytes("abc")).WithSize(16u * 1024 * 1024 + 19)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kkm = Register();
    server_->Push(c.behaviour);
    const TResultRecord result = Send(*kkm, InfoRequest());
    EXPECT_EQ(result.ResultCode, 20);
    EXPECT_EQ(result.ResultText.rfind("OFD Connection error: [", 0), 0u) << result.ResultText;
    // Nothing filled the answer of an untracked exchange.
    EXPECT_EQ(result.OFDResultCode, 0);
    EXPECT_EQ(result.OFDResultText, "");
  }
}

TEST_F(KKMExchangeTest, RefusedConnectionGives20) {
  uint16_t closed_port = 0;
  {
    TFakeOFDServer gone;
    closed_port = gone.Port();
  }
  auto kkm = Register();
  ofd::TLinkSettings settings = server_->LinkSettings(2000ms, 2000ms);
  settings.port = closed_port;
  kkm->SetLinkSettings(settings);
  const TResultRecord result = Send(*kkm, InfoRequest());
  EXPECT_EQ(result.ResultCode, 20);
  EXPECT_NE(KKMLog(*kkm).find(result.ResultText), std::string::npos);
}

TEST_F(KKMExchangeTest, PrintedTicketIsNeverSent) {
  auto kkm = Register();
  TRequest request = TicketRequest();
  request.ticket().printed_ticket("https://example.invalid/qr");
  request.ticket().offline_ticket_number(1001);
  Send(*kkm, std::move(request), 5, 9);  // a replay of a journaled receipt
  const TRequest sent = Recorded(0);
  EXPECT_TRUE(sent.GetFieldHasValue(2));
  EXPECT_FALSE(sent.ticket().GetFieldHasValue(12));
  EXPECT_EQ(sent.ticket().offline_ticket_number(), 1001u);
}

TEST_F(KKMExchangeTest, ServicePartIsAlwaysSent) {
  auto kkm = Register();
  ASSERT_EQ(Send(*kkm, InfoRequest()).ResultCode, 0);
  const TRequest sent = Recorded(0);
  ASSERT_TRUE(sent.GetFieldHasValue(6));
  EXPECT_TRUE(sent.service().get_reg_info());
  EXPECT_TRUE(sent.service().GetFieldHasValue(12));  // present, though empty
  EXPECT_FALSE(sent.service().reg_info().GetFieldHasValue(1));
  EXPECT_FALSE(sent.service().reg_info().GetFieldHasValue(2));
  ASSERT_TRUE(sent.service().GetFieldHasValue(4));
  EXPECT_EQ(sent.service().offline_period().begin_time().date().year(), 0u);
}

TEST_F(KKMExchangeTest, RegistrationInformationReloadedFromTheRowIsSent) {
  {
    auto kkm = Register(
        88, R"({"reg_info":{"kkm":{"fns_kkm_id":"FNS-1","serial_number":""},"org":{"inn":"123456789012"}},)"
            R"("offline_start_date":"2026-02-01T08:30:00.000"})");
    // Freed: saved with its registration information.
  }
  TDBQuery query(db_.get());
  DBQueryOpen(query, "SELECT `ID`, `Object` FROM `TKKMObject`");
  TKKMObject kkm;
  kkm.AssignFromJSON(query.FieldByName("Object").AsString());
  kkm.ID = static_cast<int32_t>(query.FieldByName("ID").AsInteger());
  kkm.SetLinkSettings(server_->LinkSettings(2000ms, 2000ms));
  ASSERT_EQ(Send(kkm, InfoRequest()).ResultCode, 0);
  const TRequest sent = Recorded(0);
  const auto& reg_info = sent.service().reg_info();
  ASSERT_TRUE(reg_info.GetFieldHasValue(1));
  EXPECT_EQ(reg_info.kkm().fns_kkm_id(), "FNS-1");
  EXPECT_TRUE(reg_info.kkm().GetFieldHasValue(4));  // empty texts travel too
  ASSERT_TRUE(reg_info.GetFieldHasValue(2));
  EXPECT_EQ(reg_info.org().inn(), "123456789012");
  EXPECT_EQ(sent.service().offline_period().begin_time().date().month(), 2u);
  EXPECT_EQ(sent.service().offline_period().begin_time().time().minute(), 30u);
}

TEST_F(KKMExchangeTest, ReplaySendsNowAsTheOfflinePeriodsEnd) {
  auto kkm = Register();
  kkm->SetClock([] { return EncodeDateTime(2026, 5, 6, 7, 8, 9); });
  Send(*kkm, InfoRequest(), 3, 4);
  const TRequest sent = Recorded(0);
  EXPECT_EQ(sent.service().offline_period().end_time().date().day(), 6u);
  EXPECT_EQ(sent.service().offline_period().end_time().time().second(), 9u);
}

TEST_F(KKMExchangeTest, UnencodableRequestGives21AndSendsNothing) {
  auto kkm = Register();
  TRequest request;  // no command: a required field is missing
  const TResultRecord result = Send(*kkm, std::move(request));
  EXPECT_EQ(result.ResultCode, 21);
  EXPECT_EQ(result.ResultText.rfind("Protobuf serialize error [", 0), 0u) << result.ResultText;
  EXPECT_EQ(result.OFDResultCode, 255);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(KKMExchangeTest, NewOperationIsJournaledWithTheHeadersNumber) {
  auto kkm = Register(77, R"({"req_num":99})");
  server_->Push(TBehaviour::Answer(Bytes(Answer(1, 0, "accepted").SaveToString())));
  const TResultRecord result = Send(*kkm, TicketRequest(), -1, 0);
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_EQ(result.OFDResultText, "accepted");
  TDBQuery query(db_.get());
  DBQueryOpen(query, "SELECT * FROM `operations`");
  ASSERT_EQ(query.RecordCount(), 1u);
  EXPECT_EQ(query.FieldByName("req_num").AsInteger(), 100);
  EXPECT_EQ(query.FieldByName("is_offline").AsInteger(), 0);
  EXPECT_EQ(query.FieldByName("is_processed").AsInteger(), 1);
}

TEST_F(KKMExchangeTest, NewOperationAfterALinkFailureIsJournaledOffline) {
  auto kkm = Register();
  server_->Push(TBehaviour::CloseWithoutAnswer());
  EXPECT_EQ(Send(*kkm, TicketRequest(), -1, 0).ResultCode, 20);
  TDBQuery query(db_.get());
  DBQueryOpen(query, "SELECT * FROM `operations`");
  ASSERT_EQ(query.RecordCount(), 1u);
  EXPECT_EQ(query.FieldByName("is_offline").AsInteger(), 1);
  EXPECT_EQ(query.FieldByName("is_processed").AsInteger(), 0);
  EXPECT_EQ(query.FieldByName("req_num").AsInteger(), 1);
}

TEST_F(KKMExchangeTest, OfflineRegisterCompletesNewOperationsWithoutSending) {
  auto kkm = Register(77, R"({"is_offline":true})");
  Send(*kkm, TicketRequest(), -1, 0);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  // Information requests always go out.
  EXPECT_EQ(Send(*kkm, InfoRequest(), -1, 0).ResultCode, 0);
  EXPECT_EQ(Send(*kkm, InfoRequest()).ResultCode, 0);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.ReqNum, 2);  // the offline receipt took number 1
}

// The offline receipt number is printed on the customer's receipt once the
// client has the answer: whatever the register committed for it must be on
// the disk by then, or a power cut brings back a register that gives the
// same number to the next customer.
TEST_F(KKMExchangeTest, AnOfflineReceiptIsOnTheDiskBeforeItsNumberIsGiven) {
  auto kkm = Register();
  server_->Push(TBehaviour::CloseWithoutAnswer());
  TRequest request = TicketRequest();
  TResponse response;
  ASSERT_EQ(kkm->SendRequest(request, response, emptyKKMOperator, -1, 0).ResultCode, rcConnectionError);
  ASSERT_EQ(response.ticket().ticket_number(), "1001");
  const unsigned long flushes = DBSharedFlushCount();
  kkm->DBConnection()->SyncCommitted();
  EXPECT_EQ(DBSharedFlushCount(), flushes) << "the offline completion was not yet flushed";
}

// Link settings that cannot be read (a mistyped operator port) fail the
// receipt, and then nothing of it may be kept: the cashier rings it again,
// and a queued copy would be counted and sent as well.
TEST_F(KKMExchangeTest, AReceiptFailedByItsLinkSettingsIsNotKept) {
  brevanto::test::TEnvironmentSetting port("BREVANTO_OFD_PORT", "7777x");
  auto kkm = StoredKKM(77);  // link settings from the environment
  const int64_t documents_before = kkm->get_shift_document_number();
  TRequest request = TicketRequest();
  const TResultRecord result = kkm->TradeOperation(request, emptyKKMOperator);
  EXPECT_NE(result.ResultCode, rcOk);
  TDBQuery query(db_.get());
  DBQueryOpen(query, "SELECT * FROM `operations`");
  EXPECT_EQ(query.RecordCount(), 0) << static_cast<int>(result.ResultCode) << " " << result.ResultText;
  EXPECT_EQ(kkm->get_shift_document_number(), documents_before);
}

}  // namespace
