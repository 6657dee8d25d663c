// The journal queries of the API: a register's journaled requests in a
// period as short summaries (GetTransactionList), and one journaled request
// whole (GetTransaction). Both read table `operations` on a connection of
// their own while the register is held, and send nothing to the operator.
//
// Every value that comes from the request is bound as a parameter; only the
// command list is part of the SQL text, and it holds nothing but values of
// the fixed set 1, 2, 3 and 6.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "bridge/api_responses.h"
#include "bridge/proto_conversions.h"
#include "foundation/json.h"
#include "foundation/uDBUtils.h"
#include "foundation/uRequests.h"
#include "foundation/uUtils.h"
#include "protocol/proto_message.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

using proto::message::TRequest;

namespace {

// The commands a journal listing may ask for, in the order of the default
// list.
constexpr uint8_t kListableCommands[] = {proto::message::COMMAND_TICKET, proto::message::COMMAND_CLOSE_SHIFT,
                                         proto::message::COMMAND_REPORT, proto::message::COMMAND_MONEY_PLACEMENT};

bool IsListableCommand(uint8_t command) {
  return std::find(std::begin(kListableCommands), std::end(kListableCommands), command) !=
         std::end(kListableCommands);
}

// The listable members of the request's list, in order with repeats; all
// four when none of them is there.
std::vector<uint8_t> CommandList(const std::vector<uint8_t>& requested) {
  std::vector<uint8_t> list;
  for (uint8_t command : requested) {
    if (IsListableCommand(command)) list.push_back(command);
  }
  if (list.empty()) list.assign(std::begin(kListableCommands), std::end(kListableCommands));
  return list;
}

std::string CommandListText(const std::vector<uint8_t>& list) {
  std::string text;
  for (uint8_t command : list) {
    if (!text.empty()) text += ',';
    text += std::to_string(command);
  }
  return text;
}

// A period bound given by the client, to the whole second, as the journal
// compares it: a date-time bound to the query, like the stored request
// dates, so the period includes both of its ends.
TDBValue PeriodBound(TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  return TDBValue(EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second));
}

// A connection of the service's definition, freed on every path.
class TOwnConnection {
 public:
  TOwnConnection() : connection_(GetDBConnection(kBrevantoDBConnection)) {}
  ~TOwnConnection() { FreeDBConnection(connection_); }
  TOwnConnection(const TOwnConnection&) = delete;
  TOwnConnection& operator=(const TOwnConnection&) = delete;
  TDBConnection* get() const { return connection_.get(); }

 private:
  TDBConnectionPtr connection_;
};

// The row's own columns and the register's present shift state and token
// mark.
TTransactionResponse TransactionFromRow(const TDBQuery& query, const TKKMObject& kkm) {
  TTransactionResponse response;
  response.ID = static_cast<int32_t>(query.FieldByName("ID").AsInteger());
  response.date = query.FieldByName("request_date").AsDateTime();
  response.command = static_cast<int32_t>(query.FieldByName("command").AsInteger());
  response.fr_shift_number = static_cast<int32_t>(query.FieldByName("fr_shift_number").AsInteger());
  response.shift_document_number = static_cast<int32_t>(query.FieldByName("shift_document_number").AsInteger());
  response.is_offline = query.FieldByName("is_offline").AsInteger() == 1;
  response.shift_state = kkm.get_shift_state();
  response.is_invalid_token = kkm.get_is_invalid_token();
  return response;
}

TRequest DecodeStoredRequest(const TDBQuery& query) {
  TRequest request;
  request.LoadFromString(query.FieldByName("request_data").AsBytes());
  return request;
}

TSimpleReportTransactionResponse ReportSummary(proto::report::TReportTypeEnum type,
                                               const proto::report::TZXReport& report) {
  TSimpleReportTransactionResponse summary;
  summary.type = type;
  summary.revenue = ProtoMoneyToMoney(report.revenue().sum());
  if (report.revenue().is_negative()) summary.revenue = -summary.revenue;
  for (const auto& entry : report.non_nullable_sumsList) {
    TSimpleReportNonNullableSum sum;
    sum.operation = entry.operation();
    sum.sum = ProtoMoneyToMoney(entry.sum());
    summary.non_nullable_sums.push_back(sum);
  }
  return summary;
}

// The short form of a journaled request as a JSON object; null for a
// command that has none.
TJSONValue RequestSummary(const TRequest& request) {
  switch (request.command()) {
    case proto::message::COMMAND_TICKET: {
      const auto& ticket = request.ticket();
      TSimpleTicketTransactionResponse summary;
      summary.operation = ticket.operation();
      for (const auto& payment : ticket.paymentsList) summary.payments.push_back(payment.type());
      summary.sum = ProtoMoneyToMoney(ticket.amounts().total());
      summary.fiscal_id = ticket.printed_document_number_old();
      return ParseJSON(summary.AsJSON());
    }
    case proto::message::COMMAND_CLOSE_SHIFT:
      return ParseJSON(ReportSummary(proto::report::REPORT_Z, request.close_shift().z_report()).AsJSON());
    case proto::message::COMMAND_REPORT:
      return ParseJSON(ReportSummary(request.report().report(), request.report().zx_report()).AsJSON());
    case proto::message::COMMAND_MONEY_PLACEMENT: {
      TSimpleMoneyPlacementTransactionResponse summary;
      summary.operation = request.money_placement().operation();
      summary.sum = ProtoMoneyToMoney(request.money_placement().sum());
      return ParseJSON(summary.AsJSON());
    }
    default:
      return TJSONValue();
  }
}

// The journaled request's payload whole; null for a command without one.
TJSONValue RequestPayload(const TRequest& request) {
  switch (request.command()) {
    case proto::message::COMMAND_TICKET: return ParseJSON(ToJSONText(request.ticket()));
    case proto::message::COMMAND_CLOSE_SHIFT: return ParseJSON(ToJSONText(request.close_shift()));
    case proto::message::COMMAND_REPORT: return ParseJSON(ToJSONText(request.report()));
    case proto::message::COMMAND_MONEY_PLACEMENT: return ParseJSON(ToJSONText(request.money_placement()));
    default: return TJSONValue();
  }
}

}  // namespace

void TBrevantoProcessor::GetTransactionList(int64_t EventTimeStamp, const std::string& sRequestBody,
                                            brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TJSONValue request_tree;
  if (!ParseRequestBody(EventTimeStamp, AResponse, sRequestBody, request_tree)) return;
  TKKMOperator caller{};
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator, lrSeniorCashier}, &caller)) return;
  TTransactionListRequest request;
  if (!ReadRequestRecord(EventTimeStamp, AResponse, request_tree, request)) return;
  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, true);
  if (!kkm) return;

  std::vector<uint8_t> commands = CommandList(request.command_type_list);
  // Without an end the period runs up to this moment, to the millisecond, so
  // a request journaled earlier within the current second is listed too.
  const TDBValue period_end = request.period_end.value > 0 ? PeriodBound(request.period_end) : TDBValue(Now());
  if (!request.fiscal_id.empty() &&
      std::find(commands.begin(), commands.end(), proto::message::COMMAND_TICKET) == commands.end()) {
    commands.push_back(proto::message::COMMAND_TICKET);
  }

  std::vector<TDBValue> params{TDBValue(kkm->ID), PeriodBound(request.period_start), period_end};
  TOwnConnection connection;
  TDBQuery query(connection.get());
  query.AddLine("SELECT * FROM `operations` WHERE (`kkm_id` = :p0)");
  query.AddLine("AND (`request_date` BETWEEN :p1 AND :p2)");
  query.AddLine("AND (`command` IN (" + CommandListText(commands) + "))");
  if (request.transaction_id > 0) {
    query.AddLine("AND (`ID` = :p" + std::to_string(params.size()) + ")");
    params.emplace_back(request.transaction_id);
  }
  if (request.shift_number > 0) {
    query.AddLine("AND (`fr_shift_number` = :p" + std::to_string(params.size()) + ")");
    params.emplace_back(request.shift_number);
  }
  // Rows journaled within the same millisecond keep their journal order.
  query.AddLine("ORDER BY `request_date` DESC, `ID` DESC");
  try {
    query.SetParams(std::move(params));
    DBQueryOpenCurrent(query);
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("GetTransactionList exception [%s]: %s", {GetExceptionClassName(e), e.what()});
    SendResponse(EventTimeStamp, AResponse, 19, 500);
    return;
  }

  TJSONValue list = TJSONValue::array();
  for (query.First(); !query.Eof(); query.Next()) {
    try {
      TTransactionResponse transaction = TransactionFromRow(query, *kkm);
      const TRequest stored = DecodeStoredRequest(query);
      transaction.body = RequestSummary(stored);
      if (stored.command() != proto::message::COMMAND_TICKET || request.fiscal_id.empty() ||
          request.fiscal_id == stored.ticket().printed_document_number_old()) {
        list.push_back(transaction.AsJSONObject());
      }
    } catch (const std::exception& e) {
      // The row stays out of the list; the others are still listed.
      WriteProcessorErrorFmt("GetTransactionList exception [%s]: %s", {GetExceptionClassName(e), e.what()});
    }
  }
  SendResponseData(EventTimeStamp, AResponse, WriteJSON(list, true), 200);
}

void TBrevantoProcessor::GetTransaction(int64_t EventTimeStamp, const std::string& sRequestBody,
                                        brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TJSONValue request_tree;
  if (!ParseRequestBody(EventTimeStamp, AResponse, sRequestBody, request_tree)) return;
  TKKMOperator caller{};
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator, lrSeniorCashier}, &caller)) return;
  TTransactionRequest request;
  if (!ReadRequestRecord(EventTimeStamp, AResponse, request_tree, request)) return;
  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, true);
  if (!kkm) return;

  TOwnConnection connection;
  TDBQuery query(connection.get());
  try {
    // The register's own ID limits the look-up to its rows.
    DBQueryOpenWithParams(query, "SELECT * FROM `operations` WHERE (`ID` = :p0) AND (`kkm_id` = :p1)",
                          {TDBValue(request.transaction_id), TDBValue(kkm->ID)});
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("GetTransaction exception [%s]: %s", {GetExceptionClassName(e), e.what()});
    SendResponse(EventTimeStamp, AResponse, 19, 500);
    return;
  }
  query.First();
  if (query.Eof()) {
    SendResponse(EventTimeStamp, AResponse, 43, 500);
    return;
  }
  TTransactionResponse transaction = TransactionFromRow(query, *kkm);
  try {
    transaction.body = RequestPayload(DecodeStoredRequest(query));
  } catch (const std::exception& e) {
    transaction.body = TJSONValue();
    WriteProcessorErrorFmt("GetTransaction body exception [%s]: %s", {GetExceptionClassName(e), e.what()});
  }
  SendResponseData(EventTimeStamp, AResponse, transaction.AsJSON(true), 200);
}
