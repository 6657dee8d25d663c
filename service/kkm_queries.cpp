// The register list operations that read table TKKMObject directly: they
// need no register object, only the stored JSON rows.
#include <limits>

#include "foundation/db_objects.h"
#include "foundation/json.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/kkm_lookup.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

namespace {

// The row's stored JSON with "ID" added as its last member.
TJSONValue WithRowID(TStoredKKMRow& row) {
  TJSONValue obj = std::move(row.object);
  DBPutRowID(obj, row.ID);
  return obj;
}

int64_t IntegerMember(const TJSONValue& obj, const char* key) {
  const TJSONValue* v = FindJSONMember(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return 0;
}

}  // namespace

void TBrevantoProcessor::GetKKMList(int64_t EventTimeStamp, const std::string& sRequestBody,
                                    brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller{};
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator}, &caller)) return;

  int64_t filter = 0;
  try {
    const TJSONValue body = ParseJSON(sRequestBody);
    if (const TJSONValue* v = FindJSONMember(body, "ofd_id")) {
      // Checked, not cut: a negative number or one outside the 32-bit range
      // is refused.
      const bool text = RequestBodyReadContext().query_texts && v->is_string();
      filter = JSONToInt64(text ? QueryTextToJSON(v->get_ref<const std::string&>(), "ofd_id") : *v, "ofd_id", 0,
                           std::numeric_limits<int32_t>::max());
    }
  } catch (const std::exception& e) {
    // Whatever keeps the filter from being read is answered alike.
    SendResponseMessage(EventTimeStamp, AResponse, rcSourceObjectDeserializationError, e.what(), 400);
    return;
  }

  TJSONValue list = TJSONValue::array();
  {
    const TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
    // A row that is no register is nobody's to see.
    for (TStoredKKMRow& row : FindKKMRows(*connection, {})) {
      TJSONValue obj = WithRowID(row);
      const int64_t owner = IntegerMember(obj, "owner_id");
      if ((filter == 0 || filter == IntegerMember(obj, "ofd_id")) && (owner == 0 || owner == caller.ID)) {
        FilterKKMJSON(obj, 1);
        list.push_back(std::move(obj));
      }
    }
  }
  SendResponseData(EventTimeStamp, AResponse, WriteJSON(list, true), 200);
}

void TBrevantoProcessor::GetOfflineKKMCount(int64_t EventTimeStamp, const std::string&,
                                            brevanto::THttpResponse* AResponse, const std::string&) {
  TJSONValue list = TJSONValue::array();
  {
    const TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
    for (TStoredKKMRow& row : FindKKMRows(*connection, {{"is_offline", TJSONValue(true)}})) {
      TJSONValue obj = WithRowID(row);
      // The list needs no PIN, so the register's token must not be in it.
      FilterKKMJSON(obj, 1);
      list.push_back(std::move(obj));
    }
  }
  SendResponseData(EventTimeStamp, AResponse, WriteJSON(list, true), 200);
}
