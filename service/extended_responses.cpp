// Extended answers of money placements, reports and reprints.
#include "service/extended_responses.h"

#include "bridge/api_responses.h"
#include "bridge/proto_conversions.h"
#include "protocol/proto_json.h"

namespace {

// The register's state common to every extended answer. `reg_info` is lent
// by the register: the caller clears it before the response goes.
void FillFromRegister(TExtendedResponse& response, TKKMObject& kkm, uint8_t command_type,
                      const std::string& operator_name) {
  response.command_type = command_type;
  response.is_offline = kkm.get_is_offline();
  response.is_invalid_token = kkm.get_is_invalid_token();
  response.kkm_local_name = kkm.local_name;
  response.operator_name = operator_name;
  response.fr_shift_number = static_cast<int32_t>(kkm.GetLastShiftNumber());
  response.shift_document_number = static_cast<int32_t>(kkm.GetLastDocumentNumber());
  response.shift_state = kkm.get_shift_state();
  response.reg_info = kkm.reg_info.get();
  response.vat_certificate = kkm.vat_certificate;
}

// JSON text of an object or array as a tree; null for anything else (a
// plain result text such as "ok" is no payload).
TJSONValue BodyFromText(const std::string& text) {
  try {
    TJSONValue parsed = ParseJSON(text);
    if (parsed.is_object() || parsed.is_array()) return parsed;
  } catch (const std::exception&) {
  }
  return TJSONValue();
}

// Sign of each operation type in the net payment totals.
int OperationSign(uint8_t operation) {
  switch (operation) {
    case proto::common::OPERATION_BUY:
      return -1;
    case proto::common::OPERATION_BUY_RETURN:
      return 1;
    case proto::common::OPERATION_SELL:
      return 1;
    case proto::common::OPERATION_SELL_RETURN:
      return -1;
    default:
      return 0;
  }
}

}  // namespace

TJSONValue BuildExtendedResponse(TKKMObject& kkm, uint8_t command_type, const std::string& body_text,
                                 const std::string& operator_name) {
  TExtendedResponse response;
  FillFromRegister(response, kkm, command_type, operator_name);
  response.body = BodyFromText(body_text);
  TJSONValue tree = response.AsJSONObject(kDefaultVisibilities);
  response.reg_info = nullptr;
  // The advertisements are written straight from the register's own list,
  // which spares copying messages that are only read here.
  tree["ads_info"] = ToJSONTree(kkm.GetAdsInfo(), kDefaultVisibilities);
  return tree;
}

std::array<TMoneyValue, 5> ReportTotalPayments(const proto::report::TZXReport& report) {
  std::array<TMoneyValue, 5> totals{};
  if (!report.has_ticket_operationsList()) return totals;
  for (const auto& operation : report.ticket_operationsList) {
    if (!operation.has_paymentsList()) continue;
    const int sign = OperationSign(static_cast<uint8_t>(operation.operation()));
    if (sign == 0) continue;
    for (const auto& payment : operation.paymentsList) {
      const auto type = static_cast<uint8_t>(payment.payment());
      if (type >= totals.size()) continue;
      const TMoneyValue sum = ProtoMoneyToMoney(payment.sum());
      totals[type] = sign > 0 ? totals[type] + sum : totals[type] - sum;
    }
  }
  return totals;
}

std::string BuildReportResponse(TKKMObject& kkm, uint8_t command_type, const proto::report::TZXReport& report,
                                uint8_t report_type, const std::string& operator_name) {
  TExtendedReportResponse response;
  FillFromRegister(response, kkm, command_type, operator_name);
  response.report_type = report_type;
  response.body = ToJSONTree(report, kDefaultVisibilities);
  const std::array<TMoneyValue, 5> totals = ReportTotalPayments(report);
  response.total_payments.assign(totals.begin(), totals.end());
  std::string text;
  try {
    text = response.AsJSON(true, false, kDefaultVisibilities);
  } catch (...) {
    // The lent registration information is handed back; the error goes on.
    response.reg_info = nullptr;
    throw;
  }
  response.reg_info = nullptr;
  return text;
}
