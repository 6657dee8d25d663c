// The journal queries on a started processor: which rows a listing shows,
// in what order and with what summary, and the look-up of one row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/api_responses.h"
#include "tests/support/text_count.h"
#include "tests/unit/service/journal_fixture.h"

namespace {

using namespace journal_test;
using proto::report::REPORT_X;
using proto::report::REPORT_Z;

constexpr const char* kPin = "7391";

class JournalQueriesTest : public ProcessorFixture {
 protected:
  void SetUp() override {
    ProcessorFixture::SetUp();
    ASSERT_TRUE(processor_->Start());
    kkm_id_ = StoreKKM(5001);
  }

  TJournalRow Row(int day, int hour = 10) const {
    TJournalRow row;
    row.kkm_id = kkm_id_;
    row.date = EncodeDateTime(2026, 3, day, hour, 0, 0);
    return row;
  }

  json List(json body, int* status = nullptr) {
    body["pin"] = kPin;
    if (!body.contains("kkm_ofd_id")) body["kkm_ofd_id"] = 5001;
    return Call(&TBrevantoProcessor::GetTransactionList, body, status);
  }
  std::vector<int64_t> ListedIds(const json& answer) {
    std::vector<int64_t> ids;
    for (const auto& row : answer.at("response_data")) ids.push_back(row.at("ID").get<int64_t>());
    return ids;
  }

  int32_t kkm_id_ = 0;
};

TEST_F(JournalQueriesTest, ListShowsTheFourFiscalCommandsNewestFirst) {
  const int64_t ticket = AddRow(Row(1), Receipt(2, 10, "T1"));
  const int64_t placement = AddRow(Row(2), Placement(0, 50));
  const int64_t report = AddRow(Row(3), Report(REPORT_X, 10, false));
  const int64_t close = AddRow(Row(4), CloseShift(10, false));
  TJournalRow sections = Row(5);
  sections.command = 128;
  AddRow(sections, Report(proto::report::REPORT_SECTIONS, 0, false));
  TJournalRow info = Row(6);
  info.command = 5;
  AddRow(info, Placement(0, 1));

  const std::vector<int64_t> expected{close, report, placement, ticket};
  // Absent, empty, or naming only commands that cannot be listed: all four.
  for (const json& list : {json(), json::array(), json::array({5, 128}), json::array({0, 7, 255})}) {
    json body = json::object();
    if (!list.is_null()) body["command_type_list"] = list;
    int status = 0;
    const json answer = List(body, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer.at("response_code"), 0);
    EXPECT_EQ(ListedIds(answer), expected) << list.dump();
  }
  EXPECT_EQ(ListedIds(List({{"command_type_list", {6, 3, 99}}})), (std::vector<int64_t>{report, placement}));
}

TEST_F(JournalQueriesTest, FiscalIdAddsTicketsAndKeepsOnlyThatTicket) {
  AddRow(Row(1), Receipt(2, 10, "A-1"));
  const int64_t wanted = AddRow(Row(2), Receipt(2, 20, "A-2"));
  const int64_t placement = AddRow(Row(3), Placement(1, 5));
  AddRow(Row(4), CloseShift(30, false));
  AddRow(Row(5), Receipt(2, 30, "a-2"));  // the comparison keeps letter case
  AddRow(Row(6), Receipt(2, 30, "A-22"));

  EXPECT_EQ(ListedIds(List({{"command_type_list", {6}}, {"fiscal_id", "A-2"}})),
            (std::vector<int64_t>{placement, wanted}));
  EXPECT_EQ(ListedIds(List({{"command_type_list", {1}}, {"fiscal_id", "A-2"}})), (std::vector<int64_t>{wanted}));
  EXPECT_TRUE(ListedIds(List({{"command_type_list", {1}}, {"fiscal_id", "none"}})).empty());
}

TEST_F(JournalQueriesTest, PeriodBoundsAndTheirDefaults) {
  TJournalRow old_row = Row(1);
  old_row.date = EncodeDateTime(1999, 1, 1, 0, 0, 0);
  const int64_t oldest = AddRow(old_row, Placement(0, 1));
  const int64_t inside = AddRow(Row(10, 12), Placement(0, 2));
  const int64_t edge = AddRow(Row(11, 0), Placement(0, 3));  // exactly the end of the period
  TJournalRow recent;
  recent.kkm_id = kkm_id_;
  recent.date = Now();  // a moment ago, within the current second
  const int64_t latest = AddRow(recent, Placement(0, 4));

  EXPECT_EQ(ListedIds(List({{"period_start", "2026-03-05"}, {"period_end", "2026-03-11T00:00:00"}})),
            (std::vector<int64_t>{edge, inside}));
  // Without an end: up to now; without a start: from the earliest date.
  EXPECT_EQ(ListedIds(List({{"period_start", "2026-03-05"}})), (std::vector<int64_t>{latest, edge, inside}));
  EXPECT_EQ(ListedIds(List(json::object())), (std::vector<int64_t>{latest, edge, inside, oldest}));
  EXPECT_EQ(ListedIds(List({{"period_end", "2000-01-01"}})), (std::vector<int64_t>{oldest}));
}

// A period ends with the whole of its last second: a day listed up to
// 23:59:59 keeps the receipts of that second, and a row's own date (as a
// listing shows it, to the millisecond) as the end keeps the row.
TEST_F(JournalQueriesTest, RowsOfThePeriodsLastSecondAreListed) {
  TJournalRow late = Row(10);
  late.date = EncodeDateTime(2026, 3, 10, 23, 59, 59, 494);
  const int64_t id = AddRow(late, Placement(0, 1));

  EXPECT_EQ(ListedIds(List({{"period_start", "2026-03-10T00:00:00"}, {"period_end", "2026-03-10T23:59:59"}})),
            (std::vector<int64_t>{id}));
  EXPECT_EQ(ListedIds(List({{"period_start", "2026-03-10T00:00:00"}, {"period_end", "2026-03-10T23:59:59.494"}})),
            (std::vector<int64_t>{id}));
  EXPECT_TRUE(
      ListedIds(List({{"period_start", "2026-03-11T00:00:00"}, {"period_end", "2026-03-11T23:59:59"}})).empty());
}

// A bound written with a zone whose local time falls outside years 1 to
// 9999 is refused as a value out of range, like such a day count, instead
// of failing the operation.
TEST_F(JournalQueriesTest, ZonedBoundBeyondTheCalendarIsRefusedAsOutOfRange) {
  AddRow(Row(10), Placement(0, 1));
  for (const json& bound : {json{{"period_start", "0001-01-01T00:00:00+14:00"}},
                            json{{"period_end", "9999-12-31T23:59:59-12:00"}}}) {
    int status = 0;
    json answer;
    ASSERT_NO_THROW(answer = List(bound, &status)) << bound.dump();
    EXPECT_EQ(status, 400) << bound.dump();
    EXPECT_EQ(answer.at("response_code"), 2) << bound.dump();
  }
}

// A day count just inside the calendar whose last millisecond rounds into
// the day after 9999-12-31 (or before 0001-01-01) is as far out of range as
// the day itself: refused with the range error, not a failed operation.
TEST_F(JournalQueriesTest, DayCountRoundingPastTheCalendarIsRefusedAsOutOfRange) {
  AddRow(Row(10), Placement(0, 1));
  for (const json& bound : {json{{"period_end", 2958465.999999999}}, json{{"period_start", -693593.999999999}}}) {
    int status = 0;
    json answer;
    ASSERT_NO_THROW(answer = List(bound, &status)) << bound.dump();
    EXPECT_EQ(status, 400) << bound.dump() << " " << answer.dump();
    EXPECT_EQ(answer.at("response_code"), 2) << bound.dump();
  }
}

TEST_F(JournalQueriesTest, RowAndShiftFilters) {
  TJournalRow a = Row(1);
  a.shift = 3;
  a.document = 7;
  TJournalRow b = Row(2);
  b.shift = 4;
  b.document = 7;
  const int64_t first = AddRow(a, Placement(0, 1));
  const int64_t second = AddRow(b, Placement(0, 2));

  struct Case {
    json filter;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {{{"transaction_id", 0}, {"shift_number", 0}}, {second, first}},
      {{{"transaction_id", first}}, {first}},
      {{{"shift_number", 4}}, {second}},
      {{{"transaction_id", first}, {"shift_number", 4}}, {}},
      {{{"shift_document_number", 99}}, {second, first}},  // not a filter
      {{{"transaction_id", -3}, {"shift_number", -1}}, {second, first}},
  };
  for (const auto& c : cases) EXPECT_EQ(ListedIds(List(c.filter)), c.ids) << c.filter.dump();
}

TEST_F(JournalQueriesTest, SummariesOfEachKindOfRequest) {
  TJournalRow ticket_row = Row(1);
  ticket_row.offline = true;
  ticket_row.shift = 3;
  ticket_row.document = 9;
  AddRow(ticket_row, Receipt(3, 120.5, "F-77", {{0, 100}, {1, 20.5}}));
  AddRow(Row(2), Placement(1, 42.25));
  AddRow(Row(3), Report(REPORT_X, 15.5, false));
  AddRow(Row(4), CloseShift(12.75, true, {{0, 1000}, {2, 2500.5}}));

  const json rows = List(json::object()).at("response_data");
  ASSERT_EQ(rows.size(), 4u);

  const json& close = rows[0];
  EXPECT_EQ(close.at("command"), 2);
  EXPECT_EQ(close.at("body"), (json{{"type", 0},
                                   {"revenue", -12.75},
                                   {"non_nullable_sums", {{{"operation", 0}, {"sum", 1000}},
                                                          {{"operation", 2}, {"sum", 2500.5}}}}}));
  EXPECT_EQ(rows[1].at("body"), (json{{"type", 1}, {"revenue", 15.5}, {"non_nullable_sums", json::array()}}));
  EXPECT_EQ(rows[2].at("body"), (json{{"operation", 1}, {"sum", 42.25}}));

  const json& ticket = rows[3];
  EXPECT_EQ(ticket.at("date"), "2026-03-01T10:00:00.000");
  EXPECT_EQ(ticket.at("command"), 1);
  EXPECT_EQ(ticket.at("fr_shift_number"), 3);
  EXPECT_EQ(ticket.at("shift_document_number"), 9);
  EXPECT_EQ(ticket.at("is_offline"), true);
  EXPECT_EQ(ticket.at("body"), (json{{"operation", 3}, {"payments", {0, 1}}, {"sum", 120.5}, {"fiscal_id", "F-77"}}));
  EXPECT_EQ(rows[1].at("is_offline"), false);
}

TEST_F(JournalQueriesTest, RowsShowTheRegistersPresentShiftStateAndTokenMark) {
  const int32_t other = StoreKKM(5002, R"({"shift_state":1,"is_invalid_token":true})");
  TJournalRow row = Row(1);
  row.kkm_id = other;
  AddRow(row, Receipt(2, 10, "X"));
  AddRow(Row(1), Receipt(2, 10, "Y"));  // the first register's row is not listed

  const json rows = List({{"kkm_ofd_id", 5002}}).at("response_data");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("shift_state"), 1);
  EXPECT_EQ(rows[0].at("is_invalid_token"), true);
  const json mine = List(json::object()).at("response_data");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].at("shift_state"), 0);
  EXPECT_EQ(mine[0].at("is_invalid_token"), false);
}

TEST_F(JournalQueriesTest, UndecodableRowIsLeftOutAndTheRestListed) {
  const int64_t good = AddRow(Row(1), Placement(0, 1));
  TJournalRow bad = Row(2);
  AddRow(bad, std::string("\xff\xff\xff", 3), 6);
  EXPECT_EQ(ListedIds(List(json::object())), (std::vector<int64_t>{good}));
  EXPECT_NE(MainLog().find("GetTransactionList exception ["), std::string::npos);
}

// A listing longer than the batches its rows are handed on in: every row,
// newest first, an undecodable one left out wherever it falls.
TEST_F(JournalQueriesTest, LongListingKeepsEveryRowInOrder) {
  std::vector<int64_t> expected;
  int64_t wanted_ticket = 0;
  for (int i = 0; i < 700; ++i) {
    TJournalRow row = Row(1);
    row.date = TDateTime(EncodeDateTime(2026, 3, 1, 0, 0, 0).value + i / 1440.0);  // a minute apart
    if (i == 300) {
      AddRow(row, std::string("\xff\xff\xff", 3), 6);
      continue;
    }
    expected.push_back(i % 2 == 0 ? AddRow(row, Placement(0, i))
                                  : AddRow(row, Receipt(2, i, "N-" + std::to_string(i))));
    if (i == 601) wanted_ticket = expected.back();
  }
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(ListedIds(List(json::object())), expected);
  EXPECT_EQ(ListedIds(List({{"command_type_list", {1}}, {"fiscal_id", "N-601"}})),
            (std::vector<int64_t>{wanted_ticket}));
}

// The exact bytes of a listing: every kind of summary, whole and fractional
// sums, a negative revenue, texts that need escaping, a row left out, and
// an empty listing.
TEST_F(JournalQueriesTest, ListingBytes) {
  TJournalRow ticket_row = Row(1);
  ticket_row.offline = true;
  ticket_row.shift = 3;
  ticket_row.document = 9;
  AddRow(ticket_row, Receipt(3, 120.5, "F-\"77\"/\xd0\x96", {{0, 100}, {1, 20.5}}));
  AddRow(Row(2), Receipt(0, 7, ""));
  AddRow(Row(3), Placement(1, 42.25));
  AddRow(Row(4), Report(REPORT_X, 0, false));
  AddRow(Row(5), CloseShift(12.75, true, {{0, 1000}, {2, 2500.5}}));
  AddRow(Row(6), std::string("\xff\xff\xff", 3), 6);

  const auto list = [&](const json& body) {
    brevanto::THttpResponse r;
    const std::string text = json(body).dump();
    RunWithMainThreadPump([&] { processor_->GetTransactionList(1, text, &r, kPin); });
    EXPECT_EQ(r.status, 200);
    return r.content;
  };
  const std::string all = list({{"pin", kPin}, {"kkm_ofd_id", 5001}});
  const std::string none = list({{"pin", kPin}, {"kkm_ofd_id", 5001}, {"shift_number", 99}});
  const std::string expected_all =
      "{\n"
      "  \"response_code\":  0,\n"
      "  \"response_data\":  \n"
      "  [\n"
      "    {\n"
      "      \"ID\":      5,\n"
      "      \"date\":\"2026-03-05T10:00:00.000\",\n"
      "      \"command\":      2,\n"
      "      \"fr_shift_number\":      1,\n"
      "      \"shift_document_number\":      1,\n"
      "      \"shift_state\":      0,\n"
      "      \"is_offline\":false,\n"
      "      \"is_invalid_token\":false,\n"
      "      \"body\":      \n"
      "      {\n"
      "        \"type\":        0,\n"
      "        \"revenue\":-12.75,\n"
      "        \"non_nullable_sums\":        \n"
      "        [\n"
      "          {\n"
      "            \"operation\":            0,\n"
      "            \"sum\":            1000          \r\n"
      "          },\n"
      "          {\n"
      "            \"operation\":            2,\n"
      "            \"sum\":2500.5          \r\n"
      "          }        \r\n"
      "        ]      \r\n"
      "      }    \r\n"
      "    },\n"
      "    {\n"
      "      \"ID\":      4,\n"
      "      \"date\":\"2026-03-04T10:00:00.000\",\n"
      "      \"command\":      3,\n"
      "      \"fr_shift_number\":      1,\n"
      "      \"shift_document_number\":      1,\n"
      "      \"shift_state\":      0,\n"
      "      \"is_offline\":false,\n"
      "      \"is_invalid_token\":false,\n"
      "      \"body\":      \n"
      "      {\n"
      "        \"type\":        1,\n"
      "        \"revenue\":        0,\n"
      "        \"non_nullable_sums\":        \n"
      "        [\n"
      "        \r\n"
      "        ]      \r\n"
      "      }    \r\n"
      "    },\n"
      "    {\n"
      "      \"ID\":      3,\n"
      "      \"date\":\"2026-03-03T10:00:00.000\",\n"
      "      \"command\":      6,\n"
      "      \"fr_shift_number\":      1,\n"
      "      \"shift_document_number\":      1,\n"
      "      \"shift_state\":      0,\n"
      "      \"is_offline\":false,\n"
      "      \"is_invalid_token\":false,\n"
      "      \"body\":      \n"
      "      {\n"
      "        \"operation\":        1,\n"
      "        \"sum\":42.25      \r\n"
      "      }    \r\n"
      "    },\n"
      "    {\n"
      "      \"ID\":      2,\n"
      "      \"date\":\"2026-03-02T10:00:00.000\",\n"
      "      \"command\":      1,\n"
      "      \"fr_shift_number\":      1,\n"
      "      \"shift_document_number\":      1,\n"
      "      \"shift_state\":      0,\n"
      "      \"is_offline\":false,\n"
      "      \"is_invalid_token\":false,\n"
      "      \"body\":      \n"
      "      {\n"
      "        \"operation\":        0,\n"
      "        \"payments\":        \n"
      "        [\n"
      "        \r\n"
      "        ],\n"
      "        \"sum\":        7,\n"
      "        \"fiscal_id\":\"\"      \r\n"
      "      }    \r\n"
      "    },\n"
      "    {\n"
      "      \"ID\":      1,\n"
      "      \"date\":\"2026-03-01T10:00:00.000\",\n"
      "      \"command\":      1,\n"
      "      \"fr_shift_number\":      3,\n"
      "      \"shift_document_number\":      9,\n"
      "      \"shift_state\":      0,\n"
      "      \"is_offline\":true,\n"
      "      \"is_invalid_token\":false,\n"
      "      \"body\":      \n"
      "      {\n"
      "        \"operation\":        3,\n"
      "        \"payments\":        \n"
      "        [\n"
      "          0,\n"
      "          1        \r\n"
      "        ],\n"
      "        \"sum\":120.5,\n"
      "        \"fiscal_id\":\"F-\\\"77\\\"/\\u0416\"      \r\n"
      "      }    \r\n"
      "    }  \r\n"
      "  ],\n"
      "  \"message\":\"\"\r\n"
      "}";
  const std::string expected_none =
      "{\n"
      "  \"response_code\":  0,\n"
      "  \"response_data\":  \n"
      "  [\n"
      "  \r\n"
      "  ],\n"
      "  \"message\":\"\"\r\n"
      "}";
  EXPECT_EQ(all, expected_all);
  EXPECT_EQ(none, expected_none);
  // The body is logged as it was sent.
  EXPECT_NE(MainLog().find("ResponseBody: \r\n" + expected_all), std::string::npos);
}

// A long listing goes to the client before its log line is written: the
// line is left to the server for after the sending, and holds the answer
// as sent.
TEST_F(JournalQueriesTest, LongListingIsLoggedAfterItIsSent) {
  for (int i = 0; i < 800; ++i) AddRow(Row(1 + i % 20, i % 24), Receipt(2, 10, "T" + std::to_string(i)));
  brevanto::THttpResponse r;
  const json body{{"pin", kPin}, {"kkm_ofd_id", 5001}};
  RunWithMainThreadPump([&] { processor_->GetTransactionList(7007, body.dump(), &r, kPin); });
  ASSERT_EQ(json::parse(r.content).at("response_data").size(), 800u);
  ASSERT_GE(r.content.size(), 256u * 1024);
  EXPECT_EQ(MainLog().find("[7007] ResponseBody"), std::string::npos);
  ASSERT_TRUE(r.after_sent);
  r.after_sent(r.content);
  EXPECT_NE(MainLog().find("[7007] ResponseBody: \r\n" + r.content), std::string::npos);

  // A short answer is logged at once, as every other answer is.
  brevanto::THttpResponse one;
  const json one_body{{"pin", kPin}, {"kkm_ofd_id", 5001}, {"shift_number", 999}};
  RunWithMainThreadPump([&] { processor_->GetTransactionList(7008, one_body.dump(), &one, kPin); });
  EXPECT_FALSE(one.after_sent);
  EXPECT_NE(MainLog().find("[7008] ResponseBody: \r\n" + one.content), std::string::npos);
}

TEST_F(JournalQueriesTest, PreludeRefusals) {
  ASSERT_EQ(Call(&TBrevantoProcessor::SaveOperator,
                 json{{"pin", kPin}, {"ID", 0}, {"name", "c"}, {"access_pin", "1111"}, {"role", 3}})
                .at("response_code"),
            0);
  struct Case {
    TBrevantoOperation op;
    json body;
    int code;
    int status;
  };
  const Case cases[] = {
      {&TBrevantoProcessor::GetTransactionList, {{"pin", "1111"}, {"kkm_ofd_id", 5001}}, 5, 403},
      {&TBrevantoProcessor::GetTransaction, {{"pin", "1111"}, {"kkm_ofd_id", 5001}}, 5, 403},
      {&TBrevantoProcessor::GetTransactionList, {{"pin", kPin}, {"kkm_ofd_id", 777}}, 17, 400},
      {&TBrevantoProcessor::GetTransaction, {{"pin", kPin}, {"kkm_ofd_id", 777}, {"transaction_id", 1}}, 17, 400},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(Call(c.op, c.body, &status).at("response_code"), c.code) << c.body.dump();
    EXPECT_EQ(status, c.status);
  }
  // A body that does not parse is refused before any register is named.
  int status = 0;
  EXPECT_EQ(CallText(&TBrevantoProcessor::GetTransactionList, "{not json", kPin, &status).at("response_code"), 73);
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(JournalQueriesTest, TransactionShowsTheWholeRequest) {
  TJournalRow row = Row(1);
  row.shift = 2;
  row.document = 5;
  const int64_t id = AddRow(row, Receipt(2, 33.5, "Q-5", {{0, 33.5}}));
  int status = 0;
  const json answer =
      Call(&TBrevantoProcessor::GetTransaction, {{"pin", kPin}, {"kkm_ofd_id", 5001}, {"transaction_id", id}}, &status);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(answer.at("response_code"), 0) << answer.dump();
  const json& data = answer.at("response_data");
  EXPECT_EQ(data.at("ID"), id);
  EXPECT_EQ(data.at("command"), 1);
  EXPECT_EQ(data.at("fr_shift_number"), 2);
  EXPECT_EQ(data.at("shift_document_number"), 5);
  const json& body = data.at("body");
  EXPECT_EQ(body.at("operation"), 2);
  EXPECT_EQ(body.at("printed_document_number_old"), "Q-5");
  EXPECT_EQ(body.at("amounts").at("total"), (json{{"bills", 33}, {"coins", 50}}));

  const int64_t close = AddRow(Row(2), CloseShift(1, true));
  const json shift = Call(&TBrevantoProcessor::GetTransaction,
                          {{"pin", kPin}, {"kkm_ofd_id", 5001}, {"transaction_id", close}});
  EXPECT_EQ(shift.at("response_data").at("body").at("z_report").at("revenue").at("is_negative"), true);
}

// One row's answer has the bytes of the row written as text and embedded in
// the envelope, for each kind of request and for one that cannot be read.
TEST_F(JournalQueriesTest, TransactionBytesAreThoseOfTheRowAsText) {
  struct Case {
    std::string bytes;
    int command;
    std::string payload;  // compact JSON of the request's payload; empty for null
  };
  const proto::message::TRequest receipt = Receipt(2, 33.5, "Q-\"5\"\xd0\x96", {{0, 33}, {1, 0.5}});
  const proto::message::TRequest close = CloseShift(12.75, true, {{0, 1000}});
  const proto::message::TRequest report = Report(REPORT_X, 0, false);
  const proto::message::TRequest placement = Placement(1, 42);
  const Case cases[] = {
      {receipt.SaveToString(), 1, ToJSONText(receipt.ticket())},
      {close.SaveToString(), 2, ToJSONText(close.close_shift())},
      {report.SaveToString(), 3, ToJSONText(report.report())},
      {placement.SaveToString(), 6, ToJSONText(placement.money_placement())},
      {std::string("\xff\xff\xff", 3), 6, ""},
  };
  int day = 1;
  for (const Case& c : cases) {
    TJournalRow row = Row(day++);
    row.shift = 2;
    row.document = 5;
    const int64_t id = AddRow(row, c.bytes, c.command);
    TTransactionResponse expected;
    expected.ID = static_cast<int32_t>(id);
    expected.date = row.date;
    expected.command = c.command;
    expected.fr_shift_number = 2;
    expected.shift_document_number = 5;
    if (!c.payload.empty()) expected.body = ParseJSON(c.payload);
    brevanto::THttpResponse wanted;
    TBrevantoProcessor::SendResponseData(1, &wanted, expected.AsJSON(true), 200);

    brevanto::THttpResponse r;
    const std::string body = json{{"pin", kPin}, {"kkm_ofd_id", 5001}, {"transaction_id", id}}.dump();
    RunWithMainThreadPump([&] { processor_->GetTransaction(1, body, &r, kPin); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content, wanted.content) << c.command;
  }
}

TEST_F(JournalQueriesTest, TransactionOfAnotherRegisterIsNotFound) {
  const int32_t other = StoreKKM(5002);
  TJournalRow row = Row(1);
  row.kkm_id = other;
  const int64_t foreign = AddRow(row, Placement(0, 1));
  for (int64_t id : {foreign, int64_t{0}, foreign + 100}) {
    int status = 0;
    const json answer = Call(&TBrevantoProcessor::GetTransaction,
                             {{"pin", kPin}, {"kkm_ofd_id", 5001}, {"transaction_id", id}}, &status);
    EXPECT_EQ(answer.at("response_code"), 43);
    EXPECT_EQ(answer.at("response_data"), "transaction_not_found");
    EXPECT_EQ(status, 500);
  }
}

TEST_F(JournalQueriesTest, TransactionWithAnUndecodableOrPayloadlessRequestHasANullBody) {
  const int64_t bad = AddRow(Row(1), std::string("\x08", 1), 1);
  TJournalRow info_row = Row(2);
  proto::message::TRequest info;
  info.command(proto::message::COMMAND_INFO);
  const int64_t payloadless = AddRow(info_row, info);
  for (int64_t id : {bad, payloadless}) {
    int status = 0;
    const json answer = Call(&TBrevantoProcessor::GetTransaction,
                             {{"pin", kPin}, {"kkm_ofd_id", 5001}, {"transaction_id", id}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer.at("response_code"), 0);
    EXPECT_EQ(answer.at("response_data").at("ID"), id);
    EXPECT_TRUE(answer.at("response_data").at("body").is_null());
  }
  EXPECT_NE(MainLog().find("GetTransaction body exception ["), std::string::npos);
}

// Listings long enough to be read in slices by several readers at once.
class SlicedListingTest : public JournalQueriesTest {
 protected:
  struct TPlanned {
    TJournalRow row;
    std::string bytes;
    int command = 0;
    int minute = 0;  // of the date, from 2026-03-01 00:00
    bool listable = true;  // a listable command that decodes
    bool ticket = false;
    std::string fiscal_id;
    int64_t id = 0;
  };

  static TDateTime Minute(int minute) {
    return EncodeDateTime(2026, 3, 1 + minute / 1440, (minute / 60) % 24, minute % 60, 0);
  }
  static std::string PeriodText(int minute, int second) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-03-%02dT%02d:%02d:%02d", 1 + minute / 1440, (minute / 60) % 24,
                  minute % 60, second);
    return text;
  }

  TPlanned Planned(int32_t kkm_id, int minute, const proto::message::TRequest& request) {
    TPlanned p;
    p.row.kkm_id = kkm_id;
    p.row.date = Minute(minute);
    p.minute = minute;
    p.bytes = request.SaveToString();
    p.command = request.command();
    p.ticket = p.command == proto::message::COMMAND_TICKET;
    if (p.ticket) p.fiscal_id = request.ticket().printed_document_number_old();
    return p;
  }

  // Writes the rows in the order given, in one transaction, and keeps
  // their keys.
  void AddRows(std::vector<TPlanned*>& rows) {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    {
      TDBTransaction transaction(*c);
      for (TPlanned* p : rows) {
        TDBQuery q(c.get());
        q.SQL = AdaptSQLQuotes(
            "INSERT INTO `operations` (`request_date`, `command`, `operation`, `is_offline`, `is_processed`, "
            "`kkm_id`, `fr_shift_number`, `shift_document_number`, `req_num`, `request_data`) "
            "VALUES (:p0, :p1, 0, 0, 1, :p2, :p3, :p4, 0, :p5)");
        q.SetParams({TDBValue(p->row.date), TDBValue(p->command), TDBValue(p->row.kkm_id), TDBValue(p->row.shift),
                     TDBValue(p->row.document), TDBValue(TDBBlob{p->bytes})});
        q.ExecSQL();
        p->id = c->LastInsertRowID();
      }
      transaction.Commit();
    }
    FreeDBConnection(c);
  }

  // The keys of `rows` that `keep` keeps, in the listing's order: newest
  // first, rows of the same date by key, the greatest first.
  template <class Keep>
  static std::vector<int64_t> InListingOrder(const std::vector<TPlanned>& rows, const Keep& keep) {
    std::vector<const TPlanned*> kept;
    for (const TPlanned& p : rows) {
      if (keep(p)) kept.push_back(&p);
    }
    std::sort(kept.begin(), kept.end(), [](const TPlanned* a, const TPlanned* b) {
      return std::tie(a->minute, a->id) > std::tie(b->minute, b->id);
    });
    std::vector<int64_t> ids;
    for (const TPlanned* p : kept) ids.push_back(p->id);
    return ids;
  }

  std::string ListText(json body) {
    body["pin"] = kPin;
    body["kkm_ofd_id"] = 5001;
    brevanto::THttpResponse r;
    RunWithMainThreadPump([&] { processor_->GetTransactionList(1, body.dump(), &r, kPin); });
    EXPECT_EQ(r.status, 200);
    return r.content;
  }

};

// Six thousand rows of the register among rows of two others, written in
// shuffled order (so keys and dates disagree), with runs of one date that
// cross the slices' starts, rows that do not decode and commands that are
// not listed: the sliced listing is the one a single reader gives (the
// same rows, in the same order, with the same text), also with the
// fiscal_id and shift filters.
TEST_F(SlicedListingTest, SlicesListWhatOneReadWould) {
  const int32_t second = StoreKKM(5002);
  const int32_t third = StoreKKM(5003);
  std::vector<TPlanned> mine;
  std::vector<TPlanned> others;
  for (int i = 0; i < 6000; ++i) {
    // Seven rows a minute, and four hundred of one minute in the middle.
    const int minute = i >= 2900 && i < 3300 ? 2900 / 7 : i / 7;
    TPlanned p;
    switch (i % 5) {
      case 0: p = Planned(kkm_id_, minute, Placement(i % 2, i)); break;
      case 1: p = Planned(kkm_id_, minute, Receipt(2, i, "F-" + std::to_string(i % 3))); break;
      case 2: p = Planned(kkm_id_, minute, Report(REPORT_X, i, false)); break;
      case 3: p = Planned(kkm_id_, minute, CloseShift(i + 0.5, i % 2 == 0)); break;
      default: p = Planned(kkm_id_, minute, Receipt(0, i + 0.25, "N-" + std::to_string(i))); break;
    }
    if (i % 997 == 0) {
      p.bytes = std::string("\xff\xff\xff", 3);
      p.command = proto::message::COMMAND_MONEY_PLACEMENT;
      p.listable = false;
      p.ticket = false;
    } else if (i % 1301 == 0) {
      p.command = 5;
      p.listable = false;
    }
    p.row.shift = i / 1000 + 1;
    mine.push_back(std::move(p));
  }
  for (int i = 0; i < 3000; ++i) {
    others.push_back(Planned(i % 2 == 0 ? second : third, (i * 7919) % 858, Receipt(2, i, "F-1")));
  }
  std::vector<TPlanned*> order;
  for (TPlanned& p : mine) order.push_back(&p);
  for (TPlanned& p : others) order.push_back(&p);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  AddRows(order);

  const std::size_t errors_before = CountOccurrences(MainLog(), "GetTransactionList exception [");
  const std::string all = ListText(json::object());
  const json listed = json::parse(all).at("response_data");
  EXPECT_EQ(ListedIds(json{{"response_data", listed}}),
            InListingOrder(mine, [](const TPlanned& p) { return p.listable; }));
  // The rows that do not decode, each with its error line.
  EXPECT_EQ(CountOccurrences(MainLog(), "GetTransactionList exception [") - errors_before, 7u);
  // The slices joined into the bytes one writer gives.
  EXPECT_EQ(WriteJSON(ParseJSON(all), true), all);

  // Each period of 200 minutes has fewer rows than a sliced listing: read
  // by one reader, their listings joined are the sliced one.
  json pieces = json::array();
  for (int k = 4; k >= 0; --k) {
    const json part = List({{"period_start", PeriodText(200 * k, 0)}, {"period_end", PeriodText(200 * k + 199, 59)}})
                          .at("response_data");
    ASSERT_LT(part.size(), 2048u);
    for (const json& row : part) pieces.push_back(row);
  }
  EXPECT_EQ(pieces, listed);

  EXPECT_EQ(ListedIds(List({{"fiscal_id", "F-1"}})), InListingOrder(mine, [](const TPlanned& p) {
              return p.listable && (!p.ticket || p.fiscal_id == "F-1");
            }));
  EXPECT_EQ(ListedIds(List({{"command_type_list", {1}}, {"fiscal_id", "N-4999"}})),
            (std::vector<int64_t>{mine[4999].id}));
  EXPECT_EQ(ListedIds(List({{"shift_number", 3}, {"command_type_list", {1, 6}}})),
            InListingOrder(mine, [](const TPlanned& p) {
              return p.listable && p.row.shift == 3 &&
                     (p.command == proto::message::COMMAND_TICKET ||
                      p.command == proto::message::COMMAND_MONEY_PLACEMENT);
            }));
}

// Receipts are committed in pairs, one of the newest date and one of the
// oldest (read by the first slice and by the last), while the register's
// journal is listed: each listing shows a pair whole or not at all.
TEST_F(SlicedListingTest, ReceiptsCommittedDuringAListingAreListedWholeOrNotAtAll) {
  std::vector<TPlanned> base;
  for (int i = 0; i < 5000; ++i) base.push_back(Planned(kkm_id_, i / 7, Placement(0, i)));
  std::vector<TPlanned*> order;
  for (TPlanned& p : base) order.push_back(&p);
  AddRows(order);

  std::atomic<bool> stop{false};
  std::vector<std::pair<int64_t, int64_t>> pairs;  // the writer's, read after it is joined
  std::thread writer([&] {
    while (!stop.load()) {
      TPlanned newest = Planned(kkm_id_, 4999 / 7, Placement(1, 1));
      TPlanned oldest = Planned(kkm_id_, 0, Placement(1, 2));
      std::vector<TPlanned*> pair{&newest, &oldest};
      AddRows(pair);
      pairs.emplace_back(newest.id, oldest.id);
    }
  });
  std::vector<std::set<int64_t>> listings;
  for (int round = 0; round < 4; ++round) {
    const std::vector<int64_t> ids = ListedIds(List(json::object()));
    listings.emplace_back(ids.begin(), ids.end());
  }
  stop = true;
  writer.join();

  ASSERT_FALSE(pairs.empty());
  for (const std::set<int64_t>& listing : listings) {
    for (const TPlanned& p : base) ASSERT_EQ(listing.count(p.id), 1u) << p.id;
    for (const auto& [newest, oldest] : pairs) {
      EXPECT_EQ(listing.count(newest), listing.count(oldest)) << newest << " " << oldest;
    }
  }
}

}  // namespace
