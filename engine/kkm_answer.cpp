// The last stages of SendRequest: the handling of the operator's answer, the
// local completion of a request made offline, the journaling of a new
// fiscal operation with the counters it moves, and the final result.
//
// Crash safety: the journal row of a new operation, its stored answer and
// the register's row with the counters and sums the operation moves are
// written in one transaction. The moved counters are one value (TKKMCounters)
// worked out beside the register, which takes it only after the commit. A
// crash leaves either all of them or none; a failure of any part rolls the
// transaction back, leaves the register as it was and ends the operation
// with rcDbError, so no receipt is reported as done that the journal (and so
// the offline queue) does not hold.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "bridge/proto_conversions.h"
#include "engine/kkm_exchange.h"
#include "engine/kkm_store.h"

namespace msg = proto::message;

const char* const kReceiptCheckBaseURL = "https://check.brevanto.example/";

namespace {

// A take-back that fails is tried this often in all, this long apart; with
// the file's 5 s busy time-out a lock held by another writer is waited
// for up to about 17 s.
constexpr int kTakeBackAttempts = 3;
constexpr std::chrono::seconds kTakeBackPause{1};

const char* BoolText(bool value) { return value ? "True" : "False"; }

// CR LF and the text of each informational advertisement of the answer.
std::string InfoAdsText(const msg::TResponse& response) {
  std::string text;
  if (!response.has_service()) return text;
  for (const auto& ad : response.service().ticket_adsList) {
    if (ad.info().type() == proto::common::TICKET_AD_INFO) text += "\r\n" + ad.text();
  }
  return text;
}

std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string TKKMObject::ReceiptCheckText(const proto::ticket::TTicketRequest& ticket) const {
  const std::string fiscal_id = reg_info ? reg_info->kkm().fns_kkm_id() : std::string();
  const std::string total = ProtoMoneyToMoney(ticket.amounts().total()).ToFixedText();
  const TDateTimeParts p = DecodeDateTime(ProtoDateTimeToDateTime(ticket.date_time()));
  return fmt::format("{}?&i={}&f={}&s={}&t={:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", kReceiptCheckBaseURL,
                     ticket.offline_ticket_number(), fiscal_id, total, p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

void TKKMObject::HandleAnswer(TExchange& x) {
  msg::TResponse& response = x.Response;
  // 1. The advertisements of this answer replace the previous ones.
  ads_info.clear();
  if (response.has_service()) {
    for (const auto& ad : response.service().ticket_adsList) {
      proto::common::TTicketAd copy;
      copy.Assign(ad);
      ads_info.push_back(std::move(copy));
    }
  }
  // 2. The operator's result. Decisions use the whole code: 258 is not 2.
  if (!response.has_result()) return;
  const uint32_t code = response.result().result_code();
  const std::string& text = response.result().result_text();
  WriteKKMLogFmt("[%d] OFD_RESULT: [%d] %s", {x.tag, code, text});
  x.result.OFDResultCode = static_cast<uint8_t>(code & 0xFF);
  x.result.OFDResultText = text;
  is_invalid_token = code == ofdInvalidToken;
  is_blocked = code == ofdKkmIsBlocked;
  WriteKKMLogFmt("[%d] is_invalid_token: %s", {x.tag, BoolText(is_invalid_token)});
  WriteKKMLogFmt("[%d] is_blocked: %s", {x.tag, BoolText(is_blocked)});
  // 3. The operator's code as a response code.
  switch (code) {
    case ofdOk: break;
    case ofdInvalidToken: {
      WriteKKMLogFmt("[%d] Flag INVALID_TOKEN detected: [%d] %s", {x.tag, code, text});
      x.result.ResultCode = rcInvalidToken;
      x.result.ResultText = ResponseText[rcInvalidToken];
      const auto command = x.Request.command();
      if (command == msg::COMMAND_TICKET || command == msg::COMMAND_CLOSE_SHIFT || command == msg::COMMAND_REPORT ||
          command == msg::COMMAND_MONEY_PLACEMENT) {
        WriteKKMLogFmt("[%d] Forced offline mode!", {x.tag});
        x.offline = true;
      }
      break;
    }
    case ofdKkmIsBlocked: {
      WriteKKMLogFmt("[%d] Flag KKM_IS_BLOCKED detected!", {x.tag});
      x.result.ResultCode = rcKkmIsBlocked;
      x.result.ResultText = TrimBlanks(TrimBlanks(text) + InfoAdsText(response));
      blocked_info = x.result.ResultText;
      WriteKKMLog(blocked_info);
      break;
    }
    case ofdSameTaxpayerAndCustomer:
      x.result.ResultCode = rcSameTaxpayerAndCustomer;
      x.result.ResultText = ResponseText[rcSameTaxpayerAndCustomer];
      break;
    default:
      x.result.ResultCode = rcUnknownResult;
      x.result.ResultText =
          FormatLogText("OFD response: [%d] %s", {static_cast<int>(x.result.OFDResultCode), x.result.OFDResultText});
      break;
  }
}

void TKKMObject::CompleteOffline(TExchange& x, TKKMCounters& next) {
  WriteKKMLogFmt("[%d] New offline request postprocessing...", {x.tag});
  if (next.offline_start_date.value <= 0) next.offline_start_date = ClockNow();
  msg::TRequest& request = x.Request;
  msg::TResponse& response = x.Response;
  response.command(request.command());
  uint32_t code = 0;
  std::string text = "ok(offline)";
  switch (request.command()) {
    case msg::COMMAND_TICKET: {
      // Offline receipt numbers start after 1000 and never go down.
      if (next.offline_ticket_number < 1000) next.offline_ticket_number = 1000;
      ++next.offline_ticket_number;
      auto& ticket = request.ticket();
      ticket.offline_ticket_number(static_cast<uint32_t>(next.offline_ticket_number));
      response.ticket().ticket_number(std::to_string(next.offline_ticket_number));
      response.ticket().qr_code(ReceiptCheckText(ticket));
      response.set_has_ticket();
      break;
    }
    case msg::COMMAND_CLOSE_SHIFT:
      request.close_shift().is_offline(true);
      response.report().report(proto::report::REPORT_Z);
      response.report().zx_report().Assign(request.close_shift().z_report());
      response.report().set_has_zx_report();
      response.set_has_report();
      break;
    case msg::COMMAND_REPORT:
      request.report().is_offline(true);
      response.report().report(request.report().report());
      response.report().zx_report().Assign(request.report().zx_report());
      response.report().set_has_zx_report();
      response.set_has_report();
      break;
    case msg::COMMAND_MONEY_PLACEMENT: request.money_placement().is_offline(true); break;
    case msg::COMMAND_INFO:
      code = 255;
      text = "unable_to_load_info_in_offline_mode";
      break;
    default:
      code = 255;
      text = "unable_to_do_it_in_offline_mode";
      break;
  }
  response.result().result_code(code);
  response.result().result_text(text);
  response.set_has_result();
}

template <class Self, class Values, class Copy>
void TKKMObject::PairCounters(Self& kkm, Values& counters, Copy copy) {
  copy(kkm.shift_document_number, counters.shift_document_number);
  copy(kkm.is_offline, counters.is_offline);
  copy(kkm.offline_start_date, counters.offline_start_date);
  copy(kkm.offline_ticket_number, counters.offline_ticket_number);
  copy(kkm.cash_sum, counters.cash_sum);
  copy(kkm.revenue, counters.revenue);
  copy(kkm.non_nullable_sums, counters.non_nullable_sums);
  copy(kkm.fr_shift_number, counters.fr_shift_number);
  copy(kkm.shift_state, counters.shift_state);
  copy(kkm.shift_close_date, counters.shift_close_date);
  copy(kkm.start_shift_non_nullable_sums, counters.start_shift_non_nullable_sums);
  copy(kkm.FLastShiftNumber, counters.last_shift_number);
  copy(kkm.FLastDocumentNumber, counters.last_document_number);
}

TKKMCounters TKKMObject::GetCounters() const {
  TKKMCounters counters;
  PairCounters(*this, counters, [](const auto& member, auto& counter) { counter = member; });
  return counters;
}

void TKKMObject::SetCounters(const TKKMCounters& counters) {
  PairCounters(*this, counters, [](auto& member, const auto& counter) { member = counter; });
}

void TKKMObject::MoveCounters(const TExchange& x, TKKMCounters& next) const {
  // The document just journaled is the register's last one.
  auto take_document = [&] {
    next.last_shift_number = static_cast<uint32_t>(next.fr_shift_number);
    next.last_document_number = static_cast<uint32_t>(next.shift_document_number);
    ++next.shift_document_number;
  };
  switch (x.Request.command()) {
    case msg::COMMAND_TICKET:
      next.cash_sum = x.pending_cash_sum;
      next.revenue = x.pending_revenue;
      next.non_nullable_sums[static_cast<uint8_t>(x.Request.ticket().operation())] = x.pending_non_nullable_sum;
      take_document();
      break;
    case msg::COMMAND_CLOSE_SHIFT:
      // The next shift starts with the close's journal row, so that no
      // crash can leave the register counting in a shift the operator
      // holds closed.
      next.start_shift_non_nullable_sums = next.non_nullable_sums;
      next.revenue = TMoneyValue();
      next.fr_shift_number = next.fr_shift_number + 1;
      next.shift_document_number = 1;
      next.shift_close_date = ClockNow();
      next.shift_state = ssClosed;
      break;
    case msg::COMMAND_REPORT: ++next.shift_document_number; break;
    case msg::COMMAND_MONEY_PLACEMENT:
      next.cash_sum = x.pending_cash_sum;
      take_document();
      break;
    default: break;
  }
}

bool TKKMObject::JournalNewOperation(TExchange& x, const TKKMCounters& next, int64_t& journal_id) {
  const auto command = x.Request.command();
  try {
    RequireConnection(FDConnection.get());
    // The register's row as it will be with the moved counters, made before
    // the write lock is taken, so the lock is held for the writes alone. The
    // journal row is written with the register's numbers, before the move.
    std::string row_text;
    if (ID > 0) row_text = KKMObjectStoredJSON(*this, next);

    // The commit that completes a row written ahead need not wait for the
    // disk: a power cut that loses it leaves the queued row and its
    // counters, and the replay sends the row again under its number (a
    // completion offline is flushed below).
    TDBTransaction transaction(*FDConnection,
                               x.journal_id > 0 ? TDBTransaction::kRelaxed : TDBTransaction::kDurable);
    if (x.journal_id > 0) {
      // The row written ahead takes the outcome.
      journal_id = x.journal_id;
      RewriteJournalRow(journal_id, x.Request, x.offline ? nullptr : &x.Response);
      if (FCompletionFault) FCompletionFault();
    } else {
      journal_id = SaveRequest(x.Request, x.offline, x.req_num);
      WriteKKMLogFmt("[%d] SaveRequest result: %d", {x.tag, journal_id});
      if (journal_id < 0 || (journal_id == 0 && command != msg::COMMAND_SYSTEM)) {
        x.result.ResultCode = rcDbError;
        x.result.ResultText = "Unable to save Request to DB";
        return false;
      }
      if (FJournalFault) FJournalFault();
      // The answer of a request the operator took.
      if (!x.offline && journal_id >= 1 && !SaveResponse(journal_id, x.Response)) {
        WriteKKMLogFmt("[%d] Unable to save Response [%d] to DB", {x.tag, journal_id});
        x.result.ResultCode = rcDbError;
        x.result.ResultText = "Unable to save Response to DB";
        return false;
      }
    }
    FStoredRowText.clear();
    if (ID > 0) UpdateKKMObjectRowText(*FDConnection, ID, row_text);
    transaction.Commit();
    FStoredRowText = std::move(row_text);
  } catch (const std::exception& e) {
    WriteKKMLogFmt("[%d] Journal transaction failed [%s]: %s", {x.tag, GetExceptionClassName(e), e.what()});
    if (x.result.ResultCode != rcDbError) {
      x.result.ResultCode = rcDbError;
      x.result.ResultText = x.offline ? "Unable to save Request to DB" : "Unable to save Response to DB";
    }
    return false;
  }
  if (x.journal_id > 0 && x.offline) {
    // What a document completed offline was given (its offline receipt
    // number above all) only this register knows: no replay can get it
    // back from the operator. It is on the disk before the client prints
    // it. A flush that fails leaves it as a relaxed commit is left; the
    // document is journaled and queued either way.
    try {
      FDConnection->SyncCommitted();
    } catch (const std::exception& e) {
      WriteKKMLogFmt("[%d] Journal flush failed [%s]: %s", {x.tag, GetExceptionClassName(e), e.what()});
    }
  }
  return true;
}

bool TKKMObject::WriteAhead(TExchange& x) {
  // Queued exactly as a document completed offline is, so that whatever
  // becomes of the exchange the journal, the counters and the offline
  // queue tell one story.
  x.before = GetCounters();
  x.ahead = x.before;
  x.ahead.is_offline = true;
  if (x.ahead.offline_start_date.value <= 0) x.ahead.offline_start_date = ClockNow();
  MoveCounters(x, x.ahead);
  try {
    RequireConnection(FDConnection.get());
    std::string row_text;
    if (ID > 0) row_text = KKMObjectStoredJSON(*this, x.ahead);
    {
      // Made durable below by a flush that the registers writing at the
      // same moment share, rather than each waiting for its own.
      TDBTransaction transaction(*FDConnection, TDBTransaction::kRelaxed);
      const int64_t journal_id = SaveRequest(x.Request, true, x.req_num);
      WriteKKMLogFmt("[%d] SaveRequest result: %d", {x.tag, journal_id});
      if (journal_id <= 0) throw EDBError("Unable to save Request to DB");
      if (FJournalFault) FJournalFault();
      FStoredRowText.clear();
      if (ID > 0) UpdateKKMObjectRowText(*FDConnection, ID, row_text);
      transaction.Commit();
      FStoredRowText = std::move(row_text);
      x.journal_id = journal_id;
      SetCounters(x.ahead);
    }
  } catch (const std::exception& e) {
    WriteKKMLogFmt("[%d] Journal transaction failed [%s]: %s", {x.tag, GetExceptionClassName(e), e.what()});
    x.result.ResultCode = rcDbError;
    x.result.ResultText = "Unable to save Request to DB";
    return false;
  }
  // Nothing is sent before the row is on the disk.
  try {
    if (FWriteAheadFlushFault) FWriteAheadFlushFault();
    FDConnection->SyncCommitted();
    return true;
  } catch (const std::exception& e) {
    // As if the commit had failed: the row and the counters it moved are
    // taken back, and the client is told.
    WriteKKMLogFmt("[%d] Journal transaction failed [%s]: %s", {x.tag, GetExceptionClassName(e), e.what()});
    x.ahead_kept = !UndoWriteAhead(x);
    x.result.ResultCode = rcDbError;
    x.result.ResultText = "Unable to save Request to DB";
    return false;
  }
}

bool TKKMObject::UndoWriteAhead(TExchange& x) {
  const int64_t journal_id = x.journal_id;
  x.journal_id = 0;
  SetCounters(x.before);
  // A refused document left in place is counted in the drawer and sent
  // again by the replay, after the till was told it failed. Another
  // writer holding the file past the busy time-out is the usual reason
  // the take-back fails, so it is tried again before the till is answered.
  for (int attempt = 1;; ++attempt) {
    try {
      RequireConnection(FDConnection.get());
      std::string row_text;
      if (ID > 0) row_text = KKMObjectStoredJSON(*this);
      TDBTransaction transaction(*FDConnection);
      TDBQuery query(FDConnection.get());
      query.SQL = AdaptSQLQuotes("DELETE FROM `operations` WHERE `ID` = :p0;");
      query.SetParams({static_cast<long long>(journal_id)});
      query.ExecSQL();
      FStoredRowText.clear();
      if (ID > 0) UpdateKKMObjectRowText(*FDConnection, ID, row_text);
      transaction.Commit();
      FStoredRowText = std::move(row_text);
      return true;
    } catch (const std::exception& e) {
      WriteKKMLogFmt("[%d] Unable to take back journal row [%d] [%s]: %s",
                     {x.tag, journal_id, GetExceptionClassName(e), e.what()});
      if (attempt == kTakeBackAttempts) break;
    }
    std::this_thread::sleep_for(kTakeBackPause);
  }
  // The refused document stays queued with its counters; the replay
  // offers it again and the operator's answer decides.
  SetCounters(x.ahead);
  return false;
}

void TKKMObject::FinishRequest(TExchange& x) {
  const auto command = x.Request.command();
  int64_t journal_id = x.OperationID > 0 ? x.OperationID : 0;
  if (x.OperationID == -1) {
    // Everything the operation moves goes into this value; the register
    // takes it once the journal transaction has committed.
    TKKMCounters next = x.journal_id > 0 ? x.before : GetCounters();
    // C. Local completion.
    if (x.offline) CompleteOffline(x, next);

    // D.1 A register stays offline while any offline row waits in the
    // journal. When that cannot be read, the register keeps its state.
    if (command != msg::COMMAND_SYSTEM && command != msg::COMMAND_INFO) {
      if (x.offline) {
        next.is_offline = true;
      } else {
        bool failed = false;
        const TDateTime queued = GetOfflineQueueStartDate("SendRequest", &failed, x.journal_id);
        if (!failed) next.is_offline = queued.value > 0;
      }
    }
    // D.2 The printed form of a receipt travels with its journal row.
    if (command == msg::COMMAND_TICKET && x.Response.has_ticket()) {
      x.Request.ticket().printed_document_number_old(x.Response.ticket().ticket_number());
      x.Request.ticket().printed_ticket(x.Response.ticket().qr_code());
    }
    // D.3, D.4 and E in one transaction.
    MoveCounters(x, next);
    const TResultRecord outcome = x.result;
    if (JournalNewOperation(x, next, journal_id)) {
      SetCounters(next);
    } else if (x.journal_id > 0) {
      // The row written ahead and the counters it moved stand (the register
      // holds them already): the document is journaled and queued, and the
      // replay sends it again under its number (an operator that took it
      // already answers it again). The client is told what the exchange gave.
      x.result = outcome;
      // An offline receipt number the client has been given is spent.
      if (next.offline_ticket_number > offline_ticket_number) offline_ticket_number = next.offline_ticket_number;
    }
  } else if (!x.offline && journal_id >= 1) {
    // E. The replayed row takes its answer. A receipt written ahead whose
    // completion never reached the journal (a crash during the exchange, a
    // failed write after it) has no printed form yet: it takes the one this
    // answer gives, as a completed receipt's row has it.
    const bool unprinted = command == msg::COMMAND_TICKET && x.Response.has_ticket() &&
                           x.Request.ticket().printed_document_number_old().empty();
    if (unprinted) {
      x.Request.ticket().printed_document_number_old(x.Response.ticket().ticket_number());
      x.Request.ticket().printed_ticket(x.Response.ticket().qr_code());
    }
    if (!SaveResponse(journal_id, x.Response, unprinted ? &x.Request : nullptr)) {
      WriteKKMLogFmt("[%d] Unable to save Response [%d] to DB", {x.tag, journal_id});
      x.result.ResultCode = rcDbError;
      x.result.ResultText = "Unable to save Response to DB";
    }
  }
  // F. The answer's result (also when nothing filled it) is the operation's.
  x.result.OFDResultCode = static_cast<uint8_t>(x.Response.result().result_code() & 0xFF);
  x.result.OFDResultText = x.Response.result().result_text() + InfoAdsText(x.Response);
}
