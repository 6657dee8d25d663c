// Cash deposits and withdrawals on one register.
#include "foundation/json.h"
#include "foundation/response_codes.h"
#include "foundation/uRequests.h"
#include "protocol/proto_message.h"
#include "service/extended_responses.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

void TBrevantoProcessor::MoneyPlacement(int64_t EventTimeStamp, const std::string& sRequestBody,
                                        brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller;
  TSimpleMoneyPlacementRequest request;
  if (!ReadOperationRequest(EventTimeStamp, AResponse, sRequestBody, AccessString,
                            {lrAdministrator, lrSeniorCashier, lrCashier}, caller, request)) {
    return;
  }
  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, false);
  if (!kkm) return;

  // The client's amount enters here, converted once into whole hundredths.
  // One the register could not take is refused as the register would
  // refuse it: a negative sum with rcMoneyValueIsNegative, one too large to
  // be held with rcInvalidFields.
  TMoneyValue sum;
  try {
    sum = ClientMoney(request.sum);
  } catch (const std::exception& e) {
    const uint8_t code = static_cast<uint8_t>(GetExceptionHelpContext(e) & 0xFF);
    SendResponseText(EventTimeStamp, AResponse, code, ResponseText[code], 500);
    return;
  }

  TResultRecord result;
  try {
    if (FKKMCallFault) FKKMCallFault("MoneyPlacement");
    result = kkm->MoneyPlacement(request.operation, sum, caller);
  } catch (const std::exception& e) {
    const int help_context = GetExceptionHelpContext(e);
    WriteProcessorErrorFmt("MoneyPlacement exception [%d]: %s", {help_context, GetExceptionResultText(e)});
    // A help context of rcOk is answered as rcUnknownResult: an error never
    // carries rcOk.
    SendResponse(EventTimeStamp, AResponse, static_cast<uint8_t>(help_context & 0xFF), 400);
    return;
  }

  if (IsCompletedResult(result.ResultCode)) {
    if (IsAcceptedOFDResult(result.OFDResultCode)) {
      std::string text;
      // After rcOk, rcConnectionError or rcProtobufDeserializationError the
      // result text is the JSON of the money placement sent, which becomes
      // the answer's body.
      text = WriteJSON(
          BuildExtendedResponse(*kkm, proto::message::COMMAND_MONEY_PLACEMENT, result.ResultText, caller.name), true);
      SendResponseData(EventTimeStamp, AResponse, text, 200);
    } else {
      SendResponseData(EventTimeStamp, AResponse, result.OFDResultText, 500);
    }
  } else if (result.ResultCode == rcKkmIsBusyTooLong) {
    SendResponseText(EventTimeStamp, AResponse, rcKkmIsBusyTooLong, result.ResultText, 503);
  } else {
    SendResponseText(EventTimeStamp, AResponse, result.ResultCode, result.ResultText, 500);
  }
}
