/*
 * Saves objects and operator records as one compact JSON text per table row, and reads them back
 * with the row key restored as "ID". The save routines choose insert or update from the ID and
 * pass closures to InsertRow or UpdateRow. Those check the table name, build the stored text, run
 * the statement and turn any exception into a logged false. Readers scan the whole table and
 * rebuild each row through RowObject. Every routine opens its query through a TDBQueryScope that
 * is given FreeAfter.
 */
#include "foundation/db_objects.h"

#include <cstdint>
#include <utility>

namespace {

// `format` must hold two %s, filled with the exception's class name and then its message; the
// entry goes to the database log at error level.
void LogDBError(const char* format, const std::exception& e) {
  WriteLogFmt(DBLogFileName(), format, {GetExceptionClassName(e), std::string(e.what())}, ltError);
}

// The name is placed into the SQL between backticks, because a table name cannot be a bound
// parameter, so it is checked before any statement text is built.
std::string CheckedTableName(const std::string& table_name) {
  if (!IsValidDBTableName(table_name)) throw EDBError("Invalid table name [" + table_name + "]");
  return table_name;
}


// A row's JSON with "ID" set from the key column as its last member.
// Throws when the text is no JSON object.
TJSONValue RowObject(const TDBQuery& query) {
  TJSONValue object = ParseJSON(query.FieldByName("Object").AsString());
  if (!object.is_object()) {
    throw EJSONConvertError(std::string("JSON object expected but ") + JSONKindName(object) + " found");
  }
  DBPutRowID(object, query.FieldByName("ID").AsInteger());
  return object;
}

}  // namespace

void DBPutRowID(TJSONValue& object, int64_t id) {
  // Erasing first makes the assignment add the member at the end instead of replacing it where it
  // stood, so every loaded object has "ID" as its last member.
  object.erase("ID");
  object["ID"] = id;
}

std::string DBStoredJSONFromText(const std::string& json_text) { return DBStoredJSONFromTree(ParseJSON(json_text)); }

std::string DBStoredJSONFromTree(TJSONValue tree) {
  // Only an object can carry the member; an array or a scalar tree is written unchanged.
  if (tree.is_object()) tree.erase("ID");
  return WriteJSON(tree, false);
}

namespace {

// Narrows a new row key into an object's key member.
void StoreKey(int64_t key, int32_t& id) {
  // Example: key 2147483648 throws here, InsertRow's catch logs it and returns false, and the
  // object's ID keeps its old value.
  if (key < INT32_MIN || key > INT32_MAX) {
    throw EDBError("Row key " + std::to_string(key) + " does not fit the object's ID");
  }
  id = static_cast<int32_t>(key);
}

// The insert of DBObjectSave and DBOperatorSave. `make_json` reads an
// object that only the calling thread holds; `set_key` takes the new row's key, read on the same
// connection right after the insert so that nothing can come between them.
bool InsertRow(TDBConnectionPtr& connection, const std::string& table_name,
               const std::function<std::string()>& make_json, const std::function<void(int64_t)>& set_key,
               const char* log_name, bool FreeAfter) {
  if (!connection) return false;
  TDBQueryScope scope(connection, FreeAfter);
  TDBQuery& query = scope.query();
  try {
    const std::string table = CheckedTableName(table_name);
    // Only SQLite connections open; others fail here, before any write.
    if (GetConnectionDBDriver(*connection) != diSQLite) throw EDBError("Unsupported database kind");
    // The JSON is built only after the name and driver checks pass, so a rejected call never reads
    // the object.
    const std::string stored = make_json();
    query.SQL = "INSERT INTO `" + table + "` (`Object`) VALUES (:p0);";
    query.SetParam("p0", stored);
    DBQueryExec(query);
    // The key of this connection's last insert: no statement between the
    // insert and this read can fail and leave the object without its key.
    set_key(connection->LastInsertRowID());
    return true;
  } catch (const std::exception& e) {
    LogDBError((std::string(log_name) + " exception [%s] %s").c_str(), e);
    return false;
  }
}

bool UpdateRow(TDBConnectionPtr& connection, const std::string& table_name, int64_t id,
               const std::function<std::string()>& make_json, const char* log_name, bool FreeAfter) {
  if (!connection) return false;
  TDBQueryScope scope(connection, FreeAfter);
  TDBQuery& query = scope.query();
  try {
    const std::string table = CheckedTableName(table_name);
    query.SQL = "UPDATE `" + table + "` SET `Object` = :p0 WHERE `ID` = :p1 ;";
    query.SetParam("p1", static_cast<long long>(id));
    std::string stored;
    // A failing conversion is logged with its own "parse" wording and then treated like an empty
    // result: false, with no statement run.
    try {
      stored = make_json();
    } catch (const std::exception& e) {
      LogDBError((std::string(log_name) + " parse exception [%s] %s").c_str(), e);
      stored.clear();
    }
    if (stored.empty()) return false;
    query.SetParam("p0", stored);
    query.SQL = AdaptSQLQuotes(query.SQL);
    if (query.ExecSQL() == 0) {
      // Nothing was stored: say so instead of reporting success.
      WriteLogFmt(DBLogFileName(), std::string(log_name) + ": no row with ID %d in table %s",
                  {static_cast<long long>(id), table}, ltError);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    LogDBError((std::string(log_name) + " exception [%s] %s").c_str(), e);
    return false;
  }
}

}  // namespace

bool DBObjectUpdate(TDBConnectionPtr& connection, TSimpleDBClass* object, bool FreeAfter) {
  if (!connection || object == nullptr) return false;
  const std::string table = object->ClassName();
  const int32_t id = object->ID;
  WriteMainLogFmt("DBObjectUpdate: %d", {id}, ltInfo);
  return UpdateRow(
      connection, table, id, [object] { return DBStoredJSON(*object); }, "DBObjectUpdate", FreeAfter);
}

bool DBObjectSave(TDBConnectionPtr& connection, TSimpleDBClass* object, bool FreeAfter) {
  if (!connection || object == nullptr) return false;
  WriteMainLogFmt("DBObjectSave: %d", {object->ID}, ltInfo);
  // Any nonzero ID, negative ones included, means an existing row; only 0 inserts.
  if (object->ID != 0) return DBObjectUpdate(connection, object, FreeAfter);
  return InsertRow(
      connection, object->ClassName(), [object] { return DBStoredJSON(*object); },
      [object](int64_t key) { StoreKey(key, object->ID); }, "DBObjectSave", FreeAfter);
}

bool DBObjectListLoad(TDBConnectionPtr& connection, const std::string& table_name, TJSONValue& list,
                      bool FreeAfter) {
  // Reset first, so every false return leaves an empty array rather than the caller's earlier
  // content.
  list = TJSONValue::array();
  TDBQueryScope scope(connection, FreeAfter);
  TDBQuery& query = scope.query();
  try {
    DBQueryOpen(query, "SELECT * FROM `" + CheckedTableName(table_name) + "`");
  } catch (const std::exception& e) {
    // A wrong key or a damaged file must not look like an empty table.
    LogDBError("DBObjectListLoad exception [%s] %s", e);
    return false;
  }
  // An empty table also returns false with an empty array, like a failed query, but it writes no
  // log line.
  if (query.IsEmpty()) return false;
  for (query.First(); !query.Eof(); query.Next()) {
    try {
      // A row that cannot be parsed is logged and left out while the result stays true, so `list`
      // can hold fewer entries than the table has rows.
      list.push_back(RowObject(query));
    } catch (const std::exception& e) {
      LogDBError("DBObjectListLoad deserialization exception [%s] %s", e);
    }
  }
  return true;
}

bool DBOperatorUpdate(TDBConnectionPtr& connection, const TKKMOperator& record, bool FreeAfter) {
  if (!connection) return false;
  // The conversion reads this local copy rather than the caller's record.
  const TKKMOperator copy = record;
  return UpdateRow(
      connection, "TKKMOperator", copy.ID, [&copy] { return DBStoredJSON(copy); }, "DBOperatorUpdate", FreeAfter);
}

bool DBOperatorSave(TDBConnectionPtr& connection, TKKMOperator& record, bool FreeAfter) {
  if (!connection) return false;
  // An operator with ID 0 or below is inserted, whereas DBObjectSave inserts only when the ID is
  // 0.
  if (record.ID >= 1) return DBOperatorUpdate(connection, record, FreeAfter);
  const TKKMOperator copy = record;
  return InsertRow(
      connection, "TKKMOperator", [&copy] { return DBStoredJSON(copy); },
      [&record](int64_t key) { StoreKey(key, record.ID); }, "DBOperatorSave", FreeAfter);
}

// Values of different kinds never match, and null, arrays and objects never match anything, not
// even themselves. Examples: 1.0 and 1 are equal through double. Unsigned 5 and signed 5 are
// equal. Signed -1 and unsigned 18446744073709551615 are not equal, because the negative side
// fails the sv >= 0 test.
bool DBJSONValuesEqual(const TJSONValue& a, const TJSONValue& b) {
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // One side may exceed the signed range; compare through the signed side.
      const TJSONValue& u = a.is_number_unsigned() ? a : b;
      const TJSONValue& s = a.is_number_unsigned() ? b : a;
      int64_t sv = s.get<int64_t>();
      return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  return false;
}

bool DBOperatorGetByField(TDBConnectionPtr& connection, TKKMOperator& record, const std::string& field_name,
                          const TJSONValue& value, bool FreeAfter) {
  // Cleared first, so every false return, including a failed query, leaves a default record.
  record = TKKMOperator{};
  if (!connection) return false;
  TDBQueryScope scope(connection, FreeAfter);
  TDBQuery& query = scope.query();
  try {
    DBQueryOpen(query, "SELECT * FROM `TKKMOperator`;");
  } catch (const std::exception& e) {
    WriteMainLogFmt("DBOperatorGetByField exception : [%s] %s", {GetExceptionClassName(e), std::string(e.what())},
                    ltInfo);
    return false;
  }
  // A full scan in table order; the first matching row ends it, so later rows with the same value
  // are never seen.
  for (query.First(); !query.Eof(); query.Next()) {
    try {
      TJSONValue object = RowObject(query);
      const TJSONValue* member = FindJSONMember(object, field_name);
      if (member == nullptr || !DBJSONValuesEqual(*member, value)) continue;
      // Filling a local first keeps `record` cleared if FromJSONTree throws part way through.
      TKKMOperator found{};
      FromJSONTree(object, found);
      record = found;
      return true;
    } catch (const std::exception& e) {
      // A damaged row must not hide the operators stored after it.
      WriteMainLogFmt("DBOperatorGetByField exception : [%s] %s", {GetExceptionClassName(e), std::string(e.what())},
                      ltInfo);
    }
  }
  return false;
}
