// Unit proto.report: the body of a Z or X report with its totals, the report
// request and answer, the close-shift request and the cash deposit or
// withdrawal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/proto_enums.h"
#include "protocol/proto_base.h"
#include "protocol/proto_common.h"

namespace proto {
namespace report {

using common::TDateTime;
using common::TMoney;
using common::TOperationTypeEnum;
using common::TOperator;
using common::TPaymentTypeEnum;

// Turnover and tax of one operation type under one tax. Its JSON shows
// turnover_without_tax before sum.
class TTaxOperation final : public TProtoMessage<TTaxOperation> {
 public:
  // Like every message in this unit, kClassName spells the C++ class name exactly.
  static constexpr const char kClassName[] = "TTaxOperation";
  // Fields makes one f.Field call per wire field, giving the visitor the field number, JSON name,
  // value kind, presence rule and the member pointer it reads or writes. Here the numbers run 1 to
  // 4 in call order.
  template <class F>
  static constexpr void Fields(F& f) {
    // operation is an Enum-kind field. It is kept as a raw uint8_t (defaulting to 0) and read and
    // written as TOperationTypeEnum through the PROTO_ENUM accessor.
    f.Field(1, "operation",            Enum,    Required, &TTaxOperation::Foperation);
    f.Field(2, "turnover",             Message, Required, &TTaxOperation::Fturnover);
    f.Field(3, "sum",                  Message, Required, &TTaxOperation::Fsum);
    // turnover_without_tax is the only optional field here; operation, turnover and sum are all
    // Required.
    f.Field(4, "turnover_without_tax", Message, Optional, &TTaxOperation::Fturnover_without_tax);
  }
  // JsonOrder gives field numbers rather than names, each taken with kFieldNumber from a member
  // pointer instead of written as a literal. With the numbers set in Fields, this array reads 1,
  // 2, 4, 3. It has room for exactly four entries, one per field, so adding a field means growing
  // the array as well.
  static constexpr std::array<int32_t, 4> JsonOrder() {
    return {kFieldNumber<&TSelf::Foperation>, kFieldNumber<&TSelf::Fturnover>,
            kFieldNumber<&TSelf::Fturnover_without_tax>, kFieldNumber<&TSelf::Fsum>};
  }
  PROTO_ENUM(TOperationTypeEnum, operation, Foperation)
  PROTO_NESTED(TMoney, turnover, Fturnover)
  PROTO_NESTED(TMoney, sum, Fsum)
  PROTO_NESTED(TMoney, turnover_without_tax, Fturnover_without_tax)

 private:
  uint8_t Foperation = 0;
  TMoney Fturnover;
  // The members are declared in JSON order, with turnover_without_tax (field 4) ahead of sum
  // (field 3), so their layout does not follow the field numbers.
  TMoney Fturnover_without_tax;
  TMoney Fsum;
};

// Totals of one tax. The tax type has a setter but no property.
class TTax final : public TProtoMessage<TTax> {
 public:
  static constexpr const char kClassName[] = "TTax";
  template <class F>
  static constexpr void Fields(F& f) {
    // tax_type uses the ByteEnum kind, not the Enum kind of the operation fields. It has no
    // PROTO_ENUM accessor, so callers see a plain uint8_t.
    f.Field(1, "tax_type",       ByteEnum, Required, &TTax::Ftax_type);
    f.Field(2, "percent",        UInt32,   Required, &TTax::Fpercent);
    // This Array-kind repeated field points straight at the public std::vector declared below, not
    // at a private F-prefixed member. An empty vector is a valid value.
    f.Field(3, "operationsList", Array,    Repeated, &TTax::operationsList);
  }
  // The hand-written setter stores the byte and then calls set_has_tax_type. Skipping that second
  // step would leave a value in Ftax_type without marking the field as set.
  void tax_type(uint8_t v) {
    Ftax_type = v;
    set_has_tax_type();
  }
  // Returns the stored byte, which stays 0 until the setter above runs.
  uint8_t tax_type() const { return Ftax_type; }
  // Only the presence part of tax_type comes from a macro; the getter and setter above are written
  // out by hand.
  PROTO_PRESENCE(tax_type, Ftax_type)
  PROTO_PROPERTY(uint32_t, percent, Fpercent)

  std::vector<TTaxOperation> operationsList;
  PROTO_PRESENCE(operationsList, operationsList)

 private:
  uint8_t Ftax_type = 0;
  uint32_t Fpercent = 0;
};

// Count and sum of one operation type.
class TOperation final : public TProtoMessage<TOperation> {
 public:
  // TOperation is the element type of the section operation lists, of the operations, discounts,
  // markups and total_result lists of TZXReport, and of the annulled operations.
  static constexpr const char kClassName[] = "TOperation";
  template <class F>
  static constexpr void Fields(F& f) {
    // All three fields are Required, so every list entry carries an operation, a count and a sum.
    f.Field(1, "operation", Enum,    Required, &TOperation::Foperation);
    f.Field(2, "count",     UInt32,  Required, &TOperation::Fcount);
    f.Field(3, "sum",       Message, Required, &TOperation::Fsum);
  }
  PROTO_ENUM(TOperationTypeEnum, operation, Foperation)
  PROTO_PROPERTY(uint32_t, count, Fcount)
  PROTO_NESTED(TMoney, sum, Fsum)

 private:
  uint8_t Foperation = 0;
  uint32_t Fcount = 0;
  TMoney Fsum;
};

// Total of one payment type.
class TPayment final : public TProtoMessage<TPayment> {
 public:
  static constexpr const char kClassName[] = "TPayment";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "payment", Enum,    Required, &TPayment::Fpayment);
    f.Field(2, "sum",     Message, Required, &TPayment::Fsum);
    // Here count is Optional, whereas the count of TOperation is Required.
    f.Field(3, "count",   UInt32,  Optional, &TPayment::Fcount);
  }
  PROTO_ENUM(TPaymentTypeEnum, payment, Fpayment)
  PROTO_NESTED(TMoney, sum, Fsum)
  PROTO_PROPERTY(uint32_t, count, Fcount)

 private:
  uint8_t Fpayment = 0;
  TMoney Fsum;
  uint32_t Fcount = 0;
};

// Totals of one section.
class TSection final : public TProtoMessage<TSection> {
 public:
  static constexpr const char kClassName[] = "TSection";
  template <class F>
  static constexpr void Fields(F& f) {
    // section_code is a required string; the operations list beside it may be empty.
    f.Field(1, "section_code",   String, Required, &TSection::Fsection_code);
    f.Field(2, "operationsList", Array,  Repeated, &TSection::operationsList);
  }
  PROTO_STRING(section_code, Fsection_code)

  std::vector<TOperation> operationsList;
  PROTO_PRESENCE(operationsList, operationsList)

 private:
  std::string Fsection_code;
};

// Running sum of one operation type.
class TNonNullableSum final : public TProtoMessage<TNonNullableSum> {
 public:
  static constexpr const char kClassName[] = "TNonNullableSum";
  template <class F>
  static constexpr void Fields(F& f) {
    // TNonNullableSum has the same shape as TOperation without the count. It is the element type
    // of both start_shift_non_nullable_sumsList and non_nullable_sumsList in TZXReport.
    f.Field(1, "operation", Enum,    Required, &TNonNullableSum::Foperation);
    f.Field(2, "sum",       Message, Required, &TNonNullableSum::Fsum);
  }
  PROTO_ENUM(TOperationTypeEnum, operation, Foperation)
  PROTO_NESTED(TMoney, sum, Fsum)

 private:
  uint8_t Foperation = 0;
  TMoney Fsum;
};

// Receipt totals of one operation type.
class TTicketOperation final : public TProtoMessage<TTicketOperation> {
 public:
  static constexpr const char kClassName[] = "TTicketOperation";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "operation",           Enum,    Required, &TTicketOperation::Foperation);
    // The two counters tickets_total_count and tickets_count are separate required UInt32 fields;
    // TMoneyPlacement has a matching pair of counts.
    f.Field(2, "tickets_total_count", UInt32,  Required, &TTicketOperation::Ftickets_total_count);
    f.Field(3, "tickets_count",       UInt32,  Required, &TTicketOperation::Ftickets_count);
    f.Field(4, "tickets_sum",         Message, Required, &TTicketOperation::Ftickets_sum);
    // paymentsList holds TPayment entries, each with a payment type, a sum and an optional count.
    f.Field(5, "paymentsList",        Array,   Repeated, &TTicketOperation::paymentsList);
    // Fields 6 to 9 are all Optional, so a minimal entry carries only the first four fields and
    // perhaps payments.
    f.Field(6, "offline_count",       UInt32,  Optional, &TTicketOperation::Foffline_count);
    f.Field(7, "discount_sum",        Message, Optional, &TTicketOperation::Fdiscount_sum);
    f.Field(8, "markup_sum",          Message, Optional, &TTicketOperation::Fmarkup_sum);
    f.Field(9, "change_sum",          Message, Optional, &TTicketOperation::Fchange_sum);
  }
  PROTO_ENUM(TOperationTypeEnum, operation, Foperation)
  PROTO_PROPERTY(uint32_t, tickets_total_count, Ftickets_total_count)
  PROTO_PROPERTY(uint32_t, tickets_count, Ftickets_count)
  PROTO_NESTED(TMoney, tickets_sum, Ftickets_sum)
  PROTO_PROPERTY(uint32_t, offline_count, Foffline_count)
  PROTO_NESTED(TMoney, discount_sum, Fdiscount_sum)
  PROTO_NESTED(TMoney, markup_sum, Fmarkup_sum)
  PROTO_NESTED(TMoney, change_sum, Fchange_sum)

  std::vector<TPayment> paymentsList;
  PROTO_PRESENCE(paymentsList, paymentsList)

 private:
  uint8_t Foperation = 0;
  uint32_t Ftickets_total_count = 0;
  uint32_t Ftickets_count = 0;
  TMoney Ftickets_sum;
  uint32_t Foffline_count = 0;
  TMoney Fdiscount_sum;
  TMoney Fmarkup_sum;
  TMoney Fchange_sum;
};

// Totals of deposits or of withdrawals.
class TMoneyPlacement final : public TProtoMessage<TMoneyPlacement> {
 public:
  static constexpr const char kClassName[] = "TMoneyPlacement";
  template <class F>
  static constexpr void Fields(F& f) {
    // operation here is read as TMoneyPlacementEnum, the same enum as the operation of
    // TMoneyPlacementRequest, not the TOperationTypeEnum used by the other totals.
    f.Field(1, "operation",              Enum,    Required, &TMoneyPlacement::Foperation);
    f.Field(2, "operations_total_count", UInt32,  Required, &TMoneyPlacement::Foperations_total_count);
    f.Field(3, "operations_count",       UInt32,  Required, &TMoneyPlacement::Foperations_count);
    f.Field(4, "operations_sum",         Message, Required, &TMoneyPlacement::Foperations_sum);
    // offline_count is the only optional field; the two counts and the sum are Required.
    f.Field(5, "offline_count",          UInt32,  Optional, &TMoneyPlacement::Foffline_count);
  }
  PROTO_ENUM(TMoneyPlacementEnum, operation, Foperation)
  PROTO_PROPERTY(uint32_t, operations_total_count, Foperations_total_count)
  PROTO_PROPERTY(uint32_t, operations_count, Foperations_count)
  PROTO_NESTED(TMoney, operations_sum, Foperations_sum)
  PROTO_PROPERTY(uint32_t, offline_count, Foffline_count)

 private:
  uint8_t Foperation = 0;
  uint32_t Foperations_total_count = 0;
  uint32_t Foperations_count = 0;
  TMoney Foperations_sum;
  uint32_t Foffline_count = 0;
};

// Annulled receipts (only ever decoded).
class TAnnulledTickets final : public TProtoMessage<TAnnulledTickets> {
 public:
  static constexpr const char kClassName[] = "TAnnulledTickets";
  template <class F>
  static constexpr void Fields(F& f) {
    // Both counters are Required; the list of annulled operations may be empty.
    f.Field(1, "annulled_tickets_total_count", UInt32, Required, &TAnnulledTickets::Fannulled_tickets_total_count);
    f.Field(2, "annulled_tickets_count",       UInt32, Required, &TAnnulledTickets::Fannulled_tickets_count);
    f.Field(3, "annulled_operationsList",      Array,  Repeated, &TAnnulledTickets::annulled_operationsList);
  }
  PROTO_PROPERTY(uint32_t, annulled_tickets_total_count, Fannulled_tickets_total_count)
  PROTO_PROPERTY(uint32_t, annulled_tickets_count, Fannulled_tickets_count)

  std::vector<TOperation> annulled_operationsList;
  PROTO_PRESENCE(annulled_operationsList, annulled_operationsList)

 private:
  uint32_t Fannulled_tickets_total_count = 0;
  uint32_t Fannulled_tickets_count = 0;
};

// Revenue as an amount and a sign.
class TRevenue final : public TProtoMessage<TRevenue> {
 public:
  static constexpr const char kClassName[] = "TRevenue";
  template <class F>
  static constexpr void Fields(F& f) {
    // Both fields are Required. The amount travels as a TMoney and its sign as a separate Bool, so
    // a negative revenue is a sum plus is_negative set to true.
    f.Field(1, "sum",         Message, Required, &TRevenue::Fsum);
    f.Field(2, "is_negative", Bool,    Required, &TRevenue::Fis_negative);
  }
  PROTO_NESTED(TMoney, sum, Fsum)
  PROTO_PROPERTY(bool, is_negative, Fis_negative)

 private:
  TMoney Fsum;
  bool Fis_negative = false;
};

// Body of a Z or X report.
class TZXReport final : public TProtoMessage<TZXReport> {
 public:
  static constexpr const char kClassName[] = "TZXReport";
  template <class F>
  static constexpr void Fields(F& f) {
    // Of the 18 fields, only date_time, shift_number, cash_sum and revenue (numbers 1, 2, 13 and
    // 14) are Required. Every other field is optional or a repeated list.
    f.Field(1,  "date_time",                         Message, Required, &TZXReport::Fdate_time);
    f.Field(2,  "shift_number",                      UInt32,  Required, &TZXReport::Fshift_number);
    f.Field(3,  "sectionsList",                      Array,   Repeated, &TZXReport::sectionsList);
    f.Field(4,  "operationsList",                    Array,   Repeated, &TZXReport::operationsList);
    // discountsList, markupsList and total_resultList reuse TOperation, so each entry is an
    // operation with a count and a sum.
    f.Field(5,  "discountsList",                     Array,   Repeated, &TZXReport::discountsList);
    f.Field(6,  "markupsList",                       Array,   Repeated, &TZXReport::markupsList);
    f.Field(7,  "total_resultList",                  Array,   Repeated, &TZXReport::total_resultList);
    f.Field(8,  "taxesList",                         Array,   Repeated, &TZXReport::taxesList);
    // The start-of-shift sums (field 9) and the sums at field 15 share the TNonNullableSum element
    // type but are separate lists.
    f.Field(9,  "start_shift_non_nullable_sumsList", Array,   Repeated, &TZXReport::start_shift_non_nullable_sumsList);
    f.Field(10, "ticket_operationsList",             Array,   Repeated, &TZXReport::ticket_operationsList);
    f.Field(11, "money_placementsList",              Array,   Repeated, &TZXReport::money_placementsList);
    // annulled_tickets is Optional but is held as a plain TAnnulledTickets member. In a new report
    // its counts sit at their 0 defaults until they are filled.
    f.Field(12, "annulled_tickets",                  Message, Optional, &TZXReport::Fannulled_tickets);
    f.Field(13, "cash_sum",                          Message, Required, &TZXReport::Fcash_sum);
    f.Field(14, "revenue",                           Message, Required, &TZXReport::Frevenue);
    f.Field(15, "non_nullable_sumsList",             Array,   Repeated, &TZXReport::non_nullable_sumsList);
    f.Field(16, "open_shift_time",                   Message, Optional, &TZXReport::Fopen_shift_time);
    f.Field(17, "close_shift_time",                  Message, Optional, &TZXReport::Fclose_shift_time);
    // checksum is an optional string field; it is only stored and copied.
    f.Field(18, "checksum",                          String,  Optional, &TZXReport::Fchecksum);
  }
  // Scalar and nested fields get macro accessors over private members, while the ten repeated
  // fields are the public vectors declared below.
  PROTO_NESTED(TDateTime, date_time, Fdate_time)
  PROTO_PROPERTY(uint32_t, shift_number, Fshift_number)
  PROTO_NESTED(TAnnulledTickets, annulled_tickets, Fannulled_tickets)
  PROTO_NESTED(TMoney, cash_sum, Fcash_sum)
  PROTO_NESTED(TRevenue, revenue, Frevenue)
  PROTO_NESTED(TDateTime, open_shift_time, Fopen_shift_time)
  PROTO_NESTED(TDateTime, close_shift_time, Fclose_shift_time)
  PROTO_STRING(checksum, Fchecksum)

  std::vector<TSection> sectionsList;
  PROTO_PRESENCE(sectionsList, sectionsList)
  std::vector<TOperation> operationsList;
  PROTO_PRESENCE(operationsList, operationsList)
  std::vector<TOperation> discountsList;
  PROTO_PRESENCE(discountsList, discountsList)
  std::vector<TOperation> markupsList;
  PROTO_PRESENCE(markupsList, markupsList)
  std::vector<TOperation> total_resultList;
  PROTO_PRESENCE(total_resultList, total_resultList)
  std::vector<TTax> taxesList;
  PROTO_PRESENCE(taxesList, taxesList)
  std::vector<TNonNullableSum> start_shift_non_nullable_sumsList;
  PROTO_PRESENCE(start_shift_non_nullable_sumsList, start_shift_non_nullable_sumsList)
  std::vector<TTicketOperation> ticket_operationsList;
  PROTO_PRESENCE(ticket_operationsList, ticket_operationsList)
  std::vector<TMoneyPlacement> money_placementsList;
  PROTO_PRESENCE(money_placementsList, money_placementsList)
  std::vector<TNonNullableSum> non_nullable_sumsList;
  PROTO_PRESENCE(non_nullable_sumsList, non_nullable_sumsList)

 private:
  // The private members hold only the non-list fields, in the same order as their field numbers.
  TDateTime Fdate_time;
  uint32_t Fshift_number = 0;
  TAnnulledTickets Fannulled_tickets;
  TMoney Fcash_sum;
  TRevenue Frevenue;
  TDateTime Fopen_shift_time;
  TDateTime Fclose_shift_time;
  std::string Fchecksum;
};

// A cash deposit or withdrawal (payload `money_placement` of a request).
class TMoneyPlacementRequest final : public TProtoMessage<TMoneyPlacementRequest> {
 public:
  static constexpr const char kClassName[] = "TMoneyPlacementRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    // datetime, operation and sum are Required; the offline flag, shift number, document number
    // and operator are Optional.
    f.Field(1, "datetime",                Message, Required, &TMoneyPlacementRequest::Fdatetime);
    f.Field(2, "operation",               Enum,    Required, &TMoneyPlacementRequest::Foperation);
    f.Field(3, "sum",                     Message, Required, &TMoneyPlacementRequest::Fsum);
    f.Field(4, "is_offline",              Bool,    Optional, &TMoneyPlacementRequest::Fis_offline);
    f.Field(5, "fr_shift_number",         UInt32,  Optional, &TMoneyPlacementRequest::Ffr_shift_number);
    // printed_document_number is 64-bit, while fr_shift_number is 32-bit, the same widths used in
    // TCloseShiftRequest and TLastDocumentInfo.
    f.Field(6, "printed_document_number", UInt64,  Optional, &TMoneyPlacementRequest::Fprinted_document_number);
    f.Field(7, "operator",                Message, Optional, &TMoneyPlacementRequest::Foperator);
  }
  PROTO_NESTED(TDateTime, datetime, Fdatetime)
  PROTO_ENUM(TMoneyPlacementEnum, operation, Foperation)
  PROTO_NESTED(TMoney, sum, Fsum)
  PROTO_PROPERTY(bool, is_offline, Fis_offline)
  PROTO_PROPERTY(uint32_t, fr_shift_number, Ffr_shift_number)
  PROTO_PROPERTY(uint64_t, printed_document_number, Fprinted_document_number)
  PROTO_NESTED(TOperator, operator_, Foperator)

 private:
  TDateTime Fdatetime;
  uint8_t Foperation = 0;
  TMoney Fsum;
  bool Fis_offline = false;
  uint32_t Ffr_shift_number = 0;
  uint64_t Fprinted_document_number = 0;
  TOperator Foperator;
};

// Closing of a shift (payload `close_shift` of a request).
class TCloseShiftRequest final : public TProtoMessage<TCloseShiftRequest> {
 public:
  static constexpr const char kClassName[] = "TCloseShiftRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    // Only close_time is Required; the Z report body and everything else may be left out.
    f.Field(1, "close_time",              Message, Required, &TCloseShiftRequest::Fclose_time);
    f.Field(2, "is_offline",              Bool,    Optional, &TCloseShiftRequest::Fis_offline);
    f.Field(3, "fr_shift_number",         UInt32,  Optional, &TCloseShiftRequest::Ffr_shift_number);
    // withdraw_money is an optional Bool that defaults to false.
    f.Field(4, "withdraw_money",          Bool,    Optional, &TCloseShiftRequest::Fwithdraw_money);
    f.Field(5, "z_report",                Message, Optional, &TCloseShiftRequest::Fz_report);
    f.Field(6, "operator",                Message, Optional, &TCloseShiftRequest::Foperator);
    f.Field(7, "printed_document_number", UInt64,  Optional, &TCloseShiftRequest::Fprinted_document_number);
  }
  PROTO_NESTED(TDateTime, close_time, Fclose_time)
  PROTO_PROPERTY(bool, is_offline, Fis_offline)
  PROTO_PROPERTY(uint32_t, fr_shift_number, Ffr_shift_number)
  PROTO_PROPERTY(bool, withdraw_money, Fwithdraw_money)
  PROTO_NESTED(TZXReport, z_report, Fz_report)
  PROTO_NESTED(TOperator, operator_, Foperator)
  PROTO_PROPERTY(uint64_t, printed_document_number, Fprinted_document_number)

 private:
  TDateTime Fclose_time;
  bool Fis_offline = false;
  uint32_t Ffr_shift_number = 0;
  bool Fwithdraw_money = false;
  // The Z report is held in a TLazy wrapper, while its accessor above names TZXReport. zx_report
  // in TReportRequest and TReportResponse is held the same way.
  TLazy<TZXReport> Fz_report;
  TOperator Foperator;
  uint64_t Fprinted_document_number = 0;
};

// A report request (payload `report` of a request).
class TReportRequest final : public TProtoMessage<TReportRequest> {
 public:
  static constexpr const char kClassName[] = "TReportRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    // Both the report type (a TReportTypeEnum) and date_time are Required; the offline flag and
    // the report body are Optional.
    f.Field(1, "report",     Enum,    Required, &TReportRequest::Freport);
    f.Field(2, "date_time",  Message, Required, &TReportRequest::Fdate_time);
    f.Field(3, "is_offline", Bool,    Optional, &TReportRequest::Fis_offline);
    f.Field(4, "zx_report",  Message, Optional, &TReportRequest::Fzx_report);
  }
  PROTO_ENUM(TReportTypeEnum, report, Freport)
  PROTO_NESTED(TDateTime, date_time, Fdate_time)
  PROTO_PROPERTY(bool, is_offline, Fis_offline)
  PROTO_NESTED(TZXReport, zx_report, Fzx_report)

 private:
  uint8_t Freport = 0;
  TDateTime Fdate_time;
  bool Fis_offline = false;
  TLazy<TZXReport> Fzx_report;
};

// A report answer (payload `report` of a response).
class TReportResponse final : public TProtoMessage<TReportResponse> {
 public:
  static constexpr const char kClassName[] = "TReportResponse";
  template <class F>
  static constexpr void Fields(F& f) {
    // The answer repeats the required report type and may carry the report body, but it has no
    // date field of its own.
    f.Field(1, "report",    Enum,    Required, &TReportResponse::Freport);
    f.Field(2, "zx_report", Message, Optional, &TReportResponse::Fzx_report);
  }
  PROTO_ENUM(TReportTypeEnum, report, Freport)
  PROTO_NESTED(TZXReport, zx_report, Fzx_report)

 private:
  uint8_t Freport = 0;
  TLazy<TZXReport> Fzx_report;
};

}  // namespace report
}  // namespace proto
