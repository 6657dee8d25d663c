// The processor: the one object of the service. It prepares the database at
// start, owns the HTTP server and the UDP transport, keeps the busy list of
// registers shared with other instances, and carries the fifteen operations
// of the HTTP API, which the front end finds by name in one table.
//
// Threads: creation, Start and destruction run on the main thread; the API
// operations run on the HTTP server's worker threads; the busy list is read and
// changed under its own lock, by those threads and by the UDP receiver, which
// handles the received notifications on its thread.
#ifndef BREVANTO_SERVICE_UBREVANTO_H_
#define BREVANTO_SERVICE_UBREVANTO_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/uKKM.h"
#include "foundation/datetime.h"
#include "foundation/logging.h"
#include "foundation/uTypes.h"
#include "service/http_server.h"
#include "service/kkm_lookup.h"
#include "service/notify_seal.h"
#include "service/pin_guard.h"
#include "service/request_reading.h"
#include "service/udp_transport.h"

class TBrevantoProcessor;
class TJSONWriter;

// A register held for one request or task: releasing it (explicitly or at
// the end of the holder's scope) saves the register when it holds a
// database connection and lets other holders of any instance have it. The
// busy-list entry let go is the one taken (`ofd_id`), whatever the object
// came to hold.
class TKKMHold {
 public:
  TKKMHold() = default;
  TKKMHold(TBrevantoProcessor* processor, uint32_t ofd_id, std::unique_ptr<TKKMObject> kkm)
      : processor_(processor), ofd_id_(ofd_id), kkm_(std::move(kkm)) {}
  TKKMHold(TKKMHold&& other) noexcept = default;
  TKKMHold& operator=(TKKMHold&& other) noexcept;
  TKKMHold(const TKKMHold&) = delete;
  TKKMHold& operator=(const TKKMHold&) = delete;
  ~TKKMHold() { Release(); }

  explicit operator bool() const { return kkm_ != nullptr; }
  TKKMObject* get() const { return kkm_.get(); }
  TKKMObject* operator->() const { return kkm_.get(); }
  TKKMObject& operator*() const { return *kkm_; }
  // Saves (when bound to the database), frees and lets go; then empty.
  // Never throws.
  void Release() noexcept;

 private:
  TBrevantoProcessor* processor_ = nullptr;
  uint32_t ofd_id_ = 0;
  std::unique_ptr<TKKMObject> kkm_;
};

// An API operation: request number, request body, response (may be null:
// nothing is written then) and the caller's PIN.
using TBrevantoOperation = void (TBrevantoProcessor::*)(int64_t EventTimeStamp, const std::string& sRequestBody,
                                                       brevanto::THttpResponse* AResponse,
                                                       const std::string& AccessString);

struct TBrevantoOperationEntry {
  const char* name;
  TBrevantoOperation method;
};

// The fifteen operations callable over HTTP; nothing else is.
extern const TBrevantoOperationEntry kBrevantoOperations[15];

// The channel every cooperating instance sends its notifications on.
extern const char* const kNotifyChannelGUID;

class TBrevantoProcessor {
 public:
  TBrevantoProcessor();
  ~TBrevantoProcessor();
  TBrevantoProcessor(const TBrevantoProcessor&) = delete;
  TBrevantoProcessor& operator=(const TBrevantoProcessor&) = delete;

  // Lines about other instances' notifications logged at most in a second.
  static constexpr int kNotificationLinesPerSecond = 50;

  // Prepares storage and opens the service; true on success. Throws when the
  // HTTP port cannot be bound.
  bool Start();
  // Sets the HTTP server inactive; the service never calls it.
  bool Stop();
  bool IsStarted() const { return FStarted; }
  uint16_t GetHttpPort() const { return FhttpPort; }
  // The ports the HTTP server actually listens on.
  std::vector<uint16_t> GetListeningPorts() const { return FServer->ListeningPorts(); }

  static uint8_t GetResponseCodeByLocalState(TKKMLocalState state);
  // The database file for `prefix` in the application folder: the greatest
  // existing "<prefix>*.db" name (ASCII case ignored), else a new name
  // "<prefix><local ms since 1970>V1.db".
  static std::string GetDBName(const std::string& prefix);
  void ActualizeStorage() {}

  // Main-log writers of the processor.
  static void WriteProcessorLog(const std::string& text);
  static void WriteProcessorLogFmt(const std::string& format, TLogArgs args);
  static void WriteProcessorInfoFmt(const std::string& format, TLogArgs args = {});
  static void WriteProcessorError(const std::string& text);
  static void WriteProcessorErrorFmt(const std::string& format, TLogArgs args);

  // ---- Envelope writers (every API answer goes through them) ----
  static void SendResponse(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, uint8_t code,
                           int status);
  static void SendResponseData(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse,
                               const std::string& data, int status);
  static void SendResponseText(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, uint8_t code,
                               const std::string& text, int status);
  // A success (rcOk, status 200) whose "response_data" is one object or
  // array that `write_data` writes straight into the envelope: the bytes of
  // SendResponseData with that value's text, without the text.
  static void SendResponseWritten(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse,
                                  const std::function<void(TJSONWriter&)>& write_data);
  // SendResponse with a text of its own in "message" (empty in every other
  // answer): says where a request body that cannot be read fails.
  static void SendResponseMessage(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, uint8_t code,
                                  const std::string& message, int status);
  static std::string GetHTTPReasonPhrase(int status);
  // The envelope of rcKkmIsBusyTooLong with status 503, not logged:
  // the HTTP server's answer to a connection that finds every worker busy,
  // given before any request is read.
  static brevanto::THttpResponse BusyResponse();
  static std::string GetResponseMessage(uint8_t code, const std::string& language);

  // ---- Front end ----
  void HTTPCommandGet(const brevanto::THttpRequest& request, brevanto::THttpResponse& response);
  TMethodExecutionResult ExecuteMethod(const std::string& name, int64_t EventTimeStamp,
                                       const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                                       const std::string& AccessString);
  void HTTPException(const std::string& kind, const std::string& message);
  int64_t GetExceptionCount() const { return FExceptionCount; }

  // ---- Busy list and notifications ----
  void DoNotifyAboutKKMStatus(uint32_t ofd_id, uint8_t status);
  void FKKMList_Add(uint32_t ofd_id, const std::string& guid, const std::string& address);
  void FKKMList_Delete(uint32_t ofd_id);
  bool isKKMInBusyList(uint32_t ofd_id);
  std::vector<uint32_t> CheckBusyList();
  // A copy of the list, for tests and GetActiveKKMCount.
  std::vector<TKKMBusyRecord> GetBusyListSnapshot();
  void UDPRead(const std::string& data, const std::string& peer);
  // `claim`: the packet carried "kkm_claim":true (a hold not yet confirmed
  // by its sender; see busy_list.cpp). `claimant`: the member "kkm_claimant"
  // of an answer to a claim (status kClaimHeardStatus). `claim_number`:
  // the member "kkm_claim_no" of a claim, or of an answer that names the
  // claim it answers (0: none).
  void ProcessNotifyPacket(const TNotifyPacket& packet, const std::string& peer, bool claim = false,
                           const std::string& claimant = std::string(), uint64_t claim_number = 0);
  // The status of a notification that answers a claim: its sender has heard
  // the claim of "kkm_claimant" and does not hold the register. Instances
  // that do not know it ignore it, as they ignore every status but 0, 1 and
  // the roll call.
  static constexpr uint8_t kClaimHeardStatus = 2;
  // How long a claim waits for the answer of each instance known to answer
  // claims; one that has not answered by then is no longer waited for.
  static constexpr std::chrono::milliseconds kClaimAnswerLimit{1000};

  // ---- Register acquisition ----
  // Waits (at most 60 s, in line behind this instance's earlier waiters for
  // the register, woken by each release) until no instance holds the
  // register, holds it, and loads it from its stored row; none when no row
  // has that ofd_id as its own. None at once for register 0, which is never
  // held. Throws EBrevantoException rcKkmIsBusyTooLong when the wait gives
  // up. Never call it on the main thread.
  std::unique_ptr<TKKMObject> GetKKM(uint32_t ofd_id);
  // Saves (when bound to the database) and frees the register, then lets
  // it go. Nothing for none.
  void ReleaseKKM(std::unique_ptr<TKKMObject> kkm);
  // The same, letting go the entry taken for `held_ofd_id`.
  void ReleaseKKM(std::unique_ptr<TKKMObject> kkm, uint32_t held_ofd_id);
  // Every register and operator combination is accepted.
  bool CheckKKMBindings(const TKKMObject& kkm, const TKKMOperator& KKMOperator, bool flag);
  // The checks every register-bound operation runs after its role check:
  // acquisition, local state, readiness, bindings. An empty hold means the
  // refusal has been answered (and the register released).
  TKKMHold AcquireKKMForOperation(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, uint32_t ofd_id,
                                  const TKKMOperator& KKMOperator, bool bindings_flag);
  // How long GetKKM waits for a held register (60 s); tests shorten it.
  void SetKKMWaitLimit(std::chrono::milliseconds limit) { FKKMWaitLimit = limit; }
  // How long a claim waits for a crossing hold before it is worked; tests
  // lengthen it.
  void SetKKMClaimWindow(std::chrono::milliseconds window) { FKKMClaimWindow = window; }
  // How long a claim waits for the instances that answer claims; tests
  // lengthen it.
  void SetClaimAnswerLimit(std::chrono::milliseconds limit) { FClaimAnswerLimit = limit; }
  // How long the holder of a stale hold has to answer a roll call; tests
  // lengthen it.
  void SetRollCallAnswerTime(std::chrono::milliseconds time) { FRollCallAnswerTime = time; }
  // How many requests of this instance wait in line for the register at
  // the moment (background tasks are not counted).
  std::size_t GetKKMWaiterCount(uint32_t ofd_id);
  // Tests only: called with the operation's name right before the money
  // placement or report runs on the register; what it throws stands for an
  // exception raised by the register's operation.
  void SetKKMCallFault(std::function<void(const std::string&)> fault) { FKKMCallFault = std::move(fault); }
  // Tests only: called with the register when a claim of it has been entered
  // in the busy list, before it is announced.
  void SetClaimEnteredHook(std::function<void(uint32_t)> hook) { FClaimEnteredHook = std::move(hook); }

  // ---- Background work: offline-queue monitor, start-up initialisation ----
  // Starts the monitor thread once; it replays offline queues about once a
  // period until the processor is destroyed.
  void StartBackgroundMonitor();
  // One offline-queue pass: the offline registers whose token is not marked
  // invalid join the replay line, which at most kMaxReplayWorkers threads
  // work through. Does not wait for the threads.
  void CheckOfflineQueue();
  // Each replay holds a database handle and an operator link while it
  // sends: a thread per offline register ran an instance with a few hundred
  // registers out of descriptors once the operator came back.
  static constexpr std::size_t kMaxReplayWorkers = 8;
  // The start-up initialisations at work at once, for the same reason: each
  // holds a database handle and an operator link while it waits for the
  // answer, and an operator slow to answer at opening time had every
  // register of the instance waiting at once.
  static constexpr std::size_t kMaxInitWorkers = 32;
  // The monitor's timing (before Start): the delay before its first tick
  // (negative: a random 110 to 2000 ms), its tick (1 s), the time between
  // the end of one pass and the next (60 s), and the shorter time after
  // which the next pass comes once the operator answers again after a lost
  // link (10 s). Tests shorten them.
  void SetBackgroundMonitorTiming(std::chrono::milliseconds start_delay, std::chrono::milliseconds tick,
                                  std::chrono::milliseconds period,
                                  std::chrono::milliseconds answered_period = std::chrono::seconds(10));
  // The monitor's passes so far, ended ones only. Tests wait for a pass.
  unsigned MonitorPassCount() const { return FMonitorPasses.load(); }
  // The pause before each registration attempt of a start-up
  // initialisation; by default the register's own. Tests shorten it.
  void SetKKMInitPause(std::function<std::chrono::milliseconds()> pause) { FKKMInitPause = std::move(pause); }
  // Main thread: serves hand-offs until every replay and initialisation
  // thread started so far has ended.
  void WaitForBackgroundTasks();

  // ---- Operators ----
  TKKMOperator GetOperatorByPin(const std::string& pin);
  TKKMOperatorRole GetOperatorRole(const std::string& pin);
  static bool IsValidAccessCode(const std::string& text);

  // ---- API operations ----
  void GetPrinterList(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                      const std::string& AccessString);
  void GetKKMList(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                  const std::string& AccessString);
  void SaveKKM(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
               const std::string& AccessString);
  void Ping(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
            const std::string& AccessString);
  void GetOfflineKKMCount(int64_t EventTimeStamp, const std::string& sRequestBody,
                          brevanto::THttpResponse* AResponse, const std::string& AccessString);
  void GetActiveKKMCount(int64_t EventTimeStamp, const std::string& sRequestBody,
                         brevanto::THttpResponse* AResponse, const std::string& AccessString);
  void GetMemoryUsage(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                      const std::string& AccessString);
  void SaveOperator(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                    const std::string& AccessString);
  void GetOperatorList(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                       const std::string& AccessString);
  void TradeOperation(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                      const std::string& AccessString);
  void MoneyPlacement(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                      const std::string& AccessString);
  void ZXReport(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                const std::string& AccessString);
  void GetTransactionList(int64_t EventTimeStamp, const std::string& sRequestBody,
                          brevanto::THttpResponse* AResponse, const std::string& AccessString);
  void GetTransaction(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                      const std::string& AccessString);
  void GetDocument(int64_t EventTimeStamp, const std::string& sRequestBody, brevanto::THttpResponse* AResponse,
                   const std::string& AccessString);

 private:
  // True, with the caller's operator in `caller`, when the PIN belongs to an
  // operator whose role is one of `admitted`; otherwise the refusal has been
  // answered (rcInvalidAccessCode with 403; rcInvalidOperatorRole with 400
  // for a stored role outside 1..3).
  bool CheckRole(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse, const std::string& AccessString,
                 std::initializer_list<TKKMOperatorRole> admitted, TKKMOperator* caller);
  // The start of an operation on a request record, in this order: the body
  // parsed (ParseRequestBody), the caller's role checked (CheckRole) and the
  // body read as `request` (ReadRequestRecord). False when one of them
  // refused the request, which has then been answered.
  template <class R>
  bool ReadOperationRequest(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse,
                            const std::string& sRequestBody, const std::string& AccessString,
                            std::initializer_list<TKKMOperatorRole> admitted, TKKMOperator& caller, R& request);
  // Enters the register as held here when nobody holds it (one main-thread
  // step) and, when this instance knows other instances, confirms the hold:
  // announces it as a claim and keeps it only when no crossing hold that
  // goes first came in during the claim window. True when the register is
  // this instance's to work; never for register 0. When another instance
  // holds it, `recheck` (may be null) is when to try again even without a
  // release: a stale hold is checked then.
  bool TryHoldKKM(uint32_t ofd_id, std::chrono::steady_clock::time_point* recheck = nullptr);
  // Joins this instance's line of waiters for the register and, when its
  // turn has come and nobody holds the register, holds it by TryHoldKKM
  // (the plain hold is the caller's to broadcast). The waiters of one
  // register are served first come, first served; each release of the
  // register wakes the first of them. False when `limit` has passed, or `stop` (may be empty) turned
  // true, before the register was entered; WakeKKMWaiters makes every
  // waiter look at `stop` again.
  // A background task (`for_request` false) waits in the same line but is
  // not counted by GetKKMWaiterCount: a replay gives way to requests only, or
  // two replays of one register would give way to each other for good.
  bool WaitAndHoldKKM(uint32_t ofd_id, std::chrono::milliseconds limit, const std::function<bool()>& stop,
                      bool for_request = true);
  // Tells the waiters for the register that its entry has gone.
  void KKMReleased(uint32_t ofd_id);
  void WakeKKMWaiters();
  // In one step of the busy list: enters the register for that holder
  // unless it is entered already. True when it did; never for register 0.
  bool EnterKKM(uint32_t ofd_id, const std::string& guid, const std::string& address);
  // Appends an entry for a register not listed yet; within a busy-list step.
  void AddBusyEntry(uint32_t ofd_id, const std::string& guid, const std::string& address, bool claim,
                    std::chrono::steady_clock::time_point heard);
  // The busy-list step of TryHoldKKM. A hold of another instance older
  // than the wait limit is checked with a roll call (`roll_call`: to be
  // sent by the caller); when its holder has not announced it again within
  // the roll call's answer time it is dropped and the register entered
  // instead.
  struct TKKMEntryAttempt {
    bool entered = false;
    bool claim = false;  // entered as a claim that is yet to be confirmed
    uint64_t claim_number = 0;  // the claim's, which its answers name
    bool roll_call = false;
    std::chrono::steady_clock::time_point recheck = std::chrono::steady_clock::time_point::max();
  };
  TKKMEntryAttempt TryEnterKKM(uint32_t ofd_id);
  // In one step of the busy list: true when the register's entry is still this
  // instance's, which then is confirmed (a claim no more).
  bool ConfirmKKMClaim(uint32_t ofd_id);
  // Within a notification's step: another instance announced that it holds
  // the register.
  void HoldAnnounced(uint32_t ofd_id, const std::string& sender, const std::string& address, bool claim);
  // Within a busy-list step: whether this instance holds the register's
  // entry (a claim or a confirmed hold).
  bool OwnsKKMEntry(uint32_t ofd_id) const;
  // Within a notification's step: `sender` has heard the claim of
  // `claimant`.
  void ClaimHeard(uint32_t ofd_id, const std::string& sender, const std::string& claimant, uint64_t claim_number);
  // Within a busy-list step: our open claim of the register has given way.
  void OwnClaimGaveWay(uint32_t ofd_id);
  // Waits, after the claim has been sent, until every instance known to
  // answer claims has answered it, or the claim has given way, or the
  // answer limit has passed since `sent`; the instances that stayed silent
  // are no longer waited for.
  void AwaitClaimAnswers(uint32_t ofd_id, std::chrono::steady_clock::time_point sent);
  // A line about another instance's notification, an error line when
  // `error`: anyone on the network can send such notifications (without a
  // key each one is taken), so at most kNotificationLinesPerSecond are
  // logged a second. The count of lines left out is logged before the next.
  void WriteNotificationLineFmt(bool error, const std::string& format, TLogArgs args);
  // DoNotifyAboutKKMStatus, a hold marked as a claim when `claim`.
  // `claimant`: the instance whose claim an answer of kClaimHeardStatus
  // names.
  // `claim_number`: the claim a claim or an answer is about (0: none).
  void SendNotification(uint32_t ofd_id, uint8_t status, bool claim, const std::string& claimant = std::string(),
                        uint64_t claim_number = 0);
  // Within a busy-list step: the number of our open claim of the register
  // (0: none open).
  uint64_t OpenClaimNumber(uint32_t ofd_id);
  // The register's stored row as an object bound to the database (so
  // freeing it saves it); none when no row has that ofd_id as its own
  // top-level member or it cannot be read as a register. Database errors
  // are raised.
  std::unique_ptr<TKKMObject> LoadKKM(uint32_t ofd_id);
  // LoadKKM for a register this instance has just entered: when none can be
  // loaded (or loading raised, which passes through) the register is let go.
  std::unique_ptr<TKKMObject> LoadEnteredKKM(uint32_t ofd_id);
  // Adds the default Administrator when no operator has that role and no
  // operator holds its PIN; when one does, an error line names it instead.
  void EnsureDefaultAdministrator();

  // ---- Register administration (kkm_admin.cpp) ----
  // The keys of TKKMObject's members whose visibility is in the set, "ID"
  // excepted; with the public visibility, the members a client may set.
  static std::vector<std::string> GetKKMFieldNames(TMemberVisibilities visibilities);
  // Removes members of a register's JSON object in place. Mode 0: keeps
  // only the members a client may set, and "ofd_token" only when it is a
  // number above 0. Mode 1: removes "ofd_token" and "req_num".
  static void FilterKKMJSON(TJSONValue& obj, int mode);
  // Like GetKKM, but when no row has that ofd_id the register stays held
  // here as a new one (none is returned). Throws like GetKKM.
  std::unique_ptr<TKKMObject> HoldKKMForSave(uint32_t ofd_id);

  // Background work; see background_work.cpp.
  struct TBackgroundTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void BackgroundMonitorLoop() noexcept;
  // Runs `body` on a thread of its own that the processor joins before it
  // goes; an exception of `body` ends only that thread.
  void StartBackgroundTask(std::function<void()> body);
  // `before_wait` as for ReplayOfflineQueue.
  void InitializeKKM(const TJSONValue& stored, const std::function<void()>& before_wait = {});
  // `before_wait` (when set) is called before the replay waits for a
  // register that someone else holds.
  void ReplayOfflineQueue(uint32_t ofd_id, const std::function<void()>& before_wait = {});
  // Every register object the processor loads tells this the outcome of
  // each of its exchanges with the operator.
  void NoteExchange(bool answered) noexcept;
  // Holds the register for a background task: waits like GetKKM while
  // anyone holds it, but gives up when the processor is going. Broadcasts
  // the holding. False when it did not get the register. With `before_wait`
  // the register is tried at once first, and `before_wait` is called only
  // when the task is about to wait for it.
  bool HoldKKMForTask(uint32_t ofd_id, const std::function<void()>& before_wait = {});
  bool IsTerminated() const { return FTerminated.load(); }
  // Sleeps `duration` or until termination is requested; false then.
  bool SleepUnlessTerminated(std::chrono::milliseconds duration);
  // Asks the monitor and every background thread to stop and joins them.
  void StopBackgroundWork() noexcept;

  std::thread FBackgroundMonitor;
  TDateTime FLastUploadTime;
  std::atomic<bool> FTerminated{false};
  std::mutex FBackgroundMutex;
  std::condition_variable FBackgroundWake;
  std::list<TBackgroundTask> FBackgroundTasks;  // guarded by FBackgroundMutex
  // Registers in the replay line or being replayed; guarded by
  // FBackgroundMutex. A pass does not line up a register a second time.
  std::set<uint32_t> FReplaying;
  // Registers of FReplaying that no worker has taken yet, in the order the
  // passes found them, and the replay workers taking from it (one that
  // waits for a register held elsewhere no longer counts); guarded by
  // FBackgroundMutex.
  std::deque<uint32_t> FReplayLine;
  std::size_t FReplayWorkers = 0;
  // A replay worker: replays the registers of the line until it is empty,
  // or ends with the first register it has to wait for.
  void ReplayWorker() noexcept;
  // Starts workers for the line, up to kMaxReplayWorkers taking from it.
  void StartReplayWorkers();
  // The stored registers that Start found and no initialisation worker has
  // taken yet; guarded by FBackgroundMutex.
  std::deque<TJSONValue> FInitLine;
  // An initialisation worker: initialises the registers of the line until
  // it is empty, or ends with the first register it has to wait for (a new
  // worker then takes its place in the line).
  void InitWorker() noexcept;
  // An exchange failed at the link, and no exchange was answered since.
  std::atomic<bool> FOperatorLost{false};
  // Since the last pass began, the operator answered again after a lost
  // link: an offline register can likely be replayed now, so the next pass
  // comes FMonitorAnsweredPeriod after the last instead of FMonitorPeriod.
  std::atomic<bool> FOperatorBack{false};
  std::chrono::milliseconds FMonitorStartDelay{-1};
  std::chrono::milliseconds FMonitorTick{1000};
  std::chrono::milliseconds FMonitorPeriod{60000};
  std::chrono::milliseconds FMonitorAnsweredPeriod{10000};
  std::atomic<unsigned> FMonitorPasses{0};
  std::function<std::chrono::milliseconds()> FKKMInitPause;

  std::atomic<int64_t> FExceptionCount{0};
  bool FStarted = false;
  uint16_t FhttpPort = 0;
  std::unique_ptr<brevanto::THttpServer> FServer;
  // Runs `f` as one step of the busy list. Recursive, because a received
  // notification, one step as a whole, may release an entry.
  template <class F>
  void WithBusyList(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(FKKMBusyMutex);
    f();
  }
  std::recursive_mutex FKKMBusyMutex;
  std::vector<TKKMBusyRecord> FKKMBusyList;  // guarded by FKKMBusyMutex
  std::unique_ptr<brevanto::TUdpTransport> FUDP;
  std::chrono::milliseconds FKKMWaitLimit{60000};
  TKKMRowKeys FKKMRowKeys;
  // How long a claim stays open before its register is worked. Within it
  // the claim has to meet a crossing hold in flight: the other instance's
  // claim (one datagram, handled on that instance's receiver thread),
  // or the hold a working instance says again in answer to a late claim
  // (a round trip). On loopback or a wired shop network either takes well
  // under a millisecond; 20 ms leaves room for a loaded host, a sanitizer
  // build or Wi-Fi, and is small beside one exchange with the operator,
  // while a lone instance does not wait at all.
  static constexpr std::chrono::milliseconds kKKMClaimWindow{20};
  // How long past its window a claim waits for the datagrams that came in
  // meanwhile to be handled; withdrawn when they are not by then.
  static constexpr std::chrono::milliseconds kKKMClaimDrainLimit{200};
  std::chrono::milliseconds FKKMClaimWindow = kKKMClaimWindow;
  // How long the holder of a stale hold has to answer a roll call: loopback
  // and LAN answers take milliseconds; a live hold wrongly dropped would be
  // worse than a stale one kept a second longer.
  static constexpr std::chrono::milliseconds kRollCallAnswerTime{1000};
  std::chrono::milliseconds FRollCallAnswerTime = kRollCallAnswerTime;
  // Instances that answer claims (they have been heard answering one), and
  // the answers each open claim of ours still waits for. Guarded by
  // FClaimMutex, which is taken within a busy-list step, never around one.
  struct TOpenClaim {
    std::set<std::string> awaited;
    bool gave_way = false;
    // Answers name it: a late answer to an earlier claim of the register
    // (one that gave way before every answer came) is not taken for one to
    // this claim.
    uint64_t number = 0;
  };
  uint64_t FLastClaimNumber = 0;  // guarded by FClaimMutex
  std::function<void(uint32_t)> FClaimEnteredHook;
  std::mutex FClaimMutex;
  std::condition_variable FClaimAnswered;
  std::set<std::string> FAnsweringPeers;
  std::map<uint32_t, TOpenClaim> FOpenClaims;
  std::chrono::milliseconds FClaimAnswerLimit = kClaimAnswerLimit;
  // A shop runs a handful of instances; forged answers from ever new ids
  // (possible without a key) must not make every claim wait for each.
  static constexpr std::size_t kMaxAnsweringPeers = 32;
  // Set once a notification of another instance has been handled (guarded
  // by FKKMBusyMutex): from then on holds are confirmed before they are
  // worked.
  bool FPeerHeard = false;
  TPinGuard FPinGuard;
  TNotifySeal FNotifySeal = TNotifySeal::FromEnvironment();
  std::atomic<int64_t> FIgnoredNotifications{0};
  // Claims withdrawn because notifications were lost meanwhile.
  std::atomic<int64_t> FWithdrawnClaims{0};
  std::mutex FNotificationLinesMutex;
  std::chrono::steady_clock::time_point FNotificationLinesSince;  // guarded by FNotificationLinesMutex
  int FNotificationLines = 0;                                     // guarded by FNotificationLinesMutex
  int64_t FNotificationLinesLeftOut = 0;                          // guarded by FNotificationLinesMutex
  // This instance's waiters for each register, in arrival order. A line
  // exists while it holds a ticket; only the first ticket may enter the
  // register. `changes` moves on every release of the register and every
  // departure from the line, the two events that can let its head in.
  struct TKKMWaitLine {
    std::deque<uint64_t> tickets;
    std::size_t requests = 0;  // tickets of requests, not background tasks
    uint64_t changes = 0;
    std::condition_variable cv;
  };
  // Requests that may wait in one register's line at once. Each holds an
  // HTTP worker while it waits, so a register held for long (by another
  // instance, or by a slow exchange) whose tills keep retrying would take
  // every worker and shut out the tills of every other register; past this
  // many a request is told at once that the register is busy.
  static constexpr std::size_t kMaxRequestsWaitingPerKKM = brevanto::THttpServer::kWorkerThreads / 4;
  std::mutex FKKMWaitMutex;  // may be taken under FKKMBusyMutex, never the other way
  std::map<uint32_t, TKKMWaitLine> FKKMWaitLines;  // guarded by FKKMWaitMutex
  uint64_t FKKMWaitTicket = 0;                     // guarded by FKKMWaitMutex
  std::function<void(const std::string&)> FKKMCallFault;
};

template <class R>
bool TBrevantoProcessor::ReadOperationRequest(int64_t EventTimeStamp, brevanto::THttpResponse* AResponse,
                                              const std::string& sRequestBody, const std::string& AccessString,
                                              std::initializer_list<TKKMOperatorRole> admitted,
                                              TKKMOperator& caller, R& request) {
  TJSONValue request_tree;
  if (!ParseRequestBody(EventTimeStamp, AResponse, sRequestBody, request_tree)) return false;
  if (!CheckRole(EventTimeStamp, AResponse, AccessString, admitted, &caller)) return false;
  return ReadRequestRecord(EventTimeStamp, AResponse, request_tree, request);
}

// The program's one processor; empty before creation and after it is freed.
extern std::unique_ptr<TBrevantoProcessor> Processor;

// ---- Receipts: the API request as a protocol ticket, and the answer ----------
// (service/trade_operation.cpp)

// Fills `ticket` from the API request: operation, customer, date, operator,
// the trading domain, items, payments, taxes and amounts, each field marked
// present as it is set. Raises EBrevantoException with the response code on
// bad input (rcInvalidFields operation or a number out of range,
// rcItemsListUndefined / rcItemsListIsEmpty no or empty item list,
// rcQuantityValueIsNegative, rcUnknownItemType, rcAmountsTotalIsNegative,
// rcMoneyValueIsNegative, rcTaxationTypeIsIncorrect).
void BuildTicketRequest(proto::ticket::TTicketRequest& ticket, const TSimpleTicketRequest& request);

// One tax of the protocol (tax type 100). Raises rcTaxationTypeIsIncorrect
// for a taxation type outside 100..103, rcMoneyValueIsNegative for a
// negative sum.
proto::ticket::TTax BuildTax(const TSimpleTax& tax);

// The receipt answer (TExtendedTicketResponse) of a register and the ticket it
// sent, as a JSON object. Reads the register's own registration information
// and advertisements; call it on the thread that holds the register.
TJSONValue BuildTicketResponse(const TKKMObject& kkm, const proto::ticket::TTicketRequest& ticket);
// The same answer written at once where `w` stands, byte for byte what
// writing BuildTicketResponse's tree there gives.
void WriteTicketResponse(TJSONWriter& w, const TKKMObject& kkm, const proto::ticket::TTicketRequest& ticket);

#endif  // BREVANTO_SERVICE_UBREVANTO_H_
