// The receipt operation: a point-of-sale client's receipt (sale, purchase or
// a return of either) is turned into the protocol ticket, registered by the
// register (online, or completed offline) and answered with the register's
// state and the completed ticket.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "bridge/api_responses.h"
#include "bridge/proto_conversions.h"
#include "foundation/json.h"
#include "foundation/uUtils.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

namespace {

namespace ticket_ns = proto::ticket;

constexpr uint8_t kTaxTypeVAT = 100;
constexpr uint32_t kFirstTaxationType = 100;
constexpr uint32_t kLastTaxationType = 103;

[[noreturn]] void Refuse(int code) { throw EBrevantoException(code); }

// A client's amount enters here, converted once into whole hundredths
// (rounded, halves to even; tax sums are truncated instead). A negative
// amount is refused with rcMoneyValueIsNegative, one too large to be held
// with rcInvalidFields.
void Money(proto::common::TMoney& message, double value) { MoneyToProtoMoney(message, ClientMoney(value)); }

// Thousandths of a unit as the protocol's unsigned 32-bit quantity, nearest
// with halves to even (1.5 -> 1500). A quantity that does not fit is refused
// rather than wrapped.
uint32_t QuantityInThousandths(double quantity) {
  if (quantity < 0) Refuse(rcQuantityValueIsNegative);
  const double thousandths = std::nearbyint(quantity * 1000.0);
  if (!(thousandths >= 0 && thousandths <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
    Refuse(rcInvalidFields);
  }
  return static_cast<uint32_t>(thousandths);
}

void AddTaxes(std::vector<ticket_ns::TTax>& list, const std::vector<TSimpleTax>& taxes) {
  for (const auto& tax : taxes) list.push_back(BuildTax(tax));
}

void AddPairs(std::vector<proto::common::TKeyValuePair>& list, const std::vector<TSimplePair>& pairs) {
  for (const auto& pair : pairs) {
    proto::common::TKeyValuePair kv;
    kv.key(pair.key);
    kv.Value(pair.value);
    list.push_back(std::move(kv));
  }
}

void BuildCommodity(ticket_ns::TCommodity& commodity, const TSimpleCommodity& source) {
  if (!source.physical_label.empty()) commodity.physical_label(source.physical_label);
  if (!source.product_id.empty()) commodity.product_id(source.product_id);
  if (!source.barcode.empty()) commodity.barcode(source.barcode);
  if (!source.measure_unit_code.empty()) commodity.measure_unit_code(source.measure_unit_code);
  if (!source.name.empty()) commodity.name(source.name);
  commodity.section_code(source.section_code);
  Money(commodity.price(), source.price);
  commodity.set_has_price();
  commodity.quantity(QuantityInThousandths(source.quantity));
  Money(commodity.sum(), source.sum);
  commodity.set_has_sum();
  if (!source.taxes.empty()) {
    AddTaxes(commodity.taxesList, source.taxes);
    commodity.set_has_taxesList();
  }
  if (!source.excise_stamp.empty()) commodity.excise_stamp(source.excise_stamp);
  if (!source.auxiliary.empty()) {
    AddPairs(commodity.auxiliaryList, source.auxiliary);
    commodity.set_has_auxiliaryList();
  }
}

// An item's markup always carries its name; an item's discount only a name
// that is not empty.
void BuildModifier(ticket_ns::TModifier& modifier, const TSimpleModifier& source, bool always_name) {
  if (always_name || !source.name.empty()) modifier.name(source.name);
  Money(modifier.sum(), source.sum);
  modifier.set_has_sum();
  if (!source.taxes.empty()) {
    AddTaxes(modifier.taxesList, source.taxes);
    modifier.set_has_taxesList();
  }
  if (!source.auxiliary.empty()) {
    AddPairs(modifier.auxiliaryList, source.auxiliary);
    modifier.set_has_auxiliaryList();
  }
}

// A receipt-level markup or discount: name (also empty), sum and taxes; its
// auxiliary data is not sent.
void BuildAmountsModifier(ticket_ns::TModifier& modifier, const TSimpleModifier& source) {
  modifier.name(source.name);
  Money(modifier.sum(), source.sum);
  modifier.set_has_sum();
  if (!source.taxes.empty()) {
    AddTaxes(modifier.taxesList, source.taxes);
    modifier.set_has_taxesList();
  }
}

void BuildItems(ticket_ns::TTicketRequest& ticket, const std::vector<TSimpleItem>& items) {
  for (const auto& source : items) {
    ticket_ns::TItem item;
    switch (source.type) {
      case proto::ticket::item_type_unset:
        continue;
      case proto::ticket::ITEM_TYPE_COMMODITY:
        item.type(proto::ticket::ITEM_TYPE_COMMODITY);
        BuildCommodity(item.commodity(), source.commodity);
        item.set_has_commodity();
        break;
      case proto::ticket::ITEM_TYPE_MARKUP:
        item.type(proto::ticket::ITEM_TYPE_MARKUP);
        BuildModifier(item.markup(), source.markup, true);
        item.set_has_markup();
        break;
      case proto::ticket::ITEM_TYPE_DISCOUNT:
        item.type(proto::ticket::ITEM_TYPE_DISCOUNT);
        BuildModifier(item.discount(), source.discount, false);
        item.set_has_discount();
        break;
      default:
        // Storno lines and anything unknown are not accepted from clients.
        WriteMainLog("unknown item type (" + std::to_string(static_cast<unsigned>(source.type)) + ")", ltError);
        Refuse(rcUnknownItemType);
    }
    ticket.itemsList.push_back(std::move(item));
  }
}

void BuildAmounts(ticket_ns::TTicketRequest& ticket, const TSimpleAmounts& source) {
  if (source.total < 0) Refuse(rcAmountsTotalIsNegative);
  auto& amounts = ticket.amounts();
  Money(amounts.total(), source.total);
  amounts.set_has_total();
  if (source.taken > 0) {
    Money(amounts.taken(), source.taken);
    amounts.set_has_taken();
  }
  // The change is the register's to work out; the client's is never sent.
  if (source.markup.sum > 0) {
    BuildAmountsModifier(amounts.markup(), source.markup);
    amounts.set_has_markup();
  }
  if (source.discount.sum > 0) {
    BuildAmountsModifier(amounts.discount(), source.discount);
    amounts.set_has_discount();
  }
  ticket.set_has_amounts(amounts.has_total());
}

// The answer code of a failure: the exception's code as one byte,
// rcMethodExecutionException when it carries none.
uint8_t FailureCode(const std::exception& e) {
  const auto code = static_cast<uint8_t>(GetExceptionHelpContext(e) & 0xFF);
  return code == rcOk ? static_cast<uint8_t>(rcMethodExecutionException) : code;
}

}  // namespace

proto::ticket::TTax BuildTax(const TSimpleTax& tax) {
  if (tax.taxation_type < kFirstTaxationType || tax.taxation_type > kLastTaxationType) {
    Refuse(rcTaxationTypeIsIncorrect);
  }
  // Percent goes out in thousandths; a value that would wrap is refused.
  if (tax.percent > std::numeric_limits<uint32_t>::max() / 1000) Refuse(rcInvalidFields);
  ticket_ns::TTax result;
  result.tax_type(kTaxTypeVAT);
  result.taxation_type(static_cast<uint8_t>(tax.taxation_type));
  result.percent(tax.percent * 1000);
  // Tax sums lose their fraction of a hundredth instead of rounding up.
  MoneyToProtoMoney(result.sum(), ClientMoney(tax.sum, TMoneyRounding::kTruncate));
  result.set_has_sum();
  result.is_in_total_sum(tax.is_in_total_sum);
  return result;
}

void BuildTicketRequest(proto::ticket::TTicketRequest& ticket, const TSimpleTicketRequest& request) {
  const auto operation = static_cast<unsigned>(request.operation);
  if (operation > proto::common::OPERATION_SELL_RETURN) Refuse(rcInvalidFields);
  ticket.operation(request.operation);

  if (!request.customer_iin_or_bin.empty()) {
    ticket.extension_options().customer_iin_or_bin(request.customer_iin_or_bin);
    ticket.set_has_extension_options();
  }

  DateTimeToProtoDateTime(ticket.date_time(), request.date_time);
  ticket.set_has_date_time();

  auto& op = ticket.operator_();
  op.code(static_cast<uint32_t>(request.operator_.ID));
  op.name(request.operator_.name);
  ticket.set_has_operator_(op.has_code() && op.has_name());

  ticket.domain().type(proto::common::DOMAIN_TRADING);
  ticket.set_has_domain(ticket.domain().has_type());

  if (!request.items_present) Refuse(rcItemsListUndefined);
  if (request.items.empty()) Refuse(rcItemsListIsEmpty);
  BuildItems(ticket, request.items);
  if (!ticket.itemsList.empty()) ticket.set_has_itemsList();

  if (!request.payments.empty()) {
    for (const auto& source : request.payments) {
      ticket_ns::TPayment payment;
      payment.type(source.type);
      Money(payment.sum(), source.sum);
      payment.set_has_sum();
      ticket.paymentsList.push_back(std::move(payment));
    }
    ticket.set_has_paymentsList();
  }

  if (!request.taxes.empty()) {
    AddTaxes(ticket.taxesList, request.taxes);
    ticket.set_has_taxesList();
  }

  BuildAmounts(ticket, request.amounts);
}

namespace {

// The answer's members but its body and advertisements.
TExtendedTicketResponse TicketResponseOf(const TKKMObject& kkm, const proto::ticket::TTicketRequest& ticket) {
  TExtendedTicketResponse response;
  response.command_type = proto::message::COMMAND_TICKET;
  response.is_offline = kkm.get_is_offline();
  response.is_invalid_token = kkm.get_is_invalid_token();
  response.kkm_local_name = kkm.local_name;
  response.operator_name = ticket.operator_().name();
  response.fr_shift_number = static_cast<int32_t>(kkm.GetLastShiftNumber());
  response.shift_document_number = static_cast<int32_t>(kkm.GetLastDocumentNumber());
  response.shift_state = kkm.get_shift_state();
  response.fiscal_id = ticket.printed_document_number_old();
  response.qr_code = ticket.printed_ticket();
  // Lent by the register for the conversion only.
  response.reg_info = kkm.reg_info.get();
  response.vat_certificate = kkm.vat_certificate;
  return response;
}

}  // namespace

TJSONValue BuildTicketResponse(const TKKMObject& kkm, const proto::ticket::TTicketRequest& ticket) {
  TExtendedTicketResponse response = TicketResponseOf(kkm, ticket);
  response.body = ToJSONTree(ticket);
  TJSONValue result = response.AsJSONObject();
  // The register's advertisements are written where the response keeps its
  // own, without copying them into the response.
  result["ads_info"] = ToJSONTree(kkm.GetAdsInfo());
  return result;
}

void WriteTicketResponse(TJSONWriter& w, const TKKMObject& kkm, const proto::ticket::TTicketRequest& ticket) {
  const TExtendedTicketResponse response = TicketResponseOf(kkm, ticket);
  // The ticket and the register's advertisements are written from where
  // they lie, in the places the response lists its body and its own.
  auto hook = [&](TJSONWriter& writer, const char* key) {
    const std::string_view name(key);
    if (name == "body") {
      writer.Key(key);
      JSONWrite(writer, ticket);
      return true;
    }
    if (name == "ads_info") {
      writer.Key(key);
      JSONWrite(writer, kkm.GetAdsInfo());
      return true;
    }
    return false;
  };
  TFieldWriterWithHook<decltype(hook)> members(w, hook);
  w.BeginObject();
  response.Walk(members);
  w.EndObject();
}

void TBrevantoProcessor::TradeOperation(int64_t EventTimeStamp, const std::string& sRequestBody,
                                        brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller;
  TSimpleTicketRequest request;
  if (!ReadOperationRequest(EventTimeStamp, AResponse, sRequestBody, AccessString,
                            {lrAdministrator, lrSeniorCashier, lrCashier}, caller, request)) {
    return;
  }

  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, false);
  if (!kkm) return;

  // The register dates the receipt and the PIN names its operator: the
  // client's date, operator and domain are not taken.
  request.date_time = Now();
  request.operator_ = caller;

  // Declared after the hold, so it is freed before the register is let go.
  proto::message::TRequest ofd_request;
  try {
    ofd_request.command(proto::message::COMMAND_TICKET);
    BuildTicketRequest(ofd_request.ticket(), request);
    ofd_request.set_has_ticket();
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("[TradeOperation -> BuildTicketRequest] exception [%s]: %s",
                           {GetExceptionClassName(e), e.what()});
    SendResponseText(EventTimeStamp, AResponse, FailureCode(e), GetExceptionResultText(e), 500);
    return;
  }

  TResultRecord result;
  try {
    result = kkm->TradeOperation(ofd_request, caller);
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("[TradeOperation -> kkm.TradeOperation] exception [%d]: %s",
                           {GetExceptionHelpContext(e), GetExceptionResultText(e)});
    SendResponseText(EventTimeStamp, AResponse, FailureCode(e), GetExceptionResultText(e), 500);
    return;
  }

  // A link failure, an unreadable answer or a rejected token completed the
  // receipt offline: the client gets its receipt all the same.
  if (IsCompletedResult(result.ResultCode)) {
    try {
      SendResponseWritten(EventTimeStamp, AResponse,
                          [&](TJSONWriter& w) { WriteTicketResponse(w, *kkm, ofd_request.ticket()); });
    } catch (const std::exception&) {
      // The receipt is done: the client is told so even without its details.
      SendResponseData(EventTimeStamp, AResponse, std::string(), 200);
    }
    return;
  }
  SendResponseText(EventTimeStamp, AResponse, result.ResultCode, result.ResultText,
                   result.ResultCode == rcKkmIsBusyTooLong ? 503 : 500);
}
