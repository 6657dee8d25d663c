// Object tables: registers and operators kept as JSON documents, one row per
// object, in a table named after the class (TKKMObject) or record
// (TKKMOperator) with two columns: `ID`, the auto-incremented key, and
// `Object`, the object's compact JSON without its "ID" member. Loading puts
// "ID" back as the last member, from the key column.
//
// Every routine takes the connection variable and, last, FreeAfter: the
// connection is freed afterwards when it is set (also after a failure).
// Failures are caught, logged and reported as false. The stored JSON is made
// on the main thread (RunSynchronized): the conversion reads the object, and
// the main thread is what serialises access to it.
#ifndef BREVANTO_FOUNDATION_DB_OBJECTS_H_
#define BREVANTO_FOUNDATION_DB_OBJECTS_H_

#include <cstdint>
#include <string>

#include "foundation/json.h"
#include "foundation/uDBUtils.h"
#include "foundation/uTypes.h"
#include "foundation/uUtils.h"

// Sets "ID" of a stored object's JSON to the row key `id`, as its last
// member: the form loading gives.
void DBPutRowID(TJSONValue& object, int64_t id);

// The stored form of an object's JSON text: parsed, "ID" removed, written
// compactly. Throws EJSONParseError for malformed text.
std::string DBStoredJSONFromText(const std::string& json_text);
// The same from the object's JSON tree (no text is written and parsed
// again; the result is the same text).
std::string DBStoredJSONFromTree(TJSONValue tree);

// The stored form of a record with a field list, or of a stored object,
// made on the calling thread (protected, public and published members).
template <class T>
std::string DBStoredJSON(const T& record) {
  return DBStoredJSONFromTree(ToJSONTree(record, kDefaultVisibilities));
}
inline std::string DBStoredJSON(const TSimpleDBClass& object) {
  return DBStoredJSONFromTree(object.AsJSONObject(kDefaultVisibilities));
}

// Inserts the object when its ID is 0 (the new key is written back to ID),
// else updates its row. The table is named by the object's ClassName().
bool DBObjectSave(TDBConnectionPtr& connection, TSimpleDBClass* object, bool FreeAfter);
// Rewrites the object's row. False, and a log line, when the JSON cannot be
// made, the statement fails or no row has the object's ID.
bool DBObjectUpdate(TDBConnectionPtr& connection, TSimpleDBClass* object, bool FreeAfter);

// Every row of the table as a JSON array of objects, each with "ID" as its
// last member. True when the table has rows. A row whose JSON cannot be
// read is logged and skipped; a query that fails is logged (false, []).
bool DBObjectListLoad(TDBConnectionPtr& connection, const std::string& table_name, TJSONValue& list,
                      bool FreeAfter);

// Inserts the operator when its ID is below 1 (the new key is written back
// to ID), else updates its row.
bool DBOperatorSave(TDBConnectionPtr& connection, TKKMOperator& record, bool FreeAfter);
// Rewrites the operator's row; false when no row has its ID.
bool DBOperatorUpdate(TDBConnectionPtr& connection, const TKKMOperator& record, bool FreeAfter);

// The first operator (in table order) whose JSON member `field_name` (found
// ignoring ASCII case) equals `value`: strings exactly, numbers by value,
// Booleans as such. Fills `record` (with ID from the row key) and returns
// true; otherwise `record` is cleared and the result false. A row that
// cannot be read is logged and skipped.
bool DBOperatorGetByField(TDBConnectionPtr& connection, TKKMOperator& record, const std::string& field_name,
                          const TJSONValue& value, bool FreeAfter);

// The comparison of DBOperatorGetByField.
bool DBJSONValuesEqual(const TJSONValue& a, const TJSONValue& b);

#endif  // BREVANTO_FOUNDATION_DB_OBJECTS_H_
