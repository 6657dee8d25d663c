#include "service/kkm_lookup.h"

#include <cstdint>
#include <stdexcept>

#include "foundation/json.h"

namespace {

// The compact text of the member as the service writes it, e.g.
// "ofd_id":13 or "is_offline":true, between wildcards. Every row whose
// member has that value contains it, so the pattern never drops a row
// that matches (LIKE's `_` and its ASCII case folding only let more rows
// through, which the parsed comparison then drops).
std::string NarrowingPattern(const TKKMRowMatch& match) {
  return "%\"" + match.key + "\":" + WriteJSON(match.value) + "%";
}

bool RowMeets(const TJSONValue& object, const std::vector<TKKMRowMatch>& matches) {
  for (const auto& match : matches) {
    const TJSONValue* member = FindJSONMember(object, match.key);
    // A Boolean never equals a number here, and 13 equals 13 whatever
    // integer kind either side was parsed as.
    if (member == nullptr || *member != match.value) return false;
  }
  return true;
}

// The row `id` when it holds a JSON object meeting `matches`.
std::optional<TStoredKKMRow> KKMRowById(TDBConnection& connection, int64_t id,
                                        const std::vector<TKKMRowMatch>& matches) {
  TDBQuery query(&connection);
  DBQueryOpenWithParams(query, "SELECT `Object` FROM `TKKMObject` WHERE `ID` = :p0",
                        {TDBValue(static_cast<long long>(id))});
  if (query.IsEmpty()) return std::nullopt;
  TStoredKKMRow row;
  try {
    row.object = ParseJSON(query.FieldByName("Object").AsString());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row.object.is_object() || !RowMeets(row.object, matches)) return std::nullopt;
  row.ID = id;
  return row;
}

}  // namespace

TKKMRowMatch KKMRowWithOfdId(uint32_t ofd_id) { return TKKMRowMatch{"ofd_id", TJSONValue(ofd_id)}; }

std::vector<TStoredKKMRow> FindKKMRows(TDBConnection& connection, const std::vector<TKKMRowMatch>& matches) {
  std::string sql = "SELECT `ID`, `Object` FROM `TKKMObject`";
  std::vector<TDBValue> params;
  for (const auto& match : matches) {
    // Keys are the service's own; a number or Boolean has no character
    // that LIKE would read as a wildcard of its own.
    if (!(match.value.is_number() || match.value.is_boolean())) {
      throw std::invalid_argument("register rows are matched by numbers and Booleans only");
    }
    sql += params.empty() ? " WHERE " : " AND ";
    sql += "`Object` LIKE :p" + std::to_string(params.size());
    params.emplace_back(NarrowingPattern(match));
  }
  sql += " ORDER BY `ID`";

  std::vector<TStoredKKMRow> rows;
  TDBQuery query(&connection);
  DBQueryOpenWithParams(query, sql, std::move(params));
  for (query.First(); !query.Eof(); query.Next()) {
    TJSONValue object;
    try {
      object = ParseJSON(query.FieldByName("Object").AsString());
    } catch (const std::exception&) {
      continue;  // a row that is no JSON is no register
    }
    if (!object.is_object() || !RowMeets(object, matches)) continue;
    TStoredKKMRow row;
    row.ID = query.FieldByName("ID").AsInteger();
    row.object = std::move(object);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<TStoredKKMRow> TKKMRowKeys::Find(TDBConnection& connection, uint32_t ofd_id) {
  const std::vector<TKKMRowMatch> matches{KKMRowWithOfdId(ofd_id)};
  std::optional<int64_t> remembered;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (const auto it = FRowIds.find(ofd_id); it != FRowIds.end()) remembered = it->second;
  }
  if (remembered) {
    if (auto row = KKMRowById(connection, *remembered, matches)) return row;
  }
  std::vector<TStoredKKMRow> rows = FindKKMRows(connection, matches);
  std::lock_guard<std::mutex> guard(FLock);
  if (rows.empty()) {
    FRowIds.erase(ofd_id);
    return std::nullopt;
  }
  FRowIds[ofd_id] = rows.front().ID;
  return std::move(rows.front());
}

void TKKMRowKeys::Remember(const TJSONValue& stored) {
  if (!stored.is_object()) return;
  const TJSONValue* ofd_id = FindJSONMember(stored, "ofd_id");
  const TJSONValue* id = FindJSONMember(stored, "ID");
  if (ofd_id == nullptr || !ofd_id->is_number_integer() || id == nullptr || !id->is_number_integer()) return;
  const int64_t register_id = ofd_id->get<int64_t>();
  if (register_id <= 0 || register_id > UINT32_MAX) return;
  const int64_t row_id = id->get<int64_t>();
  std::lock_guard<std::mutex> guard(FLock);
  const auto [it, added] = FRowIds.emplace(static_cast<uint32_t>(register_id), row_id);
  if (!added && row_id < it->second) it->second = row_id;
}
