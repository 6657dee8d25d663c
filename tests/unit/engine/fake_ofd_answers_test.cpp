// The fake operator's envelope answers, decoded by the protocol classes the
// register uses, after a real exchange on 127.0.0.1.
#include "tests/support/fake_ofd_answers.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using proto::message::TRequest;
using proto::message::TResponse;

// Used for both link timeouts and for waiting on recorded requests.
constexpr std::chrono::milliseconds kPatient{10000};

// A frame around a request that sets only the command. The header carries the protocol's app code
// and version, the given ID (77 unless stated), token 5 and request number 1.
ofd::TBytes RequestFrame(std::uint8_t command, std::uint32_t id = 77) {
  TRequest request;
  request.command(command);
  const std::string payload = request.SaveToString();
  THeader h{};
  h.AppCode = ofd::kAppCode;
  h.Version = ofd::kVersion;
  h.ID = id;
  h.token = 5;
  h.ReqNum = 1;
  return ofd::BuildFrame(h, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

// Each test gets a fresh fixture, and so its own server and its own recorded requests.
class FakeOfdAnswers : public testing::Test {
 protected:
  // One exchange; the answer's payload decoded as the register decodes it.
  void Exchange(const ofd::TBytes& frame, TResponse& response) {
    // Sends the frame to server_ and waits for one answer frame. Only that frame's payload is
    // decoded.
    const ofd::TAnswerFrame answer =
        ofd::ExchangeFrame(server_.LinkSettings(kPatient, kPatient), frame);
    response.LoadFromString(std::string_view(reinterpret_cast<const char*>(answer.payload.data()),
                                             answer.payload.size()));
  }

  TFakeOFDServer server_;
};

TEST_F(FakeOfdAnswers, ResultEchoesTheCommandWithCodeAndText) {
  // The pushed behaviour answers the next request.
  server_.Push(fake_ofd::Result(3, "Something is wrong"));
  TResponse response;
  Exchange(RequestFrame(proto::message::COMMAND_REPORT), response);
  EXPECT_EQ(response.command(), proto::message::COMMAND_REPORT);
  EXPECT_TRUE(response.GetFieldHasValue(2));
  EXPECT_EQ(response.result().result_code(), 3u);
  EXPECT_EQ(response.result().result_text(), "Something is wrong");
  // Fields 3 to 7 are all absent: the answer carries nothing but the command and the result.
  for (int payload = 3; payload <= 7; ++payload) EXPECT_FALSE(response.GetFieldHasValue(payload));
}

TEST_F(FakeOfdAnswers, RequestsAreRecordedDecoded) {
  server_.Push(fake_ofd::Result(0));
  // Queued answers are used in push order: the first exchange gets Result(0) and the second gets
  // this one.
  server_.Push(TBehaviour::Answer());
  TResponse response;
  Exchange(RequestFrame(proto::message::COMMAND_INFO), response);
  THeader h{};
  // Two 0xFF bytes under a zeroed header make no valid request, yet the exchange still completes
  // without throwing.
  const std::uint8_t garbage[] = {0xFF, 0xFF};
  EXPECT_NO_THROW(ofd::ExchangeFrame(server_.LinkSettings(kPatient, kPatient),
                                     ofd::BuildFrame(h, garbage, sizeof(garbage))));
  // Requests() is read only after both requests have been recorded or kPatient has passed.
  ASSERT_TRUE(server_.WaitForRequests(2, kPatient));
  const auto requests = server_.Requests();
  ASSERT_NE(requests[0].request, nullptr);
  EXPECT_EQ(requests[0].request->command(), proto::message::COMMAND_INFO);
  // A request that failed to decode is kept with a null message and the text of its decode error.
  EXPECT_EQ(requests[1].request, nullptr);
  EXPECT_FALSE(requests[1].decode_error.empty());
}

TEST_F(FakeOfdAnswers, UndecodableRequestGetsCommandZero) {
  server_.Push(fake_ofd::Result(0));
  THeader h{};
  const std::uint8_t garbage[] = {0xFF, 0xFF};
  const ofd::TAnswerFrame answer = ofd::ExchangeFrame(
      server_.LinkSettings(kPatient, kPatient), ofd::BuildFrame(h, garbage, sizeof(garbage)));
  TResponse response;
  response.LoadFromString(std::string_view(reinterpret_cast<const char*>(answer.payload.data()),
                                           answer.payload.size()));
  // The answer still decodes, with the command of the undecodable request taken as COMMAND_SYSTEM.
  EXPECT_EQ(response.command(), proto::message::COMMAND_SYSTEM);
  EXPECT_EQ(response.result().result_code(), 0u);
}

TEST_F(FakeOfdAnswers, AcceptEverythingNumbersTicketsAndRegistersUnknownRegisters) {
  // Nothing is pushed, so every exchange in this test gets the default behaviour.
  server_.SetDefault(fake_ofd::AcceptEverything());
  TResponse first, second, info;
  Exchange(RequestFrame(proto::message::COMMAND_TICKET, 31), first);
  Exchange(RequestFrame(proto::message::COMMAND_TICKET, 31), second);
  ASSERT_TRUE(first.GetFieldHasValue(3));
  EXPECT_EQ(first.result().result_code(), 0u);
  // Two tickets from the same register ID are numbered 1 and then 2.
  EXPECT_EQ(first.ticket().ticket_number(), "1");
  EXPECT_EQ(second.ticket().ticket_number(), "2");
  EXPECT_FALSE(first.ticket().qr_code().empty());

  Exchange(RequestFrame(proto::message::COMMAND_INFO, 31), info);
  EXPECT_EQ(info.command(), proto::message::COMMAND_INFO);
  ASSERT_TRUE(info.GetFieldHasValue(6));
  ASSERT_TRUE(info.service().GetFieldHasValue(2));
  // The identifier is built from the header's ID, 31.
  EXPECT_EQ(info.service().reg_info().kkm().fns_kkm_id(), "SIM31");
  ASSERT_TRUE(info.GetFieldHasValue(4));
  EXPECT_EQ(info.report().report(), proto::report::REPORT_Z);
  ASSERT_TRUE(info.report().GetFieldHasValue(2));
  EXPECT_EQ(info.report().zx_report().shift_number(), 0u);
  // The report carries a real date, not a zero one.
  EXPECT_GE(info.report().zx_report().date_time().date().year(), 2024u);
}

TEST_F(FakeOfdAnswers, AcceptEverythingEchoesTheRequestsReport) {
  server_.SetDefault(fake_ofd::AcceptEverything());
  TRequest request;
  request.command(proto::message::COMMAND_REPORT);
  request.report().report(proto::report::REPORT_X);
  TResponse sample;
  fake_ofd::SetReport(sample, proto::report::REPORT_X, 12);
  // The report part is copied from a sample that SetReport built for shift 12. Each presence flag
  // is set by hand so that the parts are written.
  request.report().zx_report().Assign(sample.report().zx_report());
  request.report().SetFieldHasValue(4, true);
  request.report().date_time().Assign(sample.report().zx_report().date_time());
  request.report().SetFieldHasValue(2, true);
  request.SetFieldHasValue(4, true);
  const std::string payload = request.SaveToString();
  // Sent under a zeroed header, not the one RequestFrame builds.
  THeader h{};
  TResponse response;
  Exchange(ofd::BuildFrame(h, reinterpret_cast<const std::uint8_t*>(payload.data()),
                           payload.size()),
           response);
  ASSERT_TRUE(response.GetFieldHasValue(4));
  EXPECT_EQ(response.report().report(), proto::report::REPORT_X);
  // The shift number 12 comes back from the request.
  EXPECT_EQ(response.report().zx_report().shift_number(), 12u);
}

}  // namespace
