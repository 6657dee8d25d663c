// The journal table `operations`: one row per fiscal request of a register,
// with its answer once there is one. It is the register's offline queue
// (rows not processed and completed offline), the source of reprints and
// the reference of the clock check.
//
// request_date and response_date are bound as date-times, which the database
// layer stores as the text "yyyy-mm-dd hh:nn:ss.zzz" (local time): one form
// for inserts, comparisons and ordering alike, which sorts in time order.
// Rows of equal request_date are ordered by their ID.
#include <exception>
#include <string>
#include <vector>

#include "engine/uKKM.h"

namespace {

const char* const kKeyType[] = {"INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL", "BIGSERIAL PRIMARY KEY NOT NULL",
                                "INT PRIMARY KEY AUTO_INCREMENT NOT NULL"};
const char* const kDateType[] = {"DATETIME", "TIMESTAMP", "DATETIME"};
const char* const kBlobType[] = {"BLOB", "BYTEA", "BLOB"};

std::string TypeText(const char* const (&types)[3], TDBDriverID kind) {
  return kind <= diMySQL ? types[kind] : "";
}

const char* LastInsertFunction(TDBDriverID kind) {
  switch (kind) {
    case diPostgreSQL: return "LASTVAL";
    case diMySQL: return "LAST_INSERT_ID";
    default: return "last_insert_rowid";
  }
}

// The journal's `operation` column: the receipt's or the money placement's
// operation, else 0.
uint8_t JournalOperation(const proto::message::TRequest& request) {
  switch (request.command()) {
    case proto::message::COMMAND_TICKET: return static_cast<uint8_t>(request.ticket().operation());
    case proto::message::COMMAND_MONEY_PLACEMENT: return static_cast<uint8_t>(request.money_placement().operation());
    default: return 0;
  }
}

// "yyyy-mm-dd hh:nn:ss.zzz".
std::string FormatLogDateTime(TDateTime dt) {
  std::string text = FormatISODateTime(dt);
  text[10] = ' ';
  return text;
}

// Every query of a register's journal starts with its `kkm_id`: without
// these, the clock check and the offline-queue look-up of every receipt
// would read the whole table, and a receipt would slow down with every row
// ever journaled. Made at every start, so files made before they existed
// get them too. A missing index costs speed only, so a failure is logged
// and the start goes on.
void CreateOperationsIndexes(TDBConnection& connection) {
  static const char* const kIndexes[] = {
      // The clock check and the journal listings (by period).
      "CREATE INDEX IF NOT EXISTS `operations_kkm_date` ON `operations` (`kkm_id`, `request_date`)",
      // The offline queue, oldest first.
      "CREATE INDEX IF NOT EXISTS `operations_kkm_queue` ON `operations` "
      "(`kkm_id`, `is_processed`, `is_offline`, `request_date`)",
      // Reprints of one document (newest first), and the rows of one shift
      // for its report.
      "CREATE INDEX IF NOT EXISTS `operations_kkm_document` ON `operations` "
      "(`kkm_id`, `fr_shift_number`, `shift_document_number`, `request_date`)",
      // The counts of a register's documents by kind over its whole life.
      "CREATE INDEX IF NOT EXISTS `operations_kkm_command` ON `operations` (`kkm_id`, `command`, `operation`)",
  };
  for (const char* sql : kIndexes) {
    try {
      TDBQuery query(&connection);
      DBExecSQL(query, sql);
    } catch (const std::exception& e) {
      WriteMainLogFmt("CheckOperationsTable error [%s]: %s", {GetExceptionClassName(e), e.what()}, ltError);
    }
  }
}

}  // namespace

TDBConnection& RequireConnection(TDBConnection* connection) {
  if (connection == nullptr) throw EDBError("The register holds no database connection");
  return *connection;
}

bool CheckOperationsTable(TDBConnection& connection) {
  bool result = false;
  try {
    const TDBDriverID kind = GetConnectionDBDriver(connection);
    TDBQuery query(&connection);
    query.AddLine("CREATE TABLE IF NOT EXISTS `operations` (");
    query.AddLine("`ID` " + TypeText(kKeyType, kind) + ", ");
    query.AddLine("`request_date` " + TypeText(kDateType, kind) + ", ");
    query.AddLine("`response_date` " + TypeText(kDateType, kind) + ", ");
    query.AddLine("`command` INTEGER, ");
    query.AddLine("`operation` INTEGER, ");
    query.AddLine("`kkm_id` INTEGER, ");
    query.AddLine("`fr_shift_number` INTEGER, ");
    query.AddLine("`shift_document_number` INTEGER, ");
    query.AddLine("`is_offline` INTEGER, ");
    query.AddLine("`is_processed` INTEGER, ");
    query.AddLine("`request_data` " + TypeText(kBlobType, kind) + ", ");
    query.AddLine("`response_data` " + TypeText(kBlobType, kind) + " ");
    query.AddLine(");");
    DBQueryExec(query);
    result = true;
  } catch (const std::exception& e) {
    WriteMainLogFmt("CheckOperationsTable error [%s]: %s", {GetExceptionClassName(e), e.what()}, ltError);
  }
  try {
    // Tables made before the column existed get it here.
    TDBQuery query(&connection);
    DBExecSQL(query, "ALTER TABLE `operations` ADD COLUMN `req_num` INTEGER DEFAULT 0");
  } catch (const std::exception&) {
    // From the second start on the column exists and the statement fails:
    // that is expected and says nothing about the table.
  }
  CreateOperationsIndexes(connection);
  return result;
}

int64_t TKKMObject::SaveRequest(const proto::message::TRequest& Request, bool IsOffline, uint16_t ReqNum) {
  WriteKKMLogFmt("Method [SaveRequest] for kkm_ofd_id = %d", {ofd_id});
  if (Request.command() == proto::message::COMMAND_SYSTEM) return 0;
  const std::string bytes = Request.SaveToString();  // an encoding error is the caller's
  try {
    TDBQuery query(&RequireConnection(FDConnection.get()));
    query.AddLine("INSERT INTO `operations` (");
    query.AddLine("`request_date`, ");
    query.AddLine("`command`, ");
    query.AddLine("`operation`, ");
    query.AddLine("`is_offline`, ");
    query.AddLine("`is_processed`, ");
    query.AddLine("`kkm_id`, ");
    query.AddLine("`fr_shift_number`, ");
    query.AddLine("`shift_document_number`, ");
    query.AddLine("`req_num`, ");
    query.AddLine("`request_data` ");
    query.AddLine(") VALUES (:p0, :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9); ");
    query.SetParams({ClockNow(), static_cast<int>(Request.command()), static_cast<int>(JournalOperation(Request)),
                     IsOffline ? 1 : 0, 0, ID, fr_shift_number, shift_document_number, static_cast<int>(ReqNum),
                     TDBBlob{bytes}});
    DBQueryExec(query);
    TDBQuery id_query(FDConnection.get());
    DBQueryOpen(id_query, std::string("SELECT ") + LastInsertFunction(GetConnectionDBDriver(*FDConnection)) +
                              "() as inserted_id;");
    return id_query.FieldByName("inserted_id").AsInteger();
  } catch (const std::exception& e) {
    WriteKKMLogFmt("SaveRequest insert error [%s]: %s", {GetExceptionClassName(e), e.what()});
    return -1;
  }
}

bool TKKMObject::SaveResponse(int64_t JournalID, const proto::message::TResponse& Response,
                              const proto::message::TRequest* Request) {
  WriteKKMLogFmt("Method [SaveResponse] for kkm_ofd_id = %d", {ofd_id});
  // An encoding error is the caller's.
  const std::string bytes = Response.SaveToString();
  const std::string request_bytes = Request ? Request->SaveToString() : std::string();
  try {
    TDBQuery query(&RequireConnection(FDConnection.get()));
    std::string sql = "UPDATE `operations` SET `response_date` = :p0, `is_processed` = :p1, `response_data` = :p2";
    std::vector<TDBValue> params{ClockNow(), 1, TDBBlob{bytes}};
    if (Request) {
      sql += ", `request_data` = :p3";
      params.emplace_back(TDBBlob{request_bytes});
    }
    sql += " WHERE `ID` = :p" + std::to_string(params.size()) + ";";
    params.emplace_back(static_cast<long long>(JournalID));
    query.SQL = AdaptSQLQuotes(sql);
    query.SetParams(std::move(params));
    return query.ExecSQL() > 0;
  } catch (const std::exception& e) {
    WriteKKMLogFmt("SaveResponse insert error [%s]: %s", {GetExceptionClassName(e), e.what()});
    return false;
  }
}

void TKKMObject::RewriteJournalRow(int64_t JournalID, const proto::message::TRequest& Request,
                                   const proto::message::TResponse* Response) {
  const std::string request_bytes = Request.SaveToString();
  TDBQuery query(FDConnection.get());
  if (Response) {
    query.SQL = AdaptSQLQuotes(
        "UPDATE `operations` SET `request_data` = :p0, `is_offline` = 0, `is_processed` = 1, "
        "`response_date` = :p1, `response_data` = :p2 WHERE `ID` = :p3;");
    query.SetParams(
        {TDBBlob{request_bytes}, ClockNow(), TDBBlob{Response->SaveToString()}, static_cast<long long>(JournalID)});
  } else {
    query.SQL = AdaptSQLQuotes(
        "UPDATE `operations` SET `request_data` = :p0, `is_offline` = 1, `is_processed` = 0 WHERE `ID` = :p1;");
    query.SetParams({TDBBlob{request_bytes}, static_cast<long long>(JournalID)});
  }
  if (query.ExecSQL() <= 0) throw EDBError("The journal row written ahead is missing");
}

bool TKKMObject::IsCorrectInternalDateTime() {
  try {
    TDBQuery query(&RequireConnection(FDConnection.get()));
    DBQueryOpenWithParams(query, "SELECT * FROM `operations` WHERE `kkm_id` = :p0 AND `request_date` > :p1",
                          {ID, ClockNow()});
    return query.IsEmpty();
  } catch (const std::exception& e) {
    WriteKKMLogFmt("IsCorrectInternalDateTime Exception: [%s] %s", {GetExceptionClassName(e), e.what()});
    return false;
  }
}

TDateTime TKKMObject::GetOfflineQueueStartDate(const std::string& AFrom, bool* AFailed, int64_t AExcludeID) {
  if (AFailed) *AFailed = false;
  WriteKKMLogFmt("Method [GetOfflineQueueStartDate] [from: %s] for kkm_ofd_id = %d", {AFrom, ofd_id});
  ResetIdleTime(60000);
  TDateTime result;
  try {
    TDBQuery query(&RequireConnection(FDConnection.get()));
    DBQueryOpenWithParams(query,
                          "SELECT request_date FROM `operations` WHERE (`kkm_id` = :p0) AND (`is_processed` = 0) "
                          "AND (`is_offline` = 1) AND (`ID` <> :p1) ORDER BY `request_date`, `ID` LIMIT 1",
                          {ID, static_cast<long long>(AExcludeID)});
    if (!query.IsEmpty()) result = query.FieldByName("request_date").AsDateTime();
  } catch (const std::exception& e) {
    if (AFailed) *AFailed = true;
    WriteKKMLogFmt("GetOfflineQueueStartDate [from: %s] exception: [%s] %s",
                   {AFrom, GetExceptionClassName(e), e.what()});
  }
  ResetIdleTime(0);
  WriteKKMLogFmt("GetOfflineQueueStartDate [from %s] result: %s", {AFrom, FormatLogDateTime(result)});
  return result;
}

TResultRecord TKKMObject::GetOperationData(uint32_t fr_shift_number_value, uint32_t shift_document_number_value,
                                           proto::message::TRequest& Request,
                                           proto::message::TResponse& Response) {
  TResultRecord result;
  WriteKKMLogFmt("Method [GetOperationData] for kkm_ofd_id = %d", {ofd_id});
  result.ResultCode = rcOperationNotFound;
  if (!FDConnection) return result;
  TDBQuery query(FDConnection.get());
  try {
    // The newest row first; rows written in the same millisecond by ID.
    DBQueryOpenWithParams(query,
                          "SELECT * FROM `operations` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1) AND "
                          "(`shift_document_number` = :p2) ORDER BY `request_date` DESC, `ID` DESC",
                          {ID, static_cast<long long>(fr_shift_number_value),
                           static_cast<long long>(shift_document_number_value)});
  } catch (const std::exception&) {
    return result;
  }
  WriteKKMLogFmt("GetOperationData found operations: %d", {static_cast<long long>(query.RecordCount())});
  if (!query.IsEmpty()) {
    auto load = [&](const char* column, proto::TAbstractProtoBufClass& message) {
      const TDBValue& value = query.FieldByName(column);
      if (value.IsNull()) return;
      try {
        message.LoadFromString(value.AsBytes());
        result.ResultCode = rcOk;
      } catch (const std::exception& e) {
        result.ResultCode = rcDbError;
        WriteKKMLogFmt("GetOperationData error [%s]: %s", {GetExceptionClassName(e), e.what()});
      }
    };
    load("request_data", Request);
    load("response_data", Response);
  }
  WriteKKMLogFmt("GetOperationData result: %s", {ResponseText[result.ResultCode]});
  return result;
}
