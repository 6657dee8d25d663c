// Unit proto.message: the request and response envelopes of the operator
// link and the operator's result.
//
// Every payload object exists for the whole life of its envelope; whether a
// payload travels is told only by its field's flag. A caller fills the
// payload in place and then marks the field (set_has_ticket() and the like).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/proto_auth.h"
#include "protocol/proto_base.h"
#include "protocol/proto_nomenclature.h"
#include "protocol/proto_report.h"
#include "protocol/proto_service.h"
#include "protocol/proto_ticket.h"

namespace proto {
namespace message {

// The command of an envelope. The byte also holds 128 (no name) for the
// section and operator reports that are built locally and only journaled.
enum TCommandTypeEnum : uint8_t {
  COMMAND_SYSTEM = 0,
  COMMAND_TICKET = 1,
  COMMAND_CLOSE_SHIFT = 2,
  COMMAND_REPORT = 3,
  COMMAND_NOMENCLATURE = 4,
  COMMAND_INFO = 5,
  COMMAND_MONEY_PLACEMENT = 6,
  COMMAND_CANCEL_TICKET = 7,
  COMMAND_AUTH = 8,
  COMMAND_RESERVED = 127,
};

// The operator's result of one request: 0 means accepted.
class TResult final : public TProtoMessage<TResult> {
 public:
  static constexpr const char kClassName[] = "TResult";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "result_code", UInt32, Required, &TResult::Fresult_code);
    f.Field(2, "result_text", String, Optional, &TResult::Fresult_text);
  }
  PROTO_PROPERTY(uint32_t, result_code, Fresult_code)
  PROTO_STRING(result_text, Fresult_text)

 private:
  uint32_t Fresult_code = 0;
  std::string Fresult_text;
};

// One request to the operator: a command and its payloads.
class TRequest final : public TProtoMessage<TRequest> {
 public:
  static constexpr const char kClassName[] = "TRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "command",         ByteEnum, Required, &TRequest::Fcommand);
    f.Field(2, "ticket",          Message,  Optional, &TRequest::Fticket);
    f.Field(3, "close_shift",     Message,  Optional, &TRequest::Fclose_shift);
    f.Field(4, "report",          Message,  Optional, &TRequest::Freport);
    f.Field(5, "nomenclature",    Message,  Optional, &TRequest::Fnomenclature);
    f.Field(6, "service",         Message,  Optional, &TRequest::Fservice);
    f.Field(7, "money_placement", Message,  Optional, &TRequest::Fmoney_placement);
    f.Field(8, "auth",            Message,  Optional, &TRequest::Fauth);
  }
  // Stores the low byte of the value and marks the field present.
  void command(uint32_t v) {
    Fcommand = static_cast<uint8_t>(v);
    set_has_command();
  }
  TCommandTypeEnum command() const { return static_cast<TCommandTypeEnum>(Fcommand); }
  PROTO_PRESENCE(command, Fcommand)
  PROTO_NESTED(ticket::TTicketRequest, ticket, Fticket)
  PROTO_NESTED(report::TCloseShiftRequest, close_shift, Fclose_shift)
  PROTO_NESTED(report::TReportRequest, report, Freport)
  PROTO_NESTED(nomenclature::TNomenclatureRequest, nomenclature, Fnomenclature)
  PROTO_NESTED(service::TServiceRequest, service, Fservice)
  PROTO_NESTED(report::TMoneyPlacementRequest, money_placement, Fmoney_placement)
  PROTO_NESTED(auth::TAuthRequest, auth, Fauth)

 private:
  uint8_t Fcommand = 0;
  TLazy<ticket::TTicketRequest> Fticket;
  TLazy<report::TCloseShiftRequest> Fclose_shift;
  TLazy<report::TReportRequest> Freport;
  TLazy<nomenclature::TNomenclatureRequest> Fnomenclature;
  TLazy<service::TServiceRequest> Fservice;
  TLazy<report::TMoneyPlacementRequest> Fmoney_placement;
  TLazy<auth::TAuthRequest> Fauth;
};

// One answer of the operator: the command, the result and the answering
// payload. (It has no money-placement payload, so `auth` follows `service`
// here.)
class TResponse final : public TProtoMessage<TResponse> {
 public:
  static constexpr const char kClassName[] = "TResponse";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "command",      ByteEnum, Required, &TResponse::Fcommand);
    f.Field(2, "result",       Message,  Required, &TResponse::Fresult);
    f.Field(3, "ticket",       Message,  Optional, &TResponse::Fticket);
    f.Field(4, "report",       Message,  Optional, &TResponse::Freport);
    f.Field(5, "nomenclature", Message,  Optional, &TResponse::Fnomenclature);
    f.Field(6, "service",      Message,  Optional, &TResponse::Fservice);
    f.Field(7, "auth",         Message,  Optional, &TResponse::Fauth);
  }
  // Stores the low byte of the value and marks the field present.
  void command(uint32_t v) {
    Fcommand = static_cast<uint8_t>(v);
    set_has_command();
  }
  TCommandTypeEnum command() const { return static_cast<TCommandTypeEnum>(Fcommand); }
  PROTO_PRESENCE(command, Fcommand)
  PROTO_NESTED(TResult, result, Fresult)
  PROTO_NESTED(ticket::TTicketResponse, ticket, Fticket)
  PROTO_NESTED(report::TReportResponse, report, Freport)
  PROTO_NESTED(nomenclature::TNomenclatureResponse, nomenclature, Fnomenclature)
  PROTO_NESTED(service::TServiceResponse, service, Fservice)
  PROTO_NESTED(auth::TAuthResponse, auth, Fauth)

 private:
  uint8_t Fcommand = 0;
  TResult Fresult;
  TLazy<ticket::TTicketResponse> Fticket;
  TLazy<report::TReportResponse> Freport;
  TLazy<nomenclature::TNomenclatureResponse> Fnomenclature;
  TLazy<service::TServiceResponse> Fservice;
  TLazy<auth::TAuthResponse> Fauth;
};

}  // namespace message
}  // namespace proto
