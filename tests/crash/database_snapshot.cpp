/*
 * Finds the single ".db" file in an application folder, registers a named connection definition
 * for it with the project's database layer, and fills a DatabaseSnapshot by running three queries
 * in turn: the integrity check, the register table and the operations journal. Register rows are
 * parsed from stored JSON into cents. Journal rows carry their request_data decoded by
 * DecodeDocument, which the ledger operator also uses on the requests it receives. Failures do not
 * escape; they land as text in the snapshot's or a row's error field, and file anchors are
 * released whether or not the read succeeded.
 */
#include "tests/crash/database_snapshot.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "foundation/db_connection.h"
#include "foundation/db_key.h"
#include "protocol/proto_message.h"

namespace brevanto::crash {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefinition = "CrashTestSnapshot";
constexpr int kAmountsTaken = 2;
constexpr int kAmountsChange = 3;

// Bills are whole units and coins hundredths, so 12 bills and 34 coins give 1234 cents.
Cents MoneyCents(const proto::common::TMoney& money) {
  return static_cast<Cents>(money.bills()) * 100 + static_cast<Cents>(money.coins());
}

// The service's database: the one "*.db" file of its application folder.
std::string FindDatabase(const std::string& app_folder, std::string& error) {
  std::string found;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable folder into an empty loop instead of an
  // exception; its message is appended to the error below.
  for (const auto& entry : fs::directory_iterator(app_folder, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".db") continue;
    // A second match returns an empty path, which tells ReadDatabase to stop before opening
    // anything.
    if (!found.empty()) {
      error = "more than one database file in " + app_folder;
      return std::string();
    }
    found = entry.path().string();
  }
  if (found.empty()) error = "no database file in " + app_folder + (ec ? " (" + ec.message() + ")" : "");
  return found;
}

// Every key but offline_ticket_number is required. The first missing key, wrong type or bad array
// throws; its message goes to parse_error, fields read before it keep their values and later ones
// stay at their defaults.
RegisterRow ReadRegister(int64_t id, const std::string& text) {
  RegisterRow row;
  row.id = id;
  try {
    const auto json = nlohmann::json::parse(text);
    row.ofd_id = json.at("ofd_id").get<uint32_t>();
    row.shift_state = json.at("shift_state").get<int>();
    row.fr_shift_number = json.at("fr_shift_number").get<int64_t>();
    row.shift_document_number = json.at("shift_document_number").get<int64_t>();
    row.cash_sum = ToCents(json.at("cash_sum").get<double>());
    row.revenue = ToCents(json.at("revenue").get<double>());
    const auto& sums = json.at("non_nullable_sums");
    // The stored array must have exactly as many entries as the row's fixed array.
    if (!sums.is_array() || sums.size() != row.non_nullable_sums.size()) {
      throw std::runtime_error("non_nullable_sums is not an array of four amounts");
    }
    for (std::size_t i = 0; i < sums.size(); ++i) row.non_nullable_sums[i] = ToCents(sums[i].get<double>());
    row.is_offline = json.at("is_offline").get<bool>();
    row.offline_ticket_number = json.value("offline_ticket_number", int64_t{0});
  } catch (const std::exception& e) {
    row.parse_error = e.what();
  }
  return row;
}

// Each query lives in its own block, so only one is open at a time. An exception from any of them
// reaches ReadDatabase's handler, leaving the rows read so far in the snapshot.
void ReadAll(TDBConnection& connection, DatabaseSnapshot& snapshot) {
  {
    TDBQuery query(&connection);
    query.SQL = "PRAGMA integrity_check";
    query.Open();
    for (query.First(); !query.Eof(); query.Next()) {
      // Separators go only between rows, so a single "ok" row stays exactly "ok".
      if (!snapshot.integrity.empty()) snapshot.integrity += "\n";
      snapshot.integrity += query.FieldByName("integrity_check").AsString();
    }
  }
  {
    TDBQuery query(&connection);
    query.SQL = "SELECT \"ID\", \"Object\" FROM \"TKKMObject\" ORDER BY \"ID\"";
    query.Open();
    for (query.First(); !query.Eof(); query.Next()) {
      snapshot.registers.push_back(
          ReadRegister(query.FieldByName("ID").AsInteger(), query.FieldByName("Object").AsString()));
    }
  }
  TDBQuery query(&connection);
  query.SQL =
      "SELECT \"ID\", \"kkm_id\", \"command\", \"fr_shift_number\", \"shift_document_number\", \"is_offline\", "
      "\"is_processed\", \"req_num\", \"request_data\" FROM \"operations\" ORDER BY \"ID\"";
  query.Open();
  for (query.First(); !query.Eof(); query.Next()) {
    JournalRow row;
    row.id = query.FieldByName("ID").AsInteger();
    row.kkm_id = query.FieldByName("kkm_id").AsInteger();
    row.command = static_cast<int>(query.FieldByName("command").AsInteger());
    row.shift = query.FieldByName("fr_shift_number").AsInteger();
    row.document = query.FieldByName("shift_document_number").AsInteger();
    row.is_offline = query.FieldByName("is_offline").AsBoolean();
    row.is_processed = query.FieldByName("is_processed").AsBoolean();
    row.req_num = query.FieldByName("req_num").AsInteger();
    const TDBValue& data = query.FieldByName("request_data");
    // A NULL column is recorded as a decode error and leaves decoded false, so such rows can be
    // told apart from undecodable bytes.
    if (data.IsNull()) {
      row.decode_error = "request_data is NULL";
    } else {
      row.decoded = DecodeDocument(data.AsBytes(), row.request, row.decode_error);
    }
    snapshot.journal.push_back(std::move(row));
  }
}

}  // namespace

// Rounding rather than truncating matters: 19.99 * 100.0 is 1998.9999999999998 in binary, which
// llround makes 1999 where a plain cast would give 1998.
Cents ToCents(double amount) { return static_cast<Cents>(std::llround(amount * 100.0)); }

// Only the fields of the decoded command are written, so the caller should pass a fresh Document.
// Any command that decodes returns true, even one not handled below.
bool DecodeDocument(const std::string& bytes, Document& document, std::string& error) {
  namespace msg = proto::message;
  try {
    msg::TRequest request;
    request.LoadFromString(std::string_view(bytes));
    document.command = request.command();
    switch (request.command()) {
      case msg::COMMAND_TICKET: {
        const auto& ticket = request.ticket();
        document.operation = ticket.operation();
        document.shift = ticket.fr_shift_number();
        document.document = ticket.shift_document_number();
        const auto& amounts = ticket.amounts();
        document.total = MoneyCents(amounts.total());
        // Taken and change count only when present in the message. Taken 1000 and change 250 keep
        // 750, which is +750 cash for a sale and -750 for a sale's return.
        const Cents taken = amounts.GetFieldHasValue(kAmountsTaken) ? MoneyCents(amounts.taken()) : 0;
        const Cents change = amounts.GetFieldHasValue(kAmountsChange) ? MoneyCents(amounts.change()) : 0;
        document.cash_kept = taken - change;
        // Only a sale and a purchase return bring money in; every other operation is treated as
        // money going out.
        const bool money_in = document.operation == proto::common::OPERATION_SELL ||
                              document.operation == proto::common::OPERATION_BUY_RETURN;
        document.cash_change = money_in ? document.cash_kept : -document.cash_kept;
        document.revenue_change = money_in ? document.total : -document.total;
        document.offline_number = ticket.has_offline_ticket_number() ? ticket.offline_ticket_number() : 0;
        break;
      }
      case msg::COMMAND_MONEY_PLACEMENT: {
        const auto& placement = request.money_placement();
        document.operation = placement.operation();
        document.shift = placement.fr_shift_number();
        document.document = static_cast<uint32_t>(placement.printed_document_number());
        document.total = MoneyCents(placement.sum());
        document.cash_change =
            document.operation == proto::report::MONEY_PLACEMENT_DEPOSIT ? document.total : -document.total;
        break;
      }
      case msg::COMMAND_CLOSE_SHIFT: {
        const auto& close = request.close_shift();
        document.shift = close.fr_shift_number();
        document.document = static_cast<uint32_t>(close.printed_document_number());
        const auto& z = close.z_report();
        document.z_cash = MoneyCents(z.cash_sum());
        const Cents revenue = MoneyCents(z.revenue().sum());
        // The Z report stores revenue as a magnitude with a sign flag; this restores the signed
        // value, the inverse of what the ledger operator writes.
        document.z_revenue = z.revenue().is_negative() ? -revenue : revenue;
        break;
      }
      case msg::COMMAND_REPORT:
        // An X report numbers no document, so only its shift is kept.
        document.shift = request.report().zx_report().shift_number();
        break;
      default:
        break;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

DatabaseSnapshot ReadDatabase(const std::string& app_folder) {
  DatabaseSnapshot snapshot;
  snapshot.path = FindDatabase(app_folder, snapshot.error);
  // Without a single database file no connection definition is registered, and the snapshot
  // carries FindDatabase's error.
  if (snapshot.path.empty()) return snapshot;
  try {
    TDBConnectionDef def;
    def.Name = kDefinition;
    def.Database = snapshot.path;
    def.Password = DBPasswordForFile(snapshot.path);
    DBAddConnectionDef(def);
    {
      // The connection lives in an inner block so it is destroyed before the anchors are released
      // below.
      TDBConnection connection(kDefinition);
      ReadAll(connection, snapshot);
    }
  } catch (const std::exception& e) {
    // A read failure overwrites the error, while any rows already read stay in the snapshot.
    snapshot.error = std::string("cannot read ") + snapshot.path + ": " + e.what();
  }
  // The layer keeps one idle connection per file; the service must find none.
  DBReleaseFileAnchors();
  return snapshot;
}

}  // namespace brevanto::crash
