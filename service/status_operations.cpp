// Status operations and the printer list.
#include "foundation/json.h"
#include "foundation/synchronize.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

// Answers rcOk with 200 without reading the body or checking access.
void TBrevantoProcessor::Ping(int64_t EventTimeStamp, const std::string&, brevanto::THttpResponse* AResponse,
                              const std::string&) {
  SendResponse(EventTimeStamp, AResponse, rcOk, 200);
}

void TBrevantoProcessor::GetMemoryUsage(int64_t EventTimeStamp, const std::string&,
                                        brevanto::THttpResponse* AResponse, const std::string&) {
  // Always answers the text "0" with 200; neither the body nor the access string is read.
  SendResponseData(EventTimeStamp, AResponse, FormatLogText("%d", {0}), 200);
}

void TBrevantoProcessor::GetPrinterList(int64_t EventTimeStamp, const std::string&,
                                        brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  // Administrators only; a false CheckRole ends the call.
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator}, nullptr)) return;
  // The answer is an empty JSON array.
  SendResponseData(EventTimeStamp, AResponse, "[]", 200);
}

void TBrevantoProcessor::GetActiveKKMCount(int64_t EventTimeStamp, const std::string&,
                                           brevanto::THttpResponse* AResponse, const std::string&) {
  int count = 0;
  // Counted inside WithBusyList, and only for entries whose handler_guid equals this processor's
  // FGUID.
  WithBusyList([&] {
    for (const auto& entry : FKKMBusyList) {
      if (entry.handler_guid == FGUID) ++count;
    }
  });
  // Two matching entries give {"active_kkm_count": 2}.
  TJSONValue answer = TJSONValue::object();
  answer["active_kkm_count"] = count;
  SendResponseData(EventTimeStamp, AResponse, WriteJSON(answer, true), 200);
}

