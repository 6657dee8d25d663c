// Small envelopes for the register tests.
#ifndef BREVANTO_TESTS_UNIT_ENGINE_KKM_MESSAGES_H_
#define BREVANTO_TESTS_UNIT_ENGINE_KKM_MESSAGES_H_

#include <string>

#include "engine/ofd_link.h"
#include "foundation/json.h"
#include "protocol/proto_message.h"

namespace kkm_test {

// A receipt request that encodes (every required field present).
inline void FillTicket(proto::message::TRequest& request, uint8_t operation = 2) {
  request.command(proto::message::COMMAND_TICKET);
  FromJSONText(R"({"operation":)" + std::to_string(operation) +
                   R"(,"date_time":{"date":{"year":2026,"month":3,"day":1},"time":{"hour":10,"minute":0,"second":0}},)"
                   R"("operator":{"code":1,"name":"Cashier"},"domain":{"type":1},"amounts":{"total":{"bills":10,"coins":0}}})",
               request.ticket());
  request.SetFieldHasValue(2, true);
}

inline proto::message::TRequest TicketRequest(uint8_t operation = 2) {
  proto::message::TRequest request;
  FillTicket(request, operation);
  return request;
}

// An answer with the given result.
inline proto::message::TResponse Answer(uint32_t command, uint32_t code, const std::string& text = "ok") {
  proto::message::TResponse response;
  response.command(command);
  response.result().result_code(code);
  response.result().result_text(text);
  response.SetFieldHasValue(2, true);
  return response;
}

inline ofd::TBytes Bytes(const std::string& s) { return ofd::TBytes(s.begin(), s.end()); }

}  // namespace kkm_test

#endif  // BREVANTO_TESTS_UNIT_ENGINE_KKM_MESSAGES_H_
