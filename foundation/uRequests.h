// The records into which the HTTP API reads a request body (parse, then
// assign the members present: FromJSONText). A key absent from the body
// leaves its field zero: 0, empty string, false, empty array, ordinal 0,
// date-time 0. Every field is public; its JSON key is its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/json.h"
#include "foundation/proto_enums.h"
#include "foundation/shared_records.h"

// A key and a value (auxiliary data of receipt lines and modifiers).
struct TSimplePair {
  std::string key;
  std::string value;

  BREVANTO_JSON_FIELDS {
    v("key", s.key);
    v("value", s.value);
  }
};

// A tax of a receipt line, a modifier or the whole receipt.
struct TSimpleTax {
  uint32_t taxation_type = 0;  // the receipt builder accepts 100 to 103
  uint32_t percent = 0;
  double sum = 0;
  bool is_in_total_sum = false;

  BREVANTO_JSON_FIELDS {
    v("taxation_type", s.taxation_type);
    v("percent", s.percent);
    v("sum", s.sum);
    v("is_in_total_sum", s.is_in_total_sum);
  }
};

// A markup or a discount.
struct TSimpleModifier {
  std::string name;
  double sum = 0;
  std::vector<TSimpleTax> taxes;
  std::vector<TSimplePair> auxiliary;

  BREVANTO_JSON_FIELDS {
    v("name", s.name);
    v("sum", s.sum);
    v("taxes", s.taxes);
    v("auxiliary", s.auxiliary);
  }
};

// The goods or service of a receipt line.
struct TSimpleCommodity {
  std::string name;
  std::string section_code;
  double quantity = 0;
  double price = 0;
  double sum = 0;
  std::vector<TSimpleTax> taxes;
  std::string excise_stamp;
  std::string physical_label;
  std::string product_id;
  std::string barcode;
  std::string measure_unit_code;
  std::vector<TSimplePair> auxiliary;

  BREVANTO_JSON_FIELDS {
    v("name", s.name);
    v("section_code", s.section_code);
    v("quantity", s.quantity);
    v("price", s.price);
    v("sum", s.sum);
    v("taxes", s.taxes);
    v("excise_stamp", s.excise_stamp);
    v("physical_label", s.physical_label);
    v("product_id", s.product_id);
    v("barcode", s.barcode);
    v("measure_unit_code", s.measure_unit_code);
    v("auxiliary", s.auxiliary);
  }
};

// One receipt line.
struct TSimpleItem {
  proto::ticket::TItemTypeEnum type = proto::ticket::item_type_unset;
  TSimpleCommodity commodity;
  TSimpleModifier markup;
  TSimpleModifier discount;

  BREVANTO_JSON_FIELDS {
    v("type", s.type);
    v("commodity", s.commodity);
    v("markup", s.markup);
    v("discount", s.discount);
  }
};

// A payment by one means.
struct TSimplePayment {
  proto::common::TPaymentTypeEnum type = proto::common::PAYMENT_CASH;
  double sum = 0;

  BREVANTO_JSON_FIELDS {
    v("type", s.type);
    v("sum", s.sum);
  }
};

// Totals of a receipt.
struct TSimpleAmounts {
  double total = 0;
  double taken = 0;
  double change = 0;
  TSimpleModifier markup;
  TSimpleModifier discount;

  BREVANTO_JSON_FIELDS {
    v("total", s.total);
    v("taken", s.taken);
    v("change", s.change);
    v("markup", s.markup);
    v("discount", s.discount);
  }
};

// Trade domain of a receipt.
struct TSimpleDomain {
  proto::common::TDomainTypeEnum type = proto::common::DOMAIN_TRADING;

  BREVANTO_JSON_FIELDS { v("type", s.type); }
};

// Receipt operation.
struct TSimpleTicketRequest {
  uint32_t kkm_ofd_id = 0;
  std::string pin;
  bool is_printable = false;
  uint32_t image_width = 0;
  proto::common::TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  TDateTime date_time;
  // JSON key "operator" (a C++ keyword, hence the trailing underscore).
  TKKMOperator operator_;
  TSimpleDomain domain;
  std::vector<TSimpleItem> items;
  std::vector<TSimplePayment> payments;
  std::vector<TSimpleTax> taxes;
  TSimpleAmounts amounts;
  std::string customer_iin_or_bin;

  // Not in JSON: whether the body held the key "items" at all, so that an
  // absent item list can be refused differently from an empty one.
  bool items_present = false;

  BREVANTO_JSON_FIELDS {
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("pin", s.pin);
    v("is_printable", s.is_printable);
    v("image_width", s.image_width);
    v("operation", s.operation);
    v("date_time", s.date_time);
    v("operator", s.operator_);
    v("domain", s.domain);
    v.Tracked("items", s.items, s.items_present);
    v("payments", s.payments);
    v("taxes", s.taxes);
    v("amounts", s.amounts);
    v("customer_iin_or_bin", s.customer_iin_or_bin);
  }
};

// Cash deposit or withdrawal.
struct TSimpleMoneyPlacementRequest {
  uint32_t kkm_ofd_id = 0;
  std::string pin;
  proto::report::TMoneyPlacementEnum operation = proto::report::MONEY_PLACEMENT_DEPOSIT;
  double sum = 0;

  BREVANTO_JSON_FIELDS {
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("pin", s.pin);
    v("operation", s.operation);
    v("sum", s.sum);
  }
};

// Reports (Z, X, sections, operators).
struct TSimpleReportRequest {
  uint32_t kkm_ofd_id = 0;
  std::string pin;
  bool is_printable = false;
  uint32_t image_width = 0;
  proto::report::TReportTypeEnum report_type = proto::report::REPORT_Z;

  BREVANTO_JSON_FIELDS {
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("pin", s.pin);
    v("is_printable", s.is_printable);
    v("image_width", s.image_width);
    v("report_type", s.report_type);
  }
};

// Journal query.
struct TTransactionListRequest {
  uint32_t kkm_ofd_id = 0;
  std::string pin;
  TDateTime period_start;
  TDateTime period_end;
  std::vector<uint8_t> command_type_list;  // command codes of the protocol envelope
  int32_t transaction_id = 0;              // a journal row's key
  int32_t shift_number = 0;
  int32_t shift_document_number = 0;
  std::string fiscal_id;

  BREVANTO_JSON_FIELDS {
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("pin", s.pin);
    v("period_start", s.period_start);
    v("period_end", s.period_end);
    v("command_type_list", s.command_type_list);
    v("transaction_id", s.transaction_id);
    v("shift_number", s.shift_number);
    v("shift_document_number", s.shift_document_number);
    v("fiscal_id", s.fiscal_id);
  }
};

// One journal row.
struct TTransactionRequest {
  uint32_t kkm_ofd_id = 0;
  std::string pin;
  int32_t transaction_id = 0;

  BREVANTO_JSON_FIELDS {
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("pin", s.pin);
    v("transaction_id", s.transaction_id);
  }
};

// Document reprint.
struct TSimpleReprintRequest {
  uint32_t kkm_ofd_id = 0;
  std::string pin;
  bool is_printable = false;
  uint32_t image_width = 0;
  int32_t fr_shift_number = 0;
  int32_t shift_document_number = 0;
  bool is_original = false;

  BREVANTO_JSON_FIELDS {
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("pin", s.pin);
    v("is_printable", s.is_printable);
    v("image_width", s.image_width);
    v("fr_shift_number", s.fr_shift_number);
    v("shift_document_number", s.shift_document_number);
    v("is_original", s.is_original);
  }
};
