#include "engine/kkm_store.h"

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "engine/uKKM.h"

namespace {

// Writes the member `key` of the counters, when they have one of that name.
class CounterMemberWriter {
 public:
  CounterMemberWriter(TJSONWriter& w, const char* key) : w_(w), key_(key) {}
  template <class M>
  void operator()(const char* name, const M& member, TMemberVisibility = mvPublic) {
    if (written_ || std::strcmp(name, key_) != 0) return;
    w_.Key(name);
    JSONWrite(w_, member);
    written_ = true;
  }
  bool written() const { return written_; }

 private:
  TJSONWriter& w_;
  const char* key_;
  bool written_ = false;
};

// Written once, straight into text: the bytes are those of the register's
// JSON read back and written again without "ID".
std::string StoredRowJSON(const TKKMObject& kkm, const TKKMCounters* counters) {
  TJSONWriter::TOptions options;
  options.visibilities = kDefaultVisibilities;
  options.whole_floats_as_integers = true;
  TJSONWriter w(options);
  w.Reserve(2048);
  // "ID" is left out (the key has its own column), and each counter, when
  // given, is written in place of the member of its name, so the row's
  // member order stays the register's.
  auto hook = [counters](TJSONWriter& writer, const char* key) {
    if (std::strcmp(key, "ID") == 0) return true;
    if (counters == nullptr) return false;
    CounterMemberWriter counter(writer, key);
    counters->Walk(counter);
    return counter.written();
  };
  w.BeginObject();
  TFieldWriterWithHook<decltype(hook)> members(w, hook);
  kkm.Walk(members);
  w.EndObject();
  return w.TakeText();
}

}  // namespace

std::string KKMObjectStoredJSON(const TKKMObject& kkm) { return StoredRowJSON(kkm, nullptr); }

std::string KKMObjectStoredJSON(const TKKMObject& kkm, const TKKMCounters& counters) {
  return StoredRowJSON(kkm, &counters);
}

void UpdateKKMObjectRowText(TDBConnection& connection, int32_t id, const std::string& json) {
  TDBQuery query(&connection);
  query.SQL = AdaptSQLQuotes("UPDATE `TKKMObject` SET `Object` = :p0 WHERE `ID` = :p1 ;");
  query.SetParams({json, id});
  if (query.ExecSQL() <= 0) throw EDBError("The register's row is missing");
}

bool SaveKKMObjectRow(TDBConnection& connection, TKKMObject& kkm) {
  try {
    TDBQuery query(&connection);
    std::string json = KKMObjectStoredJSON(kkm);
    if (kkm.ID != 0) {
      // The row holds this text already: the journal transaction that
      // moved the register wrote it.
      if (json == kkm.GetStoredRowText()) return true;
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
      // The false tells the failure; a log line that cannot be made must
      // not turn it into an exception in the destructor that saves.
    }
    return false;
  }
}

void StoreKKMLinkCounters(TDBConnection& connection, int32_t id, uint16_t req_num,
                          std::optional<uint32_t> ofd_token) {
  // Read and rewrite under one write lock, so that no other writer's change
  // of the row is lost in between. A caller's transaction already is one.
  std::optional<TDBTransaction> transaction;
  if (!connection.InTransaction()) transaction.emplace(connection);
  TDBQuery query(&connection);
  DBQueryOpenWithParams(query, "SELECT `Object` FROM `TKKMObject` WHERE `ID` = :p0", {id});
  if (query.IsEmpty()) return;
  TJSONValue tree = ParseJSON(query.FieldByName("Object").AsString());
  if (!tree.is_object()) return;
  // Members already in the row keep their places (and so the row's member
  // order); a row written without them gets them at its end.
  tree["req_num"] = req_num;
  if (ofd_token) tree["ofd_token"] = *ofd_token;
  TDBQuery update(&connection);
  update.SQL = AdaptSQLQuotes("UPDATE `TKKMObject` SET `Object` = :p0 WHERE `ID` = :p1 ;");
  update.SetParams({WriteJSON(tree), id});
  update.ExecSQL();
  if (transaction) transaction->Commit();
}
