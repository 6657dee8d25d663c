// Builders of journaled receipts and cash movements for the report tests,
// and access to the register's report building.
#ifndef BREVANTO_TESTS_UNIT_ENGINE_KKM_REPORT_HELPERS_H_
#define BREVANTO_TESTS_UNIT_ENGINE_KKM_REPORT_HELPERS_H_

#include <string>
#include <vector>

#include "bridge/proto_conversions.h"
#include "engine/uKKM.h"
#include "protocol/proto_message.h"

// Forwards to the register's BuildZXReport and reads its ads_info, so tests can build a report
// straight from the journal.
class TKKMReportTestAccess {
 public:
  static TResultRecord Build(TKKMObject& kkm, proto::report::TZXReport& report,
                             proto::report::TReportTypeEnum type) {
    return kkm.BuildZXReport(report, type);
  }
  static const std::vector<proto::common::TTicketAd>& Ads(const TKKMObject& kkm) { return kkm.ads_info; }
};

namespace kkm_report_test {

// Money writes with the same false flag that Amount reads with, so tests compare values written by
// one with values read by the other.
inline void Money(proto::common::TMoney& money, double value) { DoubleToProtoMoney(money, false, value); }

inline double Amount(const proto::common::TMoney& money) { return ProtoMoneyToDouble(money, false); }

inline void FillTax(proto::ticket::TTax& tax, uint32_t percent, double sum) {
  // Every tax made here has type 100 and counts as included in the total sum. The build tests read
  // the turnover without tax as turnover minus this tax, e.g. 100 − 10.71 = 89.29.
  tax.tax_type(100);
  tax.percent(percent);
  Money(tax.sum(), sum);
  // Each optional field or sub-message is flagged with SetFieldHasValue right after it is filled;
  // all the helpers here follow this pattern.
  tax.SetFieldHasValue(4, true);
  tax.is_in_total_sum(true);
}

// A receipt with the required fields; items and payments are added by the
// helpers below. `total` is the receipt's amounts.total.
inline proto::message::TRequest Receipt(uint8_t operation, double total, uint32_t operator_code = 1,
                                        const std::string& operator_name = "Cashier") {
  // Every receipt carries the same fixed date and time, so receipts never differ by when they were
  // made.
  proto::message::TRequest request;
  request.command(proto::message::COMMAND_TICKET);
  auto& ticket = request.ticket();
  // operation is a raw code cast to the enum with no check; 0, 2 and 3 are the codes the tests
  // use.
  ticket.operation(static_cast<proto::common::TOperationTypeEnum>(operation));
  DateTimeToProtoDateTime(ticket.date_time(), EncodeDateTime(2026, 3, 1, 10, 0, 0));
  ticket.SetFieldHasValue(2, true);
  ticket.operator_().code(operator_code);
  ticket.operator_().name(operator_name);
  ticket.SetFieldHasValue(3, true);
  ticket.domain().type(proto::common::DOMAIN_TRADING);
  ticket.SetFieldHasValue(4, true);
  // total is written only into amounts.total; Receipt does not compare it with the items or
  // payments added later.
  Money(ticket.amounts().total(), total);
  ticket.amounts().SetFieldHasValue(1, true);
  ticket.SetFieldHasValue(8, true);
  request.SetFieldHasValue(2, true);
  return request;
}

// A commodity item; a tax is added when `tax_percent` is not 0.
inline void AddCommodity(proto::message::TRequest& request, const std::string& section, double sum,
                         uint32_t tax_percent = 0, double tax_sum = 0) {
  auto& ticket = request.ticket();
  proto::ticket::TItem item;
  item.type(proto::ticket::ITEM_TYPE_COMMODITY);
  auto& commodity = item.commodity();
  commodity.section_code(section);
  // quantity is fixed at 1000, and both price and sum are set to `sum`.
  commodity.quantity(1000);
  Money(commodity.price(), sum);
  commodity.SetFieldHasValue(5, true);
  Money(commodity.sum(), sum);
  commodity.SetFieldHasValue(6, true);
  // With tax_percent 0 the item gets no taxes list and no presence flag for it.
  if (tax_percent != 0) {
    commodity.taxesList.emplace_back();
    FillTax(commodity.taxesList.back(), tax_percent, tax_sum);
    commodity.SetFieldHasValue(7, true);
  }
  item.SetFieldHasValue(2, true);
  ticket.itemsList.push_back(std::move(item));
  ticket.SetFieldHasValue(5, true);
}

// A discount (or markup) item; a tax is added when `tax_percent` is not 0.
inline void AddModifier(proto::message::TRequest& request, bool discount, double sum, uint32_t tax_percent = 0,
                        double tax_sum = 0) {
  auto& ticket = request.ticket();
  proto::ticket::TItem item;
  // Both the item type and the item field marked present follow `discount`: field 6 for a
  // discount, field 4 for a markup.
  item.type(discount ? proto::ticket::ITEM_TYPE_DISCOUNT : proto::ticket::ITEM_TYPE_MARKUP);
  auto& modifier = discount ? item.discount() : item.markup();
  Money(modifier.sum(), sum);
  modifier.SetFieldHasValue(2, true);
  if (tax_percent != 0) {
    modifier.taxesList.emplace_back();
    FillTax(modifier.taxesList.back(), tax_percent, tax_sum);
    modifier.SetFieldHasValue(3, true);
  }
  item.SetFieldHasValue(discount ? 6 : 4, true);
  ticket.itemsList.push_back(std::move(item));
  ticket.SetFieldHasValue(5, true);
}

inline void AddPayment(proto::message::TRequest& request, uint8_t type, double sum) {
  auto& ticket = request.ticket();
  proto::ticket::TPayment payment;
  // type is cast with no check. The tests use 0, read back as PAYMENT_CASH, and 1, read back as
  // PAYMENT_CARD.
  payment.type(static_cast<proto::common::TPaymentTypeEnum>(type));
  Money(payment.sum(), sum);
  payment.SetFieldHasValue(2, true);
  ticket.paymentsList.push_back(std::move(payment));
  ticket.SetFieldHasValue(6, true);
}

// Builds a cash movement with the same fixed time as Receipt. Operation 0 reads back as
// MONEY_PLACEMENT_DEPOSIT in the tests.
inline proto::message::TRequest Movement(uint8_t operation, double sum, bool offline = false) {
  proto::message::TRequest request;
  request.command(proto::message::COMMAND_MONEY_PLACEMENT);
  auto& placement = request.money_placement();
  DateTimeToProtoDateTime(placement.datetime(), EncodeDateTime(2026, 3, 1, 10, 0, 0));
  placement.SetFieldHasValue(1, true);
  placement.operation(static_cast<proto::report::TMoneyPlacementEnum>(operation));
  Money(placement.sum(), sum);
  placement.SetFieldHasValue(3, true);
  // is_offline is set only when offline is true; otherwise it is left unset.
  if (offline) placement.is_offline(true);
  request.SetFieldHasValue(7, true);
  return request;
}

}  // namespace kkm_report_test

#endif  // BREVANTO_TESTS_UNIT_ENGINE_KKM_REPORT_HELPERS_H_
