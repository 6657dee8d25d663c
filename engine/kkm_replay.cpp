// CheckOfflineQueue: the replay of a register's offline queue.
//
// The rows a register completed offline are sent to the operator in the
// order they were made, each with the request number it was journaled
// with; the answer is stored in the row. The register goes back online only
// when no row is left. The rows to send are read into memory before the
// first is sent, so no result set stays open on the register's connection
// while the exchanges write answers through it.
#include <exception>
#include <string>
#include <vector>

#include "engine/uKKM.h"

using proto::message::TRequest;
using proto::message::TResponse;

namespace {

struct TQueuedRow {
  int64_t id = 0;
  uint16_t req_num = 0;
  std::string request_data;
};

}  // namespace

bool TKKMObject::CheckOfflineQueue(bool OneTransaction, const std::function<bool()>& Terminated,
                                   const std::function<int32_t()>& Waiting) {
  if (!is_offline || is_invalid_token) return false;
  WriteKKMLogFmt("Method [CheckOfflineQueue] for kkm_ofd_id = %d, is_offline: %s, is_invalid_token: %s",
                 {ofd_id, is_offline, is_invalid_token});
  const uint32_t ticket = GetQueueID();
  if (!WaitForQueue(ticket)) {
    ClearQueueID(ticket);
    return false;
  }
  bool gave_way = false;
  try {
    std::vector<TQueuedRow> rows;
    try {
      TDBQuery query(&RequireConnection(FDConnection.get()));
      DBQueryOpenWithParams(query,
                            "SELECT `ID`, `req_num`, `request_data` FROM `operations` WHERE (`kkm_id` = :p0) AND "
                            "(`is_processed` = 0) AND (`is_offline` = 1)  ORDER BY `request_date`, `ID`;",
                            {ID});
      for (; !query.Eof(); query.Next()) {
        TQueuedRow row;
        row.id = query.FieldByName("ID").AsInteger();
        row.req_num = static_cast<uint16_t>(query.FieldByName("req_num").AsInteger());
        row.request_data = query.FieldByName("request_data").AsBytes();
        rows.push_back(std::move(row));
      }
    } catch (const std::exception& e) {
      WriteKKMLogFmt("CheckOfflineQueue exception <query>: [%s] %s", {GetExceptionClassName(e), e.what()});
      ClearQueueID(ticket);
      return false;
    }

    const size_t total = rows.size();
    size_t processed = 0;
    // No pause between rows: what a pause would let in (an operation that
    // wants the register, a shutdown) is asked for before every row instead.
    for (const TQueuedRow& row : rows) {
      if (Terminated && Terminated()) {
        WriteKKMLog("[CheckOfflineQueue] <break>: TThread.CurrentThread.CheckTerminated");
        break;
      }
      // Without a counter of our own, our own ticket is in the queue too.
      const int32_t waiting = Waiting ? Waiting() : GetOperationQueueLength() - 1;
      if (waiting > 0) {
        // Counted as the queue would hold them: our ticket and theirs.
        WriteKKMLogFmt("[CheckOfflineQueue] <break>: FOperationQueue.Count = %d", {waiting + 1});
        gave_way = true;
        break;
      }
      bool failed = false;
      try {
        TRequest request;
        request.LoadFromString(row.request_data);
        request.service().set_has_offline_period();
        request.set_has_service();
        // A row journaled without a number takes one now and keeps it, so
        // that every later attempt is sent under the same number.
        uint16_t number = row.req_num;
        if (number == 0) {
          number = TakeRequestNumber(0);
          TDBQuery update(&RequireConnection(FDConnection.get()));
          update.SQL = AdaptSQLQuotes("UPDATE `operations` SET `req_num` = :p0 WHERE `ID` = :p1;");
          update.SetParams({static_cast<int>(number), static_cast<long long>(row.id)});
          update.ExecSQL();
        }
        TResponse response;
        const TResultRecord result =
            SendRequest(request, response, emptyKKMOperator, static_cast<int32_t>(row.id), number);
        if (result.ResultCode != rcOk) throw EBrevantoException(result.ResultCode, result.ResultText);
        ++processed;
      } catch (const std::exception& e) {
        WriteKKMLogFmt("CheckOfflineQueue exception <SendRequest> [%s]: %s", {GetExceptionClassName(e), e.what()});
        failed = true;
      }
      if (failed || OneTransaction) break;
    }
    if (total > 0) {
      WriteKKMLogFmt("CheckOfflineQueue rows processed: %d / %d",
                     {static_cast<unsigned long long>(processed), static_cast<unsigned long long>(total)});
    }
    if (total == 0 || processed == total) {
      WriteKKMLog("CheckOfflineQueue: KKM returned from offline mode.");
      offline_start_date = TDateTime();
      is_offline = false;
    }
  } catch (...) {
    // The ticket is given back on every path, or the register's queue
    // stalls; the error goes on.
    ClearQueueID(ticket);
    throw;
  }
  ClearQueueID(ticket);
  return gave_way;
}
