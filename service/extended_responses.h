// The answers that describe a register after a money placement, a report or
// a document reprint: the register's state (flags, names, last document
// numbers, registration information, VAT certificate) around the operation's
// own payload.
//
// Both builders read the register's registration information and
// advertisements; the register is held by the calling thread, which is
// where they run.
#ifndef BREVANTO_SERVICE_EXTENDED_RESPONSES_H_
#define BREVANTO_SERVICE_EXTENDED_RESPONSES_H_

#include <array>
#include <cstdint>
#include <string>

#include "engine/uKKM.h"
#include "foundation/json.h"
#include "protocol/proto_report.h"

// The extended answer as a JSON object. `body_text` becomes `body` when it
// is JSON text of an object or array, else `body` is null (a plain result
// text). `ads_info` holds the register's present advertisements.
TJSONValue BuildExtendedResponse(TKKMObject& kkm, uint8_t command_type, const std::string& body_text,
                                 const std::string& operator_name);

// Net amount per payment type (cash, card, credit, tare, mobile) of the
// report's receipts: sales and purchase returns add, purchases and sale
// returns subtract. Payments of a type or operation outside the known ones
// are left out.
std::array<TMoneyValue, 5> ReportTotalPayments(const proto::report::TZXReport& report);

// The report answer as indented JSON text: the extended answer without
// advertisements, with the report type, the report as `body` and its
// `total_payments`.
std::string BuildReportResponse(TKKMObject& kkm, uint8_t command_type, const proto::report::TZXReport& report,
                                uint8_t report_type, const std::string& operator_name);

#endif  // BREVANTO_SERVICE_EXTENDED_RESPONSES_H_
