// Reports and the shift close: ZXReport in the register's turn, the close
// behind a Z report (also run before a receipt when the shift has been open
// for a day) and the withdrawal of all cash before a close.
//
// A Z report is a shift close carrying the closing report; an X report is
// built from the journal and sent; section and operator reports are built
// the same way but only journaled, under a command byte (128) that never
// goes on the wire.
//
// A close the operator took, and one completed offline (link failure,
// unreadable answer, rejected token), closes the shift locally: the close is
// journaled and, once replayed, closes the shift at the operator too, so a
// receipt made after it must already belong to the next shift.
#include <exception>
#include <string>

#include "bridge/proto_conversions.h"
#include "engine/kkm_store.h"
#include "engine/uKKM.h"
#include "foundation/helpers.h"

using proto::message::TRequest;
using proto::message::TResponse;
using proto::report::TReportTypeEnum;
using proto::report::TZXReport;

namespace {

// The envelope command of the locally built section and operator reports.
constexpr uint32_t kLocalReportCommand = 128;

// The results of a new operation after which it is journaled as done:
// taken by the operator (rcOk), or completed offline after a link failure
// (rcConnectionError), an unreadable answer (rcProtobufDeserializationError)
// or a rejected token (rcInvalidToken). A close with one of them closes the
// shift locally.
bool ClosesShiftLocally(uint8_t code) {
  return code == rcOk || code == rcConnectionError || code == rcProtobufDeserializationError ||
         code == rcInvalidToken;
}

// A result code taken from an exception when none is set yet: its help
// context when positive, else rcUnknownResult, with that code's name.
void ExceptionToResult(TResultRecord& result, const std::exception& e) {
  if (result.ResultCode != rcOk) return;
  const int help_context = GetExceptionHelpContext(e);
  uint8_t code = rcUnknownResult;
  if (help_context > 0 && IsKnownResponseCode(help_context)) code = static_cast<uint8_t>(help_context);
  result.ResultCode = code;
  result.ResultText = ResponseText[code];
}

bool AnswerAccepted(const TResultRecord& result) {
  return result.ResultCode == rcOk && (result.OFDResultCode == ofdOk || result.OFDResultCode == ofdInvalidToken);
}

}  // namespace

bool TKKMObject::DoWithdrawMoney(const TKKMOperator& KKMOperator) {
  WriteKKMLogFmt("Method [DoWithdrawMoney] for kkm_ofd_id = %d", {ofd_id});
  // A journaled operation of its own; its outcome does not stop the close.
  // It was made when the operator took it or it was completed offline (and
  // so will reach the operator from the offline queue); those are exactly
  // the results after which the journal holds it.
  const TResultRecord result = DoMoneyPlacement(proto::report::MONEY_PLACEMENT_WITHDRAWAL, cash_sum, KKMOperator);
  return ClosesShiftLocally(result.ResultCode);
}

TResultRecord TKKMObject::DoCloseShift(TRequest& Request, TResponse& Response, const TKKMOperator& KKMOperator) {
  WriteKKMLogFmt("Method [DoCloseShift:TResultRecord] for kkm_ofd_id = %d", {ofd_id});
  TResultRecord result;
  Request.command(proto::message::COMMAND_CLOSE_SHIFT);
  auto& close = Request.close_shift();

  // The withdrawal comes first, so the closing report shows what it left.
  // The close tells the operator cash was withdrawn only when it was.
  if (auto_withdraw_money && cash_sum.IsPositive() && DoWithdrawMoney(KKMOperator)) close.withdraw_money(true);
  DateTimeToProtoDateTime(close.close_time(), ClockNow());
  close.set_has_close_time();
  close.printed_document_number(static_cast<uint64_t>(shift_document_number));
  if (KKMOperator.ID >= 1) {
    close.operator_().code(static_cast<uint32_t>(KKMOperator.ID));
    close.operator_().name(KKMOperator.name);
  } else {
    close.operator_().code(0);
    close.operator_().name("auto_close_shift");
  }
  close.set_has_operator_();
  close.fr_shift_number(static_cast<uint32_t>(fr_shift_number));

  // A report that cannot be finished still goes with the close as far as it
  // was built: every list element is appended whole, so it encodes.
  try {
    result = BuildZXReport(close.z_report(), proto::report::REPORT_Z);
  } catch (const std::exception& e) {
    WriteKKMLogFmt("DoCloseShift -> BuildZXReport exception: [%s] %s", {GetExceptionClassName(e), e.what()});
  }
  close.set_has_z_report();
  Request.set_has_close_shift();

  result = SendRequest(Request, Response, KKMOperator, -1, 0);

  return result;
}

TResultRecord TKKMObject::CloseLongShift(const TKKMOperator& KKMOperator) {
  // The automatic close: it runs inside the receipt's exchange, which holds
  // the register's turn already, so it takes no ticket.
  WriteKKMLogFmt("Method [DoCloseShift:boolean] for kkm_ofd_id = %d", {ofd_id});
  TRequest request;
  TResponse response;
  return DoCloseShift(request, response, KKMOperator);
}

bool TKKMObject::DoCloseShift(const TKKMOperator& KKMOperator) {
  return CloseLongShift(KKMOperator).ResultCode == rcOk;
}

TResultRecord TKKMObject::ZXReport(TReportTypeEnum report_type, TZXReport& report, const TKKMOperator& KKMOperator) {
  TResultRecord result;
  result.ResultCode = rcUnknownResult;
  result.OFDResultCode = ofdNoAnswer;
  auto work = [&]() -> TResultRecord {
    TRequest request;
    TResponse response;
    try {
      switch (report_type) {
        case proto::report::REPORT_Z:
          result = DoCloseShift(request, response, KKMOperator);
          if (AnswerAccepted(result)) {
            try {
              report.Assign(response.report().zx_report());
            } catch (const std::exception& e) {
              WriteMainLogFmt("ZXReport -> DoCloseShift exception [kkm = %d]: [%s] %s",
                              {ofd_id, GetExceptionClassName(e), e.what()}, ltError);
            }
          }
          break;

        case proto::report::REPORT_X: {
          request.command(proto::message::COMMAND_REPORT);
          auto& body = request.report();
          result = BuildZXReport(body.zx_report(), proto::report::REPORT_X);
          if (!AnswerAccepted(result)) break;
          body.set_has_zx_report();
          body.report(proto::report::REPORT_X);
          body.date_time().Assign(body.zx_report().date_time());
          body.set_has_date_time();
          request.set_has_report();
          try {
            result = SendRequest(request, response, KKMOperator, -1, 0);
          } catch (const std::exception& e) {
            WriteMainLogFmt("ZXReport -> SendRequest exception [%d]: %s",
                            {GetExceptionHelpContext(e), GetExceptionResultText(e)}, ltError);
            // The build's success must not stand for a report that was
            // never completed.
            ExceptionToResult(result, e);
            result.OFDResultCode = ofdNoAnswer;
            return result;
          }
          // The operator's copy when it sent one with an accepted answer,
          // else the one built here.
          const bool from_response =
              result.OFDResultCode == ofdOk && response.has_report() && response.report().has_zx_report();
          if (from_response) {
            try {
              report.Assign(response.report().zx_report());
            } catch (const std::exception& e) {
              WriteMainLogFmt("ZXReport -> Assign report from RESPONSE exception [kkm = %d]: [%s] %s",
                              {ofd_id, GetExceptionClassName(e), e.what()}, ltError);
            }
          } else {
            try {
              report.Assign(body.zx_report());
            } catch (const std::exception& e) {
              WriteMainLogFmt("ZXReport -> Assign report from REQUEST exception [kkm = %d]: [%s] %s",
                              {ofd_id, GetExceptionClassName(e), e.what()}, ltError);
            }
          }
          break;
        }

        case proto::report::REPORT_SECTIONS:
        case proto::report::REPORT_OPERATORS: {
          request.command(kLocalReportCommand);
          auto& body = request.report();
          result = BuildZXReport(body.zx_report(), report_type);
          if (result.ResultCode != rcOk) {
            result.OFDResultCode = ofdNoAnswer;
            break;
          }
          body.set_has_zx_report();
          try {
            report.Assign(body.zx_report());
          } catch (const std::exception& e) {
            WriteMainLogFmt("ZXReport ->  report.Assign_2 exception: [%s] %s", {GetExceptionClassName(e), e.what()},
                            ltError);
          }
          body.report(report_type);
          body.date_time().Assign(body.zx_report().date_time());
          body.set_has_date_time();
          request.set_has_report();
          result.OFDResultCode = ofdOk;
          // Journaled only: nothing is sent and no counter moves. A report
          // the journal does not hold, where reprints and listings look, is
          // not answered as made.
          if (SaveRequest(request, false, 0) < 0) {
            result.ResultCode = rcDbError;
            result.ResultText = "Unable to save Request to DB";
            result.OFDResultCode = ofdNoAnswer;
          }
          break;
        }

        default: break;
      }
    } catch (const std::exception& e) {
      ExceptionToResult(result, e);
      WriteKKMLogFmt("TKKMObject.ZXReport exception: [%s] %s", {GetExceptionClassName(e), e.what()});
    }
    return result;
  };

  try {
    return RunInQueue(work);
  } catch (const std::exception& e) {
    // Only the queue bookkeeping itself can get here.
    ExceptionToResult(result, e);
    WriteKKMLogFmt("TKKMObject.ZXReport exception: [%s] %s", {GetExceptionClassName(e), e.what()});
  }
  return result;
}
