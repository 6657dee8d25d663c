// The journal queries of the API: a register's journaled requests in a
// period as short summaries (GetTransactionList), and one journaled request
// whole (GetTransaction). Both read table `operations` on connections of
// their own (a long listing on several at once) while the register is held,
// and send nothing to the operator.
//
// Every value that comes from the request is bound as a parameter; only the
// command list is part of the SQL text, and it holds nothing but values of
// the fixed set 1, 2, 3 and 6.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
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
// dates, so the period includes both of its ends. The end of a period takes
// the last moment of its second (millisecond 999), so the rows journaled
// within that second, to the millisecond, are in it.
TDBValue PeriodBound(TDateTime dt, int millisecond = 0) {
  const TDateTimeParts p = DecodeDateTime(dt);
  return TDBValue(EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, millisecond));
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

constexpr int kRequestDataColumn = static_cast<int>(std::size(kTransactionColumns));

// A listing whose register has fewer rows than this in the period is read
// by the request thread alone: starting workers would cost more than they
// save.
constexpr std::size_t kSlicedFromRows = 2048;
// Rows of the period per slice of a longer listing.
constexpr std::size_t kRowsPerSlice = 1024;
// Workers (each with a connection of its own) that read a sliced listing.
constexpr std::size_t kMaxSliceWorkers = 4;
// Slices read ahead of the one being appended to the answer: the text held
// beside the answer stays a few slices long.
constexpr std::size_t kMaxSlicesAhead = 2 * kMaxSliceWorkers;

// A row left out of a listing, for its error line.
struct TLeftOutRow {
  std::string exception_class;
  std::string message;
};

void LogLeftOut(const TLeftOutRow& row) {
  TBrevantoProcessor::WriteProcessorErrorFmt("GetTransactionList exception [%s]: %s",
                                             {row.exception_class, row.message});
}

// Writes the rows of `rows`, from the current one on, into the array open
// in `w`. Each row is decoded and judged whole before any of it is written;
// a row that cannot be decoded stays out (handed to `left_out`), a ticket of
// another number too. A row that cannot be read raises its error. Returns
// false when it stopped because `stop` was set.
template <class LeftOut>
bool ListRows(TDBRowReader& rows, bool has_row, const std::string& fiscal_id, const TRegisterMarks& marks,
              TJSONWriter& w, const LeftOut& left_out, const std::atomic<bool>* stop) {
  TDBValue columns[kRequestDataColumn];
  for (bool more = has_row; more; more = rows.Step()) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    for (int i = 0; i < kRequestDataColumn; ++i) columns[i] = rows.Value(i);
    TTransactionResponse transaction;
    TRequestSummary summary;
    try {
      transaction = TransactionFromColumns([&columns](int i) -> const TDBValue& { return columns[i]; }, marks);
      TRequest stored;
      stored.LoadFromString(rows.Bytes(kRequestDataColumn));
      if (stored.command() == proto::message::COMMAND_TICKET && !fiscal_id.empty() &&
          fiscal_id != stored.ticket().printed_document_number_old()) {
        continue;
      }
      summary = SummaryOf(stored);
    } catch (const std::exception& e) {
      // The row stays out of the list; the others are still listed.
      left_out(TLeftOutRow{GetExceptionClassName(e), e.what()});
      continue;
    }
    WriteTransaction(w, transaction, [&summary](TJSONWriter& body) { WriteSummary(body, summary); });
  }
  return true;
}

// The statement of a listing: the register's rows in the period that the
// request asks for, newest first (rows of the same millisecond in journal
// order). :p0 is the register, :p1 and :p2 the ends of the period; the
// filters' values follow.
struct TListingQuery {
  std::string filters;  // conditions after the register and the period
  std::vector<TDBValue> params;

  // The whole listing, or (`bounds` not empty) a slice of it: further
  // conditions whose values follow the filters'.
  std::string SQL(const std::string& bounds = std::string()) const {
    std::string sql = "SELECT ";
    for (const char* column : kTransactionColumns) sql += std::string("`") + column + "`, ";
    // Only the columns the listing shows: the stored answers stay out of
    // the read.
    sql += "`request_data` FROM `operations` WHERE (`kkm_id` = :p0)";
    sql += "\nAND (`request_date` BETWEEN :p1 AND :p2)";
    sql += filters + bounds;
    sql += "\nORDER BY `request_date` DESC, `ID` DESC";
    return AdaptSQLQuotes(sql);
  }
};

// The first (newest) row of a slice, by the listing's order.
struct TSliceStart {
  TDBValue date;
  int64_t id = 0;
};

// A connection that reads slices of a listing. Its pin, a statement stepped
// to its only row and left open, keeps one read transaction (one state of
// the journal) for every statement the connection runs until the pin goes.
struct TSliceReader {
  explicit TSliceReader(TDBConnectionPtr c) : connection(std::move(c)) {}
  TDBConnectionPtr connection;
  // Declared after the connection: closed before it goes back.
  TDBRowReader pin{connection.get()};
  TDBRowReader rows{connection.get()};
};

using TSliceReaders = std::vector<std::unique_ptr<TSliceReader>>;

// Readers on `count` connections, all on one and the same state of the
// journal. In WAL mode a read transaction sees the journal as of its own
// start, so readers started one after another may each see another state:
// a receipt committed between two starts would be seen by one and not by
// the other, and slices read on them could list rows that were never in the
// journal together (or, for an updated row, one state in one slice and
// another in the next). So they all start while one more connection holds
// the write transaction of the file (BEGIN IMMEDIATE, which no connection of
// any process passes): no commit can fall between their starts, and each
// sees the last commit before it. Nothing is written; writers wait for these
// few reads only.
TSliceReaders PinnedReaders(std::size_t count) {
  TSliceReaders readers;
  for (std::size_t i = 0; i < count; ++i) {
    readers.push_back(std::make_unique<TSliceReader>(GetDBConnection(kBrevantoDBConnection)));
    readers.back()->connection->SetCacheSize(kListingCachePages);
  }
  const TDBConnectionPtr holder = GetDBConnection(kBrevantoDBConnection);
  TDBTransaction hold(*holder);
  const std::string pin = AdaptSQLQuotes("SELECT max(`ID`) FROM `operations`");
  for (auto& reader : readers) {
    reader->pin.Open(pin, {});
    // An aggregate always has its row.
    if (!reader->pin.Step()) throw EDBError("The journal could not be read");
  }
  return readers;
}  // The hold is rolled back: it wrote nothing.

// Asks for the room of a text of many megabytes in pages of 2 MiB: the
// first write to each new page of the room costs a fault, and with small
// pages that is thousands of faults for one long listing, all on the thread
// that appends the answer. Only advice: the text is the same either way.
void AdviseHugePages(const std::string& text) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + text.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The walk of the register's rows in the period in the listing's order, on
// the index alone: it cuts the listing into slices.
std::string SliceWalkSQL() {
  return AdaptSQLQuotes(
      "SELECT `request_date`, `ID` FROM `operations` WHERE (`kkm_id` = :p0) AND (`request_date` BETWEEN :p1 AND "
      ":p2) ORDER BY `request_date` DESC, `ID` DESC");
}

// A long listing read in slices by several workers at once, each on a
// connection of its own (all on one state of the journal, see
// PinnedReaders), while the request thread walks the rows on the index to
// cut the slices and then appends the slices' text to the answer strictly
// in order. A slice is the listing's rows from its start (every
// kRowsPerSlice-th row of the walk) down to, not including, the next
// slice's start; the last one goes down to the start of the period. So the
// slices together read exactly the rows of one read of the whole listing,
// each once, in its order.
class TSlicedListing {
 public:
  // `walk` is open on the walk (SliceWalkSQL), `has_row` its first step.
  TSlicedListing(const TListingQuery& query, const std::string& fiscal_id, const TRegisterMarks& marks,
                 TDBRowReader& walk, bool has_row, TSliceReaders& readers)
      : query_(query), fiscal_id_(fiscal_id), marks_(marks), walk_(walk), walk_has_row_(has_row), readers_(readers) {}
  TSlicedListing(const TSlicedListing&) = delete;
  TSlicedListing& operator=(const TSlicedListing&) = delete;
  // Every worker is stopped and joined, whatever became of the listing.
  ~TSlicedListing() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Writes the rows of every slice into the array open in `w`, in order,
  // and the error lines of the rows left out in the same order. Raises the
  // error of the walk or of a slice that could not be read.
  void WriteInto(TJSONWriter& w) {
    elements_ = TJSONWriter::ForElements(w);
    for (auto& reader : readers_) workers_.emplace_back(&TSlicedListing::Work, this, std::ref(*reader));
    // The workers start on the first slices while the walk goes on.
    std::size_t rows = 0;
    for (bool more = walk_has_row_; more; more = walk_.Step()) {
      if (rows++ % kRowsPerSlice != 0) continue;
      TSliceStart start{walk_.Value(0), walk_.Value(1).AsInteger()};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        starts_.push_back(std::move(start));
        slices_.emplace_back();
      }
      room_.notify_all();
    }
    walk_.Close();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      walked_ = true;
    }
    room_.notify_all();

    // Room for the whole answer at once: growing a text of many megabytes
    // step by step copies it again at every step. Room reserved beyond what
    // is written costs address space only.
    w.Reserve(w.Text().size() + rows * kListedRowBytes + 1024);
    AdviseHugePages(w.Text());
    // No slice is added once the walk is done.
    for (std::size_t j = 0; j < starts_.size(); ++j) {
      TSlice slice;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return slices_[j].done; });
        slice = std::move(slices_[j]);
      }
      for (const TLeftOutRow& row : slice.left_out) LogLeftOut(row);
      if (slice.failure) std::rethrow_exception(slice.failure);
      w.AppendElements(slice.text);
      // Its room serves a later slice: a new buffer's pages cost far more
      // to touch the first time than to write again.
      std::string buffer = slice.text.TakeText();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        appended_ = j + 1;
        spare_.push_back(std::move(buffer));
      }
      room_.notify_all();
    }
  }

 private:
  struct TSlice {
    TJSONWriter text;
    std::vector<TLeftOutRow> left_out;
    std::exception_ptr failure;
    bool done = false;
  };

  // The next slice can be taken: its end is known (the next start, or the
  // end of the walk), and few enough slices wait to be appended.
  bool NextIsReady() const {
    return next_ < appended_ + kMaxSlicesAhead && (next_ + 1 < starts_.size() || (walked_ && next_ < starts_.size()));
  }

  // Takes slices in order and reads each whole on `reader`. Stops after a
  // slice that failed: the listing ends there.
  void Work(TSliceReader& reader) noexcept {
    for (;;) {
      std::size_t j = 0;
      std::vector<TDBValue> params = query_.params;
      bool has_next = false;
      std::string buffer;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stopped_ || (walked_ && next_ >= starts_.size()) || NextIsReady(); });
        if (stopped_ || next_ >= starts_.size()) return;
        j = next_++;
        // The slice's bounds (see SliceSQL), copied while the walk may
        // still add starts.
        params[2] = starts_[j].date;
        params.emplace_back(static_cast<long long>(starts_[j].id));
        has_next = j + 1 < starts_.size();
        if (has_next) {
          params[1] = starts_[j + 1].date;
          params.emplace_back(static_cast<long long>(starts_[j + 1].id));
        }
        if (!spare_.empty()) {
          buffer = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      TSlice slice;
      bool finished = true;
      try {
        if (buffer.capacity() == 0) buffer.reserve(kRowsPerSlice * kListedRowBytes);
        slice.text = TJSONWriter::ForElements(elements_, std::move(buffer));
        reader.rows.Open(SliceSQL(has_next), std::move(params));
        const bool has_row = reader.rows.Step();
        finished = ListRows(
            reader.rows, has_row, fiscal_id_, marks_, slice.text,
            [&slice](TLeftOutRow row) { slice.left_out.push_back(std::move(row)); }, &stopped_);
        reader.rows.Close();
      } catch (...) {
        // Raised by the request thread when it comes to this slice.
        slice.failure = std::current_exception();
      }
      if (!finished) return;
      const bool failed = static_cast<bool>(slice.failure);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slice.done = true;
        slices_[j] = std::move(slice);
      }
      done_.notify_one();
      if (failed) return;
    }
  }

  // A slice's rows: those of the listing from the slice's start on (:p2 and
  // the first value after the filters'), above the next slice's start (:p1
  // and the value after that) or, for the last slice, down to the period's
  // start (:p1). Rows of one millisecond around a start are told apart by
  // their key, as the listing's order does.
  std::string SliceSQL(bool has_next) const {
    const std::size_t start_id = query_.params.size();
    std::string bounds = "\nAND ((`request_date` < :p2) OR (`ID` <= :p" + std::to_string(start_id) + "))";
    if (has_next) bounds += "\nAND ((`request_date` > :p1) OR (`ID` > :p" + std::to_string(start_id + 1) + "))";
    return query_.SQL(bounds);
  }

  const TListingQuery& query_;
  const std::string& fiscal_id_;
  const TRegisterMarks marks_;
  TDBRowReader& walk_;
  const bool walk_has_row_;
  TSliceReaders& readers_;
  TJSONWriter elements_;  // set before the workers start, then only read

  std::mutex mutex_;
  std::condition_variable done_;  // a slice is done
  std::condition_variable room_;  // a start was found, the walk ended, a slice was appended, or stop
  std::vector<TSliceStart> starts_;
  std::vector<TSlice> slices_;      // one per start
  bool walked_ = false;             // no more starts
  std::size_t next_ = 0;            // the next slice to take
  std::size_t appended_ = 0;        // slices in the answer
  std::vector<std::string> spare_;  // buffers of slices appended, for the next ones
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> workers_;
};

// The register's rows in the period, counted on the index up to `limit`.
std::size_t CountRowsUpTo(TDBConnection* connection, const std::vector<TDBValue>& params, std::size_t limit) {
  TDBQuery count(connection);
  DBQueryOpenWithParams(count,
                        "SELECT count(*) FROM (SELECT 1 FROM `operations` WHERE (`kkm_id` = :p0) AND (`request_date` "
                        "BETWEEN :p1 AND :p2) LIMIT " +
                            std::to_string(limit) + ")",
                        {params[0], params[1], params[2]});
  if (count.IsEmpty()) return 0;
  return static_cast<std::size_t>(std::max<int64_t>(0, count.FieldByName("count(*)").AsInteger()));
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
  const TDBValue period_end = request.period_end.value > 0 ? PeriodBound(request.period_end, 999) : TDBValue(Now());
  if (!request.fiscal_id.empty() &&
      std::find(commands.begin(), commands.end(), proto::message::COMMAND_TICKET) == commands.end()) {
    commands.push_back(proto::message::COMMAND_TICKET);
  }

  TListingQuery query;
  query.params = {TDBValue(kkm->ID), PeriodBound(request.period_start), period_end};
  query.filters = "\nAND (`command` IN (" + CommandListText(commands) + "))";
  if (request.transaction_id > 0) {
    query.filters += "\nAND (`ID` = :p" + std::to_string(query.params.size()) + ")";
    query.params.emplace_back(request.transaction_id);
  }
  if (request.shift_number > 0) {
    query.filters += "\nAND (`fr_shift_number` = :p" + std::to_string(query.params.size()) + ")";
    query.params.emplace_back(request.shift_number);
  }
  const TRegisterMarks marks = MarksOf(*kkm);

  // The read is set up (and a short listing's first row read) before
  // anything is written, so a query that cannot run is answered with the
  // error alone. A short listing is read by this thread on one connection;
  // a long one in slices by several readers (see TSlicedListing).
  const TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  TDBRowReader rows(connection.get());
  bool has_row = false;
  TSliceReaders readers;
  std::unique_ptr<TSliceReader> walker;
  bool walk_has_row = false;
  std::size_t row_bound = 0;
  try {
    // Each page of a listing is read once, and a listing may read far more
    // pages than the full cache holds: a small cache serves it as well, and
    // spares allocating (then freeing) megabytes of pages per listing.
    connection->SetCacheSize(kListingCachePages);
    // The rows of the register in the period, counted on the index: at
    // least as many as are listed. One row at most is listed by its key.
    const std::size_t probe = CountRowsUpTo(connection.get(), query.params, kSlicedFromRows);
    if (probe < kSlicedFromRows || request.transaction_id > 0) {
      row_bound = probe;
      rows.Open(query.SQL(), query.params);
      has_row = rows.Step();
    } else {
      // One reader walks the rows to cut the slices, the others read them.
      readers = PinnedReaders(kMaxSliceWorkers + 1);
      walker = std::move(readers.front());
      readers.erase(readers.begin());
      walker->rows.Open(SliceWalkSQL(), {query.params[0], query.params[1], query.params[2]});
      walk_has_row = walker->rows.Step();
    }
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("GetTransactionList exception [%s]: %s", {GetExceptionClassName(e), e.what()});
    SendResponse(EventTimeStamp, AResponse, rcDbError, 500);
    return;
  }

  const auto write_rows = [&](TJSONWriter& w) {
    if (!walker) {
      // Room for the whole answer at once (see TSlicedListing::WriteInto).
      w.Reserve(w.Text().size() + row_bound * kListedRowBytes + 1024);
      w.BeginArray();
      ListRows(rows, has_row, request.fiscal_id, marks, w, LogLeftOut, nullptr);
    } else {
      w.BeginArray();
      {
        TSlicedListing listing(query, request.fiscal_id, marks, walker->rows, walk_has_row, readers);
        listing.WriteInto(w);
      }
      // The readers' states of the journal are let go before the answer
      // is sent.
      walker.reset();
      readers.clear();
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
