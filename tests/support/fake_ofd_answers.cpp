/*
 * Builds the fake operator's answers as protocol envelopes. DecodeRequest turns recorded payload
 * bytes into a request envelope, and EncodeResponse turns an answer envelope into bytes.
 * BuildAnswer joins the two: it copies the request's command and a result code, then lets a
 * caller's fill function add payloads. Result wraps that in a behaviour that runs once per
 * request. AcceptEverything supplies a fill that picks payloads by command through the Set and
 * Echo helpers, which mark every field they set as present.
 */
#include "tests/support/fake_ofd_answers.h"

#include <atomic>
#include <ctime>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

namespace fake_ofd {

using proto::message::TRequest;
using proto::message::TResponse;

namespace {

// Field numbers of the envelopes and payloads used here.
constexpr int kResponseResult = 2;
constexpr int kResponseTicket = 3;
constexpr int kResponseReport = 4;
constexpr int kResponseService = 6;
constexpr int kRequestCloseShift = 3;
constexpr int kRequestReport = 4;
constexpr int kCloseShiftZReport = 5;
constexpr int kReportRequestZXReport = 4;
constexpr int kReportResponseZXReport = 2;
constexpr int kServiceResponseRegInfo = 2;
constexpr int kZXReportCashSum = 13;
constexpr int kZXReportRevenue = 14;
constexpr int kZXReportDateTime = 1;
constexpr int kZXReportCloseShiftTime = 17;
constexpr int kDateTimeDate = 1;
constexpr int kDateTimeTime = 2;
constexpr int kRevenueSum = 1;
constexpr int kRegInfoKkm = 1;
constexpr int kRegInfoOrg = 3;

// tm_year counts from 1900 and tm_mon from 0, so both are shifted before storing, and both halves
// are then marked present.
void SetNow(proto::common::TDateTime& dt) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  dt.date().year(static_cast<std::uint32_t>(tm.tm_year + 1900));
  dt.date().month(static_cast<std::uint32_t>(tm.tm_mon + 1));
  dt.date().day(static_cast<std::uint32_t>(tm.tm_mday));
  dt.time().hour(static_cast<std::uint32_t>(tm.tm_hour));
  dt.time().minute(static_cast<std::uint32_t>(tm.tm_min));
  dt.time().second(static_cast<std::uint32_t>(tm.tm_sec));
  dt.SetFieldHasValue(kDateTimeDate, true);
  dt.SetFieldHasValue(kDateTimeTime, true);
}

void SetZero(proto::common::TMoney& money) {
  money.bills(0);
  money.coins(0);
}

}  // namespace

// Any exception from the decoder becomes false. `request` may then hold fields read before the
// failure, which is why BuildAnswer resets it.
bool DecodeRequest(const TRecordedRequest& recorded, TRequest& request, std::string* error) {
  try {
    request.LoadFromString(std::string_view(reinterpret_cast<const char*>(recorded.payload.data()),
                                            recorded.payload.size()));
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

ofd::TBytes EncodeResponse(const TResponse& response) {
  const std::string bytes = response.SaveToString();
  return ofd::TBytes(bytes.begin(), bytes.end());
}

namespace {

// The answer of Result(): the request's command, the result, then `fill`.
TResponse BuildAnswer(const TRecordedRequest& recorded, std::uint32_t code,
                      const std::string& text, const TFillResponse& fill) {
  TRequest request;
  if (!DecodeRequest(recorded, request)) request = TRequest();  // nothing half-read
  TResponse response;
  response.command(request.command());
  response.result().result_code(code);
  if (!text.empty()) response.result().result_text(text);
  response.SetFieldHasValue(kResponseResult, true);
  if (fill) fill(request, response);
  return response;
}

}  // namespace

// The text and fill are moved into the closure once. Each request served is decoded and answered
// afresh, so one behaviour can serve any number of connections.
TBehaviour Result(std::uint32_t code, std::string text, TFillResponse fill) {
  return TBehaviour::Respond(
      [code, text = std::move(text), fill = std::move(fill)](const TRecordedRequest& recorded) {
        return EncodeResponse(BuildAnswer(recorded, code, text, fill));
      });
}

// Encoded once, here, so every connection gets the same bytes and later changes to `response` do
// not reach them.
TBehaviour FixedResponse(const TResponse& response) {
  return TBehaviour::Answer(EncodeResponse(response));
}

void SetTicket(TResponse& response, const std::string& ticket_number, const std::string& qr_code) {
  response.ticket().ticket_number(ticket_number);
  response.ticket().qr_code(qr_code);
  response.SetFieldHasValue(kResponseTicket, true);
}

// Presence is marked at every nesting level: date_time, cash_sum and revenue in zx, sum in
// revenue, zx in the report, and the report in the response.
void SetReport(TResponse& response, std::uint8_t report_type, std::uint32_t shift_number) {
  auto& report = response.report();
  report.report(static_cast<proto::report::TReportTypeEnum>(report_type));
  auto& zx = report.zx_report();
  SetNow(zx.date_time());
  zx.SetFieldHasValue(kZXReportDateTime, true);
  zx.shift_number(shift_number);
  SetZero(zx.cash_sum());
  zx.SetFieldHasValue(kZXReportCashSum, true);
  SetZero(zx.revenue().sum());
  zx.revenue().SetFieldHasValue(kRevenueSum, true);
  zx.revenue().is_negative(false);
  zx.SetFieldHasValue(kZXReportRevenue, true);
  report.SetFieldHasValue(kReportResponseZXReport, true);
  response.SetFieldHasValue(kResponseReport, true);
}

// Only shift closes and report requests get a report; anything else returns before the response's
// report is marked present. The zx part is copied only when the request marks its own as present,
// so a close without z_report yields type Z with no zx_report.
void EchoReport(const TRequest& request, TResponse& response) {
  auto& report = response.report();
  if (request.GetFieldHasValue(kRequestCloseShift)) {
    report.report(proto::report::REPORT_Z);
    if (request.close_shift().GetFieldHasValue(kCloseShiftZReport)) {
      report.zx_report().Assign(request.close_shift().z_report());
      report.SetFieldHasValue(kReportResponseZXReport, true);
    }
  } else if (request.GetFieldHasValue(kRequestReport)) {
    report.report(request.report().report());
    if (request.report().GetFieldHasValue(kReportRequestZXReport)) {
      report.zx_report().Assign(request.report().zx_report());
      report.SetFieldHasValue(kReportResponseZXReport, true);
    }
  } else {
    return;
  }
  response.SetFieldHasValue(kResponseReport, true);
}

void SetRegInfo(TResponse& response, const proto::service::TRegInfo& reg_info) {
  response.service().reg_info().Assign(reg_info);
  response.service().SetFieldHasValue(kServiceResponseRegInfo, true);
  response.SetFieldHasValue(kResponseService, true);
}

TBehaviour AcceptEverything() {
  // Shared by every connection the behaviour serves (it is copied per
  // connection), so ticket numbers keep rising.
  auto next_ticket = std::make_shared<std::atomic<std::uint64_t>>(1);
  // `id` is the header's ID, and the QR text and the made-up registration derive from it: for
  // example, ID 42 gives fns_kkm_id SIM42, serial_number SIM-42 and kkm_id 42.
  return TBehaviour::Respond([next_ticket](const TRecordedRequest& recorded) {
    const std::string id = std::to_string(recorded.header.ID);
    const TFillResponse fill = [&](const TRequest& request, TResponse& response) {
      switch (request.command()) {
        case proto::message::COMMAND_TICKET: {
          // fetch_add returns the value before the increment, so the first receipt gets ticket 1
          // and QR text ofd-sim:<ID>:ticket:1. The atomic keeps numbers distinct across connection
          // threads.
          const std::string number = std::to_string(next_ticket->fetch_add(1));
          SetTicket(response, number, "ofd-sim:" + id + ":ticket:" + number);
          break;
        }
        case proto::message::COMMAND_CLOSE_SHIFT:
        case proto::message::COMMAND_REPORT:
          EchoReport(request, response);
          break;
        case proto::message::COMMAND_INFO: {
          proto::service::TRegInfo reg_info;
          reg_info.kkm().fns_kkm_id("SIM" + id);
          reg_info.kkm().serial_number("SIM-" + id);
          reg_info.kkm().kkm_id(id);
          reg_info.SetFieldHasValue(kRegInfoKkm, true);
          reg_info.org().title("Fake operator");
          reg_info.SetFieldHasValue(kRegInfoOrg, true);
          SetRegInfo(response, reg_info);
          // Shift 0 closed: the register's first shift is 1.
          SetReport(response, proto::report::REPORT_Z, 0);
          SetNow(response.report().zx_report().close_shift_time());
          response.report().zx_report().SetFieldHasValue(kZXReportCloseShiftTime, true);
          break;
        }
        // Any other command gets result 0 with no payload.
        default:
          break;
      }
    };
    // Empty text, so the answer's result carries no result_text.
    return EncodeResponse(BuildAnswer(recorded, 0, std::string(), fill));
  });
}

}  // namespace fake_ofd
