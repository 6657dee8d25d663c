// Registration information and the start of a register object.
//
// RequestRegInfo asks the operator for the register's registration data,
// ads and the state of the register as the operator knows it (shift,
// counters, sums), and brings the register's own counters in line with it.
// DoInit starts an object, retrying the request while the operator cannot
// be reached.
#include <chrono>
#include <exception>
#include <random>
#include <string>
#include <thread>

#include "bridge/proto_conversions.h"
#include "engine/uKKM.h"

using proto::message::TRequest;
using proto::message::TResponse;

namespace {

const char* const kReportNames[] = {"Z", "X", "SECTIONS", "OPERATORS"};
const char* const kOperationNames[] = {"OPERATION_BUY", "OPERATION_BUY_RETURN", "OPERATION_SELL",
                                       "OPERATION_SELL_RETURN"};

std::string ReportName(unsigned type) { return type < 4 ? kReportNames[type] : std::to_string(type); }

// The operation's name padded with blanks on the right to 21 characters.
std::string PaddedOperationName(unsigned operation) {
  std::string name = operation < 4 ? kOperationNames[operation] : std::to_string(operation);
  if (name.size() < 21) name.append(21 - name.size(), ' ');
  return name;
}

// "yyyy-mm-dd hh:nn:ss".
std::string FormatSeconds(TDateTime dt) {
  std::string text = FormatISODateTime(dt).substr(0, 19);
  text[10] = ' ';
  return text;
}

// An amount with at most two decimals and no trailing zeros ("0.##").
std::string FormatAmount(TMoneyValue value) {
  std::string text = value.ToFixedText();
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::chrono::milliseconds RandomInitPause() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> r1(0, 49);
  std::uniform_int_distribution<int> r2(0, 9);
  return std::chrono::milliseconds(150 + 50 * r1(generator) + 100 * r2(generator));
}

}  // namespace

bool TKKMObject::IsNonNullableSumsEqual(const proto::report::TZXReport& report) const {
  if (!report.has_non_nullable_sumsList()) return true;
  for (const auto& entry : report.non_nullable_sumsList) {
    const unsigned op = entry.operation();
    const TMoneyValue ours = op < non_nullable_sums.size() ? non_nullable_sums[op] : TMoneyValue();
    if (ours != ProtoMoneyToMoney(entry.sum())) return false;
  }
  return true;
}

void TKKMObject::WriteReceivedState(const TResponse& Response) {
  const auto& answer = Response.report();
  const auto& report = answer.zx_report();
  WriteKKMLog("Received KKM state:");
  WriteKKMLogFmt("REPORT_%s", {ReportName(answer.report())});
  WriteKKMLogFmt("shift_open_date = %s", {FormatSeconds(ProtoDateTimeToDateTime(report.open_shift_time()))});
  if (report.has_close_shift_time())
    WriteKKMLogFmt("shift_close_date = %s", {FormatSeconds(ProtoDateTimeToDateTime(report.close_shift_time()))});
  WriteKKMLogFmt("shift_number: %d", {report.shift_number()});
  WriteKKMLogFmt("cash_sum: %s", {FormatAmount(ProtoMoneyToMoney(report.cash_sum()))});
  if (report.has_non_nullable_sumsList()) {
    WriteKKMLog("non_nullable_sums:");
    for (const auto& entry : report.non_nullable_sumsList) {
      WriteKKMLogFmt("[%d: %s] = %s", {static_cast<unsigned>(entry.operation()), PaddedOperationName(entry.operation()),
                                       FormatAmount(ProtoMoneyToMoney(entry.sum()))});
    }
  }
}

void TKKMObject::WriteLocalState() {
  WriteKKMLog("Local KKM state:");
  WriteKKMLogFmt("REPORT_%s", {shift_state == ssOpened ? "X" : "Z"});
  WriteKKMLogFmt("shift_open_date = %s", {FormatSeconds(shift_open_date)});
  WriteKKMLogFmt("shift_close_date = %s", {FormatSeconds(shift_close_date)});
  WriteKKMLogFmt("shift_number: %d", {fr_shift_number});
  WriteKKMLogFmt("cash_sum: %s", {FormatAmount(cash_sum)});
  WriteKKMLog("non_nullable_sums:");
  for (unsigned op = 0; op < 4; ++op)
    WriteKKMLogFmt("[%d: %s] = %s", {op, PaddedOperationName(op), FormatAmount(non_nullable_sums[op])});
}

TResultRecord TKKMObject::RequestRegInfo() {
  TResultRecord result;
  WriteKKMLogFmt("Method [RequestRegInfo] for kkm_ofd_id = %d", {ofd_id});
  try {
    TResponse response;
    {
      TRequest request;
      request.command(proto::message::COMMAND_INFO);
      result = SendRequest(request, response, emptyKKMOperator, 0, 0);
    }

    // The ads follow every answer that carries a service part.
    if (response.has_service()) {
      ads_info.clear();
      for (const auto& ad : response.service().ticket_adsList) {
        proto::common::TTicketAd copy;
        copy.Assign(ad);
        ads_info.push_back(std::move(copy));
      }
    }
    if (result.ResultCode != rcOk) {
      WriteKKMLogFmt("[RequestRegInfo] [%d]: %s",
                     {result.ResultCode, IsKnownResponseCode(result.ResultCode) ? ResponseText[result.ResultCode] : ""});
      return result;
    }
    if (response.result().result_code() != ofdOk) {
      WriteKKMLogFmt("[RequestRegInfo] ofd_response [%d]: %s", {result.OFDResultCode, result.OFDResultText});
      return result;
    }

    if (!reg_info) reg_info = std::make_unique<proto::service::TRegInfo>();
    if (response.has_service() && response.service().has_reg_info()) {
      reg_info->Assign(response.service().reg_info());
    }

    // An answer without a report says nothing about the counters: taking
    // its empty report would close the shift and zero the cash and revenue.
    const bool has_report = response.has_report();
    const auto& report = response.report().zx_report();
    if (has_report) WriteReceivedState(response);

    if (is_offline) {
      WriteKKMLog("Unable to update local counters while offline.");
      return result;
    }

    const TDateTime queue_start = GetOfflineQueueStartDate("RequestRegInfo");
    if (has_report && queue_start.value <= 0) {
      const bool conflict = static_cast<int64_t>(report.shift_number()) > static_cast<int64_t>(fr_shift_number) ||
                            !IsNonNullableSumsEqual(report);
      if (conflict) {
        WriteLocalState();
        SetLocalState(lsValuesConflict);
      }
    }
    SetLocalState(lsOK);
    if (local_state != lsOK) return result;

    if (!has_report) {
      WriteKKMLog("No KKM state received, local counters kept.");
      return result;
    }

    // Synchronisation with the operator's report. Its amounts are read
    // first: one the register cannot hold fails the request before any
    // counter has changed.
    const TMoneyValue report_cash_sum = ProtoMoneyToMoney(report.cash_sum());
    TMoneyValue report_revenue = ProtoMoneyToMoney(report.revenue().sum());
    if (report.revenue().is_negative()) report_revenue = -report_revenue;
    // Running sums never decrease: each takes the reported sum of its
    // operation when that is larger.
    auto raised = [](TSimpleNonNullableSum sums, bool reported, const auto& list) {
      if (reported) {
        for (const auto& entry : list) {
          const unsigned op = entry.operation();
          const TMoneyValue sum = ProtoMoneyToMoney(entry.sum());
          if (op < sums.size() && sums[op] < sum) sums[op] = sum;
        }
      }
      return sums;
    };
    const TSimpleNonNullableSum sums =
        raised(non_nullable_sums, report.has_non_nullable_sumsList(), report.non_nullable_sumsList);
    const TSimpleNonNullableSum start_sums = raised(start_shift_non_nullable_sums,
                                                    report.has_start_shift_non_nullable_sumsList(),
                                                    report.start_shift_non_nullable_sumsList);
    shift_state = response.report().report() == proto::report::REPORT_X ? ssOpened : ssClosed;
    fr_shift_number = static_cast<int32_t>(report.shift_number());
    if (report.has_open_shift_time()) shift_open_date = ProtoDateTimeToDateTime(report.open_shift_time());
    shift_close_date =
        report.has_close_shift_time() ? ProtoDateTimeToDateTime(report.close_shift_time()) : TDateTime();
    if (shift_close_date.value > 0) fr_shift_number += 1;  // the closed shift's successor
    cash_sum = report_cash_sum;
    revenue = shift_state == ssOpened ? report_revenue : TMoneyValue();
    non_nullable_sums = sums;
    start_shift_non_nullable_sums = start_sums;
  } catch (const std::exception& e) {
    result.ResultCode = rcKkmReginfoRequestError;
    result.ResultText = FormatLogText("RequestRegInfo error [%s] %s", {GetExceptionClassName(e), e.what()});
    WriteKKMLog(result.ResultText);
  }
  return result;
}

void TKKMObject::DoInit(bool DoRequestRegInfo) {
  WriteKKMLogFmt("TKKMObject.DoInit [%d], DoRequestRegInfo: %s", {ofd_id, DoRequestRegInfo});
  uint8_t code = rcOk;
  is_offline = false;
  FIsStarted = true;
  if (DoRequestRegInfo) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The pause spreads the start-up exchanges of many registers.
      FlushLogLines();
      std::this_thread::sleep_for(FInitPause ? FInitPause() : RandomInitPause());
      ResetIdleTime(60000);
      code = RequestRegInfo().ResultCode;
      ResetIdleTime(0);
      if (code != rcConnectionError) break;
    }
  }
  if (local_state == lsOK && code != rcConnectionError && code != rcInvalidToken) {
    is_offline = GetOfflineQueueStartDate("DoInit").value > 0;
    FIsReady = true;
  }
}
