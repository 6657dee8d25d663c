// Writes the seed corpus of the fuzz targets: real requests and answers of
// every command, encoded by the codec itself, the answers also as frames, and
// request bodies of the API. Besides the everyday sizes there are large ones
// (a Z report of a thousand sections, a receipt of a thousand items) and an
// answer of the smallest elements the wire allows, which the link's decoding
// budget refuses, so that the fuzzers start from the paths that only large
// inputs reach.
//
//   seed_corpus <dir>   writes <dir>/protocol, <dir>/frame, <dir>/json_reader
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "engine/ofd_link.h"
#include "protocol/proto_message.h"

namespace {

using namespace proto;
using message::TRequest;
using message::TResponse;

// The output root from the command line; Write puts every seed under one subdirectory of it per
// fuzz target.
std::string g_dir;

// The mkdir result is not checked: the directory already exists after a target's first seed, and
// any real failure shows up as a stream that cannot be written, which ends the program with status
// 1.
void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_dir + "/" + target;
  ::mkdir(dir.c_str(), 0700);
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Covers both a failed open and a failed write, since writing to an unopened stream sets its
  // fail state.
  if (!out) {
    std::fprintf(stderr, "seed_corpus: cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
}

// ---- Filling helpers ---------------------------------------------------------

void Money(common::TMoney& m, uint64_t bills, uint32_t coins) {
  m.bills(bills);
  m.coins(coins);
}

// Nested messages are encoded only when their presence bit is set, so the SetFieldHasValue calls
// here and throughout mark each filled nested object present by field number; leaving one out
// drops it from the encoding or, for a required field, makes SaveToString throw.
void Now(common::TDateTime& dt) {
  dt.date().year(2024);
  dt.date().month(11);
  dt.date().day(28);
  dt.time().hour(17);
  dt.time().minute(45);
  dt.time().second(12);
  dt.SetFieldHasValue(1, true);
  dt.SetFieldHasValue(2, true);
}

void TicketTax(ticket::TTax& t, uint64_t bills) {
  t.tax_type(100);
  t.taxation_type(100);
  t.percent(12000);
  Money(t.sum(), bills, 97);
  t.SetFieldHasValue(4, true);
  t.is_in_total_sum(true);
}

void Pair(common::TKeyValuePair& p, const std::string& key, const std::string& value) {
  p.key(key);
  p.Value(value);
}

// The service part that the exchange adds to every request.
void ServicePart(TRequest& r, bool offline) {
  service::TServiceRequest& s = r.service();
  s.get_reg_info(true);
  Now(s.offline_period().begin_time());
  Now(s.offline_period().end_time());
  s.offline_period().SetFieldHasValue(1, true);
  s.offline_period().SetFieldHasValue(2, true);
  s.SetFieldHasValue(4, true);
  s.reg_info().kkm().serial_number("SN-00042");
  s.reg_info().kkm().kkm_id("42");
  s.reg_info().org().inn("123456789012");
  s.reg_info().org().taxation_type(100);
  s.reg_info().SetFieldHasValue(1, true);
  s.reg_info().SetFieldHasValue(2, true);
  s.SetFieldHasValue(12, true);
  // The offline form adds one entry to each of two List fields, reached through a property and
  // Add(), unlike the ticket's Array fields, which are public vectors filled with emplace_back.
  if (offline) {
    common::TTicketAdInfo& ad = s.ticket_ad_infosList().Add();
    ad.type(common::TICKET_AD_OFD);
    ad.version(3);
    s.SetFieldHasValue(6, true);
    Pair(s.auxiliaryList().Add(), "app", "brevanto");
    s.SetFieldHasValue(60, true);
  }
  // Marks the envelope field that holds the block filled above; without it the whole service part
  // is left out of the encoding.
  r.SetFieldHasValue(6, true);
}

// Builds a sale request with `items` commodity lines (codes and names numbered from 0), one
// discount line, two payments, one tax, fixed amounts and the service part without its offline
// entries; Receipt(3) gives four item entries and Receipt(1000) gives 1001.
TRequest Receipt(int items) {
  TRequest r;
  r.command(message::COMMAND_TICKET);
  ticket::TTicketRequest& t = r.ticket();
  t.operation(common::OPERATION_SELL);
  Now(t.date_time());
  t.SetFieldHasValue(2, true);
  t.operator_().code(17);
  t.operator_().name("Cashier");
  t.SetFieldHasValue(3, true);
  t.domain().type(common::DOMAIN_TRADING);
  t.SetFieldHasValue(4, true);
  for (int i = 0; i < items; ++i) {
    ticket::TItem& item = t.itemsList.emplace_back();
    item.type(ticket::ITEM_TYPE_COMMODITY);
    ticket::TCommodity& c = item.commodity();
    c.code(4870000000000ull + static_cast<uint64_t>(i));
    c.name("Green tea " + std::to_string(i));
    c.section_code("1");
    c.quantity(1500);
    Money(c.price(), 1250, 50);
    Money(c.sum(), 1875, 75);
    c.SetFieldHasValue(5, true);
    c.SetFieldHasValue(6, true);
    TicketTax(c.taxesList.emplace_back(), 200);
    c.SetFieldHasValue(7, true);
    Pair(c.auxiliaryList.emplace_back(), "mark", "01");
    c.SetFieldHasValue(9, true);
    c.barcode("4870000000100");
    c.measure_unit_code("796");
    item.SetFieldHasValue(2, true);
  }
  // Appended after the loop, so the discount is always the last entry of itemsList.
  ticket::TItem& discount = t.itemsList.emplace_back();
  discount.type(ticket::ITEM_TYPE_DISCOUNT);
  discount.discount().name("Card");
  Money(discount.discount().sum(), 10, 0);
  discount.discount().SetFieldHasValue(2, true);
  discount.SetFieldHasValue(6, true);
  t.SetFieldHasValue(5, true);
  ticket::TPayment& cash = t.paymentsList.emplace_back();
  cash.type(common::PAYMENT_CASH);
  Money(cash.sum(), 1000, 0);
  cash.SetFieldHasValue(2, true);
  ticket::TPayment& card = t.paymentsList.emplace_back();
  card.type(common::PAYMENT_CARD);
  Money(card.sum(), 875, 75);
  card.SetFieldHasValue(2, true);
  t.SetFieldHasValue(6, true);
  TicketTax(t.taxesList.emplace_back(), 200);
  t.SetFieldHasValue(7, true);
  Money(t.amounts().total(), 1875, 75);
  Money(t.amounts().taken(), 2000, 0);
  Money(t.amounts().change(), 124, 25);
  // The amounts are fixed and do not follow the number of items.
  for (int n : {1, 2, 3}) t.amounts().SetFieldHasValue(n, true);
  t.SetFieldHasValue(8, true);
  t.extension_options().customer_email("buyer@example.com");
  t.extension_options().SetFieldHasValue(1, true);
  t.SetFieldHasValue(9, true);
  common::TTicketAdInfo& ad = t.ad_infosList.emplace_back();
  ad.type(common::TICKET_AD_OFD);
  ad.version(1);
  t.SetFieldHasValue(13, true);
  t.fr_shift_number(12);
  t.shift_document_number(3);
  r.SetFieldHasValue(2, true);
  ServicePart(r, false);
  return r;
}

// Fills a report with `sections` sections of four operations each, their operation codes 0 to 3
// taken by cast, plus single totals, tax, ticket-operation, money-placement, cash and revenue
// entries. With 1000 sections there are 4000 section operations and section codes "1" to "1000";
// counts and sums grow with the index (section 0: count 10, sum 15000 bills 50 coins).
void ZReport(report::TZXReport& z, int sections) {
  Now(z.date_time());
  z.SetFieldHasValue(1, true);
  z.shift_number(12);
  for (int i = 0; i < sections; ++i) {
    report::TSection& s = z.sectionsList.emplace_back();
    s.section_code(std::to_string(i + 1));
    for (uint8_t op = 0; op < 4; ++op) {
      report::TOperation& o = s.operationsList.emplace_back();
      o.operation(static_cast<common::TOperationTypeEnum>(op));
      o.count(10 + static_cast<uint32_t>(i));
      Money(o.sum(), 15000 + static_cast<uint64_t>(i), 50);
      o.SetFieldHasValue(3, true);
    }
    s.SetFieldHasValue(2, true);
  }
  z.SetFieldHasValue(3, true);
  report::TOperation& total = z.operationsList.emplace_back();
  total.operation(common::OPERATION_SELL);
  total.count(40);
  Money(total.sum(), 60000, 0);
  total.SetFieldHasValue(3, true);
  z.SetFieldHasValue(4, true);
  report::TTax& tax = z.taxesList.emplace_back();
  tax.tax_type(100);
  tax.percent(12000);
  report::TTaxOperation& top = tax.operationsList.emplace_back();
  top.operation(common::OPERATION_SELL);
  Money(top.turnover(), 60000, 0);
  Money(top.sum(), 6428, 57);
  top.SetFieldHasValue(2, true);
  top.SetFieldHasValue(3, true);
  tax.SetFieldHasValue(3, true);
  z.SetFieldHasValue(8, true);
  report::TTicketOperation& to = z.ticket_operationsList.emplace_back();
  to.operation(common::OPERATION_SELL);
  to.tickets_total_count(400);
  to.tickets_count(40);
  Money(to.tickets_sum(), 60000, 0);
  to.SetFieldHasValue(4, true);
  report::TPayment& p = to.paymentsList.emplace_back();
  p.payment(common::PAYMENT_CASH);
  Money(p.sum(), 60000, 0);
  p.SetFieldHasValue(2, true);
  to.SetFieldHasValue(5, true);
  z.SetFieldHasValue(10, true);
  report::TMoneyPlacement& mp = z.money_placementsList.emplace_back();
  mp.operation(report::MONEY_PLACEMENT_DEPOSIT);
  mp.operations_total_count(2);
  mp.operations_count(1);
  Money(mp.operations_sum(), 5000, 0);
  mp.SetFieldHasValue(4, true);
  z.SetFieldHasValue(11, true);
  Money(z.cash_sum(), 65000, 0);
  z.SetFieldHasValue(13, true);
  Money(z.revenue().sum(), 60000, 0);
  z.revenue().SetFieldHasValue(1, true);
  z.revenue().is_negative(false);
  z.SetFieldHasValue(14, true);
  Now(z.open_shift_time());
  z.SetFieldHasValue(16, true);
}

// Carries a three-section Z report and the offline form of the service part; with MoneyPlacement
// it is one of the two request seeds that reach the service part's list fields.
TRequest CloseShift() {
  TRequest r;
  r.command(message::COMMAND_CLOSE_SHIFT);
  Now(r.close_shift().close_time());
  r.close_shift().SetFieldHasValue(1, true);
  r.close_shift().fr_shift_number(12);
  r.close_shift().withdraw_money(true);
  ZReport(r.close_shift().z_report(), 3);
  r.close_shift().SetFieldHasValue(5, true);
  r.SetFieldHasValue(3, true);
  ServicePart(r, true);
  return r;
}

TRequest XReport() {
  TRequest r;
  r.command(message::COMMAND_REPORT);
  r.report().report(report::REPORT_X);
  Now(r.report().date_time());
  r.report().SetFieldHasValue(2, true);
  r.SetFieldHasValue(4, true);
  ServicePart(r, false);
  return r;
}

TRequest MoneyPlacement() {
  TRequest r;
  r.command(message::COMMAND_MONEY_PLACEMENT);
  Now(r.money_placement().datetime());
  r.money_placement().SetFieldHasValue(1, true);
  r.money_placement().operation(report::MONEY_PLACEMENT_WITHDRAWAL);
  Money(r.money_placement().sum(), 5000, 0);
  r.money_placement().SetFieldHasValue(3, true);
  r.money_placement().is_offline(true);
  r.SetFieldHasValue(7, true);
  ServicePart(r, true);
  return r;
}

TRequest Info() {
  TRequest r;
  r.command(message::COMMAND_INFO);
  ServicePart(r, false);
  return r;
}

// The one request without a service part; login and password are both required in TAuthRequest, so
// both are set before encoding.
TRequest Auth() {
  TRequest r;
  r.command(message::COMMAND_AUTH);
  r.auth().login("cashier");
  r.auth().password("secret");
  r.SetFieldHasValue(8, true);
  return r;
}

// The common head of every answer: command and result code. An empty text leaves result_text
// unset, so in main only the refused seed carries a text.
TResponse Head(uint32_t command, uint32_t code, const std::string& text) {
  TResponse a;
  a.command(command);
  a.result().result_code(code);
  if (!text.empty()) a.result().result_text(text);
  a.SetFieldHasValue(2, true);
  return a;
}

TResponse TicketAnswer() {
  TResponse a = Head(message::COMMAND_TICKET, 0, "");
  a.ticket().ticket_number("123456789012");
  a.ticket().qr_code("http://consumer.example/?i=123456789012&f=010101234567&s=1875.75&t=20241128T174512");
  a.SetFieldHasValue(3, true);
  common::TTicketAd& ad = a.service().ticket_adsList.emplace_back();
  ad.info().type(common::TICKET_AD_OFD);
  ad.info().version(2);
  ad.SetFieldHasValue(1, true);
  ad.text("Thank you for your purchase");
  a.service().SetFieldHasValue(1, true);
  a.SetFieldHasValue(6, true);
  return a;
}

TResponse ZReportAnswer(int sections) {
  TResponse a = Head(message::COMMAND_CLOSE_SHIFT, 0, "");
  a.report().report(report::REPORT_Z);
  ZReport(a.report().zx_report(), sections);
  a.report().SetFieldHasValue(2, true);
  a.SetFieldHasValue(4, true);
  return a;
}

// Carries both a service part and an X report of one section, so one answer reaches the decoders
// of both payloads.
TResponse InfoAnswer() {
  TResponse a = Head(message::COMMAND_INFO, 0, "");
  service::TServiceResponse& s = a.service();
  s.reg_info().kkm().fns_kkm_id("010101234567");
  s.reg_info().kkm().serial_number("SN-00042");
  s.reg_info().pos().title("Shop 1");
  s.reg_info().org().title("Too Shop LLP");
  s.reg_info().org().inn("123456789012");
  s.reg_info().org().tenantId(-1);
  for (int n : {1, 2, 3}) s.reg_info().SetFieldHasValue(n, true);
  s.SetFieldHasValue(2, true);
  s.binded_taxation().taxation_type(100);
  bind_taxation::TBindedTax& bt = s.binded_taxation().taxesList().Add();
  bt.tax_type(100);
  bt.percent(12000);
  s.binded_taxation().SetFieldHasValue(2, true);
  s.SetFieldHasValue(3, true);
  s.last_document_info().fr_shift_number(12);
  s.last_document_info().printed_document_number(77);
  s.SetFieldHasValue(4, true);
  Pair(s.auxiliaryList().Add(), "notice", "maintenance at night");
  s.SetFieldHasValue(30, true);
  a.SetFieldHasValue(6, true);
  a.report().report(report::REPORT_X);
  ZReport(a.report().zx_report(), 1);
  a.report().SetFieldHasValue(2, true);
  a.SetFieldHasValue(4, true);
  return a;
}

// Three elements with ids 100 to 102; the prices and tax list of each ITEM payload are marked
// present on the ITEM object, not on the element.
TResponse NomenclatureAnswer() {
  TResponse a = Head(message::COMMAND_NOMENCLATURE, 0, "");
  nomenclature::TNomenclatureResponse& n = a.nomenclature();
  n.version(5);
  n.result(nomenclature::RESULT_TYPE_OK);
  for (uint64_t i = 0; i < 3; ++i) {
    nomenclature::TElement& e = n.elementsList().Add();
    e.type(nomenclature::ITEM);
    e.title("Tea " + std::to_string(i));
    e.id(100 + i);
    e.parent_group_id(1);
    e.ITEM().barcode("4870000000100");
    Money(e.ITEM().purchase_price(), 1000, 0);
    Money(e.ITEM().sell_price(), 1250, 50);
    e.ITEM().SetFieldHasValue(6, true);
    e.ITEM().SetFieldHasValue(7, true);
    nomenclature::TTax& tax = e.ITEM().taxesList().Add();
    tax.taxation_type(100);
    tax.tax_type(100);
    tax.tax_percent(12000);
    e.ITEM().SetFieldHasValue(12, true);
    e.SetFieldHasValue(6, true);
  }
  n.SetFieldHasValue(3, true);
  a.SetFieldHasValue(5, true);
  return a;
}

TResponse AuthAnswer() {
  TResponse a = Head(message::COMMAND_AUTH, 0, "");
  a.auth().result(auth::RESULT_TYPE_OK);
  a.auth().operator_code(17);
  a.auth().operator_name("Cashier");
  // Roles are encoded one occurrence per role, so this seed has three separate varint occurrences,
  // not a packed one.
  a.auth().rolesList() = {1, 2, 3};
  a.auth().SetFieldHasValue(4, true);
  a.SetFieldHasValue(7, true);
  return a;
}

// An answer of auxiliary pairs with an empty key, five bytes each: a whole
// message object each in memory, refused by the link's decoding budget.
std::string MinimalElementsAnswer(size_t size) {
  std::string pairs;
  while (pairs.size() < size) pairs += std::string("\xF2\x01\x02\x0A\x00", 5);
  // The envelope is written field by field with the raw writer, so making this seed builds no
  // message object for any chunk; only decoding it would.
  TProtoBufOutput out;
  out.writeUInt32(1, message::COMMAND_INFO);
  // BeginMessage returns the mark that EndMessage needs to close this nested field, so each Begin
  // is paired with one End on the same writer.
  size_t mark = out.BeginMessage(2);
  out.writeUInt32(1, 0);
  out.EndMessage(mark);
  out.writeBytes(6, pairs);
  // The view points into the writer, which ends here, so the bytes are copied into the returned
  // string.
  return std::string(out.View());
}

// Wraps an encoded answer as the link receives it. The header starts value-initialized;
// application code and version come from the link's constants and the other fields set here are
// fixed values.
std::string Frame(const std::string& payload) {
  THeader h{};
  h.AppCode = ofd::kAppCode;
  h.Version = ofd::kVersion;
  h.ID = 42;
  h.token = 0xDEADBEEF;
  h.ReqNum = 7;
  const ofd::TBytes frame =
      ofd::BuildFrame(h, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return std::string(frame.begin(), frame.end());
}

// A sale body as JSON text with `items` equal lines joined by commas, none before the first.
// std::to_string of a double prints six decimals: SaleBody(1) gives a total of 100.500000 and a
// payment and taken of 150.500000; SaleBody(500) gives 50250.000000 and 50300.000000.
std::string SaleBody(int items) {
  std::string list;
  for (int i = 0; i < items; ++i) {
    if (i > 0) list += ",";
    list += R"({"type":1,"commodity":{"name":"Tea )" + std::to_string(i) +
            R"(","section_code":"1","quantity":2,"price":50.25,"sum":100.5,)"
            R"("taxes":[{"tax_type":100,"taxation_type":100,"percent":12000,"sum":10.77,"is_in_total_sum":true}]}})";
  }
  return R"({"pin":"7391","kkm_ofd_id":12,"operation":2,"items":[)" + list +
         R"(],"payments":[{"type":0,"sum":)" + std::to_string(items * 100.5 + 50) +
         R"(}],"amounts":{"total":)" + std::to_string(items * 100.5) + R"(,"taken":)" +
         std::to_string(items * 100.5 + 50) + R"(},"extension_options":{"customer_email":"a@b.c"}})";
}

}  // namespace

// Exits with 2 on a wrong argument count, and with 1 from Write when a seed cannot be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_corpus <dir>\n");
    return 2;
  }
  // The root must exist before any Write, since mkdir makes one level and each target directory is
  // made inside it; its result is ignored so an existing corpus directory is reused.
  g_dir = argv[1];
  ::mkdir(g_dir.c_str(), 0700);

  const std::pair<const char*, TRequest> requests[] = {
      {"receipt", Receipt(3)},          {"receipt_1000_items", Receipt(1000)},
      {"close_shift", CloseShift()},    {"x_report", XReport()},
      {"money_placement", MoneyPlacement()}, {"info", Info()},
      {"auth", Auth()},
  };
  // SaveToString throws when a required field is unset and nothing catches it here, so a builder
  // that misses a required mark ends the program.
  for (const auto& [name, r] : requests) Write("protocol", std::string("request_") + name, r.SaveToString());

  const std::pair<const char*, std::string> answers[] = {
      {"ticket", TicketAnswer().SaveToString()},
      {"z_report", ZReportAnswer(3).SaveToString()},
      {"z_report_1000_sections", ZReportAnswer(1000).SaveToString()},
      {"info", InfoAnswer().SaveToString()},
      {"nomenclature", NomenclatureAnswer().SaveToString()},
      {"auth", AuthAnswer().SaveToString()},
      {"refused", Head(message::COMMAND_TICKET, 11, "Shift is longer than 24 hours").SaveToString()},
      {"minimal_elements", MinimalElementsAnswer(size_t(320) << 10)},
  };
  // Each answer is written twice: as-is for the protocol fuzzer and wrapped by Frame for the frame
  // fuzzer; the minimal-elements entry is raw bytes rather than a message.
  for (const auto& [name, bytes] : answers) {
    Write("protocol", std::string("answer_") + name, bytes);
    Write("frame", std::string("answer_") + name, Frame(bytes));
  }

  Write("json_reader", "sale", SaleBody(1));
  Write("json_reader", "sale_500_items", SaleBody(500));
  return 0;
}
