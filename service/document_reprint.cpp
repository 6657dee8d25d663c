// Reprint of one journaled document of a register, answered in the form in
// which the operation that made it was answered.
#include "foundation/json.h"
#include "foundation/response_codes.h"
#include "foundation/uRequests.h"
#include "protocol/proto_message.h"
#include "service/extended_responses.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

void TBrevantoProcessor::GetDocument(int64_t EventTimeStamp, const std::string& sRequestBody,
                                     brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller;
  TSimpleReprintRequest request;
  if (!ReadOperationRequest(EventTimeStamp, AResponse, sRequestBody, AccessString,
                            {lrAdministrator, lrSeniorCashier, lrCashier}, caller, request)) {
    return;
  }
  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, false);
  if (!kkm) return;
  if (request.fr_shift_number <= 0 || request.shift_document_number <= 0) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidFields, 400);
    return;
  }

  proto::message::TRequest stored_request;
  proto::message::TResponse stored_response;
  const TResultRecord result =
      kkm->GetOperationData(static_cast<uint32_t>(request.fr_shift_number),
                            static_cast<uint32_t>(request.shift_document_number), stored_request, stored_response);
  if (result.ResultCode != rcOk) {
    SendResponse(EventTimeStamp, AResponse, result.ResultCode, 500);
    return;
  }

  namespace msg = proto::message;
  const msg::TCommandTypeEnum command = stored_request.command();
  if (command != msg::COMMAND_TICKET && command != msg::COMMAND_CLOSE_SHIFT && command != msg::COMMAND_REPORT &&
      command != msg::COMMAND_MONEY_PLACEMENT) {
    // The newest row of that document is no document a client was given
    // (a locally built section or operator report).
    SendResponse(EventTimeStamp, AResponse, rcOperationNotFound, 500);
    return;
  }

  std::string text;
  try {
    switch (command) {
      case msg::COMMAND_TICKET:
        text = WriteJSON(BuildTicketResponse(*kkm, stored_request.ticket()), true);
        break;
      case msg::COMMAND_CLOSE_SHIFT:
      case msg::COMMAND_REPORT: {
        // The operator's copy of the report when it answered with one, else
        // the report the register sent.
        std::string body;
        if (stored_response.has_report()) {
          body = ToJSONText(stored_response.report().zx_report());
        } else if (command == msg::COMMAND_CLOSE_SHIFT) {
          body = ToJSONText(stored_request.close_shift().z_report());
        } else {
          body = ToJSONText(stored_request.report().zx_report());
        }
        text = WriteJSON(BuildExtendedResponse(*kkm, static_cast<uint8_t>(command), body, caller.name), true);
        break;
      }
      default:
        // A money placement, answered as MoneyPlacement answers it.
        text = WriteJSON(BuildExtendedResponse(*kkm, static_cast<uint8_t>(command),
                                               ToJSONText(stored_request.money_placement()), caller.name),
                         true);
        break;
    }
  } catch (const std::exception&) {
    text.clear();
  }
  SendResponseData(EventTimeStamp, AResponse, text, 200);
}
