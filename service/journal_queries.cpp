// The journal queries of the API: a register's journaled requests in a
// period as short summaries (GetTransactionList), and one journaled request
// whole (GetTransaction). Both read table `operations` on a connection of
// their own while the register is held, and send nothing to the operator.
//
// Every value that comes from the request is bound as a parameter; only the
// command list is part of the SQL text, and it holds nothing but values of
// the fixed set 1, 2, 3 and 6.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/api_responses.h"
#include "bridge/proto_conversions.h"
#include "foundation/json.h"
#include "foundation/uDBUtils.h"
#include "foundation/uRequests.h"
#include "foundation/uUtils.h"
#include "protocol/proto_message.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

using proto::message::TRequest;

namespace {

// The commands a journal listing may ask for, in the order of the default
// list.
constexpr uint8_t kListableCommands[] = {proto::message::COMMAND_TICKET, proto::message::COMMAND_CLOSE_SHIFT,
                                         proto::message::COMMAND_REPORT, proto::message::COMMAND_MONEY_PLACEMENT};

// About the bytes of one listed row in the answer (a ticket's is some 470).
constexpr std::size_t kListedRowBytes = 512;

// Page cache of the connection a listing reads on: room for the inner
// pages of the index and the table it walks, and then some.
constexpr int kListingCachePages = 200;

bool IsListableCommand(uint8_t command) {
  return std::find(std::begin(kListableCommands), std::end(kListableCommands), command) !=
         std::end(kListableCommands);
}

// The listable members of the request's list, in order with repeats; all
// four when none of them is there.
std::vector<uint8_t> CommandList(const std::vector<uint8_t>& requested) {
  std::vector<uint8_t> list;
  for (uint8_t command : requested) {
    if (IsListableCommand(command)) list.push_back(command);
  }
  if (list.empty()) list.assign(std::begin(kListableCommands), std::end(kListableCommands));
  return list;
}

std::string CommandListText(const std::vector<uint8_t>& list) {
  std::string text;
  for (uint8_t command : list) {
    if (!text.empty()) text += ',';
    text += std::to_string(command);
  }
  return text;
}

// A period bound given by the client, to the whole second, as the journal
// compares it: a date-time bound to the query, like the stored request
// dates, so the period includes both of its ends.
TDBValue PeriodBound(TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  return TDBValue(EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second));
}

// The columns of a journal row that a transaction shows, in the order the
// listing selects them.
constexpr const char* kTransactionColumns[] = {"ID",           "request_date",          "command",
                                               "fr_shift_number", "shift_document_number", "is_offline"};

// The register's present shift state and token mark, shown with every row.
struct TRegisterMarks {
  TShiftState shift_state = ssClosed;
  bool is_invalid_token = false;
};

TRegisterMarks MarksOf(const TKKMObject& kkm) {
  return TRegisterMarks{kkm.get_shift_state(), kkm.get_is_invalid_token()};
}

// The row's own columns, `column(i)` giving kTransactionColumns[i], and the
// register's marks.
template <class ColumnAt>
TTransactionResponse TransactionFromColumns(const ColumnAt& column, const TRegisterMarks& marks) {
  TTransactionResponse response;
  response.ID = static_cast<int32_t>(column(0).AsInteger());
  response.date = column(1).AsDateTime();
  response.command = static_cast<int32_t>(column(2).AsInteger());
  response.fr_shift_number = static_cast<int32_t>(column(3).AsInteger());
  response.shift_document_number = static_cast<int32_t>(column(4).AsInteger());
  response.is_offline = column(5).AsInteger() == 1;
  response.shift_state = marks.shift_state;
  response.is_invalid_token = marks.is_invalid_token;
  return response;
}

TTransactionResponse TransactionFromRow(const TDBQuery& query, const TKKMObject& kkm) {
  return TransactionFromColumns(
      [&query](int i) -> const TDBValue& { return query.FieldByName(kTransactionColumns[i]); }, MarksOf(kkm));
}

TRequest DecodeStoredRequest(const TDBQuery& query) {
  TRequest request;
  request.LoadFromString(query.FieldByName("request_data").AsBytes());
  return request;
}

TSimpleReportTransactionResponse ReportSummary(proto::report::TReportTypeEnum type,
                                               const proto::report::TZXReport& report) {
  TSimpleReportTransactionResponse summary;
  summary.type = type;
  summary.revenue = ProtoMoneyToMoney(report.revenue().sum());
  if (report.revenue().is_negative()) summary.revenue = -summary.revenue;
  for (const auto& entry : report.non_nullable_sumsList) {
    TSimpleReportNonNullableSum sum;
    sum.operation = entry.operation();
    sum.sum = ProtoMoneyToMoney(entry.sum());
    summary.non_nullable_sums.push_back(sum);
  }
  return summary;
}

// The short form of a journaled request, held until it is written: the row
// is decoded and judged whole before any of it reaches the answer.
struct TRequestSummary {
  uint8_t command = 0;
  TSimpleTicketTransactionResponse ticket;
  TSimpleReportTransactionResponse report;
  TSimpleMoneyPlacementTransactionResponse placement;
};

TRequestSummary SummaryOf(const TRequest& request) {
  TRequestSummary summary;
  summary.command = request.command();
  switch (request.command()) {
    case proto::message::COMMAND_TICKET: {
      const auto& ticket = request.ticket();
      summary.ticket.operation = ticket.operation();
      for (const auto& payment : ticket.paymentsList) summary.ticket.payments.push_back(payment.type());
      summary.ticket.sum = ProtoMoneyToMoney(ticket.amounts().total());
      summary.ticket.fiscal_id = ticket.printed_document_number_old();
      break;
    }
    case proto::message::COMMAND_CLOSE_SHIFT:
      summary.report = ReportSummary(proto::report::REPORT_Z, request.close_shift().z_report());
      break;
    case proto::message::COMMAND_REPORT:
      summary.report = ReportSummary(request.report().report(), request.report().zx_report());
      break;
    case proto::message::COMMAND_MONEY_PLACEMENT:
      summary.placement.operation = request.money_placement().operation();
      summary.placement.sum = ProtoMoneyToMoney(request.money_placement().sum());
      break;
    default:
      break;
  }
  return summary;
}

void WriteSummary(TJSONWriter& w, const TRequestSummary& summary) {
  switch (summary.command) {
    case proto::message::COMMAND_TICKET: JSONWrite(w, summary.ticket); break;
    case proto::message::COMMAND_CLOSE_SHIFT:
    case proto::message::COMMAND_REPORT: JSONWrite(w, summary.report); break;
    case proto::message::COMMAND_MONEY_PLACEMENT: JSONWrite(w, summary.placement); break;
    default: w.Null(); break;
  }
}

// The journaled request's payload whole; null for a command without one.
void WritePayload(TJSONWriter& w, const TRequest& request) {
  switch (request.command()) {
    case proto::message::COMMAND_TICKET: JSONWrite(w, request.ticket()); break;
    case proto::message::COMMAND_CLOSE_SHIFT: JSONWrite(w, request.close_shift()); break;
    case proto::message::COMMAND_REPORT: JSONWrite(w, request.report()); break;
    case proto::message::COMMAND_MONEY_PLACEMENT: JSONWrite(w, request.money_placement()); break;
    default: w.Null(); break;
  }
}

void WriteTransaction(TJSONWriter& w, const TTransactionResponse& transaction,
                      const std::function<void(TJSONWriter&)>& write_body) {
  // `body` is written through `write_body`, in the place the class lists it.
  auto hook = [&](TJSONWriter& writer, const char* key) {
    if (std::string_view(key) != "body") return false;
    writer.Key(key);
    write_body(writer);
    return true;
  };
  TFieldWriterWithHook<decltype(hook)> members(w, hook);
  w.BeginObject();
  transaction.Walk(members);
  w.EndObject();
}

// One journal row as read: the columns a transaction shows and the stored
// request's bytes.
struct TReadRow {
  TDBValue columns[std::size(kTransactionColumns)];
  std::string request_data;
};

// One journal row as the listing shows it.
struct TListedRow {
  TTransactionResponse transaction;
  TRequestSummary summary;
};

// Batches of rows handed from one stage of a listing to the next, so that
// the stages (the engine reading and decrypting every page, the decoding of
// every stored request, the writing of the answer) run at once on their own
// threads. At most kMaxWaitingBatches wait at a time: a listing of any
// length holds only a few batches of rows.
template <class TRow>
class TRowBatches {
 public:
  using TBatch = std::vector<TRow>;

  // Giver: hands a batch on, waiting for room. False once the taker has
  // stopped taking batches.
  bool Put(TBatch batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return stopped_ || batches_.size() < kMaxWaitingBatches; });
    if (stopped_) return false;
    batches_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  // Giver: no more batches; a failure is rethrown to the taker after the
  // batches before it.
  void Finish(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    failure_ = std::move(failure);
    ready_.notify_one();
  }
  // Taker: the next batch, false after the last. Rethrows the giver's
  // failure.
  bool Take(TBatch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return finished_ || !batches_.empty(); });
    if (batches_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return false;
    }
    batch = std::move(batches_.front());
    batches_.pop_front();
    room_.notify_one();
    return true;
  }
  // Taker: takes no more batches (it is done or failed); the giver stops.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    room_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxWaitingBatches = 4;

  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<TBatch> batches_;
  bool finished_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

constexpr std::size_t kRowsPerBatch = 256;
constexpr int kRequestDataColumn = static_cast<int>(std::size(kTransactionColumns));

// The first stage: the rows from the current one on, as read. A row that
// cannot be read ends the listing (the failure goes on to the writer).
void ReadRows(TDBRowReader& rows, bool has_row, TRowBatches<TReadRow>& out) noexcept {
  std::exception_ptr failure;
  try {
    TRowBatches<TReadRow>::TBatch batch;
    for (bool more = has_row; more; more = rows.Step()) {
      TReadRow row;
      for (int i = 0; i < kRequestDataColumn; ++i) row.columns[i] = rows.Value(i);
      row.request_data.assign(rows.Bytes(kRequestDataColumn));
      batch.push_back(std::move(row));
      if (batch.size() >= kRowsPerBatch) {
        if (!out.Put(std::move(batch))) return;
        batch = TRowBatches<TReadRow>::TBatch();
      }
    }
    if (!batch.empty() && !out.Put(std::move(batch))) return;
  } catch (...) {
    // This stage runs on a thread of its own: the failure is handed on to
    // the next stage, which raises it after the rows before it.
    failure = std::current_exception();
  }
  out.Finish(failure);
}

// The second stage: each row decoded and judged whole, in the order read; a
// row that cannot be decoded stays out (with its error line), a ticket of
// another number too.
void JudgeRows(TRowBatches<TReadRow>& in, const std::string& fiscal_id, const TRegisterMarks& marks,
               TRowBatches<TListedRow>& out) noexcept {
  std::exception_ptr failure;
  try {
    TRowBatches<TReadRow>::TBatch read;
    while (in.Take(read)) {
      TRowBatches<TListedRow>::TBatch batch;
      batch.reserve(read.size());
      for (const TReadRow& row : read) {
        try {
          TListedRow listed;
          listed.transaction =
              TransactionFromColumns([&row](int i) -> const TDBValue& { return row.columns[i]; }, marks);
          TRequest stored;
          stored.LoadFromString(row.request_data);
          if (stored.command() == proto::message::COMMAND_TICKET && !fiscal_id.empty() &&
              fiscal_id != stored.ticket().printed_document_number_old()) {
            continue;
          }
          listed.summary = SummaryOf(stored);
          batch.push_back(std::move(listed));
        } catch (const std::exception& e) {
          // The row stays out of the list; the others are still listed.
          TBrevantoProcessor::WriteProcessorErrorFmt("GetTransactionList exception [%s]: %s",
                                                     {GetExceptionClassName(e), e.what()});
        }
      }
      if (!out.Put(std::move(batch))) {
        in.Stop();
        return;
      }
    }
  } catch (...) {
    // This stage runs on a thread of its own: the failure is handed on to
    // the next stage, which raises it after the rows before it.
    failure = std::current_exception();
  }
  out.Finish(failure);
}

}  // namespace

void TBrevantoProcessor::GetTransactionList(int64_t EventTimeStamp, const std::string& sRequestBody,
                                            brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller{};
  TTransactionListRequest request;
  if (!ReadOperationRequest(EventTimeStamp, AResponse, sRequestBody, AccessString, {lrAdministrator, lrSeniorCashier},
                            caller, request)) {
    return;
  }
  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, true);
  if (!kkm) return;

  std::vector<uint8_t> commands = CommandList(request.command_type_list);
  // Without an end the period runs up to this moment, to the millisecond, so
  // a request journaled earlier within the current second is listed too.
  const TDBValue period_end = request.period_end.value > 0 ? PeriodBound(request.period_end) : TDBValue(Now());
  if (!request.fiscal_id.empty() &&
      std::find(commands.begin(), commands.end(), proto::message::COMMAND_TICKET) == commands.end()) {
    commands.push_back(proto::message::COMMAND_TICKET);
  }

  std::vector<TDBValue> params{TDBValue(kkm->ID), PeriodBound(request.period_start), period_end};
  // Only the columns the listing shows: the stored answers stay out of the
  // read.
  std::string sql = "SELECT ";
  for (const char* column : kTransactionColumns) sql += std::string("`") + column + "`, ";
  sql += "`request_data` FROM `operations` WHERE (`kkm_id` = :p0)";
  sql += "\nAND (`request_date` BETWEEN :p1 AND :p2)";
  sql += "\nAND (`command` IN (" + CommandListText(commands) + "))";
  if (request.transaction_id > 0) {
    sql += "\nAND (`ID` = :p" + std::to_string(params.size()) + ")";
    params.emplace_back(request.transaction_id);
  }
  if (request.shift_number > 0) {
    sql += "\nAND (`fr_shift_number` = :p" + std::to_string(params.size()) + ")";
    params.emplace_back(request.shift_number);
  }
  // Rows journaled within the same millisecond keep their journal order.
  sql += "\nORDER BY `request_date` DESC, `ID` DESC";

  // The rows are read one at a time and each is written into the answer as
  // it comes: a listing of any length is never held as rows. The read
  // (and the first row) is tried before anything is written, so a query
  // that cannot run is answered with the error alone.
  const TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  TDBRowReader rows(connection.get());
  bool has_row = false;
  std::size_t row_bound = 0;
  try {
    // Each page of a listing is read once, and a listing may read far more
    // pages than the full cache holds: a small cache serves it as well, and
    // spares allocating (then freeing) megabytes of pages per listing.
    connection->SetCacheSize(kListingCachePages);
    // The rows of the register in the period, read from the index alone:
    // at least as many as are listed.
    TDBQuery count(connection.get());
    DBQueryOpenWithParams(count,
                          "SELECT count(*) FROM `operations` WHERE (`kkm_id` = :p0) AND (`request_date` BETWEEN :p1 "
                          "AND :p2)",
                          {params[0], params[1], params[2]});
    if (!count.IsEmpty()) {
      row_bound = static_cast<std::size_t>(std::max<int64_t>(0, count.FieldByName("count(*)").AsInteger()));
    }
    rows.Open(AdaptSQLQuotes(sql), std::move(params));
    has_row = rows.Step();
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("GetTransactionList exception [%s]: %s", {GetExceptionClassName(e), e.what()});
    SendResponse(EventTimeStamp, AResponse, rcDbError, 500);
    return;
  }

  // The rows are read on one thread, decoded and judged on another, while
  // this one writes those already judged into the answer. Both threads are
  // stopped and joined on every path, before the reader and the connection
  // they use go.
  TRowBatches<TReadRow> read_rows;
  TRowBatches<TListedRow> listed_rows;
  std::thread reader(ReadRows, std::ref(rows), has_row, std::ref(read_rows));
  struct TJoin {
    std::thread& thread;
    std::function<void()> stop;
    ~TJoin() {
      stop();
      if (thread.joinable()) thread.join();
    }
  } join_reader{reader, [&read_rows] { read_rows.Stop(); }};
  std::thread judge(JudgeRows, std::ref(read_rows), std::cref(request.fiscal_id), MarksOf(*kkm),
                    std::ref(listed_rows));
  TJoin join_judge{judge, [&listed_rows] { listed_rows.Stop(); }};

  const auto write_rows = [&](TJSONWriter& w) {
    // Room for the whole answer at once: growing a text of many megabytes
    // step by step copies it again at every step. Room reserved beyond what
    // is written costs address space only.
    w.Reserve(w.Text().size() + row_bound * kListedRowBytes + 1024);
    w.BeginArray();
    TRowBatches<TListedRow>::TBatch batch;
    while (listed_rows.Take(batch)) {
      for (const TListedRow& row : batch) {
        WriteTransaction(w, row.transaction, [&row](TJSONWriter& body) { WriteSummary(body, row.summary); });
      }
    }
    w.EndArray();
  };
  try {
    SendResponseWritten(EventTimeStamp, AResponse, write_rows);
  } catch (const EDBError& e) {
    // A later row could not be read: the answer written so far is dropped,
    // as if the query had failed at once.
    WriteProcessorErrorFmt("GetTransactionList exception [%s]: %s", {GetExceptionClassName(e), e.what()});
    SendResponse(EventTimeStamp, AResponse, rcDbError, 500);
  }
}

void TBrevantoProcessor::GetTransaction(int64_t EventTimeStamp, const std::string& sRequestBody,
                                        brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller{};
  TTransactionRequest request;
  if (!ReadOperationRequest(EventTimeStamp, AResponse, sRequestBody, AccessString, {lrAdministrator, lrSeniorCashier},
                            caller, request)) {
    return;
  }
  TKKMHold kkm = AcquireKKMForOperation(EventTimeStamp, AResponse, request.kkm_ofd_id, caller, true);
  if (!kkm) return;

  const TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  TDBQuery query(connection.get());
  try {
    // The register's own ID limits the look-up to its rows.
    DBQueryOpenWithParams(query, "SELECT * FROM `operations` WHERE (`ID` = :p0) AND (`kkm_id` = :p1)",
                          {TDBValue(request.transaction_id), TDBValue(kkm->ID)});
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("GetTransaction exception [%s]: %s", {GetExceptionClassName(e), e.what()});
    SendResponse(EventTimeStamp, AResponse, rcDbError, 500);
    return;
  }
  query.First();
  if (query.Eof()) {
    SendResponse(EventTimeStamp, AResponse, rcTransactionNotFound, 500);
    return;
  }
  const TTransactionResponse transaction = TransactionFromRow(query, *kkm);
  std::optional<TRequest> stored;
  try {
    stored.emplace(DecodeStoredRequest(query));
    // Written once aside first: a payload that cannot be written leaves
    // the body null instead of breaking the answer half-way.
    TJSONWriter trial;
    WritePayload(trial, *stored);
  } catch (const std::exception& e) {
    stored.reset();
    WriteProcessorErrorFmt("GetTransaction body exception [%s]: %s", {GetExceptionClassName(e), e.what()});
  }
  SendResponseWritten(EventTimeStamp, AResponse, [&](TJSONWriter& w) {
    WriteTransaction(w, transaction, [&](TJSONWriter& body) {
      if (stored) {
        WritePayload(body, *stored);
      } else {
        body.Null();
      }
    });
  });
}
