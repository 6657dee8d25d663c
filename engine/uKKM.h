// The register object: one cash register's state as the service keeps it,
// its stored JSON form, its per-register log, its operation queue, its
// journal rows and its exchange with the fiscal data operator.
//
// A register object is built for one request or background task (from its
// stored row, or new), used by one thread at a time and destroyed at the
// end. While it holds a database connection, destroying it saves it: the
// destructor is the register's Free and never lets an exception out.
//
// Stored JSON: the members below in exactly this order, written compactly
// (the service narrows its row lookups by texts such as `"ofd_id":N` and
// `"is_offline":true`, then decides on the parsed top-level members). The
// private F-fields never reach JSON.
#ifndef BREVANTO_ENGINE_UKKM_H_
#define BREVANTO_ENGINE_UKKM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ofd_link.h"
#include "foundation/money.h"
#include "foundation/uDBUtils.h"
#include "foundation/uTypes.h"
#include "foundation/uUtils.h"
#include "protocol/proto_message.h"
#include "protocol/proto_service.h"

// Connection definition of the service's database.
constexpr const char* kBrevantoDBConnection = "BrevantoDBConnection";

// The connection a register works on, or EDBError when it holds none.
TDBConnection& RequireConnection(TDBConnection* connection);

// How long an operation waits for its turn in the register's queue.
constexpr std::chrono::milliseconds kDefaultQueueTimeout{60000};

// The register values that a new fiscal operation moves when it is
// journaled, as one value. The operation works out the next value from the
// register's current one, stores it in the register's row in the same
// transaction as its journal row, and the register takes it only when that
// transaction has committed: a failure anywhere before leaves the register
// exactly as it was, with nothing to put back.
//
// The members with a JSON name are members of the register's stored row
// under the same names; the last two are the register's private numbers of
// its last journaled receipt or money placement.
struct TKKMCounters {
  int32_t shift_document_number = 1;
  bool is_offline = false;
  TDateTime offline_start_date;
  int32_t offline_ticket_number = 0;
  TMoneyValue cash_sum;
  TMoneyValue revenue;
  TSimpleNonNullableSum non_nullable_sums{};
  // What a shift close moves.
  int32_t fr_shift_number = 1;
  TShiftState shift_state = ssClosed;
  TDateTime shift_close_date;
  TSimpleNonNullableSum start_shift_non_nullable_sums{};
  uint32_t last_shift_number = 0;
  uint32_t last_document_number = 0;

  BREVANTO_JSON_FIELDS {
    v("shift_document_number", s.shift_document_number);
    v("fr_shift_number", s.fr_shift_number);
    v("is_offline", s.is_offline);
    v("offline_start_date", s.offline_start_date);
    v("offline_ticket_number", s.offline_ticket_number);
    v("shift_state", s.shift_state);
    v("shift_close_date", s.shift_close_date);
    v("cash_sum", s.cash_sum);
    v("revenue", s.revenue);
    v("non_nullable_sums", s.non_nullable_sums);
    v("start_shift_non_nullable_sums", s.start_shift_non_nullable_sums);
  }
};

struct TKKMOperationQueue;

class TKKMObject : public TSimpleDBClass {
  BREVANTO_DB_CLASS(TKKMObject)

 public:
  // The register's clock: local date-time now.
  using TClock = std::function<TDateTime()>;

  TKKMObject();
  // Frees the queue; saves the object when a connection is held (failures
  // are logged by the database layer, never raised) and frees the
  // connection.
  ~TKKMObject() override;
  TKKMObject(const TKKMObject&) = delete;
  TKKMObject& operator=(const TKKMObject&) = delete;

  // ---- Database binding ------------------------------------------------------
  // An empty name frees the held connection (freeing the object will then
  // not save it); a name makes a connection for that definition unless one
  // is held already.
  void SetDBConnectionName(const std::string& AValue);
  TDBConnection* DBConnection() const { return FDConnection.get(); }
  // The row text this object last committed for itself (empty when unknown);
  // saving the same text again is skipped.
  const std::string& GetStoredRowText() const { return FStoredRowText; }
  void SetStoredRowText(std::string text) { FStoredRowText = std::move(text); }

  // ---- Read accessors --------------------------------------------------------
  bool get_is_offline() const { return is_offline; }
  bool get_is_invalid_token() const { return is_invalid_token; }
  int32_t get_shift_document_number() const { return shift_document_number; }
  int32_t get_fr_shift_number() const { return fr_shift_number; }
  TShiftState get_shift_state() const { return shift_state; }
  TDateTime get_shift_open_date() const { return shift_open_date; }
  TDateTime get_shift_close_date() const { return shift_close_date; }
  TMoneyValue get_cash_sum() const { return cash_sum; }
  TMoneyValue get_revenue() const { return revenue; }
  TSimpleNonNullableSum get_non_nullable_sums() const { return non_nullable_sums; }
  TSimpleNonNullableSum get_start_shift_non_nullable_sums() const { return start_shift_non_nullable_sums; }
  uint32_t GetLastShiftNumber() const { return FLastShiftNumber; }
  uint32_t GetLastDocumentNumber() const { return FLastDocumentNumber; }
  uint32_t GetOwnerID() const { return owner_id; }
  bool IsReady() const { return FIsReady; }
  bool IsStarted() const { return FIsStarted; }
  TDateTime GetIdleTimeStart() const { return FIdleTimeStart; }

  // ---- Setters ---------------------------------------------------------------
  void SetOwnerID(uint32_t value) { owner_id = value; }
  // Logs "KKM lock state changed: %d" (also when the value is the same).
  void SetLocalState(TKKMLocalState value);

  // ---- Idle mark ---------------------------------------------------------------
  // The idle mark becomes now + ASeconds.
  void ResetIdleTime(uint16_t ASeconds);
  // True when at least AValue whole milliseconds passed since the idle mark.
  bool isIdle(int32_t AValue) const;

  // ---- Bindings ----------------------------------------------------------------
  // Adds AddList, removes every value of ExcludeList and every repeat; sorts
  // only when something was added or removed. Returns whether it changed.
  bool SortBindings(const std::vector<int64_t>& AddList, const std::vector<int64_t>& ExcludeList);

  // ---- Per-register log ("kkm_<ofd_id>", every line ltInfo) ---------------------
  void UpdateKKMLogFileName();
  void WriteKKMLog(const std::string& text);
  void WriteKKMLogFmt(const std::string& format, TLogArgs args);
  const std::string& GetKKMLogFileName() const { return FLogFileName; }

  // ---- Operation queue ---------------------------------------------------------
  // True while at least one ticket is queued.
  bool isBusy();
  int32_t GetOperationQueueLength();
  // Runs `work` in the register's turn: takes a ticket, waits for it to head
  // the queue and removes it afterwards on every path (an exception of
  // `work` passes through). When the wait times out the ticket is removed,
  // `work` does not run and the result is rcKkmIsBusyTooLong.
  TResultRecord RunInQueue(const std::function<TResultRecord()>& work);

  // ---- Journal (table `operations`) --------------------------------------------
  // Row id of the new row; 0 for COMMAND_SYSTEM (nothing written); -1 when
  // the insert failed. An encoding error of the request is raised.
  int64_t SaveRequest(const proto::message::TRequest& Request, bool IsOffline, uint16_t ReqNum);
  // True when the row was updated. An encoding error of the answer is raised.
  // `Request`, when given, replaces the row's request too.
  bool SaveResponse(int64_t JournalID, const proto::message::TResponse& Response,
                    const proto::message::TRequest* Request = nullptr);
  // True when no journal row of this register is dated after now.
  bool IsCorrectInternalDateTime();
  // request_date of the register's oldest unprocessed offline row other
  // than AExcludeID; 0 when there is none or the query fails (then
  // *AFailed, when given, is set). AFrom is only logged.
  TDateTime GetOfflineQueueStartDate(const std::string& AFrom, bool* AFailed = nullptr, int64_t AExcludeID = 0);
  // Loads the newest row of that document: rcOk, rcOperationNotFound (no
  // row) or rcDbError (undecodable).
  TResultRecord GetOperationData(uint32_t fr_shift_number_value, uint32_t shift_document_number_value,
                                 proto::message::TRequest& Request, proto::message::TResponse& Response);

  // ---- Exchange with the operator ------------------------------------------------
  // OperationID -1: a new fiscal operation; 0: an untracked exchange (the
  // registration-information request); 1 or more: the replay of that journal
  // row, sent with its stored ReqNum (0 takes a fresh number).
  TResultRecord SendRequest(proto::message::TRequest& Request, proto::message::TResponse& Response,
                            const TKKMOperator& KKMOperator, int32_t OperationID, uint16_t ReqNum);

  // ---- Registration information, reports, shift close, offline replay ------------
  // Asks the operator for the register's registration information and
  // brings the counters in line with the report it carries. Never throws.
  TResultRecord RequestRegInfo();
  // Start of the register object; with DoRequestRegInfo the request is
  // retried while the operator cannot be reached (rcConnectionError), 3
  // attempts.
  void DoInit(bool DoRequestRegInfo);
  // True when the report has no non-nullable sums or each equals ours.
  bool IsNonNullableSumsEqual(const proto::report::TZXReport& report) const;
  // X, Z, section or operator report in the register's turn; `report`
  // receives a copy of the report. Never throws.
  TResultRecord ZXReport(proto::report::TReportTypeEnum report_type, proto::report::TZXReport& report,
                         const TKKMOperator& KKMOperator);
  // Sends the register's queued offline rows, oldest first, one right after
  // the other; the register goes online once none is left. `Terminated`,
  // when given, is asked between rows whether to stop. Between rows the
  // replay gives way to operations waiting for the register: `Waiting`, when
  // given, counts them (the holder of the register knows who waits for it);
  // without it, the operations queued on this object count. True when the
  // replay stopped to give way, with rows left for the next call.
  bool CheckOfflineQueue(bool OneTransaction, const std::function<bool()>& Terminated = {},
                         const std::function<int32_t()>& Waiting = {});
  // The pause before each registration attempt of DoInit (by default a
  // random 150 to 3500 ms).
  void SetInitPause(std::function<std::chrono::milliseconds()> pause) { FInitPause = std::move(pause); }

  // ---- Receipts and money placements ----------------------------------------------
  // Opens the shift: the open date becomes now unless the shift is already
  // open with a date; the close date becomes 0. Always true.
  bool DoOpenShift();
  // Sends a receipt as a new fiscal operation in the register's turn. The
  // caller keeps Request: on return its ticket holds what the checks and
  // the answer completed (numbers, amounts, printed number and QR text).
  // Never throws.
  TResultRecord TradeOperation(proto::message::TRequest& Request, const TKKMOperator& KKMOperator);
  // A deposit or withdrawal in the register's turn. After rcOk or
  // rcConnectionError the ResultText is the JSON text of the money-placement
  // message sent. Never throws.
  // A negative sum is refused with rcMoneyValueIsNegative.
  TResultRecord MoneyPlacement(proto::report::TMoneyPlacementEnum OperationType, TMoneyValue OperationSum,
                               const TKKMOperator& KKMOperator);
  // The same without taking a turn, for callers that hold one already.
  TResultRecord DoMoneyPlacement(proto::report::TMoneyPlacementEnum OperationType, TMoneyValue OperationSum,
                                 const TKKMOperator& KKMOperator);
  // The advertisements of the last answer; valid until the next answer.
  const std::vector<proto::common::TTicketAd>& GetAdsInfo() const { return ads_info; }
  bool get_is_blocked() const { return is_blocked; }
  const std::string& get_blocked_info() const { return blocked_info; }
  TDateTime get_offline_start_date() const { return offline_start_date; }
  int32_t get_offline_ticket_number() const { return offline_ticket_number; }

  // ---- Seams for tests and for the service ---------------------------------------
  void SetClock(TClock clock) { FClock = std::move(clock); }
  TDateTime ClockNow() const { return FClock ? FClock() : Now(); }
  void SetQueueTimeout(std::chrono::milliseconds timeout) { FQueueTimeout = timeout; }
  // Where the operator is and how long the link waits; by default read from
  // the environment on the first exchange.
  void SetLinkSettings(const ofd::TLinkSettings& settings) { FLinkSettings = settings; }
  // Called inside the journal transaction of a new operation, after its
  // row is written and before the register's counters are; an exception
  // thrown here rolls both back (tests use it to stand for a crash).
  void SetJournalFault(std::function<void()> fault) { FJournalFault = std::move(fault); }
  // Called once the operator's decoded answer has been handled; an exception
  // thrown here stands for an error after the operator took the document.
  void SetAnswerFault(std::function<void()> fault) { FAnswerFault = std::move(fault); }
  // Told after each exchange with the operator, once its outcome is
  // journaled: true when the operator's answer could be read, false when the
  // link failed or the answer was unreadable.
  void SetExchangeObserver(std::function<void(bool answered)> observer) { FExchangeObserver = std::move(observer); }
  // Called inside the transaction that completes a journal row written
  // ahead of its exchange; an exception thrown here stands for a crash
  // between the operator's answer and its journaling.
  void SetCompletionFault(std::function<void()> fault) { FCompletionFault = std::move(fault); }
  // Called after the write-ahead row is committed, before it is flushed to
  // the disk; an exception thrown here stands for a failed flush.
  void SetWriteAheadFlushFault(std::function<void()> fault) { FWriteAheadFlushFault = std::move(fault); }

  // ---- Stored fields ------------------------------------------------------------
  // Published.
  std::unique_ptr<proto::service::TRegInfo> reg_info;

 protected:
  uint16_t req_num = 0;
  int32_t shift_document_number = 1;
  int32_t fr_shift_number = 1;
  bool is_offline = false;
  bool is_blocked = false;
  std::string blocked_info;
  bool is_invalid_token = false;
  TDateTime offline_start_date;
  TDateTime offline_end_date;
  int32_t offline_ticket_number = 0;
  TShiftState shift_state = ssClosed;
  TDateTime shift_open_date;
  TDateTime shift_close_date;
  TMoneyValue cash_sum;
  TMoneyValue revenue;
  TSimpleNonNullableSum non_nullable_sums{};
  TSimpleNonNullableSum start_shift_non_nullable_sums{};
  std::vector<proto::common::TTicketAd> ads_info;
  uint32_t owner_id = 0;

 public:
  TKKMLocalState local_state = lsOK;
  uint32_t ofd_id = 0;
  uint32_t ofd_token = 0;
  std::string local_name;
  std::string ofd_host;
  uint16_t ofd_port = 0;
  bool use_software_vpn = false;
  TPrinterEntity printer;
  bool auto_withdraw_money = false;
  TVATCertificate vat_certificate;
  TJSONValue custom_data;  // null when none
  std::vector<int64_t> bindings;

  BREVANTO_JSON_FIELDS {
    v("reg_info", s.reg_info, mvPublished);
    v("req_num", s.req_num, mvProtected);
    v("shift_document_number", s.shift_document_number, mvProtected);
    v("fr_shift_number", s.fr_shift_number, mvProtected);
    v("is_offline", s.is_offline, mvProtected);
    v("is_blocked", s.is_blocked, mvProtected);
    v("blocked_info", s.blocked_info, mvProtected);
    v("is_invalid_token", s.is_invalid_token, mvProtected);
    v("offline_start_date", s.offline_start_date, mvProtected);
    v("offline_end_date", s.offline_end_date, mvProtected);
    v("offline_ticket_number", s.offline_ticket_number, mvProtected);
    v("shift_state", s.shift_state, mvProtected);
    v("shift_open_date", s.shift_open_date, mvProtected);
    v("shift_close_date", s.shift_close_date, mvProtected);
    v("cash_sum", s.cash_sum, mvProtected);
    v("revenue", s.revenue, mvProtected);
    v("non_nullable_sums", s.non_nullable_sums, mvProtected);
    v("start_shift_non_nullable_sums", s.start_shift_non_nullable_sums, mvProtected);
    v("ads_info", s.ads_info, mvProtected);
    v("owner_id", s.owner_id, mvProtected);
    v("local_state", s.local_state);
    v("ofd_id", s.ofd_id);
    v("ofd_token", s.ofd_token);
    v("local_name", s.local_name);
    v("ofd_host", s.ofd_host);
    v("ofd_port", s.ofd_port);
    v("use_software_vpn", s.use_software_vpn);
    v("printer", s.printer);
    v("auto_withdraw_money", s.auto_withdraw_money);
    v("vat_certificate", s.vat_certificate);
    v("custom_data", s.custom_data);
    v("bindings", s.bindings);
    TSimpleDBClass::JsonFields(s, v);
  }

 private:
  // Operation queue steps (under the queue's own lock).
  uint32_t GetQueueID();
  bool WaitForQueue(uint32_t ticket);
  void ClearQueueID(uint32_t ticket);

  // Exchange stages; see kkm_exchange.cpp.
  struct TExchange;
  bool CheckNewOperation(TExchange& x);
  void CheckTicket(TExchange& x);
  bool CheckMoneyPlacement(TExchange& x);
  // The automatic shift close (of a shift open for a day, before a
  // receipt) with its own request and response; its result decides whether
  // a new shift is opened for the receipt. The Boolean DoCloseShift is true
  // exactly when this result is rcOk.
  TResultRecord CloseLongShift(const TKKMOperator& KKMOperator);
  void HandleAnswer(TExchange& x);
  void FinishRequest(TExchange& x);
  // Completes a new operation locally; the offline state it moves goes into
  // `next`, not into the register.
  void CompleteOffline(TExchange& x, TKKMCounters& next);
  std::string ReceiptCheckText(const proto::ticket::TTicketRequest& ticket) const;
  // Journals a new operation and stores `next` in the register's row in one
  // transaction; false when any part of it failed (nothing is written then,
  // and the register is left to its caller unchanged).
  bool JournalNewOperation(TExchange& x, const TKKMCounters& next, int64_t& journal_id);
  // Before a document's first byte is sent: its journal row, queued as an
  // offline row with its request number, and the register's row with the
  // counters it moves, in one transaction. False (result rcDbError) when that
  // failed; nothing may be sent then.
  bool WriteAhead(TExchange& x);
  // Takes back the row written ahead of a document the operator refused,
  // with the register's row as it was, in one transaction, tried up to
  // three times. False when that failed: the row stays queued, with its
  // request number and the counters it moved.
  bool UndoWriteAhead(TExchange& x);
  // The row written ahead takes the document's final request and outcome:
  // answered (processed, with the answer) or completed offline (queued).
  // Errors are raised, a row that is gone among them (EDBError).
  void RewriteJournalRow(int64_t JournalID, const proto::message::TRequest& Request,
                         const proto::message::TResponse* Response);
  // The counters and numbers the journaled operation moves, applied to `next`.
  void MoveCounters(const TExchange& x, TKKMCounters& next) const;
  TKKMCounters GetCounters() const;
  void SetCounters(const TKKMCounters& counters);
  // Calls copy(member, counter) for each register member that TKKMCounters
  // holds and its counter: the one list both directions of the copy use.
  template <class Self, class Values, class Copy>
  static void PairCounters(Self& kkm, Values& counters, Copy copy);
  // A fresh number is stored at once unless `store` is false (the caller
  // stores it with the journal row it writes ahead); one that cannot be
  // stored is not taken (EDBError).
  uint16_t TakeRequestNumber(uint16_t ReqNum, bool store = true);
  void TakeAnswerToken(const TExchange& x, uint32_t token);
  // Writes req_num (and ofd_token, unless `with_token` is false) into the
  // register's stored row at once, so that a crash cannot reuse a request
  // number or resend a stale token. Touches no other member of the row (a
  // row that lacks them gets them); failures are logged, and told by a false.
  bool StoreLinkCounters(bool with_token = true);
  const ofd::TLinkSettings& GetLinkSettings();

  // Reports and shift close; see kkm_report_build.cpp and kkm_reports.cpp.
  TResultRecord BuildZXReport(proto::report::TZXReport& report, proto::report::TReportTypeEnum report_type);
  TResultRecord DoCloseShift(proto::message::TRequest& Request, proto::message::TResponse& Response,
                             const TKKMOperator& KKMOperator);
  bool DoCloseShift(const TKKMOperator& KKMOperator);
  // Withdraws all cash; true when the withdrawal was taken by the operator
  // or completed offline, so that the close may say cash was withdrawn.
  bool DoWithdrawMoney(const TKKMOperator& KKMOperator);
  void WriteReceivedState(const proto::message::TResponse& Response);
  void WriteLocalState();
  std::function<std::chrono::milliseconds()> FInitPause;

  TDBConnectionPtr FDConnection;
  std::string FStoredRowText;
  uint32_t FLastShiftNumber = 0;
  uint32_t FLastDocumentNumber = 0;
  std::string FLogFileName;
  bool FIsReady = true;
  bool FIsStarted = false;
  TDateTime FIdleTimeStart;
  uint32_t FOperationQueueID = 0;  // guarded by FOperationQueue->mutex
  std::unique_ptr<TKKMOperationQueue> FOperationQueue;  // see engine/kkm_queue.h

  TClock FClock;
  std::chrono::milliseconds FQueueTimeout = kDefaultQueueTimeout;
  std::optional<ofd::TLinkSettings> FLinkSettings;
  std::function<void()> FJournalFault;
  std::function<void()> FAnswerFault;
  std::function<void(bool)> FExchangeObserver;
  std::function<void()> FCompletionFault;
  std::function<void()> FWriteAheadFlushFault;

  friend class TKKMObjectTestAccess;
  friend class TKKMReportTestAccess;
};

// The receipt-check service's address at the head of an offline receipt's
// QR text.
extern const char* const kReceiptCheckBaseURL;

// Creates the journal table `operations` when missing (true on success; an
// error is written to the main log) and adds its `req_num` column, ignoring
// the error when it exists already.
bool CheckOperationsTable(TDBConnection& connection);

#endif  // BREVANTO_ENGINE_UKKM_H_
