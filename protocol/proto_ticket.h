// Unit proto.ticket: the fiscal receipt (ticket) as the operator protocol
// carries it: the request payload with its items, payments, taxes, totals
// and business-domain data, and the operator's answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/proto_enums.h"
#include "protocol/proto_base.h"
#include "protocol/proto_common.h"

namespace proto {
namespace ticket {

using common::TDateTime;
using common::TKeyValuePair;
using common::TMoney;
using common::TOperator;
using common::TTicketAdInfo;
using common::TDomainTypeEnum;
using common::TOperationTypeEnum;
using common::TPaymentTypeEnum;

// The kind of a tax (the service sets only 100) and the taxation regime
// (100 to 103 in use): one byte each, explicit values, no names.
enum TTaxTypeEnum : uint8_t {};
enum TTaxationTypeEnum : uint8_t {};

// A tax on a ticket, an item or a modifier. `percent` is in thousandths of a
// percent (12 % is 12000). The two enumerations have setters but no
// property, so JSON never shows them.
class TTax final : public TProtoMessage<TTax> {
 public:
  static constexpr const char kClassName[] = "TTax";
  // Each entry gives the field's tag number, its name in the message, its kind, whether it is
  // Required, Optional or Repeated, and the member that holds it. tax_type and taxation_type are
  // listed as ByteEnum to match the plain uint8_t members below, not a PROTO_ENUM accessor.
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "tax_type",        ByteEnum, Required, &TTax::Ftax_type);
    f.Field(2, "taxation_type",   ByteEnum, Optional, &TTax::Ftaxation_type);
    f.Field(3, "percent",         UInt32,   Required, &TTax::Fpercent);
    f.Field(4, "sum",             Message,  Required, &TTax::Fsum);
    f.Field(5, "is_in_total_sum", Bool,     Required, &TTax::Fis_in_total_sum);
  }
  // The setter stores the byte and then marks the field present through set_has_tax_type, so even
  // a 0 written here counts as set. Assigning Ftax_type directly would leave that mark untouched.
  void tax_type(uint8_t v) {
    Ftax_type = v;
    set_has_tax_type();
  }
  uint8_t tax_type() const { return Ftax_type; }
  PROTO_PRESENCE(tax_type, Ftax_type)
  void taxation_type(uint8_t v) {
    // This follows the same pattern as tax_type. Because taxation_type is Optional, a tax whose
    // setter is never called keeps Ftaxation_type at 0, and this setter has not marked it.
    Ftaxation_type = v;
    set_has_taxation_type();
  }
  uint8_t taxation_type() const { return Ftaxation_type; }
  PROTO_PRESENCE(taxation_type, Ftaxation_type)
  PROTO_PROPERTY(uint32_t, percent, Fpercent)
  PROTO_NESTED(TMoney, sum, Fsum)
  PROTO_PROPERTY(bool, is_in_total_sum, Fis_in_total_sum)

 private:
  // tax_type() and taxation_type() return these 0 defaults until their setters run.
  uint8_t Ftax_type = 0;
  uint8_t Ftaxation_type = 0;
  // Thousandths of a percent: a 0.5 % rate is stored as 500 and a 15.5 % rate as 15500.
  uint32_t Fpercent = 0;
  TMoney Fsum;
  bool Fis_in_total_sum = false;
};

// A named markup or discount.
class TModifier final : public TProtoMessage<TModifier> {
 public:
  static constexpr const char kClassName[] = "TModifier";
  template <class F>
  static constexpr void Fields(F& f) {
    // name is Optional and sum is Required. Both lists are Repeated and may hold nothing.
    f.Field(1, "name",          String,  Optional, &TModifier::Fname);
    f.Field(2, "sum",           Message, Required, &TModifier::Fsum);
    f.Field(3, "taxesList",     Array,   Repeated, &TModifier::taxesList);
    f.Field(4, "auxiliaryList", Array,   Repeated, &TModifier::auxiliaryList);
  }
  PROTO_STRING(name, Fname)
  PROTO_NESTED(TMoney, sum, Fsum)

  std::vector<TTax> taxesList;
  // The lists are public vectors that callers fill directly. PROTO_PRESENCE is given the vector
  // itself rather than a separate F-prefixed member.
  PROTO_PRESENCE(taxesList, taxesList)
  std::vector<TKeyValuePair> auxiliaryList;
  PROTO_PRESENCE(auxiliaryList, auxiliaryList)

 private:
  std::string Fname;
  TMoney Fsum;
};

// A sold or bought article; `quantity` is in thousandths of the unit.
class TCommodity final : public TProtoMessage<TCommodity> {
 public:
  static constexpr const char kClassName[] = "TCommodity";
  template <class F>
  static constexpr void Fields(F& f) {
    // Of the thirteen fields, only section_code, quantity, price and sum are Required. code, name
    // and the five identifying strings are Optional, and the two lists are Repeated.
    f.Field(1,  "code",              UInt64,  Optional, &TCommodity::Fcode);
    f.Field(2,  "name",              String,  Optional, &TCommodity::Fname);
    f.Field(3,  "section_code",      String,  Required, &TCommodity::Fsection_code);
    f.Field(4,  "quantity",          UInt32,  Required, &TCommodity::Fquantity);
    f.Field(5,  "price",             Message, Required, &TCommodity::Fprice);
    f.Field(6,  "sum",               Message, Required, &TCommodity::Fsum);
    f.Field(7,  "taxesList",         Array,   Repeated, &TCommodity::taxesList);
    f.Field(8,  "excise_stamp",      String,  Optional, &TCommodity::Fexcise_stamp);
    f.Field(9,  "auxiliaryList",     Array,   Repeated, &TCommodity::auxiliaryList);
    f.Field(10, "physical_label",    String,  Optional, &TCommodity::Fphysical_label);
    f.Field(11, "product_id",        String,  Optional, &TCommodity::Fproduct_id);
    f.Field(12, "barcode",           String,  Optional, &TCommodity::Fbarcode);
    f.Field(13, "measure_unit_code", String,  Optional, &TCommodity::Fmeasure_unit_code);
  }
  // code is a uint64_t, and it is the one field that TStornoCommodity lacks.
  PROTO_PROPERTY(uint64_t, code, Fcode)
  PROTO_STRING(name, Fname)
  PROTO_STRING(section_code, Fsection_code)
  PROTO_PROPERTY(uint32_t, quantity, Fquantity)
  PROTO_NESTED(TMoney, price, Fprice)
  PROTO_NESTED(TMoney, sum, Fsum)
  PROTO_STRING(excise_stamp, Fexcise_stamp)
  PROTO_STRING(physical_label, Fphysical_label)
  PROTO_STRING(product_id, Fproduct_id)
  PROTO_STRING(barcode, Fbarcode)
  PROTO_STRING(measure_unit_code, Fmeasure_unit_code)

  std::vector<TTax> taxesList;
  PROTO_PRESENCE(taxesList, taxesList)
  std::vector<TKeyValuePair> auxiliaryList;
  PROTO_PRESENCE(auxiliaryList, auxiliaryList)

 private:
  uint64_t Fcode = 0;
  std::string Fname;
  std::string Fsection_code;
  // Thousandths of the unit: one whole unit is 1000, so 3 units are stored as 3000 and 1.5 units
  // as 1500.
  uint32_t Fquantity = 0;
  // price and sum are separate TMoney members, and nothing in this class computes one from the
  // other.
  TMoney Fprice;
  TMoney Fsum;
  std::string Fexcise_stamp;
  std::string Fphysical_label;
  std::string Fproduct_id;
  std::string Fbarcode;
  std::string Fmeasure_unit_code;
};

// A cancelled article line: the fields of TCommodity without `code`, each
// numbered one lower.
class TStornoCommodity final : public TProtoMessage<TStornoCommodity> {
 public:
  static constexpr const char kClassName[] = "TStornoCommodity";
  template <class F>
  static constexpr void Fields(F& f) {
    // From name on, each tag here is one below TCommodity's. name is 2 there and 1 here, and
    // barcode is 12 there and 11 here, so copying between the two by tag number would shift every
    // field.
    f.Field(1,  "name",              String,  Optional, &TStornoCommodity::Fname);
    f.Field(2,  "section_code",      String,  Required, &TStornoCommodity::Fsection_code);
    f.Field(3,  "quantity",          UInt32,  Required, &TStornoCommodity::Fquantity);
    f.Field(4,  "price",             Message, Required, &TStornoCommodity::Fprice);
    f.Field(5,  "sum",               Message, Required, &TStornoCommodity::Fsum);
    f.Field(6,  "taxesList",         Array,   Repeated, &TStornoCommodity::taxesList);
    f.Field(7,  "excise_stamp",      String,  Optional, &TStornoCommodity::Fexcise_stamp);
    f.Field(8,  "auxiliaryList",     Array,   Repeated, &TStornoCommodity::auxiliaryList);
    f.Field(9,  "physical_label",    String,  Optional, &TStornoCommodity::Fphysical_label);
    f.Field(10, "product_id",        String,  Optional, &TStornoCommodity::Fproduct_id);
    f.Field(11, "barcode",           String,  Optional, &TStornoCommodity::Fbarcode);
    f.Field(12, "measure_unit_code", String,  Optional, &TStornoCommodity::Fmeasure_unit_code);
  }
  PROTO_STRING(name, Fname)
  PROTO_STRING(section_code, Fsection_code)
  PROTO_PROPERTY(uint32_t, quantity, Fquantity)
  PROTO_NESTED(TMoney, price, Fprice)
  PROTO_NESTED(TMoney, sum, Fsum)
  PROTO_STRING(excise_stamp, Fexcise_stamp)
  PROTO_STRING(physical_label, Fphysical_label)
  PROTO_STRING(product_id, Fproduct_id)
  PROTO_STRING(barcode, Fbarcode)
  PROTO_STRING(measure_unit_code, Fmeasure_unit_code)

  std::vector<TTax> taxesList;
  PROTO_PRESENCE(taxesList, taxesList)
  std::vector<TKeyValuePair> auxiliaryList;
  PROTO_PRESENCE(auxiliaryList, auxiliaryList)

 private:
  std::string Fname;
  std::string Fsection_code;
  uint32_t Fquantity = 0;
  TMoney Fprice;
  TMoney Fsum;
  std::string Fexcise_stamp;
  std::string Fphysical_label;
  std::string Fproduct_id;
  std::string Fbarcode;
  std::string Fmeasure_unit_code;
};

// One line of a ticket; it carries the payload that its `type` names.
class TItem final : public TProtoMessage<TItem> {
 public:
  static constexpr const char kClassName[] = "TItem";
  template <class F>
  static constexpr void Fields(F& f) {
    // Only type is Required. The six payloads are all Optional, and nothing in this class ties
    // type to one of them, so a reader has to choose the payload by type.
    f.Field(1, "type",             Enum,    Required, &TItem::Ftype);
    f.Field(2, "commodity",        Message, Optional, &TItem::Fcommodity);
    f.Field(3, "storno_commodity", Message, Optional, &TItem::Fstorno_commodity);
    f.Field(4, "markup",           Message, Optional, &TItem::Fmarkup);
    f.Field(5, "storno_markup",    Message, Optional, &TItem::Fstorno_markup);
    f.Field(6, "discount",         Message, Optional, &TItem::Fdiscount);
    f.Field(7, "storno_discount",  Message, Optional, &TItem::Fstorno_discount);
  }
  // type is kept as a plain byte in Ftype and read through PROTO_ENUM as TItemTypeEnum, unlike
  // TTax's kinds, which are set as raw bytes.
  PROTO_ENUM(TItemTypeEnum, type, Ftype)
  PROTO_NESTED(TCommodity, commodity, Fcommodity)
  PROTO_NESTED(TStornoCommodity, storno_commodity, Fstorno_commodity)
  PROTO_NESTED(TModifier, markup, Fmarkup)
  PROTO_NESTED(TModifier, storno_markup, Fstorno_markup)
  PROTO_NESTED(TModifier, discount, Fdiscount)
  PROTO_NESTED(TModifier, storno_discount, Fstorno_discount)

 private:
  uint8_t Ftype = 0;
  // The payloads are held in TLazy. The TMoney members elsewhere in this header are held by value
  // even when Optional, as in TAmounts and TGasOil.
  TLazy<TCommodity> Fcommodity;
  TLazy<TStornoCommodity> Fstorno_commodity;
  TLazy<TModifier> Fmarkup;
  TLazy<TModifier> Fstorno_markup;
  TLazy<TModifier> Fdiscount;
  TLazy<TModifier> Fstorno_discount;
};

// ---- Domain data ------------------------------------------------------------

class TServices final : public TProtoMessage<TServices> {
 public:
  static constexpr const char kClassName[] = "TServices";
  template <class F>
  static constexpr void Fields(F& f) {
    // account_number is the only field, and it is Required.
    f.Field(1, "account_number", String, Required, &TServices::Faccount_number);
  }
  PROTO_STRING(account_number, Faccount_number)

 private:
  std::string Faccount_number;
};

// All three fields are Optional, so these declarations allow an empty TGasOil.
class TGasOil final : public TProtoMessage<TGasOil> {
 public:
  static constexpr const char kClassName[] = "TGasOil";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "correction_number", String,  Optional, &TGasOil::Fcorrection_number);
    f.Field(2, "correction_sum",    Message, Optional, &TGasOil::Fcorrection_sum);
    f.Field(3, "card_number",       String,  Optional, &TGasOil::Fcard_number);
  }
  PROTO_STRING(correction_number, Fcorrection_number)
  PROTO_NESTED(TMoney, correction_sum, Fcorrection_sum)
  PROTO_STRING(card_number, Fcard_number)

 private:
  std::string Fcorrection_number;
  TMoney Fcorrection_sum;
  std::string Fcard_number;
};

// Unlike TGasOil, all three fields are Required: car_number, is_order (false until set) and
// current_fee.
class TTaxi final : public TProtoMessage<TTaxi> {
 public:
  static constexpr const char kClassName[] = "TTaxi";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "car_number",  String,  Required, &TTaxi::Fcar_number);
    f.Field(2, "is_order",    Bool,    Required, &TTaxi::Fis_order);
    f.Field(3, "current_fee", Message, Required, &TTaxi::Fcurrent_fee);
  }
  PROTO_STRING(car_number, Fcar_number)
  PROTO_PROPERTY(bool, is_order, Fis_order)
  PROTO_NESTED(TMoney, current_fee, Fcurrent_fee)

 private:
  std::string Fcar_number;
  bool Fis_order = false;
  TMoney Fcurrent_fee;
};

// Both times are Required TDateTime messages. Nothing here checks that end_time is not before
// begin_time.
class TParking final : public TProtoMessage<TParking> {
 public:
  static constexpr const char kClassName[] = "TParking";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "begin_time", Message, Required, &TParking::Fbegin_time);
    f.Field(2, "end_time",   Message, Required, &TParking::Fend_time);
  }
  PROTO_NESTED(TDateTime, begin_time, Fbegin_time)
  PROTO_NESTED(TDateTime, end_time, Fend_time)

 private:
  TDateTime Fbegin_time;
  TDateTime Fend_time;
};

// The business domain of a ticket (trading and hotels have no data message).
class TDomain final : public TProtoMessage<TDomain> {
 public:
  static constexpr const char kClassName[] = "TDomain";
  template <class F>
  static constexpr void Fields(F& f) {
    // type is Optional here, and each data message is its own Optional field. Nothing in this
    // class links a type value to the message that is filled in, so a domain without a data
    // message sets only type.
    f.Field(1, "type",     Enum,    Optional, &TDomain::Ftype);
    f.Field(2, "services", Message, Optional, &TDomain::Fservices);
    f.Field(3, "gasoil",   Message, Optional, &TDomain::Fgasoil);
    f.Field(4, "taxi",     Message, Optional, &TDomain::Ftaxi);
    f.Field(5, "parking",  Message, Optional, &TDomain::Fparking);
  }
  PROTO_ENUM(TDomainTypeEnum, type, Ftype)
  PROTO_NESTED(TServices, services, Fservices)
  PROTO_NESTED(TGasOil, gasoil, Fgasoil)
  PROTO_NESTED(TTaxi, taxi, Ftaxi)
  PROTO_NESTED(TParking, parking, Fparking)

 private:
  uint8_t Ftype = 0;
  TLazy<TServices> Fservices;
  TLazy<TGasOil> Fgasoil;
  TLazy<TTaxi> Ftaxi;
  TLazy<TParking> Fparking;
};

// Customer contact and identification.
class TExtensionOptions final : public TProtoMessage<TExtensionOptions> {
 public:
  static constexpr const char kClassName[] = "TExtensionOptions";
  template <class F>
  static constexpr void Fields(F& f) {
    // Every field is Optional, so an empty message is allowed. customer_iin_or_bin takes tag 4,
    // after the list at tag 3.
    f.Field(1, "customer_email",      String, Optional, &TExtensionOptions::Fcustomer_email);
    f.Field(2, "customer_phone",      String, Optional, &TExtensionOptions::Fcustomer_phone);
    f.Field(3, "auxiliaryList",       Array,  Repeated, &TExtensionOptions::auxiliaryList);
    f.Field(4, "customer_iin_or_bin", String, Optional, &TExtensionOptions::Fcustomer_iin_or_bin);
  }
  PROTO_STRING(customer_email, Fcustomer_email)
  PROTO_STRING(customer_phone, Fcustomer_phone)
  PROTO_STRING(customer_iin_or_bin, Fcustomer_iin_or_bin)

  std::vector<TKeyValuePair> auxiliaryList;
  PROTO_PRESENCE(auxiliaryList, auxiliaryList)

 private:
  std::string Fcustomer_email;
  std::string Fcustomer_phone;
  std::string Fcustomer_iin_or_bin;
};

// One payment is its type, stored as a byte and read as TPaymentTypeEnum, plus its sum, and both
// are Required. A ticket carries any number of these in paymentsList.
class TPayment final : public TProtoMessage<TPayment> {
 public:
  static constexpr const char kClassName[] = "TPayment";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "type", Enum,    Required, &TPayment::Ftype);
    f.Field(2, "sum",  Message, Required, &TPayment::Fsum);
  }
  PROTO_ENUM(TPaymentTypeEnum, type, Ftype)
  PROTO_NESTED(TMoney, sum, Fsum)

 private:
  uint8_t Ftype = 0;
  TMoney Fsum;
};

// The ticket's totals.
class TAmounts final : public TProtoMessage<TAmounts> {
 public:
  static constexpr const char kClassName[] = "TAmounts";
  template <class F>
  static constexpr void Fields(F& f) {
    // Only total is Required. taken and change are Optional TMoney values. markup and discount are
    // whole TModifier messages, so a ticket-wide markup or discount carries its own name, taxes
    // and auxiliary list, like an item's.
    f.Field(1, "total",    Message, Required, &TAmounts::Ftotal);
    f.Field(2, "taken",    Message, Optional, &TAmounts::Ftaken);
    f.Field(3, "change",   Message, Optional, &TAmounts::Fchange);
    f.Field(4, "markup",   Message, Optional, &TAmounts::Fmarkup);
    f.Field(5, "discount", Message, Optional, &TAmounts::Fdiscount);
  }
  PROTO_NESTED(TMoney, total, Ftotal)
  PROTO_NESTED(TMoney, taken, Ftaken)
  PROTO_NESTED(TMoney, change, Fchange)
  PROTO_NESTED(TModifier, markup, Fmarkup)
  PROTO_NESTED(TModifier, discount, Fdiscount)

 private:
  TMoney Ftotal;
  TMoney Ftaken;
  TMoney Fchange;
  TLazy<TModifier> Fmarkup;
  TLazy<TModifier> Fdiscount;
};

// The ticket itself (payload of COMMAND_TICKET).
class TTicketRequest final : public TProtoMessage<TTicketRequest> {
 public:
  static constexpr const char kClassName[] = "TTicketRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    // Five fields are Required: operation, date_time, operator, domain and amounts. TDomain is
    // Required even though each of its own fields is Optional.
    f.Field(1,  "operation",                   Enum,    Required, &TTicketRequest::Foperation);
    f.Field(2,  "date_time",                   Message, Required, &TTicketRequest::Fdate_time);
    f.Field(3,  "operator",                    Message, Required, &TTicketRequest::Foperator);
    f.Field(4,  "domain",                      Message, Required, &TTicketRequest::Fdomain);
    // The lists at tags 5 to 7 and ad_infosList at tag 13 are public vectors declared below. The
    // scalars from tag 10 on are Optional and default to 0 or an empty string.
    f.Field(5,  "itemsList",                   Array,   Repeated, &TTicketRequest::itemsList);
    f.Field(6,  "paymentsList",                Array,   Repeated, &TTicketRequest::paymentsList);
    f.Field(7,  "taxesList",                   Array,   Repeated, &TTicketRequest::taxesList);
    f.Field(8,  "amounts",                     Message, Required, &TTicketRequest::Famounts);
    f.Field(9,  "extension_options",           Message, Optional, &TTicketRequest::Fextension_options);
    f.Field(10, "offline_ticket_number",       UInt32,  Optional, &TTicketRequest::Foffline_ticket_number);
    // Two printed document numbers are carried: a string at tag 11 and a uint64_t at tag 16. They
    // are separate members, so setting one leaves the other as it was.
    f.Field(11, "printed_document_number_old", String,  Optional, &TTicketRequest::Fprinted_document_number_old);
    f.Field(12, "printed_ticket",              String,  Optional, &TTicketRequest::Fprinted_ticket);
    f.Field(13, "ad_infosList",                Array,   Repeated, &TTicketRequest::ad_infosList);
    f.Field(14, "fr_shift_number",             UInt32,  Optional, &TTicketRequest::Ffr_shift_number);
    f.Field(15, "shift_document_number",       UInt32,  Optional, &TTicketRequest::Fshift_document_number);
    f.Field(16, "printed_document_number",     UInt64,  Optional, &TTicketRequest::Fprinted_document_number);
  }
  PROTO_ENUM(TOperationTypeEnum, operation, Foperation)
  PROTO_NESTED(TDateTime, date_time, Fdate_time)
  PROTO_NESTED(TOperator, operator_, Foperator)
  PROTO_NESTED(TDomain, domain, Fdomain)
  PROTO_NESTED(TAmounts, amounts, Famounts)
  PROTO_NESTED(TExtensionOptions, extension_options, Fextension_options)
  PROTO_PROPERTY(uint32_t, offline_ticket_number, Foffline_ticket_number)
  PROTO_STRING(printed_document_number_old, Fprinted_document_number_old)
  PROTO_STRING(printed_ticket, Fprinted_ticket)
  PROTO_PROPERTY(uint32_t, fr_shift_number, Ffr_shift_number)
  PROTO_PROPERTY(uint32_t, shift_document_number, Fshift_document_number)
  PROTO_PROPERTY(uint64_t, printed_document_number, Fprinted_document_number)

  std::vector<TItem> itemsList;
  PROTO_PRESENCE(itemsList, itemsList)
  std::vector<TPayment> paymentsList;
  PROTO_PRESENCE(paymentsList, paymentsList)
  std::vector<TTax> taxesList;
  PROTO_PRESENCE(taxesList, taxesList)
  std::vector<TTicketAdInfo> ad_infosList;
  PROTO_PRESENCE(ad_infosList, ad_infosList)

 private:
  // Foperation holds the TOperationTypeEnum value as a byte and starts at 0, like the other
  // numeric members.
  uint8_t Foperation = 0;
  TDateTime Fdate_time;
  TOperator Foperator;
  TDomain Fdomain;
  TAmounts Famounts;
  // extension_options is the ticket's only Optional nested message and the only one held in TLazy.
  // date_time, operator, domain and amounts are held by value.
  TLazy<TExtensionOptions> Fextension_options;
  uint32_t Foffline_ticket_number = 0;
  std::string Fprinted_document_number_old;
  std::string Fprinted_ticket;
  uint32_t Ffr_shift_number = 0;
  uint32_t Fshift_document_number = 0;
  uint64_t Fprinted_document_number = 0;
};

// The operator's answer to a ticket.
class TTicketResponse final : public TProtoMessage<TTicketResponse> {
 public:
  static constexpr const char kClassName[] = "TTicketResponse";
  template <class F>
  static constexpr void Fields(F& f) {
    // ticket_number is a Required string, and qr_code is Optional and declared with the Bytes
    // kind.
    f.Field(1, "ticket_number", String, Required, &TTicketResponse::Fticket_number);
    f.Field(2, "qr_code",       Bytes,  Optional, &TTicketResponse::Fqr_code);
  }
  PROTO_STRING(ticket_number, Fticket_number)
  PROTO_STRING(qr_code, Fqr_code)

 private:
  std::string Fticket_number;
  // qr_code is Bytes kept in a std::string, which can hold zero bytes. Pass it on using size() and
  // data(), not c_str().
  std::string Fqr_code;
};

}  // namespace ticket
}  // namespace proto
