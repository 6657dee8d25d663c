// The Z, X, section and operator reports of one register.
#include "foundation/json.h"
#include "foundation/response_codes.h"
#include "foundation/uRequests.h"
#include "protocol/proto_message.h"
#include "service/extended_responses.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

// Accepts administrators and senior cashiers. The register's outcome maps to the response:
// completed and accepted gives the report with 200, completed but not accepted by the operator
// gives 500, busy too long gives 503, anything else gives 500.
void TBrevantoProcessor::ZXReport(int64_t EventTimeStamp, const std::string& sRequestBody,
                                  brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller;
  TSimpleReportRequest request;
  if (!ReadOperationRequest(EventTimeStamp, AResponse, sRequestBody, AccessString, {lrAdministrator, lrSeniorCashier},
                            caller, request)) {
    return;
  }
  // Refused before any register is touched: an unknown type must never
  // reach the register, whose default would be a shift close.
  if (static_cast<uint8_t>(request.report_type) > proto::report::REPORT_OPERATORS) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidFields, 400);
    return;
  }
  // An empty hold ends the call here with no further response.
  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, false);
  if (!kkm) return;

  proto::report::TZXReport report;
  TResultRecord result;
  try {
    // When set, the fault hook runs before the register. Anything it throws takes the same catch
    // path as a register exception.
    if (FKKMCallFault) FKKMCallFault("ZXReport");
    result = kkm->ZXReport(request.report_type, report, caller);
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("[%d] ZXReport exception [kkm_id: %d]: [%d %s] / [%s] %s",
                           {EventTimeStamp, kkm->ofd_id, static_cast<int>(result.ResultCode), result.ResultText,
                            GetExceptionClassName(e), e.what()});
    result.ResultCode = rcMethodExecutionException;
    result.ResultText = ResponseText[rcMethodExecutionException];
  }

  if (IsCompletedResult(result.ResultCode)) {
    if (IsAcceptedOFDResult(result.OFDResultCode)) {
      // The X report is shown with the shift it belongs to.
      if (request.report_type == proto::report::REPORT_X) report.shift_number(kkm->get_fr_shift_number());
      std::string text;
      try {
        text = BuildReportResponse(*kkm, proto::message::COMMAND_REPORT, report,
                                   static_cast<uint8_t>(request.report_type), caller.name);
      } catch (const std::exception& e) {
        WriteProcessorErrorFmt("[%d] ZXReport -> BuildReportResponse exception [kkm = %d]: [%s] %s",
                               {EventTimeStamp, kkm->ofd_id, GetExceptionClassName(e), e.what()});
        text.clear();
      }
      // The register has already produced the report, so a missing text, including one lost to an
      // exception, still answers 200 with rcUnknownResult.
      if (text.empty()) {
        SendResponse(EventTimeStamp, AResponse, rcUnknownResult, 200);
      } else {
        SendResponseData(EventTimeStamp, AResponse, text, 200);
      }
    } else {
      SendResponseText(EventTimeStamp, AResponse, result.ResultCode, result.ResultText, 500);
    }
  } else if (result.ResultCode == rcKkmIsBusyTooLong) {
    SendResponseText(EventTimeStamp, AResponse, rcKkmIsBusyTooLong, result.ResultText, 503);
  } else {
    SendResponseText(EventTimeStamp, AResponse, result.ResultCode, result.ResultText, 500);
  }
}
