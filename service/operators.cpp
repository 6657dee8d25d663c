// Operators, their PINs and roles: the caller's role check shared by the API
// operations, and the two operations that maintain the operator table.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "foundation/json.h"
#include "foundation/db_objects.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

namespace {

constexpr const char* kBuiltInAdminPin = "7391";

// SaveOperator's PIN-uniqueness check and its write form one step, so two
// concurrent saves cannot give two operators one PIN.
std::mutex g_operator_write_mutex;

bool IsKnownRole(int64_t role) { return role >= lrAdministrator && role <= lrCashier; }

// The role member of a JSON object as a number; `present` tells whether the
// member was there and held an integer.
int64_t RoleOf(const TJSONValue& obj, bool* present) {
  *present = false;
  const TJSONValue* role = FindJSONMember(obj, "role");
  if (role == nullptr) return 0;
  if (role->is_number_integer() || role->is_number_unsigned()) {
    *present = true;
    return role->is_number_unsigned() && role->get<uint64_t>() > INT64_MAX ? -1 : role->get<int64_t>();
  }
  return -1;
}

}  // namespace

bool TBrevantoProcessor::IsValidAccessCode(const std::string& text) {
  if (text.empty()) return false;
  if (text.size() < 4 || text.size() > 8) return false;
  // The whole text must read as a signed 64-bit integer; -1 counts as the
  // conversion's failure value.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
  // strtoll skips leading blanks; a PIN may not start with one.
  if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r' || text[0] == '\f' ||
      text[0] == '\v') {
    return false;
  }
  return value != -1;
}

TKKMOperator TBrevantoProcessor::GetOperatorByPin(const std::string& pin) {
  TKKMOperator op{};
  TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  if (!DBOperatorGetByField(connection, op, "access_pin", TJSONValue(pin), false) || op.ID == 0) {
    op = TKKMOperator{};
    op.role = lrUnknown;
  }
  return op;
}

TKKMOperatorRole TBrevantoProcessor::GetOperatorRole(const std::string& pin) { return GetOperatorByPin(pin).role; }

bool TBrevantoProcessor::CheckRole(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse,
                                   const std::string& AccessString,
                                   std::initializer_list<TKKMOperatorRole> admitted, TKKMOperator* caller) {
  // An address that guessed too often is refused without a look at its code.
  const std::string& address = TClientAddressScope::Current();
  if (!address.empty() && FPinGuard.IsLocked(address)) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidAccessCode, 403);
    return false;
  }
  const TKKMOperator op = GetOperatorByPin(AccessString);
  if (!address.empty() && op.ID == 0) {
    if (const auto lock = FPinGuard.Failed(address); lock.count() > 0) {
      WriteProcessorErrorFmt("Too many wrong access codes from %s: refused for %d s",
                             {address, static_cast<long long>(lock.count())});
    }
  }
  if (op.ID != 0 && !IsKnownRole(op.role)) {
    // A stored role outside the three known ones admits nothing.
    SendResponse(EventTimeStamp, AResponse, rcInvalidOperatorRole, 400);
    return false;
  }
  for (TKKMOperatorRole role : admitted) {
    if (op.role == role && role != lrUnknown) {
      if (caller != nullptr) *caller = op;
      return true;
    }
  }
  SendResponse(EventTimeStamp, AResponse, rcInvalidAccessCode, 403);
  return false;
}

void TBrevantoProcessor::EnsureDefaultAdministrator() {
  std::string pin = kBuiltInAdminPin;
  if (const char* env = std::getenv("BREVANTO_ADMIN_PIN"); env != nullptr && *env != '\0') {
    if (IsValidAccessCode(env)) {
      pin = env;
    } else {
      WriteProcessorError("BREVANTO_ADMIN_PIN is not a valid access code (4 to 8 digits); the default is used");
    }
  }

  TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  // Another instance may start on the same database file at the same
  // moment: the look and the write are one write transaction of the file,
  // so its Administrator is seen here and not made a second time.
  std::optional<TDBTransaction> transaction;
  try {
    transaction.emplace(*connection);
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("The default Administrator is not looked for: no write transaction [%s] %s",
                           {GetExceptionClassName(e), e.what()});
    return;
  }
  TJSONValue operators = TJSONValue::array();
  DBObjectListLoad(connection, "TKKMOperator", operators, false);
  bool has_admin = false;
  bool default_pin_in_use = false;
  const TJSONValue* pin_holder = nullptr;
  if (operators.is_array()) {
    for (const auto& row : operators) {
      bool present = false;
      if (RoleOf(row, &present) == lrAdministrator && present) has_admin = true;
      const TJSONValue* p = FindJSONMember(row, "access_pin");
      if (p == nullptr || !p->is_string()) continue;
      if (p->get<std::string>() == kBuiltInAdminPin) default_pin_in_use = true;
      if (p->get<std::string>() == pin && pin_holder == nullptr) pin_holder = &row;
    }
  }
  // Only a table without any Administrator gets one: an administrator who
  // changed the PIN must not find the known PIN back after a restart. And
  // never a second operator with the PIN: a PIN finds the first operator
  // holding it, so the new Administrator could not be used, and the holder
  // would be one PIN with two roles.
  if (!has_admin && pin_holder != nullptr) {
    const TJSONValue* id = FindJSONMember(*pin_holder, "ID");
    const TJSONValue* name = FindJSONMember(*pin_holder, "name");
    WriteProcessorErrorFmt(
        "The default Administrator is not created: there is no Administrator, but operator %s \"%s\" holds its "
        "PIN; set BREVANTO_ADMIN_PIN to a PIN no operator holds and restart",
        {id != nullptr ? id->dump() : std::string("?"),
         name != nullptr && name->is_string() ? name->get<std::string>() : std::string()});
  } else if (!has_admin) {
    TKKMOperator admin{};
    admin.ID = 0;
    admin.name = "Administrator";
    admin.access_pin = pin;
    admin.role = lrAdministrator;
    bool saved = false;
    try {
      saved = DBOperatorSave(connection, admin, false);
      if (saved) transaction->Commit();
    } catch (const std::exception& e) {
      WriteProcessorErrorFmt("The default Administrator is not saved: [%s] %s", {GetExceptionClassName(e), e.what()});
      saved = false;
    }
    if (saved && pin == kBuiltInAdminPin) default_pin_in_use = true;
  }
  if (default_pin_in_use) {
    WriteProcessorLog("WARNING: an operator still uses the default Administrator PIN; change it with SaveOperator");
  }
}

void TBrevantoProcessor::SaveOperator(int64_t EventTimeStamp, const std::string& sRequestBody,
                                      brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator}, nullptr)) return;

  TKKMOperator op{};
  bool role_present = false;
  int64_t role = 0;
  try {
    const TJSONValue body = ParseJSON(sRequestBody);
    role = RoleOf(body, &role_present);
    FromJSONTree(body, op);
  } catch (const std::exception&) {
    // What was read stays; an empty record fails the checks below.
  }
  if (!IsValidAccessCode(op.access_pin)) {
    SendResponse(EventTimeStamp, AResponse, rcAccessCodeIncorrect, 400);
    return;
  }
  if (!role_present || !IsKnownRole(role)) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidOperatorRole, 400);
    return;
  }

  std::lock_guard<std::mutex> lock(g_operator_write_mutex);
  TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  // Another instance may keep its operators in the same database file: the
  // check and the write are one write transaction of the file, so its save
  // of the same PIN waits for this one and then sees it.
  std::optional<TDBTransaction> transaction;
  try {
    transaction.emplace(*connection);
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("SaveOperator: no write transaction [%s] %s", {GetExceptionClassName(e), e.what()});
    SendResponse(EventTimeStamp, AResponse, rcDbError, 500);
    return;
  }
  // The answer goes out only once the row is committed.
  const auto committed = [&transaction] {
    try {
      transaction->Commit();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  TJSONValue stored = TJSONValue::array();
  if (!DBObjectListLoad(connection, "TKKMOperator", stored, false) || !stored.is_array() || stored.empty()) {
    SendResponse(EventTimeStamp, AResponse, rcDbError, 500);
    return;
  }
  bool id_exists = false;
  for (const auto& row : stored) {
    TKKMOperator other{};
    try {
      FromJSONTree(row, other);
    } catch (const std::exception&) {
      continue;  // a row that is no operator cannot hold the PIN
    }
    if (other.ID != op.ID && other.access_pin == op.access_pin) {
      SendResponse(EventTimeStamp, AResponse, rcAccessCodeAlreadyUsed, 400);
      return;
    }
    if (op.ID > 0 && other.ID == op.ID) id_exists = true;
  }

  if (op.ID > 0 && id_exists) {
    if (DBOperatorUpdate(connection, op, false) && committed()) {
      SendResponseData(EventTimeStamp, AResponse, ToJSONText(op, true), 200);
    } else {
      SendResponse(EventTimeStamp, AResponse, rcOperatorUpdateError, 500);
    }
  } else if (op.ID == 0) {
    if (DBOperatorSave(connection, op, false) && committed()) {
      SendResponseData(EventTimeStamp, AResponse, ToJSONText(op, true), 200);
    } else {
      SendResponse(EventTimeStamp, AResponse, rcOperatorSaveError, 500);
    }
  } else {
    SendResponse(EventTimeStamp, AResponse, rcUnknownResult, 500);
  }
}

void TBrevantoProcessor::GetOperatorList(int64_t EventTimeStamp, const std::string& /*sRequestBody*/,
                                         brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator}, nullptr)) return;
  TJSONValue operators = TJSONValue::array();
  TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  DBObjectListLoad(connection, "TKKMOperator", operators, true);
  if (!operators.is_array()) operators = TJSONValue::array();
  SendResponseData(EventTimeStamp, AResponse, WriteJSON(operators, true), 200);
}
