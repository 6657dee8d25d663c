// SendRequest: the register's one exchange with the fiscal data operator.
//
// Stages, in order: the checks of a new fiscal operation (CheckNewOperation),
// the service part and the header's request number, the encoding, the TCP
// exchange behind the 18-byte header with the token taken over before the
// answer's body is read, the decoding and handling of the answer
// (HandleAnswer), and the journaling of the request and its answer
// (FinishRequest).
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/proto_conversions.h"
#include "engine/kkm_exchange.h"
#include "engine/kkm_store.h"
#include "engine/uKKM.h"

using proto::message::TRequest;
using proto::message::TResponse;


namespace {

int64_t ExchangeTag(TDateTime now) {
  static const int64_t kUnixEpoch = DateTimeToMSecs(EncodeDateTime(1970, 1, 1));
  return DateTimeToMSecs(now) - kUnixEpoch;
}

}  // namespace

const ofd::TLinkSettings& TKKMObject::GetLinkSettings() {
  if (!FLinkSettings) FLinkSettings = ofd::TLinkSettings::FromEnvironment();
  return *FLinkSettings;
}

bool TKKMObject::StoreLinkCounters(bool with_token) {
  if (!FDConnection || ID <= 0) return true;
  FStoredRowText.clear();
  try {
    StoreKKMLinkCounters(*FDConnection, ID, req_num, with_token ? std::optional<uint32_t>(ofd_token) : std::nullopt);
    return true;
  } catch (const std::exception& e) {
    WriteKKMLogFmt("StoreLinkCounters error [%s]: %s", {GetExceptionClassName(e), e.what()});
    return false;
  }
}

uint16_t TKKMObject::TakeRequestNumber(uint16_t ReqNum, bool store) {
  // A replay keeps the number its journal row stored; a row without one
  // takes a fresh number like a new request.
  if (ReqNum != 0) return ReqNum;
  const uint16_t prior = req_num;
  ++req_num;  // wraps from 65535 to 0, and 0 is never used
  if (req_num == 0) req_num = 1;
  // Only the number: the register's token reaches its row when it comes
  // from the operator, never one that a save still to be answered put here.
  if (store && !StoreLinkCounters(false)) {
    // A number the row does not hold would be taken again by the next
    // request: it is not used.
    req_num = prior;
    throw EDBError("Unable to save Request to DB");
  }
  return req_num;
}

void TKKMObject::TakeAnswerToken(const TExchange& x, uint32_t token) {
  if (token == ofd_token) return;
  WriteKKMLogFmt("[%d] Token updated!", {x.tag});
  // The token authenticates the register to the operator: its values stay
  // out of the log.
  WriteKKMLogFmt("[%d] OldToken: %s", {x.tag, "***"});
  WriteKKMLogFmt("[%d] NewToken: %s", {x.tag, "***"});
  ofd_token = token;
  StoreLinkCounters();
}

TResultRecord TKKMObject::SendRequest(TRequest& Request, TResponse& Response, const TKKMOperator& KKMOperator,
                                      int32_t OperationID, uint16_t ReqNum) {
  TExchange x{Request, Response, KKMOperator, OperationID, 0, TResultRecord{}, false, 0, 0, {}, {}, {}, {}, {}, false};
  // 1. Result reset and the exchange tag.
  x.result.ResultCode = rcOk;
  x.result.OFDResultCode = ofdNoAnswer;
  x.tag = ExchangeTag(ClockNow());
  const unsigned command = Request.command();
  const proto::message::TCommandTypeEnum command_type = Request.command();
  WriteKKMLogFmt("[%d] Method [SendRequest]: kkm_ofd_id = %d, command = %d [%s]",
                 {x.tag, ofd_id, command, CommandTypeToString(command)});

  // 2. A new fiscal operation is checked and may be refused.
  if (OperationID == -1 && !CheckNewOperation(x)) return x.result;

  // 3. The service part travels with every request.
  auto& service = Request.service();
  auto& service_reg_info = service.reg_info();
  if (reg_info) {
    service_reg_info.kkm().Assign(reg_info->kkm());
    service_reg_info.set_has_kkm();
    service_reg_info.org().Assign(reg_info->org());
    service_reg_info.set_has_org();
  }
  service.set_has_reg_info();
  auto& period = service.offline_period();
  DateTimeToProtoDateTime(period.begin_time(), offline_start_date);
  DateTimeToProtoDateTime(period.end_time(), OperationID >= 1 ? ClockNow() : offline_end_date);
  period.set_has_begin_time();
  period.set_has_end_time();
  service.set_has_offline_period();
  Request.set_has_service();

  // 4. The header and its request number (taken also when the request is
  // completed offline: its journal row keeps it for the replay). A document
  // sent for the first time is journaled before it is sent, and that row
  // stores the number with it.
  const bool write_ahead = OperationID == -1 && !x.offline && IsDocumentCommand(command_type);
  const uint16_t prior_req_num = req_num;
  try {
    x.req_num = TakeRequestNumber(ReqNum, !write_ahead);
  } catch (const std::exception& e) {
    // Nothing has been sent or journaled.
    x.result.ResultCode = rcDbError;
    x.result.ResultText = e.what();
    return x.result;
  }
  THeader header;
  header.AppCode = ofd::kAppCode;
  header.Version = ofd::kVersion;
  header.ID = ofd_id;
  header.token = ofd_token;
  header.ReqNum = x.req_num;

  // 5. Completed offline: nothing is sent.
  if (x.offline) {
    FinishRequest(x);
    return x.result;
  }

  // 6. Encoding. A receipt never carries its printed form to the operator.
  if (command == proto::message::COMMAND_TICKET || Request.has_ticket()) {
    Request.ticket().set_has_printed_ticket(false);
  }
  ofd::TBytes frame;
  try {
    ofd::TFrameBuilder builder;
    const std::string payload = Request.SaveToString();
    builder.Payload().insert(builder.Payload().end(), payload.begin(), payload.end());
    frame = builder.Finish(header);
  } catch (const std::exception& e) {
    x.result.ResultCode = rcProtobufSerializationError;
    x.result.ResultText = FormatLogText("Protobuf serialize error [%s]: %s", {GetExceptionClassName(e), e.what()});
    WriteKKMLogFmt("[%d] %s", {x.tag, x.result.ResultText});
    if (write_ahead) req_num = prior_req_num;  // never sent
    return x.result;
  }

  // Link settings that cannot be read fail the request before anything is
  // journaled: a document kept for the replay must not be told as failed.
  const ofd::TLinkSettings* settings = nullptr;
  try {
    settings = &GetLinkSettings();
  } catch (...) {
    if (write_ahead) req_num = prior_req_num;  // never sent
    throw;
  }

  // The document is durable before its first byte leaves: a crash from
  // here on leaves a queued row that the replay sends under this number.
  if (write_ahead && !WriteAhead(x)) {
    // Never sent: the number stays free, unless the row keeps it queued.
    if (!x.ahead_kept) req_num = prior_req_num;
    return x.result;
  }

  // 7. The exchange on a connection of its own, then 8. the answer.
  WriteKKMLogFmt("[%d] SoftwareVPN: %s", {x.tag, use_software_vpn});
  WriteKKMLogFmt("[OFD] %s:%d", {settings->host, settings->port});
  // Only the exchange itself is guarded as a link failure: once the
  // operator's answer is in hand, the operator holds the document, and
  // completing it offline would make the replay send it a second time.
  ofd::TAnswerFrame answer;
  bool answered = false;
  try {
    ofd::TLinkObserver observer;
    observer.on_step = [&](ofd::TLinkStep step) {
      switch (step) {
        case ofd::TLinkStep::kConnecting:
          WriteKKMLogFmt("[%d] Connecting...", {x.tag});
          // In the files before the wait for an operator that may not answer.
          FlushLogLines();
          break;
        case ofd::TLinkStep::kSending: WriteKKMLogFmt("[%d] Sending request [%d]...", {x.tag, header.ReqNum}); break;
        case ofd::TLinkStep::kReadingHeader: WriteKKMLogFmt("[%d] Reading header...", {x.tag}); break;
        case ofd::TLinkStep::kReadingData: WriteKKMLogFmt("[%d] Reading data...", {x.tag}); break;
        case ofd::TLinkStep::kClosed: WriteKKMLogFmt("[%d] Connection closed.", {x.tag}); break;
      }
    };
    // The new token is kept before the body is read: an operator that has
    // switched tokens must get the new one next time even if this answer's
    // body never arrives.
    observer.on_answer_header = [&](const THeader& answer_header) { TakeAnswerToken(x, answer_header.token); };
    answer = ofd::ExchangeFrame(*settings, frame, observer);
    answered = true;
  } catch (const std::exception& e) {
    const auto* link_error = dynamic_cast<const ofd::ELinkError*>(&e);
    const std::string class_name = link_error ? link_error->ClassName() : GetExceptionClassName(e);
    x.offline = true;
    x.result.ResultCode = rcConnectionError;
    x.result.ResultText = FormatLogText("OFD Connection error: [%s] %s", {class_name, e.what()});
    WriteKKMLogFmt("[%d] %s", {x.tag, x.result.ResultText});
  }
  frame.clear();

  bool answer_undecodable = false;
  if (answered) {
    try {
      // The operator's bytes may cost memory only in proportion to their
      // size; past that budget they are refused like malformed bytes.
      Response.LoadFromString(
          std::string_view(reinterpret_cast<const char*>(answer.payload.data()), answer.payload.size()),
          proto::TDecodeBudget::ForInput(answer.payload.size()));
    } catch (const std::exception& e) {
      x.result.ResultCode = rcProtobufDeserializationError;
      x.result.ResultText = ResponseText[rcProtobufDeserializationError];
      WriteKKMLogFmt("[%d] Protobuf deserialize error: [%s] %s", {x.tag, GetExceptionClassName(e), e.what()});
      // Whatever part of the answer was read cannot be trusted: the request
      // is handled as if the link had failed, so a new operation is
      // completed offline and queued for the replay with its number,
      // instead of leaving a row that is neither answered nor queued.
      x.offline = true;
      answer_undecodable = true;
    }
    if (!answer_undecodable) {
      try {
        HandleAnswer(x);
        if (FAnswerFault) FAnswerFault();
      } catch (const std::exception& e) {
        // The answer was read: the document stays as the operator took it
        // and is journaled with that answer. Only the log tells the error;
        // a result code the client reads as a failure would make the
        // cashier ring up a document the operator already holds.
        WriteKKMLogFmt("[%d] Answer handling error: [%s] %s", {x.tag, GetExceptionClassName(e), e.what()});
      }
    }
  }

  // 9. Journaling, unless the operator refused the request outright.
  if (x.result.ResultCode == rcUnknownResult || x.result.ResultCode == rcKkmIsBlocked) {
    if (x.journal_id > 0) UndoWriteAhead(x);
  } else {
    FinishRequest(x);
  }
  if (FExchangeObserver) FExchangeObserver(answered && !answer_undecodable);
  return x.result;
}
