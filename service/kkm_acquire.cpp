// Register acquisition: a register is loaded for one request or task while
// the busy list, shared with the other instances, marks it as held, and it
// is saved and let go at the end.
#include <thread>

#include "foundation/json.h"
#include "foundation/synchronize.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

TKKMHold& TKKMHold::operator=(TKKMHold&& other) noexcept {
  if (this != &other) {
    Release();
    processor_ = other.processor_;
    kkm_ = std::move(other.kkm_);
  }
  return *this;
}

void TKKMHold::Release() noexcept {
  if (!kkm_) return;
  try {
    if (processor_ != nullptr) {
      processor_->ReleaseKKM(std::move(kkm_));
    } else {
      kkm_.reset();
    }
  } catch (const std::exception& e) {
    TBrevantoProcessor::WriteProcessorErrorFmt("TBrevantoProcessor.ReleaseKKM exception: [%s] %s",
                                               {GetExceptionClassName(e), e.what()});
  } catch (...) {
  }
  kkm_.reset();
}

bool TBrevantoProcessor::TryHoldKKM(uint32_t ofd_id) { return EnterKKM(ofd_id, FGUID, FHostIP); }

std::unique_ptr<TKKMObject> TBrevantoProcessor::GetKKM(uint32_t ofd_id) {
  const auto started = std::chrono::steady_clock::now();
  // The absence test and the entry are one main-thread step, so of several
  // requests waiting for the register exactly one gets it when it is free.
  while (!TryHoldKKM(ofd_id)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::chrono::steady_clock::now() - started >= FKKMWaitLimit) throw EBrevantoException(69);
  }
  DoNotifyAboutKKMStatus(ofd_id, 1);

  std::unique_ptr<TKKMObject> kkm;
  try {
    kkm = LoadKKM(ofd_id);
  } catch (...) {
    FKKMList_Delete(ofd_id);
    throw;
  }
  if (!kkm) FKKMList_Delete(ofd_id);
  return kkm;
}

std::unique_ptr<TKKMObject> TBrevantoProcessor::LoadKKM(uint32_t ofd_id) {
  std::unique_ptr<TKKMObject> kkm;
  TDBConnectionPtr connection;
  try {
    connection = GetDBConnection(kBrevantoDBConnection);
    TDBQuery query(connection.get());
    // The stored JSON is compact and ofd_id is never its last member, so
    // the text `"ofd_id":N,` finds register N and no other.
    DBQueryOpenWithParams(query, "SELECT * FROM `TKKMObject` WHERE `Object` LIKE :p0 ",
                          {TDBValue(std::string("%\"ofd_id\":") + std::to_string(ofd_id) + ",%")});
    query.First();
    if (!query.Eof()) {
      const std::string text = query.FieldByName("Object").AsString();
      const int64_t id = query.FieldByName("ID").AsInteger();
      RunSynchronized([&] {
        try {
          auto loaded = std::make_unique<TKKMObject>();
          FromJSONText(text, *loaded);
          loaded->ID = id;
          kkm = std::move(loaded);
        } catch (const std::exception& e) {
          WriteProcessorErrorFmt("TBrevantoProcessor.GetKKM exception: [%s] %s",
                                 {GetExceptionClassName(e), e.what()});
        }
      });
      if (kkm) kkm->SetDBConnectionName(kBrevantoDBConnection);
    }
  } catch (...) {
    FreeDBConnection(connection);
    throw;
  }
  FreeDBConnection(connection);
  return kkm;
}

void TBrevantoProcessor::ReleaseKKM(std::unique_ptr<TKKMObject> kkm) {
  if (!kkm) return;
  const uint32_t ofd_id = kkm->ofd_id;
  // Saved before the entry goes, so the next holder loads the saved state.
  kkm.reset();
  FKKMList_Delete(ofd_id);
}

bool TBrevantoProcessor::CheckKKMBindings(const TKKMObject&, const TKKMOperator&, bool) { return true; }

TKKMHold TBrevantoProcessor::AcquireKKMForOperation(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse,
                                                    uint32_t ofd_id, const TKKMOperator& KKMOperator,
                                                    bool bindings_flag) {
  TKKMHold hold;
  try {
    hold = TKKMHold(this, GetKKM(ofd_id));
  } catch (const std::exception& e) {
    const int code = GetExceptionHelpContext(e);
    SendResponse(EventTimeStamp, AResponse, code > 0 ? static_cast<uint8_t>(code & 0xFF) : 1, 500);
    return TKKMHold();
  }
  if (!hold) {
    SendResponse(EventTimeStamp, AResponse, 17, 400);
    return TKKMHold();
  }
  if (hold->local_state != lsOK) {
    SendResponse(EventTimeStamp, AResponse, GetResponseCodeByLocalState(hold->local_state), 500);
    return TKKMHold();
  }
  if (!hold->IsReady()) {
    SendResponse(EventTimeStamp, AResponse, 70, 500);
    return TKKMHold();
  }
  if (!CheckKKMBindings(*hold, KKMOperator, bindings_flag)) {
    SendResponse(EventTimeStamp, AResponse, 72, 403);
    return TKKMHold();
  }
  return hold;
}
