// Answers of the fake operator built with the protocol's envelope classes:
// a result code and text for the request's command, payloads filled by the
// test, and the "accept everything" operator of brevanto-ofd-sim.
#ifndef BREVANTO_TESTS_SUPPORT_FAKE_OFD_ANSWERS_H_
#define BREVANTO_TESTS_SUPPORT_FAKE_OFD_ANSWERS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/proto_message.h"
#include "tests/support/fake_ofd_server.h"

namespace fake_ofd {

// Decodes a recorded request's payload as a request envelope. False, with
// the decoder's message in `error`, when it does not decode.
bool DecodeRequest(const TRecordedRequest& recorded, proto::message::TRequest& request,
                   std::string* error = nullptr);

// Encodes an answer envelope as the payload of an answer frame.
ofd::TBytes EncodeResponse(const proto::message::TResponse& response);

// Adds payloads to an answer; the request is the decoded one (empty when
// the request did not decode).
using TFillResponse =
    std::function<void(const proto::message::TRequest& request, proto::message::TResponse& response)>;

// Answers with the request's command and the given result (`text` only when
// not empty); `fill` may add payloads and change anything. A request that
// does not decode gets command 0.
TBehaviour Result(std::uint32_t code, std::string text = std::string(), TFillResponse fill = {});

// Answers with this envelope, encoded now (it must hold its required fields).
TBehaviour FixedResponse(const proto::message::TResponse& response);

// Payload helpers for `fill`.
// ticket (3): the ticket number and the QR bytes.
void SetTicket(proto::message::TResponse& response, const std::string& ticket_number,
               const std::string& qr_code);
// report (4): the given report type with a Z/X report of that shift, its
// time now, cash and revenue 0.
void SetReport(proto::message::TResponse& response, std::uint8_t report_type,
               std::uint32_t shift_number);
// report (4): the report the request carries (a shift close's z_report, a
// report request's zx_report) echoed back with its type.
void EchoReport(const proto::message::TRequest& request, proto::message::TResponse& response);
// service (6) with reg_info (2): the register's registration information.
void SetRegInfo(proto::message::TResponse& response, const proto::service::TRegInfo& reg_info);

// The operator of brevanto-ofd-sim: result 0 for every request, with a
// running ticket number and a QR text for receipts, the request's report
// echoed for shift closes and reports, and for registration-information
// requests a registration made up from the register's ID with a Z report of
// shift 0 and its close time (a register new to the operator: its first shift
// is 1).
TBehaviour AcceptEverything();

}  // namespace fake_ofd

#endif  // BREVANTO_TESTS_SUPPORT_FAKE_OFD_ANSWERS_H_
