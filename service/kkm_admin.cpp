// Register administration: saving a register's settings, which also
// registers it with the fiscal data operator, and the filters that decide
// which members of a register a client may set and which it gets back.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/kkm_store.h"
#include "foundation/json.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/kkm_lookup.h"
#include "service/request_reading.h"
#include "service/uBrevanto.h"

namespace {

// Collects the keys of a field list whose visibility is in a set.
class TFieldNameCollector {
 public:
  TFieldNameCollector(TMemberVisibilities visibilities, std::vector<std::string>& names)
      : visibilities_(visibilities), names_(names) {}
  template <class M>
  void operator()(const char* key, M&&, TMemberVisibility vis = mvPublic) {
    if (visibilities_.Contains(vis) && std::string(key) != "ID") names_.emplace_back(key);
  }
  template <class M>
  void Tracked(const char* key, M&& member, bool&, TMemberVisibility vis = mvPublic) {
    (*this)(key, member, vis);
  }

 private:
  TMemberVisibilities visibilities_;
  std::vector<std::string>& names_;
};

// True when table TKKMObject has a row that is that register's own.
bool StoredKKMRowExists(uint32_t ofd_id) {
  const TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  return !FindKKMRows(*connection, {KKMRowWithOfdId(ofd_id)}).empty();
}

}  // namespace

std::vector<std::string> TBrevantoProcessor::GetKKMFieldNames(TMemberVisibilities visibilities) {
  std::vector<std::string> names;
  TFieldNameCollector collector(visibilities, names);
  const TKKMObject probe;
  probe.Walk(collector);
  return names;
}

void TBrevantoProcessor::FilterKKMJSON(TJSONValue& obj, int mode) {
  if (!obj.is_object()) return;
  if (mode == 0) {
    static const std::vector<std::string> kPublicNames = GetKKMFieldNames(kPublicVisibilities);
    for (auto it = obj.begin(); it != obj.end();) {
      const bool is_public =
          std::find(kPublicNames.begin(), kPublicNames.end(), it.key()) != kPublicNames.end();
      if (!is_public) {
        it = obj.erase(it);
        continue;
      }
      // A token is only ever taken over when the client gave a real one.
      if (it.key() == "ofd_token") {
        const TJSONValue& v = it.value();
        const bool above_zero = (v.is_number_unsigned() && v.get<uint64_t>() > 0) ||
                                (v.is_number_integer() && v.get<int64_t>() > 0) ||
                                (v.is_number_float() && v.get<double>() > 0);
        if (!above_zero) {
          it = obj.erase(it);
          continue;
        }
      }
      ++it;
    }
  } else if (mode == 1) {
    // The token and the request counter never leave the service.
    obj.erase("ofd_token");
    obj.erase("req_num");
  }
}

std::unique_ptr<TKKMObject> TBrevantoProcessor::HoldKKMForSave(uint32_t ofd_id) {
  // Register 0 can never be held: waiting for it would never end.
  if (ofd_id == 0) throw EBrevantoException(rcInvalidKkmOfdId);
  for (;;) {
    std::unique_ptr<TKKMObject> kkm = GetKKM(ofd_id);
    if (kkm) return kkm;
    // No row: hold the register as a new one. GetKKM has let it go, so
    // another request may have taken it in between; enter it only when
    // nobody holds it, else wait for that holder again (it may store the
    // row), so that two saves never insert two rows for one register.
    if (!TryHoldKKM(ofd_id)) continue;
    DoNotifyAboutKKMStatus(ofd_id, 1);
    // Held now, so nobody stores the row meanwhile: what is read here
    // stays true until the register is let go.
    std::unique_ptr<TKKMObject> loaded;
    bool exists = true;
    try {
      loaded = LoadKKM(ofd_id);
      exists = loaded != nullptr || StoredKKMRowExists(ofd_id);
    } catch (...) {
      // The register entered above is let go again; the error goes on.
      FKKMList_Delete(ofd_id);
      throw;
    }
    if (loaded) return loaded;
    if (!exists) return nullptr;
    // The register's own row is there but cannot be loaded: going round
    // again would read the same row for ever.
    FKKMList_Delete(ofd_id);
    throw EBrevantoException(rcSourceObjectDeserializationError);
  }
}

void TBrevantoProcessor::SaveKKM(int64_t EventTimeStamp, const std::string& sRequestBody,
                                 brevanto::THttpResponse* AResponse, const std::string& AccessString) {
  TKKMOperator caller{};
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, {lrAdministrator}, &caller)) return;

  // The client sets the public members only; the rest of a register is the
  // service's own.
  std::unique_ptr<TKKMObject> source;
  uint8_t unreadable_code = rcOk;
  std::string unreadable_message;
  try {
    auto made = std::make_unique<TKKMObject>();
    FromJSONText(sRequestBody, *made, kPublicVisibilities);
    source = std::move(made);
  } catch (const EJSONError& e) {
    unreadable_code = UnreadableBodyCode(e);
    unreadable_message = e.what();
  } catch (const std::exception&) {
    // Any other failure to build the register leaves no source: answered
    // below as an object that cannot be read.
  }
  if (unreadable_code != rcOk) {
    SendResponseMessage(EventTimeStamp, AResponse, unreadable_code, unreadable_message, 400);
    return;
  }
  if (!source) {
    SendResponse(EventTimeStamp, AResponse, rcSourceObjectDeserializationError, 500);
    return;
  }
  if (source->ofd_id == 0) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidKkmOfdId, 400);
    return;
  }
  // A register is either in order or locked by a values conflict; no other
  // state is the client's to set.
  if (source->local_state != lsOK && source->local_state != lsValuesConflict) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidFields, 400);
    return;
  }
  source->SortBindings({}, {});
  const uint32_t ofd_id = source->ofd_id;

  TKKMHold hold;
  try {
    hold = TKKMHold(this, ofd_id, HoldKKMForSave(ofd_id));
  } catch (const std::exception& e) {
    const int help_context = GetExceptionHelpContext(e);
    uint8_t code = rcUnknownResult;
    if (help_context > 0) code = static_cast<uint8_t>(help_context & 0xFF);
    SendResponse(EventTimeStamp, AResponse, code, 500);
    return;
  }
  if (hold) {
    if (hold->GetOwnerID() != 0 && hold->GetOwnerID() != static_cast<uint32_t>(caller.ID)) {
      SendResponse(EventTimeStamp, AResponse, rcKkmAccessDenied, 403);
      return;  // the hold lets the register go
    }
  } else {
    // HoldKKMForSave left the new register entered as held here.
    auto created = std::make_unique<TKKMObject>();
    created->ID = 0;
    created->ofd_id = ofd_id;
    hold = TKKMHold(this, ofd_id, std::move(created));
    WriteProcessorInfoFmt("New KKM added: %d", {static_cast<int64_t>(ofd_id)});
  }

  try {
    hold->ResetIdleTime(10);
    // From here on letting the register go saves it, unless the binding is
    // dropped again.
    hold->SetDBConnectionName(kBrevantoDBConnection);
    hold->SetOwnerID(static_cast<uint32_t>(caller.ID));
    if (source->ofd_token != 0) hold->ofd_token = source->ofd_token;

    hold->ResetIdleTime(10);
    const TResultRecord result = hold->RequestRegInfo();
    hold->ResetIdleTime(0);

    // A register is stored only after a successful exchange: neither a new
    // nor an existing one is saved when it failed.
    if (result.ResultCode != rcOk) {
      if (result.ResultCode == rcKkmIsBlocked) {
        SendResponseText(EventTimeStamp, AResponse, rcKkmIsBlocked, result.ResultText, 500);
      } else {
        SendResponse(EventTimeStamp, AResponse, result.ResultCode, 500);
      }
      hold->SetDBConnectionName("");
      return;
    }
    if (result.OFDResultCode != ofdOk) {
      SendResponseData(EventTimeStamp, AResponse,
                       FormatLogText("ofd_response_error [%d]: %s",
                                     {static_cast<int64_t>(result.OFDResultCode), result.OFDResultText}),
                       400);
      hold->SetDBConnectionName("");
      return;
    }

    // Every public member takes the client's value (or its default when the
    // body left it out), except the token: the client's one was taken
    // before the exchange, and a token the operator handed out in it is the
    // one the next request must send.
    {
      TJSONValue members = ToJSONTree(*source);
      FilterKKMJSON(members, 0);
      members.erase("ofd_token");
      FromJSONTree(members, *hold);
    }
    source.reset();

    // Stored before the administrator is told anything of it: letting the
    // register go saves it too, but reports nothing, and a register whose
    // row cannot be written (the file write-locked by another program past
    // the busy time-out, a full disk) would be answered as saved, or as
    // locked, and not be so.
    const auto stored = [&] {
      if (hold->DBConnection() != nullptr && SaveKKMObjectRow(*hold->DBConnection(), *hold)) return true;
      hold->SetDBConnectionName("");
      SendResponse(EventTimeStamp, AResponse, rcDbError, 500);
      return false;
    };
    if (hold->local_state != lsOK) {
      // Stored with the client's state, which its code then refuses.
      if (stored()) SendResponse(EventTimeStamp, AResponse, GetResponseCodeByLocalState(hold->local_state), 500);
      return;
    }
    hold->DoInit(false);
    std::string text;
    {
      TJSONValue answer = ToJSONTree(*hold);
      FilterKKMJSON(answer, 1);
      text = WriteJSON(answer, false);
    }
    if (!stored()) return;
    if (text.empty()) {
      SendResponse(EventTimeStamp, AResponse, rcUnknownResult, 200);
    } else {
      SendResponseData(EventTimeStamp, AResponse, text, 200);
    }
  } catch (...) {
    // A save that did not finish stores nothing; the error goes on.
    if (hold) hold->SetDBConnectionName("");
    throw;
  }
}
