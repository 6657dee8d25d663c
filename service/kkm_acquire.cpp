// Register acquisition: a register is loaded for one request or task while
// the busy list, shared with the other instances, marks it as held, and it
// is saved and let go at the end.
#include <algorithm>
#include <thread>

#include "foundation/json.h"
#include "foundation/synchronize.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/kkm_lookup.h"
#include "service/uBrevanto.h"

TKKMHold& TKKMHold::operator=(TKKMHold&& other) noexcept {
  if (this != &other) {
    Release();
    processor_ = other.processor_;
    ofd_id_ = other.ofd_id_;
    kkm_ = std::move(other.kkm_);
  }
  return *this;
}

void TKKMHold::Release() noexcept {
  if (!kkm_) return;
  try {
    if (processor_ != nullptr) {
      processor_->ReleaseKKM(std::move(kkm_), ofd_id_);
    } else {
      kkm_.reset();
    }
  } catch (const std::exception& e) {
    TBrevantoProcessor::WriteProcessorErrorFmt("TBrevantoProcessor.ReleaseKKM exception: [%s] %s",
                                               {GetExceptionClassName(e), e.what()});
  } catch (...) {
    // Release runs in the hold's destructor and must not throw; the
    // register is freed below whatever happened.
  }
  kkm_.reset();
}

bool TBrevantoProcessor::TryHoldKKM(uint32_t ofd_id, std::chrono::steady_clock::time_point* recheck) {
  const TKKMEntryAttempt attempt = TryEnterKKM(ofd_id);
  if (attempt.roll_call) DoNotifyAboutKKMStatus(0, 255);
  if (recheck != nullptr) *recheck = attempt.recheck;
  if (!attempt.entered) return false;
  // A lone instance works the register at once: nobody can cross its hold.
  if (!attempt.claim) return true;
  if (FClaimEnteredHook) FClaimEnteredHook(ofd_id);
  const uint64_t dropped = FUDP->DroppedDatagrams();
  const auto sent = std::chrono::steady_clock::now();
  // Sent in the step that finds the entry still ours: a crossing hold
  // handled since the entry was made has released it aloud already, and a
  // claim sent after that release would leave the others an entry that
  // nobody holds, blocking the register for the whole wait limit.
  bool announced = false;
  WithBusyList([&] {
    announced = OwnsKKMEntry(ofd_id);
    if (announced) SendNotification(ofd_id, 1, true, std::string(), attempt.claim_number);
  });
  if (!announced) {
    // The claim gave way (which closed it): it is let go like one that
    // gave way in its window.
    AwaitClaimAnswers(ofd_id, sent);
    return false;
  }
  FlushLogLines();
  std::this_thread::sleep_for(FKKMClaimWindow);
  AwaitClaimAnswers(ofd_id, sent);
  // What has come in by the end of the window is handled before the claim
  // is judged: a crossing hold, or the holder's answer to this claim, may be
  // among it.
  const auto drained_by = std::chrono::steady_clock::now() + kKKMClaimDrainLimit;
  bool pending = FUDP->HasDatagramsPending();
  while (pending && std::chrono::steady_clock::now() < drained_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pending = FUDP->HasDatagramsPending();
  }
  if (pending || FUDP->DroppedDatagrams() != dropped) {
    // Silence is consent only when nothing was lost and everything that
    // came was heard: a burst of junk on the network (key or not) is enough
    // to lose the answer, or to bury it. The claim is withdrawn and made
    // again shortly; logged sparingly, as a burst repeats this every window.
    const int64_t count = ++FWithdrawnClaims;
    if ((count & (count - 1)) == 0) {
      WriteProcessorErrorFmt("Register %d: notifications were lost or not handled in time while it was claimed; the "
                             "claim is withdrawn and made again (%d so far)",
                             {ofd_id, count});
    }
    bool own = false;
    WithBusyList([&] {
      auto it = std::find_if(FKKMBusyList.begin(), FKKMBusyList.end(),
                             [&](const TKKMBusyRecord& entry) { return entry.ofd_id == ofd_id; });
      if (it != FKKMBusyList.end() && it->handler_guid == FGUID) {
        FKKMBusyList.erase(it);
        own = true;
      }
    });
    if (own) DoNotifyAboutKKMStatus(ofd_id, 0);
    if (recheck != nullptr) *recheck = std::chrono::steady_clock::now() + FKKMClaimWindow;
    return false;
  }
  // A crossing hold that goes first has taken the entry over meanwhile.
  return ConfirmKKMClaim(ofd_id);
}

bool TBrevantoProcessor::WaitAndHoldKKM(uint32_t ofd_id, std::chrono::milliseconds limit,
                                        const std::function<bool()>& stop, bool for_request) {
  if (ofd_id == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(FKKMWaitMutex);
  if (for_request) {
    const auto waiting = FKKMWaitLines.find(ofd_id);
    if (waiting != FKKMWaitLines.end() && waiting->second.requests >= kMaxRequestsWaitingPerKKM) return false;
  }
  const uint64_t ticket = ++FKKMWaitTicket;
  TKKMWaitLine& line = FKKMWaitLines[ofd_id];
  line.tickets.push_back(ticket);
  if (for_request) ++line.requests;
  bool held = false;
  for (;;) {
    const uint64_t seen = line.changes;
    auto wake = deadline;
    if (line.tickets.front() == ticket) {
      // The busy list's lock is never taken under this one: it is let go
      // across the attempt, and a release handled meanwhile moves `changes`
      // and is not missed.
      lock.unlock();
      auto recheck = std::chrono::steady_clock::time_point::max();
      held = TryHoldKKM(ofd_id, &recheck);
      lock.lock();
      if (held) break;
      // Another instance's hold that nobody releases is looked at again
      // when it has outlived the wait limit, and once more after the roll
      // call about it has had its answer time.
      wake = std::min(wake, recheck);
    }
    // What this request logged is in the files while it waits. A release
    // handled meanwhile moves `changes`, which the wait then sees.
    lock.unlock();
    FlushLogLines();
    lock.lock();
    const bool woken = line.cv.wait_until(lock, wake, [&] { return line.changes != seen || (stop && stop()); });
    if (stop && stop()) break;
    if (!woken && std::chrono::steady_clock::now() >= deadline) break;
  }
  line.tickets.erase(std::find(line.tickets.begin(), line.tickets.end(), ticket));
  if (for_request) --line.requests;
  if (line.tickets.empty()) {
    FKKMWaitLines.erase(ofd_id);
  } else if (!held) {
    // The head may have left without the register: the next one tries.
    ++line.changes;
    line.cv.notify_all();
  }
  return held;
}

void TBrevantoProcessor::KKMReleased(uint32_t ofd_id) {
  std::lock_guard<std::mutex> lock(FKKMWaitMutex);
  const auto it = FKKMWaitLines.find(ofd_id);
  if (it == FKKMWaitLines.end()) return;
  ++it->second.changes;
  it->second.cv.notify_all();
}

void TBrevantoProcessor::WakeKKMWaiters() {
  std::lock_guard<std::mutex> lock(FKKMWaitMutex);
  for (auto& entry : FKKMWaitLines) entry.second.cv.notify_all();
}

std::size_t TBrevantoProcessor::GetKKMWaiterCount(uint32_t ofd_id) {
  std::lock_guard<std::mutex> lock(FKKMWaitMutex);
  const auto it = FKKMWaitLines.find(ofd_id);
  return it == FKKMWaitLines.end() ? 0 : it->second.requests;
}

std::unique_ptr<TKKMObject> TBrevantoProcessor::GetKKM(uint32_t ofd_id) {
  // Register 0 names no register: nothing is waited for, entered or sent.
  if (ofd_id == 0) return nullptr;
  // The absence test and the entry are one main-thread step, so of several
  // requests waiting for the register exactly one gets it when it is free;
  // the line makes it the one that came first.
  if (!WaitAndHoldKKM(ofd_id, FKKMWaitLimit, nullptr)) throw EBrevantoException(rcKkmIsBusyTooLong);
  DoNotifyAboutKKMStatus(ofd_id, 1);
  return LoadEnteredKKM(ofd_id);
}

std::unique_ptr<TKKMObject> TBrevantoProcessor::LoadEnteredKKM(uint32_t ofd_id) {
  std::unique_ptr<TKKMObject> kkm;
  try {
    kkm = LoadKKM(ofd_id);
  } catch (...) {
    // The register entered for the load is let go again; the error goes on.
    FKKMList_Delete(ofd_id);
    throw;
  }
  if (!kkm) FKKMList_Delete(ofd_id);
  return kkm;
}

std::unique_ptr<TKKMObject> TBrevantoProcessor::LoadKKM(uint32_t ofd_id) {
  if (ofd_id == 0) return nullptr;
  std::unique_ptr<TKKMObject> kkm;
  const TDBConnectionPtr connection = GetDBConnection(kBrevantoDBConnection);
  // SaveKKM inserts a register only while it holds it and finds no row
  // for it, so at most one row is the register's own.
  const std::optional<TStoredKKMRow> found = FKKMRowKeys.Find(*connection, ofd_id);
  if (found) {
    const TStoredKKMRow& row = *found;
    // Built on this thread: the new object is seen by no other thread
    // until it is returned, and the conversion shares no state.
    try {
      auto loaded = std::make_unique<TKKMObject>();
      FromJSONTree(row.object, *loaded);
      loaded->ID = static_cast<int32_t>(row.ID);
      kkm = std::move(loaded);
    } catch (const std::exception& e) {
      WriteProcessorErrorFmt("TBrevantoProcessor.GetKKM exception: [%s] %s",
                             {GetExceptionClassName(e), e.what()});
    }
    if (kkm) {
      kkm->SetDBConnectionName(kBrevantoDBConnection);
      kkm->SetExchangeObserver([this](bool answered) { NoteExchange(answered); });
    }
  }
  return kkm;
}

void TBrevantoProcessor::ReleaseKKM(std::unique_ptr<TKKMObject> kkm) {
  if (!kkm) return;
  const uint32_t ofd_id = kkm->ofd_id;
  ReleaseKKM(std::move(kkm), ofd_id);
}

void TBrevantoProcessor::ReleaseKKM(std::unique_ptr<TKKMObject> kkm, uint32_t held_ofd_id) {
  if (!kkm) return;
  // Saved before the entry goes, so the next holder loads the saved state.
  kkm.reset();
  FKKMList_Delete(held_ofd_id);
}

bool TBrevantoProcessor::CheckKKMBindings(const TKKMObject&, const TKKMOperator&, bool) { return true; }

TKKMHold TBrevantoProcessor::AcquireKKMForOperation(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse,
                                                    uint32_t ofd_id, const TKKMOperator& KKMOperator,
                                                    bool bindings_flag) {
  // Checked before anything is looked up or entered: register 0 is no
  // register, whatever a stored row may carry.
  if (ofd_id == 0) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidKkmCredentials, 400);
    return TKKMHold();
  }
  TKKMHold hold;
  try {
    hold = TKKMHold(this, ofd_id, GetKKM(ofd_id));
  } catch (const std::exception& e) {
    const int code = GetExceptionHelpContext(e);
    SendResponse(EventTimeStamp, AResponse, code > 0 ? static_cast<uint8_t>(code & 0xFF) : static_cast<uint8_t>(rcUnknownResult), 500);
    return TKKMHold();
  }
  if (!hold) {
    SendResponse(EventTimeStamp, AResponse, rcInvalidKkmCredentials, 400);
    return TKKMHold();
  }
  if (hold->local_state != lsOK) {
    SendResponse(EventTimeStamp, AResponse, GetResponseCodeByLocalState(hold->local_state), 500);
    return TKKMHold();
  }
  if (!hold->IsReady()) {
    SendResponse(EventTimeStamp, AResponse, rcKkmIsNotInitialized, 500);
    return TKKMHold();
  }
  if (!CheckKKMBindings(*hold, KKMOperator, bindings_flag)) {
    SendResponse(EventTimeStamp, AResponse, rcKkmInvalidBindings, 403);
    return TKKMHold();
  }
  return hold;
}
