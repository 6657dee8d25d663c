#include "engine/kkm_store.h"

#include <exception>
#include <optional>
#include <string>

#include "engine/uKKM.h"

// The key lives in its own column. The register is held by the calling
// thread, so its JSON is made right here.
std::string KKMObjectStoredJSON(const TKKMObject& kkm) {
  TJSONValue tree = ParseJSON(kkm.AsJSON(false, false, kDefaultVisibilities));
  tree.erase("ID");
  return WriteJSON(tree);
}

std::string KKMObjectStoredJSON(const TKKMObject& kkm, const TKKMCounters& counters) {
  TJSONValue tree = ParseJSON(kkm.AsJSON(false, false, kDefaultVisibilities));
  tree.erase("ID");
  // Each counter replaces the member of its name in its place, so the
  // row's member order stays the register's.
  const TJSONValue moved = ToJSONTree(counters);
  for (auto it = moved.begin(); it != moved.end(); ++it) tree[it.key()] = it.value();
  return WriteJSON(tree);
}

bool UpdateKKMObjectRowText(TDBConnection& connection, int32_t id, const std::string& json) {
  TDBQuery query(&connection);
  query.SQL = AdaptSQLQuotes("UPDATE `TKKMObject` SET `Object` = :p0 WHERE `ID` = :p1 ;");
  query.SetParams({json, id});
  return query.ExecSQL() > 0;
}

bool SaveKKMObjectRow(TDBConnection& connection, TKKMObject& kkm) {
  try {
    TDBQuery query(&connection);
    std::string json = KKMObjectStoredJSON(kkm);
    if (kkm.ID != 0) {
      // The row holds this text already: the journal transaction that
      // moved the register wrote it.
      if (json == kkm.StoredRowText()) return true;
      kkm.SetStoredRowText(std::string());
      query.SQL = AdaptSQLQuotes("UPDATE `TKKMObject` SET `Object` = :p0 WHERE `ID` = :p1 ;");
      query.SetParams({json, kkm.ID});
      query.ExecSQL();
      kkm.SetStoredRowText(std::move(json));
      return true;
    }
    query.SQL = AdaptSQLQuotes("INSERT INTO `TKKMObject` (`Object`) VALUES (:p0);");
    query.SetParams({json});
    query.ExecSQL();
    kkm.ID = static_cast<int32_t>(connection.LastInsertRowID());
    return true;
  } catch (const std::exception& e) {
    try {
      WriteLogFmt(DBLogFileName(), "DBObjectSave exception [%s] %s", {GetExceptionClassName(e), e.what()}, ltError);
    } catch (...) {
    }
    return false;
  }
}

bool StoreKKMLinkCounters(TDBConnection& connection, int32_t id, uint16_t req_num, uint32_t ofd_token) {
  // Read and rewrite under one write lock, so that no other writer's change
  // of the row is lost in between. A caller's transaction already is one.
  std::optional<TDBTransaction> transaction;
  if (!connection.InTransaction()) transaction.emplace(connection);
  TDBQuery query(&connection);
  DBQueryOpenWithParams(query, "SELECT `Object` FROM `TKKMObject` WHERE `ID` = :p0", {id});
  if (query.IsEmpty()) return false;
  TJSONValue tree = ParseJSON(query.FieldByName("Object").AsString());
  if (!tree.is_object()) return false;
  // Only members already in the row are replaced: their places (and so the
  // row's member order) stay as they are.
  if (tree.contains("req_num")) tree["req_num"] = req_num;
  if (tree.contains("ofd_token")) tree["ofd_token"] = ofd_token;
  TDBQuery update(&connection);
  update.SQL = AdaptSQLQuotes("UPDATE `TKKMObject` SET `Object` = :p0 WHERE `ID` = :p1 ;");
  update.SetParams({WriteJSON(tree), id});
  update.ExecSQL();
  if (transaction) transaction->Commit();
  return true;
}
