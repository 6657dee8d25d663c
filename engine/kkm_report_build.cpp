// BuildZXReport: the body of every report the register produces (Z, X,
// sections, operators), built from the register's counters and from the
// journal rows of the current shift.
//
// Every journaled request of the shift is decoded once and added up; one
// more statement counts the register's receipts and cash movements over its
// whole journal. Lists of the report are filled last, each element built
// whole before it is appended: an amount that cannot be written (a negative
// one raises rcMoneyValueIsNegative) must never leave a half-built element
// in the report, which would fail to encode and so block the sending of the
// report. Such an amount costs the report its own element only: the build
// goes on with every other element and raises the first failure at its end,
// since a shift's close is sent with what was built and is the one record of
// the shift's receipts, payments and running sums.
//
// Every total is added up in whole hundredths, so the report's sums are
// exactly those of the receipts journaled.
#include <array>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/proto_conversions.h"
#include "engine/uKKM.h"
#include "foundation/helpers.h"

using proto::message::TRequest;
using proto::report::TReportTypeEnum;
using proto::report::TZXReport;

namespace {

// Count and sum of one operation type.
struct TSimpleOperation {
  int32_t count = 0;
  TMoneyValue sum;
};
using TSimpleOperations = std::array<TSimpleOperation, 4>;
using TSimpleTicketOperationPayments = std::array<TSimpleOperation, 5>;

struct TSimpleTicketOperation {
  int32_t tickets_total_count = 0;
  int32_t tickets_count = 0;
  TMoneyValue tickets_sum;
  TSimpleTicketOperationPayments payments{};
  int32_t offline_count = 0;
  TMoneyValue discount_sum;
  TMoneyValue markup_sum;
  TMoneyValue change_sum;
};
using TSimpleTicketOperations = std::array<TSimpleTicketOperation, 4>;

struct TSimpleReportMoneyPlacement {
  int32_t operations_total_count = 0;
  int32_t operations_count = 0;
  TMoneyValue operations_sum;
  int32_t offline_count = 0;
};
using TSimpleReportMoneyPlacements = std::array<TSimpleReportMoneyPlacement, 2>;

// Totals of one section (or operator) and operation type.
struct TSectionOperation {
  uint8_t operation = 0;
  int32_t count = 0;
  TMoneyValue sum;
};
struct TSectionTotals {
  std::string section_code;
  std::vector<TSectionOperation> operations;  // in order of first use
};

// Totals of one tax percent and operation type.
struct TTaxOperationTotals {
  uint8_t operation = 0;
  uint8_t tax_type = 0;
  TMoneyValue sum;
  TMoneyValue turnover;
  TMoneyValue turnover_without_tax;
};
struct TTaxTotals {
  uint32_t percent = 0;
  std::vector<TTaxOperationTotals> operations;  // in order of first use
};

TMoneyValue Amount(const proto::common::TMoney& message) { return ProtoMoneyToMoney(message); }

// The totals of one shift, added up row by row. Buckets are kept in the
// order of their first use, which is the order of the report's lists.
// Sections are told apart by their exact text.
class TReportTotals {
 public:
  TReportTotals(TKKMObject& kkm, TReportTypeEnum report_type) : kkm_(kkm), report_type_(report_type) {}

  void AddTicket(const proto::ticket::TTicketRequest& ticket);
  void AddMoneyPlacement(const proto::report::TMoneyPlacementRequest& placement);

  TSimpleOperations operations{};
  TSimpleOperations discounts{};
  TSimpleOperations markups{};
  TSimpleOperations total_result{};
  TSimpleTicketOperations receipts{};
  TSimpleReportMoneyPlacements movements{};
  std::vector<TSectionTotals> sections;
  std::vector<TTaxTotals> taxes;

 private:
  TSectionOperation& Section(const std::string& text, uint8_t op);
  TTaxOperationTotals& Tax(uint32_t percent, uint8_t op);
  // A tax of an item or modifier whose amount is `x`; a discount's
  // (`subtract`) takes its tax and turnover off.
  void AddTax(const proto::ticket::TTax& t, uint8_t op, TMoneyValue x, bool subtract);
  void AddItems(const proto::ticket::TTicketRequest& ticket, uint8_t op);
  void AddReceiptModifiers(const proto::ticket::TTicketRequest& ticket, uint8_t op);
  void AddReceiptCounters(const proto::ticket::TTicketRequest& ticket, uint8_t op);

  TKKMObject& kkm_;  // for its log
  const TReportTypeEnum report_type_;
  std::unordered_map<std::string, size_t> section_index_;
  std::unordered_map<uint32_t, size_t> tax_index_;
};

TSectionOperation& TReportTotals::Section(const std::string& text, uint8_t op) {
  auto it = section_index_.find(text);
  if (it == section_index_.end()) {
    it = section_index_.emplace(text, sections.size()).first;
    sections.push_back(TSectionTotals{text, {}});
  }
  TSectionTotals& section = sections[it->second];
  for (auto& entry : section.operations)
    if (entry.operation == op) return entry;
  section.operations.push_back(TSectionOperation{op, 0, {}});
  return section.operations.back();
}

TTaxOperationTotals& TReportTotals::Tax(uint32_t percent, uint8_t op) {
  auto it = tax_index_.find(percent);
  if (it == tax_index_.end()) {
    it = tax_index_.emplace(percent, taxes.size()).first;
    taxes.push_back(TTaxTotals{percent, {}});
  }
  TTaxTotals& tax = taxes[it->second];
  for (auto& entry : tax.operations)
    if (entry.operation == op) return entry;
  tax.operations.push_back(TTaxOperationTotals{op, 0, {}, {}, {}});
  return tax.operations.back();
}

void TReportTotals::AddTax(const proto::ticket::TTax& t, uint8_t op, TMoneyValue x, bool subtract) {
  const TMoneyValue tax_sum = Amount(t.sum());
  TTaxOperationTotals& bucket = Tax(t.percent(), op);
  bucket.tax_type = t.tax_type();
  if (subtract) {
    bucket.sum -= tax_sum;
    bucket.turnover -= x;
    bucket.turnover_without_tax -= x - tax_sum;
  } else {
    bucket.sum += tax_sum;
    bucket.turnover += x;
    bucket.turnover_without_tax += x - tax_sum;
  }
}

void TReportTotals::AddTicket(const proto::ticket::TTicketRequest& ticket) {
  const uint8_t op = static_cast<uint8_t>(ticket.operation());
  if (op > 3) return;
  AddItems(ticket, op);
  AddReceiptModifiers(ticket, op);
  AddReceiptCounters(ticket, op);
}

void TReportTotals::AddItems(const proto::ticket::TTicketRequest& ticket, uint8_t op) {
  if (!ticket.has_itemsList()) return;
  const std::string operator_text =
      FormatLogText("[%d] %s", {ticket.operator_().code(), ticket.operator_().name()});
  for (const auto& item : ticket.itemsList) {
    switch (item.type()) {
      case proto::ticket::ITEM_TYPE_COMMODITY: {
        const auto& commodity = item.commodity();
        const TMoneyValue x = Amount(commodity.sum());
        operations[op].count += 1;
        operations[op].sum += x;
        total_result[op].count += 1;
        total_result[op].sum += x;
        const std::string& text =
            report_type_ == proto::report::REPORT_OPERATORS ? operator_text : commodity.section_code();
        TSectionOperation& section = Section(text, op);
        section.count += 1;
        section.sum += x;
        if (commodity.has_taxesList()) {
          try {
            for (const auto& t : commodity.taxesList) AddTax(t, op, x, false);
          } catch (const std::exception& e) {
            kkm_.WriteKKMLogFmt("TicketItem.commodity.taxesList exception: [%s] %s",
                                {GetExceptionClassName(e), e.what()});
          }
        }
        break;
      }
      case proto::ticket::ITEM_TYPE_MARKUP: {
        const auto& markup = item.markup();
        const TMoneyValue x = Amount(markup.sum());
        markups[op].count += 1;
        markups[op].sum += x;
        total_result[op].sum += x;
        if (markup.has_taxesList())
          for (const auto& t : markup.taxesList) AddTax(t, op, x, false);
        break;
      }
      case proto::ticket::ITEM_TYPE_DISCOUNT: {
        const auto& discount = item.discount();
        const TMoneyValue x = Amount(discount.sum());
        discounts[op].count += 1;
        discounts[op].sum += x;
        total_result[op].sum -= x;
        if (discount.has_taxesList())
          for (const auto& t : discount.taxesList) AddTax(t, op, x, true);
        break;
      }
      default:  // storno items and unset items add nothing
        break;
    }
  }
}

void TReportTotals::AddReceiptModifiers(const proto::ticket::TTicketRequest& ticket, uint8_t op) {
  if (!ticket.has_amounts()) return;
  const auto& amounts = ticket.amounts();
  TSimpleTicketOperation& receipt = receipts[op];
  if (amounts.has_markup()) {
    const TMoneyValue x = Amount(amounts.markup().sum());
    markups[op].count += 1;
    markups[op].sum += x;
    total_result[op].sum += x;
    receipt.markup_sum += x;
    if (amounts.markup().has_taxesList())
      for (const auto& t : amounts.markup().taxesList) AddTax(t, op, x, false);
  }
  if (amounts.has_discount()) {
    const TMoneyValue x = Amount(amounts.discount().sum());
    discounts[op].count += 1;
    discounts[op].sum += x;
    total_result[op].sum -= x;
    receipt.discount_sum += x;
    if (amounts.discount().has_taxesList())
      for (const auto& t : amounts.discount().taxesList) AddTax(t, op, x, true);
  }
}

void TReportTotals::AddReceiptCounters(const proto::ticket::TTicketRequest& ticket, uint8_t op) {
  const auto& amounts = ticket.amounts();
  TSimpleTicketOperation& receipt = receipts[op];
  // Receipt taxes, on the receipt's total.
  const TMoneyValue total = Amount(amounts.total());
  if (ticket.has_taxesList()) {
    for (const auto& t : ticket.taxesList) {
      const TMoneyValue tax_sum = Amount(t.sum());
      TTaxOperationTotals& bucket = Tax(t.percent(), op);
      bucket.tax_type = t.tax_type();
      bucket.sum += tax_sum;
      bucket.turnover += total;
      bucket.turnover_without_tax += total - tax_sum;
    }
  }
  receipt.tickets_count += 1;
  receipt.tickets_sum += total;
  if (ticket.has_offline_ticket_number()) receipt.offline_count += 1;
  if (amounts.has_change()) receipt.change_sum += Amount(amounts.change());
  if (ticket.has_paymentsList()) {
    for (const auto& payment : ticket.paymentsList) {
      const unsigned type = payment.type();
      if (type >= receipt.payments.size()) continue;  // no slot for an unknown payment type
      receipt.payments[type].count += 1;
      receipt.payments[type].sum += Amount(payment.sum());
    }
  }
}

void TReportTotals::AddMoneyPlacement(const proto::report::TMoneyPlacementRequest& placement) {
  const unsigned k = placement.operation();
  if (k > 1) return;
  TSimpleReportMoneyPlacement& movement = movements[k];
  movement.operations_count += 1;
  movement.operations_sum += Amount(placement.sum());
  if (placement.is_offline()) movement.offline_count += 1;
}

// Adds up every journal row of the register's shift. False when the rows
// cannot be read at all; a row that cannot be decoded or added up is logged
// and the scan goes on.
bool ScanShift(TKKMObject& kkm, TDBConnection* connection, uint32_t shift_number, TReportTotals& totals) {
  TDBQuery query(connection);
  try {
    RequireConnection(connection);
    DBQueryOpenWithParams(query,
                          "SELECT * FROM `operations` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1) "
                          "ORDER BY `ID`",
                          {kkm.ID, static_cast<long long>(shift_number)});
  } catch (const std::exception&) {
    return false;
  }
  for (; !query.Eof(); query.Next()) {
    TRequest request;
    try {
      request.LoadFromString(query.FieldByName("request_data").AsBytes());
    } catch (const std::exception& e) {
      kkm.WriteKKMLogFmt("BuildZXReport deserialization error [%s]: %s", {GetExceptionClassName(e), e.what()});
    }
    if (!request.AllRequiredFieldsValid()) continue;
    try {
      if (request.command() == proto::message::COMMAND_TICKET) {
        totals.AddTicket(request.ticket());
      } else if (request.command() == proto::message::COMMAND_MONEY_PLACEMENT) {
        totals.AddMoneyPlacement(request.money_placement());
      }
    } catch (const std::exception& e) {
      kkm.WriteKKMLogFmt("Main block exception: [%s] %s", {GetExceptionClassName(e), e.what()});
    }
  }
  query.Close();
  return true;
}

// Counts the register's receipts and cash movements over its whole journal,
// in one statement. False when it cannot be read.
bool CountWholeLife(TDBConnection* connection, int32_t kkm_id, TReportTotals& totals) {
  static const struct {
    int command;
    int operation;
    const char* name;
    const char* tail;
  } kCounts[] = {
      {1, 0, "OPERATION_BUY", ", "},
      {1, 1, "OPERATION_BUY_RETURN", ", "},
      {1, 2, "OPERATION_SELL", ", "},
      {1, 3, "OPERATION_SELL_RETURN", ", "},
      {6, 0, "MONEY_PLACEMENT_DEPOSIT", ", "},
      {6, 1, "MONEY_PLACEMENT_WITHDRAWAL", " "},
  };
  try {
    TDBQuery query(connection);
    query.AddLine("SELECT ");
    for (const auto& line : kCounts) {
      query.AddLine("(SELECT count(*) FROM `operations` WHERE `kkm_id` = :p0 AND `command` = " +
                    std::to_string(line.command) + " AND `operation` = " + std::to_string(line.operation) +
                    ") as " + line.name + line.tail);
    }
    query.SetParams({kkm_id});
    RequireConnection(connection);
    DBQueryOpenCurrent(query);
    for (int op = 0; op < 4; ++op)
      totals.receipts[op].tickets_total_count = static_cast<int32_t>(query.FieldByName(kCounts[op].name).AsInteger());
    for (int k = 0; k < 2; ++k)
      totals.movements[k].operations_total_count =
          static_cast<int32_t>(query.FieldByName(kCounts[4 + k].name).AsInteger());
    query.Close();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Writes an amount into a report field; a negative one raises
// rcMoneyValueIsNegative.
void Money(proto::common::TMoney& message, TMoneyValue value) { MoneyToProtoMoney(message, value); }

// Builds and appends the report's elements one by one, keeping the first
// failure for the end of the build, so that an element that cannot be built
// leaves out only itself.
class TElementBuilder {
 public:
  template <class Append>
  void operator()(Append&& append) {
    try {
      append();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }

  void RaiseFirstFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

// One TOperation per operation type that has a count or a positive sum, into
// the report's list `List`.
template <std::vector<proto::report::TOperation> TZXReport::*List>
void FillOperations(TZXReport& report, const TSimpleOperations& totals, TElementBuilder& element) {
  std::vector<proto::report::TOperation>& list = report.*List;
  for (uint8_t op = 0; op < 4; ++op) {
    const TSimpleOperation& entry = totals[op];
    if (entry.count <= 0 && !entry.sum.IsPositive()) continue;
    element([&] {
      proto::report::TOperation item;
      item.operation(static_cast<proto::common::TOperationTypeEnum>(op));
      item.count(static_cast<uint32_t>(entry.count));
      Money(item.sum(), entry.sum);
      item.set_has_sum();
      list.push_back(std::move(item));
      report.SetFieldHasValue(TZXReport::kFieldNumber<List>, true);
    });
  }
}

void FillSections(TZXReport& report, const TReportTotals& totals, TElementBuilder& element) {
  for (const TSectionTotals& section : totals.sections) {
    for (const TSectionOperation& entry : section.operations) {
      element([&] {
        proto::report::TSection item;
        item.section_code(section.section_code);
        proto::report::TOperation operation;
        operation.operation(static_cast<proto::common::TOperationTypeEnum>(entry.operation));
        operation.count(static_cast<uint32_t>(entry.count));
        Money(operation.sum(), entry.sum);
        operation.set_has_sum();
        item.operationsList.push_back(std::move(operation));
        item.set_has_operationsList();
        report.sectionsList.push_back(std::move(item));
        report.set_has_sectionsList();
      });
    }
  }
}

void FillTaxes(TZXReport& report, const TReportTotals& totals, TElementBuilder& element) {
  for (const TTaxTotals& tax : totals.taxes) {
    for (const TTaxOperationTotals& entry : tax.operations) {
      element([&] {
        proto::report::TTax item;
        item.tax_type(entry.tax_type);
        item.percent(tax.percent);
        proto::report::TTaxOperation operation;
        operation.operation(static_cast<proto::common::TOperationTypeEnum>(entry.operation));
        Money(operation.turnover(), entry.turnover);
        operation.set_has_turnover();
        Money(operation.turnover_without_tax(), entry.turnover_without_tax);
        operation.set_has_turnover_without_tax();
        Money(operation.sum(), entry.sum);
        operation.set_has_sum();
        item.operationsList.push_back(std::move(operation));
        item.set_has_operationsList();
        report.taxesList.push_back(std::move(item));
        report.set_has_taxesList();
      });
    }
  }
}

void FillTicketOperations(TZXReport& report, const TReportTotals& totals, TElementBuilder& element) {
  for (uint8_t op = 0; op < 4; ++op) {
    const TSimpleTicketOperation& receipt = totals.receipts[op];
    if (receipt.tickets_total_count <= 0 && receipt.tickets_count <= 0 && receipt.offline_count <= 0 &&
        !receipt.tickets_sum.IsPositive())
      continue;
    element([&] {
      proto::report::TTicketOperation item;
      item.operation(static_cast<proto::common::TOperationTypeEnum>(op));
      item.tickets_total_count(static_cast<uint32_t>(receipt.tickets_total_count));
      item.tickets_count(static_cast<uint32_t>(receipt.tickets_count));
      item.offline_count(static_cast<uint32_t>(receipt.offline_count));
      Money(item.tickets_sum(), receipt.tickets_sum);
      item.set_has_tickets_sum();
      Money(item.discount_sum(), receipt.discount_sum);
      item.set_has_discount_sum();
      Money(item.markup_sum(), receipt.markup_sum);
      item.set_has_markup_sum();
      Money(item.change_sum(), receipt.change_sum);
      item.set_has_change_sum();
      for (uint8_t type = 0; type < receipt.payments.size(); ++type) {
        const TSimpleOperation& payment = receipt.payments[type];
        if (payment.count <= 0 && !payment.sum.IsPositive()) continue;
        proto::report::TPayment entry;
        entry.payment(static_cast<proto::common::TPaymentTypeEnum>(type));
        entry.count(static_cast<uint32_t>(payment.count));
        Money(entry.sum(), payment.sum);
        entry.set_has_sum();
        item.paymentsList.push_back(std::move(entry));
        item.set_has_paymentsList();
      }
      report.ticket_operationsList.push_back(std::move(item));
      report.set_has_ticket_operationsList();
    });
  }
}

void FillMoneyPlacements(TZXReport& report, const TReportTotals& totals, TElementBuilder& element) {
  for (uint8_t k = 0; k < 2; ++k) {
    const TSimpleReportMoneyPlacement& movement = totals.movements[k];
    if (movement.operations_total_count == 0 && movement.operations_count == 0 && movement.offline_count == 0 &&
        !movement.operations_sum.IsPositive())
      continue;
    element([&] {
      proto::report::TMoneyPlacement item;
      item.operation(static_cast<proto::report::TMoneyPlacementEnum>(k));
      item.operations_total_count(static_cast<uint32_t>(movement.operations_total_count));
      item.operations_count(static_cast<uint32_t>(movement.operations_count));
      item.offline_count(static_cast<uint32_t>(movement.offline_count));
      Money(item.operations_sum(), movement.operations_sum);
      item.set_has_operations_sum();
      report.money_placementsList.push_back(std::move(item));
      report.set_has_money_placementsList();
    });
  }
}

// The register's running sums, and those the shift started with.
void FillNonNullableSums(TZXReport& report, const TSimpleNonNullableSum& sums,
                         const TSimpleNonNullableSum& start_sums) {
  auto entry = [](uint8_t op, TMoneyValue sum) {
    proto::report::TNonNullableSum item;
    item.operation(static_cast<proto::common::TOperationTypeEnum>(op));
    Money(item.sum(), sum);
    item.set_has_sum();
    return item;
  };
  for (uint8_t op = 0; op < 4; ++op) {
    if (sums[op].IsPositive()) {
      report.non_nullable_sumsList.push_back(entry(op, sums[op]));
      report.set_has_non_nullable_sumsList();
    }
    if (start_sums[op].IsPositive()) {
      report.start_shift_non_nullable_sumsList.push_back(entry(op, start_sums[op]));
      report.set_has_start_shift_non_nullable_sumsList();
    }
  }
}

// Every list starts empty and is marked present only once an element has
// been appended.
void ClearLists(TZXReport& report) {
  report.sectionsList.clear();
  report.set_has_sectionsList(false);
  report.operationsList.clear();
  report.set_has_operationsList(false);
  report.discountsList.clear();
  report.set_has_discountsList(false);
  report.markupsList.clear();
  report.set_has_markupsList(false);
  report.total_resultList.clear();
  report.set_has_total_resultList(false);
  report.taxesList.clear();
  report.set_has_taxesList(false);
  report.start_shift_non_nullable_sumsList.clear();
  report.set_has_start_shift_non_nullable_sumsList(false);
  report.ticket_operationsList.clear();
  report.set_has_ticket_operationsList(false);
  report.money_placementsList.clear();
  report.set_has_money_placementsList(false);
  report.non_nullable_sumsList.clear();
  report.set_has_non_nullable_sumsList(false);
}

// "yyyy-mm-dd hh:nn:ss".
std::string FormatSeconds(TDateTime dt) {
  std::string text = FormatISODateTime(dt).substr(0, 19);
  text[10] = ' ';
  return text;
}

// The checksum text names the register's ID after "type=" and the report
// type after "kkm_id=": reports already issued carry checksums made so.
std::string ReportChecksum(int32_t kkm_id, TReportTypeEnum report_type, const TZXReport& report) {
  return MD5Hex(FormatLogText("REPORT / type=%d / kkm_id=%d / shift_number=%d / %s",
                              {kkm_id, static_cast<int>(report_type), report.shift_number(),
                               FormatSeconds(ProtoDateTimeToDateTime(report.date_time()))}));
}

}  // namespace

TResultRecord TKKMObject::BuildZXReport(TZXReport& report, TReportTypeEnum report_type) {
  TResultRecord result;
  // Header.
  WriteKKMLogFmt("Method [BuildZXReport] for kkm_ofd_id = %d", {ofd_id});
  result.OFDResultText.clear();
  result.OFDResultCode = ofdNoAnswer;
  if (static_cast<unsigned>(report_type) > proto::report::REPORT_OPERATORS) {
    result.ResultCode = rcInvalidReportType;
    result.ResultText = "invalid_report_type";
    return result;
  }
  FLastShiftNumber = static_cast<uint32_t>(fr_shift_number);
  FLastDocumentNumber = static_cast<uint32_t>(shift_document_number);

  const TDateTime now = ClockNow();
  report.shift_number(static_cast<uint32_t>(fr_shift_number));
  if (report_type == proto::report::REPORT_Z) shift_close_date = now;
  DateTimeToProtoDateTime(report.date_time(), now);
  report.set_has_date_time();
  DateTimeToProtoDateTime(report.open_shift_time(), shift_open_date);
  report.set_has_open_shift_time();
  DateTimeToProtoDateTime(report.close_shift_time(), shift_close_date);
  report.set_has_close_shift_time();
  Money(report.cash_sum(), cash_sum);
  report.set_has_cash_sum();
  Money(report.revenue().sum(), revenue.Abs());
  report.revenue().set_has_sum();
  report.revenue().is_negative(revenue.IsNegative());
  report.set_has_revenue();

  // Totals of the shift and whole-life counts, from the journal.
  TReportTotals totals(*this, report_type);
  if (!ScanShift(*this, FDConnection.get(), report.shift_number(), totals) ||
      !CountWholeLife(FDConnection.get(), ID, totals)) {
    result.ResultCode = rcDbError;
    return result;
  }

  // Assembly.
  ClearLists(report);
  TElementBuilder element;
  FillSections(report, totals, element);
  FillOperations<&TZXReport::operationsList>(report, totals.operations, element);
  FillOperations<&TZXReport::markupsList>(report, totals.markups, element);
  FillOperations<&TZXReport::discountsList>(report, totals.discounts, element);
  FillOperations<&TZXReport::total_resultList>(report, totals.total_result, element);
  FillTaxes(report, totals, element);
  FillTicketOperations(report, totals, element);
  FillMoneyPlacements(report, totals, element);
  FillNonNullableSums(report, non_nullable_sums, start_shift_non_nullable_sums);
  report.checksum(ReportChecksum(ID, report_type, report));
  element.RaiseFirstFailure();

  result.ResultCode = rcOk;
  result.OFDResultText.clear();
  result.OFDResultCode = ofdOk;
  return result;
}
