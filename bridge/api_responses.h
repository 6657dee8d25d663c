// The response classes that API operations fill and turn into the envelope's
// "response_data". Every data member is public and reaches JSON under its
// own name, most derived class first, in declaration order.
//
// They live here rather than with the foundation's shared records because
// two of them carry protocol messages (the registration information and the
// receipt advertisements), and the foundation does not depend on the
// protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/money.h"
#include "foundation/proto_enums.h"
#include "foundation/shared_records.h"
#include "protocol/proto_common.h"
#include "protocol/proto_service.h"

// ---- Report parts (declared for completeness; the report answers build
// their sections and taxes as JSON directly) ----------------------------------

struct TSimpleReportOperation {
  proto::common::TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  int32_t count = 0;
  TMoneyValue sum;

  BREVANTO_JSON_FIELDS {
    v("operation", s.operation);
    v("count", s.count);
    v("sum", s.sum);
  }
};

class TSimpleReportSection {
 public:
  std::string section_code;
  std::vector<TSimpleReportOperation> operations;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("section_code", s.section_code);
    v("operations", s.operations);
  }
};

class TSimpleReportTaxOperation {
 public:
  proto::common::TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  TMoneyValue turnover;
  TMoneyValue sum;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("operation", s.operation);
    v("turnover", s.turnover);
    v("sum", s.sum);
  }
};

class TSimpleReportTax {
 public:
  int32_t percent = 0;
  std::vector<TSimpleReportTaxOperation> operations;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("percent", s.percent);
    v("operations", s.operations);
  }
};

class TSimpleReportNonNullableSum {
 public:
  proto::common::TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  TMoneyValue sum;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("operation", s.operation);
    v("sum", s.sum);
  }
};

// ---- Journal rows as the API shows them -----------------------------------------

// One row of the journal. `body` is the journaled request in one of the
// three short forms below (null when none).
class TTransactionResponse {
 public:
  int32_t ID = 0;
  TDateTime date;
  int32_t command = 0;
  int32_t fr_shift_number = 0;
  int32_t shift_document_number = 0;
  TShiftState shift_state = ssClosed;
  bool is_offline = false;
  bool is_invalid_token = false;
  TJSONValue body;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("ID", s.ID);
    v("date", s.date);
    v("command", s.command);
    v("fr_shift_number", s.fr_shift_number);
    v("shift_document_number", s.shift_document_number);
    v("shift_state", s.shift_state);
    v("is_offline", s.is_offline);
    v("is_invalid_token", s.is_invalid_token);
    v("body", s.body);
  }
};

// A journaled receipt: `payments` are the payment types used, as ordinals.
class TSimpleTicketTransactionResponse {
 public:
  proto::common::TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  std::vector<proto::common::TPaymentTypeEnum> payments;
  TMoneyValue sum;
  std::string fiscal_id;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("operation", s.operation);
    v("payments", s.payments);
    v("sum", s.sum);
    v("fiscal_id", s.fiscal_id);
  }
};

class TSimpleMoneyPlacementTransactionResponse {
 public:
  proto::report::TMoneyPlacementEnum operation = proto::report::MONEY_PLACEMENT_DEPOSIT;
  TMoneyValue sum;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("operation", s.operation);
    v("sum", s.sum);
  }
};

// A journaled report. It owns its sums.
class TSimpleReportTransactionResponse {
 public:
  proto::report::TReportTypeEnum type = proto::report::REPORT_Z;
  TMoneyValue revenue;
  std::vector<TSimpleReportNonNullableSum> non_nullable_sums;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("type", s.type);
    v("revenue", s.revenue);
    v("non_nullable_sums", s.non_nullable_sums);
  }
};

// ---- The answer of the receipt, money-placement, report and reprint
// operations -------------------------------------------------------------------

// Built from the state of a register after the operation. `reg_info` is lent
// by the register (null when it has none) and never freed here; `ads_info`
// holds the response's own copies of the register's advertisements, so the
// register's objects never depend on the response's lifetime. `body` is the
// operation's payload (null when none).
class TExtendedResponse {
 public:
  uint8_t command_type = 0;
  bool is_offline = false;
  bool is_invalid_token = false;
  std::string kkm_local_name;
  std::string operator_name;
  int32_t fr_shift_number = 0;
  int32_t shift_document_number = 0;
  TShiftState shift_state = ssClosed;
  proto::service::TRegInfo* reg_info = nullptr;
  TVATCertificate vat_certificate;
  TJSONValue body;
  std::vector<proto::common::TTicketAd> ads_info;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("command_type", s.command_type);
    v("is_offline", s.is_offline);
    v("is_invalid_token", s.is_invalid_token);
    v("kkm_local_name", s.kkm_local_name);
    v("operator_name", s.operator_name);
    v("fr_shift_number", s.fr_shift_number);
    v("shift_document_number", s.shift_document_number);
    v("shift_state", s.shift_state);
    v("reg_info", s.reg_info);
    v("vat_certificate", s.vat_certificate);
    v("body", s.body);
    v("ads_info", s.ads_info);
  }
};

class TExtendedTicketResponse : public TExtendedResponse {
 public:
  std::string fiscal_id;
  std::string qr_code;  // the receipt-check text of the receipt

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("fiscal_id", s.fiscal_id);
    v("qr_code", s.qr_code);
    TExtendedResponse::JsonFields(s, v);
  }
};

class TExtendedReportResponse : public TExtendedResponse {
 public:
  uint8_t report_type = 0;  // ordinal of proto::report::TReportTypeEnum
  std::vector<TMoneyValue> total_payments;

  BREVANTO_JSON_OPERATIONS
  BREVANTO_JSON_FIELDS {
    v("report_type", s.report_type);
    v("total_payments", s.total_payments);
    TExtendedResponse::JsonFields(s, v);
  }
};
