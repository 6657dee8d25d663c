// A processor with its own database in a temporary HOME, registers stored
// directly and journal rows written with the dates a test needs, for the
// journal queries and the background work of the processor.
#ifndef BREVANTO_TESTS_UNIT_SERVICE_JOURNAL_FIXTURE_H_
#define BREVANTO_TESTS_UNIT_SERVICE_JOURNAL_FIXTURE_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bridge/proto_conversions.h"
#include "engine/uKKM.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "protocol/proto_message.h"
#include "service/uBrevanto.h"
#include "tests/support/main_thread_pump.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"

namespace journal_test {

using json = nlohmann::ordered_json;

// Every sum that the builders below write goes through this one conversion, so all requests built
// here turn their doubles into money the same way.
inline void Money(proto::common::TMoney& money, double value) { DoubleToProtoMoney(money, false, value); }

// A receipt with its required fields, the given payments (type, sum) and
// printed number.
inline proto::message::TRequest Receipt(uint8_t operation, double total, const std::string& printed_number,
                                        std::initializer_list<std::pair<uint8_t, double>> payments = {}) {
  // Each sub-message is filled and then its field number is marked with SetFieldHasValue. The
  // request date is fixed at 2026-03-01 10:00 for every receipt. Tests that need other dates set
  // them on TJournalRow::date, which AddRow writes as `request_date`.
  proto::message::TRequest request;
  request.command(proto::message::COMMAND_TICKET);
  auto& ticket = request.ticket();
  ticket.operation(static_cast<proto::common::TOperationTypeEnum>(operation));
  DateTimeToProtoDateTime(ticket.date_time(), EncodeDateTime(2026, 3, 1, 10, 0, 0));
  ticket.SetFieldHasValue(2, true);
  ticket.operator_().code(1);
  ticket.operator_().name("Cashier");
  ticket.SetFieldHasValue(3, true);
  ticket.domain().type(proto::common::DOMAIN_TRADING);
  ticket.SetFieldHasValue(4, true);
  // Field 6 is marked inside the loop, so a receipt built with no payments leaves it unmarked.
  for (const auto& [type, sum] : payments) {
    proto::ticket::TPayment payment;
    payment.type(static_cast<proto::common::TPaymentTypeEnum>(type));
    Money(payment.sum(), sum);
    payment.SetFieldHasValue(2, true);
    ticket.paymentsList.push_back(std::move(payment));
    ticket.SetFieldHasValue(6, true);
  }
  Money(ticket.amounts().total(), total);
  ticket.amounts().SetFieldHasValue(1, true);
  ticket.SetFieldHasValue(8, true);
  // An empty printed number leaves the field unset rather than storing an empty string.
  if (!printed_number.empty()) ticket.printed_document_number_old(printed_number);
  request.SetFieldHasValue(2, true);
  return request;
}

// A Z/X report with its required fields, the revenue and one non-nullable
// sum per given (operation, sum).
inline void FillReport(proto::report::TZXReport& report, double revenue, bool negative,
                       std::initializer_list<std::pair<uint8_t, double>> sums = {}) {
  // Every report gets the same time (20:00), shift number 4 and a zero cash sum. The revenue is
  // passed as a magnitude with a separate sign flag. For example, the tests list CloseShift(12.75,
  // true) with a revenue of -12.75.
  DateTimeToProtoDateTime(report.date_time(), EncodeDateTime(2026, 3, 1, 20, 0, 0));
  report.SetFieldHasValue(1, true);
  report.shift_number(4);
  Money(report.cash_sum(), 0);
  report.SetFieldHasValue(13, true);
  Money(report.revenue().sum(), revenue);
  report.revenue().SetFieldHasValue(1, true);
  report.revenue().is_negative(negative);
  report.SetFieldHasValue(14, true);
  // Field 15 is marked only when at least one (operation, sum) pair is given, so a report without
  // sums has it unmarked.
  for (const auto& [operation, sum] : sums) {
    proto::report::TNonNullableSum entry;
    entry.operation(static_cast<proto::common::TOperationTypeEnum>(operation));
    Money(entry.sum(), sum);
    entry.SetFieldHasValue(2, true);
    report.non_nullable_sumsList.push_back(std::move(entry));
    report.SetFieldHasValue(15, true);
  }
}

// Wraps a Z report from FillReport in a close-shift request and marks request field 3. Receipts
// use field 2, reports field 4 and placements field 7.
inline proto::message::TRequest CloseShift(double revenue, bool negative,
                                           std::initializer_list<std::pair<uint8_t, double>> sums = {}) {
  proto::message::TRequest request;
  request.command(proto::message::COMMAND_CLOSE_SHIFT);
  auto& close = request.close_shift();
  DateTimeToProtoDateTime(close.close_time(), EncodeDateTime(2026, 3, 1, 20, 0, 0));
  close.SetFieldHasValue(1, true);
  FillReport(close.z_report(), revenue, negative, sums);
  close.SetFieldHasValue(5, true);
  request.SetFieldHasValue(3, true);
  return request;
}

// The report type comes from the caller, such as X, Z or sections. Its zx_report has no
// non-nullable sums.
inline proto::message::TRequest Report(proto::report::TReportTypeEnum type, double revenue, bool negative) {
  proto::message::TRequest request;
  request.command(proto::message::COMMAND_REPORT);
  auto& report = request.report();
  report.report(type);
  DateTimeToProtoDateTime(report.date_time(), EncodeDateTime(2026, 3, 1, 20, 0, 0));
  report.SetFieldHasValue(2, true);
  FillReport(report.zx_report(), revenue, negative);
  report.SetFieldHasValue(4, true);
  request.SetFieldHasValue(4, true);
  return request;
}

// The operation number is cast straight to the money placement enum without any range check.
inline proto::message::TRequest Placement(uint8_t operation, double sum) {
  proto::message::TRequest request;
  request.command(proto::message::COMMAND_MONEY_PLACEMENT);
  auto& placement = request.money_placement();
  DateTimeToProtoDateTime(placement.datetime(), EncodeDateTime(2026, 3, 1, 10, 0, 0));
  placement.SetFieldHasValue(1, true);
  placement.operation(static_cast<proto::report::TMoneyPlacementEnum>(operation));
  Money(placement.sum(), sum);
  placement.SetFieldHasValue(3, true);
  request.SetFieldHasValue(7, true);
  return request;
}

// One journal row as the test writes it.
struct TJournalRow {
  // This is the register's row key as returned by StoreKKM, not its ofd id.
  int32_t kkm_id = 0;
  TDateTime date;
  int command = 0;  // 0: the request's own command
  int32_t shift = 1;
  int32_t document = 1;
  bool offline = false;
  // Written as 1 or 0 into `is_processed`, which RowProcessed reads back.
  bool processed = true;
  int req_num = 0;
};

class ProcessorFixture : public ::testing::Test {
 protected:
  // Network and environment are set before the foundation scope exists. The settings are written
  // after it and before the processor is built. Clearing BREVANTO_ADMIN_PIN keeps a value from the
  // test run's environment out of the processor.
  void SetUp() override {
    brevanto::test::SetLoopbackNetwork();
    unsetenv("BREVANTO_ADMIN_PIN");
    foundation_ = std::make_unique<TFoundationScope>();
    FSettings.http_port = brevanto::test::FreeTcpPort();
    FSettings.log_level_to_file = llAll;
    processor_ = std::make_unique<TBrevantoProcessor>();
  }
  // Teardown runs in reverse of SetUp, so the processor is destroyed while the foundation scope
  // still exists. BREVANTO_OFD_PORT is cleared because individual tests may set it.
  void TearDown() override {
    processor_.reset();
    foundation_.reset();
    unsetenv("BREVANTO_OFD_PORT");
  }

  // Runs an operation on a worker thread, as an HTTP connection would,
  // while this (main) thread serves its hand-offs.
  json Call(TBrevantoOperation op, const json& body, int* status = nullptr) {
    brevanto::THttpResponse r;
    // The body is sent as text on connection 1, with the pin taken from its "pin" key or empty.
    // json::parse throws if the answer is not JSON.
    RunWithMainThreadPump([&] { (processor_.get()->*op)(1, body.dump(), &r, body.value("pin", "")); });
    if (status) *status = r.status;
    return json::parse(r.content);
  }
  // This is for bodies that must reach the processor unparsed, such as malformed JSON, so the pin
  // is passed separately.
  json CallText(TBrevantoOperation op, const std::string& body, const std::string& pin, int* status = nullptr) {
    brevanto::THttpResponse r;
    RunWithMainThreadPump([&] { (processor_.get()->*op)(1, body, &r, pin); });
    if (status) *status = r.status;
    return json::parse(r.content);
  }

  // Stores a register (its stored members overridden by `members`) and
  // returns its row key.
  int32_t StoreKKM(uint32_t ofd_id, const std::string& members = "{}") {
    // The register writes its new row when destroyed, so the reset must come before the key is
    // read.
    auto kkm = std::make_unique<TKKMObject>();
    kkm->AssignFromJSON(members);
    kkm->ofd_id = ofd_id;
    kkm->SetDBConnectionName(kBrevantoDBConnection);
    kkm.reset();  // saves the new row
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    // The row just inserted has the greatest key.
    DBQueryOpen(q, "SELECT `ID` FROM `TKKMObject` ORDER BY `ID` DESC LIMIT 1");
    // If no row is found, the key is 0: EXPECT_GT fails, but 0 is still returned.
    const int32_t id = q.IsEmpty() ? 0 : static_cast<int32_t>(q.FieldByName("ID").AsInteger());
    FreeDBConnection(c);
    EXPECT_GT(id, 0);
    return id;
  }

  // The stored JSON of the register row `id`.
  json StoredKKM(int32_t id) {
    // A missing row yields JSON null instead of a parse error.
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    DBQueryOpenWithParams(q, "SELECT `Object` FROM `TKKMObject` WHERE `ID` = :p0", {TDBValue(id)});
    const std::string text = q.IsEmpty() ? "null" : q.FieldByName("Object").AsString();
    FreeDBConnection(c);
    return json::parse(text);
  }

  // Writes a journal row holding `bytes` as its request; returns its key.
  int64_t AddRow(const TJournalRow& row, const std::string& bytes, int command) {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    // `operation` is always written as 0, and booleans are written as 1 or 0. The request bytes go
    // in as a blob, so undecodable bytes can be stored as they are.
    q.SQL = AdaptSQLQuotes(
        "INSERT INTO `operations` (`request_date`, `command`, `operation`, `is_offline`, `is_processed`, "
        "`kkm_id`, `fr_shift_number`, `shift_document_number`, `req_num`, `request_data`) "
        "VALUES (:p0, :p1, 0, :p2, :p3, :p4, :p5, :p6, :p7, :p8)");
    q.SetParams({TDBValue(row.date), TDBValue(command), TDBValue(row.offline ? 1 : 0),
                 TDBValue(row.processed ? 1 : 0), TDBValue(row.kkm_id), TDBValue(row.shift),
                 TDBValue(row.document), TDBValue(row.req_num), TDBValue(TDBBlob{bytes})});
    DBQueryExec(q);
    // The new key is read on the same connection that ran the insert, before that connection is
    // freed.
    const int64_t id = c->LastInsertRowID();
    FreeDBConnection(c);
    return id;
  }
  int64_t AddRow(const TJournalRow& row, const proto::message::TRequest& request) {
    // A nonzero row.command overrides the request's own command. For example, 128 stores a
    // sections report under a command the listing does not show.
    return AddRow(row, request.SaveToString(), row.command != 0 ? row.command : request.command());
  }

  bool RowProcessed(int64_t id) {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    DBQueryOpenWithParams(q, "SELECT `is_processed` FROM `operations` WHERE `ID` = :p0",
                          {TDBValue(static_cast<long long>(id))});
    // A missing row counts as not processed, and only the value 1 counts as processed.
    const bool processed = !q.IsEmpty() && q.FieldByName("is_processed").AsInteger() == 1;
    FreeDBConnection(c);
    return processed;
  }

  static std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Today's main log.
  static std::string MainLog() { return ReadFile(GetMainLogFileName()); }

  // Declared first, so it is built before and destroyed after the foundation scope and processor,
  // which therefore live inside the temporary HOME.
  TTempHome home_{true};
  std::unique_ptr<TFoundationScope> foundation_;
  std::unique_ptr<TBrevantoProcessor> processor_;
};

}  // namespace journal_test

#endif  // BREVANTO_TESTS_UNIT_SERVICE_JOURNAL_FIXTURE_H_
