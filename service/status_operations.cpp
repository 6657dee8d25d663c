// Status operations, the printer list, and the operations that need the
// register engine.
#include <stdexcept>

#include "foundation/json.h"

#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

namespace {

// The register operations load a register object, which the register engine
// provides; until it is part of the build they fail after the role check and
// the dispatcher answers 4 "method_execution_exception" with status 500.
[[noreturn]] void RegisterEngineUnavailable(const char* operation) {
  throw std::runtime_error(std::string(operation) + ": the register engine is not available in this build");
}

}  // namespace

void TBrevantoProcessor::Ping(int64_t EventTimeStamp, const std::string&, brevanto::THttpResponse* AResponse,
                              const std::string&) {
  SendResponse(EventTimeStamp, AResponse, 0, 200);
}

void TBrevantoProcessor::GetMemoryUsage(int64_t EventTimeStamp, const std::string&,
                                        brevanto::THttpResponse* AResponse, const std::string&) {
  SendResponseData(EventTimeStamp, AResponse, FormatLogText("%d", {0}), 200);
}

void TBrevantoProcessor::GetPrinterList(int64_t EventTimeStamp, const std::string&,
                                        brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator}, nullptr)) return;
  SendResponseData(EventTimeStamp, AResponse, "[]", 200);
}

void TBrevantoProcessor::GetActiveKKMCount(int64_t EventTimeStamp, const std::string&,
                                           brevanto::THttpResponse* AResponse, const std::string&) {
  int count = 0;
  RunSynchronized([&] {
    for (const auto& entry : FKKMBusyList) {
      if (entry.handler_guid == FGUID) ++count;
    }
  });
  TJSONValue answer = TJSONValue::object();
  answer["active_kkm_count"] = count;
  SendResponseData(EventTimeStamp, AResponse, WriteJSON(answer, true), 200);
}

void TBrevantoProcessor::SaveKKM(int64_t EventTimeStamp, const std::string&, brevanto::THttpResponse* AResponse,
                                 const std::string& AccessString) {
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator}, nullptr)) return;
  RegisterEngineUnavailable("SaveKKM");
}
