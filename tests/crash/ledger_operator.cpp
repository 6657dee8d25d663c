/*
 * Implements the book-keeping fake operator. Behaviour returns a handler that shares one
 * mutex-guarded State with the LedgerOperator. For each recorded request it counts the command,
 * folds each new numbered document into that register's Books, may drop or delay the answer, and
 * builds the response. The test thread steers losses and holds with LoseAnswers, LoseNextAnswer
 * and HoldNextAnswer, and blocks on the `changed` condition variable through WaitForLostAnswer and
 * WaitForReceived. LoseAnswers picks the register that losses and holds apply to, so it has to be
 * called before either one-shot setter. OperatorRequests and OperatorDocuments read back the
 * server's own recording, separately from the books.
 */
#include "tests/crash/ledger_operator.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fake_ofd_answers.h"

namespace brevanto::crash {

namespace {

using proto::message::TRequest;
using proto::message::TResponse;

// Field numbers for SetFieldHasValue, which marks the matching field of a message as present.
constexpr int kResponseResult = 2;
constexpr int kResponseReport = 4;
constexpr int kReportResponseZXReport = 2;
constexpr int kZXReportDateTime = 1;
constexpr int kZXReportCashSum = 13;
constexpr int kZXReportRevenue = 14;
constexpr int kZXReportNonNullableSums = 15;
constexpr int kZXReportOpenShiftTime = 16;
constexpr int kZXReportCloseShiftTime = 17;
constexpr int kRevenueSum = 1;
constexpr int kRevenueIsNegative = 2;
constexpr int kNonNullableSumSum = 2;
constexpr int kDateTimeDate = 1;
constexpr int kDateTimeTime = 2;
constexpr int kRegInfoKkm = 1;
constexpr int kRegInfoOrg = 3;

// Converts in the local time zone; tm_year counts from 1900 and tm_mon from 0, hence the offsets.
void SetTime(proto::common::TDateTime& dt, std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  dt.date().year(static_cast<uint32_t>(tm.tm_year + 1900));
  dt.date().month(static_cast<uint32_t>(tm.tm_mon + 1));
  dt.date().day(static_cast<uint32_t>(tm.tm_mday));
  dt.time().hour(static_cast<uint32_t>(tm.tm_hour));
  dt.time().minute(static_cast<uint32_t>(tm.tm_min));
  dt.time().second(static_cast<uint32_t>(tm.tm_sec));
  dt.SetFieldHasValue(kDateTimeDate, true);
  dt.SetFieldHasValue(kDateTimeTime, true);
}

// Splits cents the way MoneyCents joins them: 1234 gives 12 bills and 34 coins.
void SetMoney(proto::common::TMoney& money, Cents cents) {
  money.bills(static_cast<uint64_t>(cents / 100));
  money.coins(static_cast<uint32_t>(cents % 100));
}

}  // namespace

bool IsNumberedDocument(uint32_t command) {
  return command == proto::message::COMMAND_TICKET || command == proto::message::COMMAND_MONEY_PLACEMENT ||
         command == proto::message::COMMAND_CLOSE_SHIFT;
}

// Drops X reports, information requests and any other command that numbers no document.
std::vector<OperatorDocument> OperatorDocuments(const fake_ofd::TFakeOFDServer& server) {
  std::vector<OperatorDocument> documents = OperatorRequests(server);
  documents.erase(std::remove_if(documents.begin(), documents.end(),
                                 [](const OperatorDocument& d) {
                                   return !IsNumberedDocument(static_cast<uint32_t>(d.request.command));
                                 }),
                  documents.end());
  return documents;
}

std::vector<OperatorDocument> OperatorRequests(const fake_ofd::TFakeOFDServer& server) {
  std::vector<OperatorDocument> documents;
  for (const auto& recorded : server.Requests()) {
    // Incomplete or undecodable requests are skipped without notice, so the result can be shorter
    // than the server's recording.
    if (!recorded.complete || !recorded.request) continue;
    OperatorDocument document;
    document.ofd_id = recorded.header.ID;
    document.req_num = recorded.header.ReqNum;
    std::string error;
    const auto& payload = recorded.payload;
    if (!DecodeDocument(std::string(payload.begin(), payload.end()), document.request, error)) continue;
    documents.push_back(document);
  }
  return documents;
}

// The state sits behind a shared pointer so every handler copy made by Behaviour keeps it alive
// and sees the same books.
LedgerOperator::LedgerOperator() : state_(std::make_shared<State>()) {}

// Also clears any pending one-shot loss or hold, which were armed for the previously chosen
// register.
void LedgerOperator::LoseAnswers(uint32_t ofd_id, unsigned per_mille, unsigned seed) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lose_ofd_id = ofd_id;
  state_->lose_next_command = -1;
  state_->hold_next_command = -1;
  state_->lose_per_mille = per_mille;
  state_->random.seed(seed);
}

void LedgerOperator::LoseNextAnswer(int command) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lose_next_command = command;
}

void LedgerOperator::HoldNextAnswer(int command, std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->hold_next_command = command;
  state_->hold = hold;
}

// Waits for strictly more than `lost`, so pass the count read before provoking a loss: with
// LostAnswers() at 2, waiting with 2 returns once the third answer is dropped.
bool LedgerOperator::WaitForLostAnswer(std::size_t lost, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->lost > lost; });
}

std::size_t LedgerOperator::Received(uint32_t ofd_id, int command) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->received.find({ofd_id, command});
  return it == state_->received.end() ? 0 : it->second;
}

// Like WaitForLostAnswer, this needs a count above `count`, so pass the value Received gave before
// the request was provoked.
bool LedgerOperator::WaitForReceived(uint32_t ofd_id, int command, std::size_t count,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    const auto it = state_->received.find({ofd_id, command});
    return it != state_->received.end() && it->second > count;
  });
}

std::size_t LedgerOperator::LostAnswers() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lost;
}

fake_ofd::TBehaviour LedgerOperator::Behaviour() const {
  // The lambda captures its own copy of the pointer rather than `this`, so it stays valid after
  // the LedgerOperator is gone.
  const std::shared_ptr<State> state = state_;
  return fake_ofd::TBehaviour::RespondOrClose([state](const fake_ofd::TRecordedRequest& recorded)
                                                  -> std::optional<ofd::TBytes> {
    TRequest request;
    // An undecodable request is treated as a default request, and its command is still echoed and
    // counted.
    if (!fake_ofd::DecodeRequest(recorded, request)) request = TRequest();
    TResponse response;
    response.command(request.command());
    response.result().result_code(0);
    response.SetFieldHasValue(kResponseResult, true);
    const uint32_t ofd_id = recorded.header.ID;
    const std::string id = std::to_string(ofd_id);

    // The lock covers both the book-keeping and the building of the answer, and is released before
    // any hold so a slow answer blocks neither other connections nor waiting tests.
    std::unique_lock<std::mutex> lock(state->mutex);
    // A register seen for the first time starts with empty books: shift 0, closed, no cash.
    Books& books = state->books[ofd_id];
    ++state->received[{ofd_id, static_cast<int>(request.command())}];
    state->changed.notify_all();
    // A numbered document is kept and counted whether its answer goes back
    // or not.
    if (IsNumberedDocument(request.command())) {
      OperatorDocument received;
      received.ofd_id = ofd_id;
      received.req_num = recorded.header.ReqNum;
      std::string error;
      const auto& payload = recorded.payload;
      // A request sent again (a replay) counts once.
      if (DecodeDocument(std::string(payload.begin(), payload.end()), received.request, error) &&
          state->counted.insert(received.Key()).second) {
        const Document& d = received.request;
        // A close records the shift and closes it, but cash carries over into the next shift.
        if (d.command == proto::message::COMMAND_CLOSE_SHIFT) {
          books.shift = d.shift;
          books.open = false;
        } else {
          // The first document of a new shift number opens it and resets revenue, but not cash or
          // the running sums: after shift 3 closes, a receipt for shift 4 opens it with revenue 0.
          if (!books.open || d.shift != books.shift) {
            books.shift = d.shift;
            books.open = true;
            books.opened = std::time(nullptr);
            books.revenue = 0;
          }
          books.cash += d.cash_change;
        }
        if (d.command == proto::message::COMMAND_TICKET) {
          books.revenue += d.revenue_change;
          // The running sums are indexed by operation value; an operation outside the array is
          // left out of them.
          if (d.operation >= 0 && static_cast<std::size_t>(d.operation) < books.non_nullable.size()) {
            books.non_nullable[static_cast<std::size_t>(d.operation)] += d.total;
          }
        }
      }
    }
    // The answer to any document, an X report too, may be lost or held back.
    const bool document = IsNumberedDocument(request.command()) || request.command() == proto::message::COMMAND_REPORT;
    // The one-shot match is tested first, so the random draw is taken only when it does not match.
    // With 50 per mille, a draw from 0 to 999 below 50 loses roughly one answer in twenty.
    if (document && ofd_id == state->lose_ofd_id &&
        (state->lose_next_command == static_cast<int>(request.command()) ||
         (state->lose_per_mille != 0 &&
          std::uniform_int_distribution<unsigned>(0, 999)(state->random) < state->lose_per_mille))) {
      // A pending one-shot loss is cleared whichever condition caused this loss.
      state->lose_next_command = -1;
      ++state->lost;
      state->changed.notify_all();
      // No answer makes the server close the connection after the document was already counted, so
      // the register must send it again.
      return std::nullopt;
    }
    std::chrono::milliseconds hold{0};
    // A hold applies only to an answer that was not lost.
    if (document && ofd_id == state->lose_ofd_id && state->hold_next_command == static_cast<int>(request.command())) {
      state->hold_next_command = -1;
      hold = state->hold;
    }
    switch (request.command()) {
      case proto::message::COMMAND_TICKET: {
        // Ticket numbers come from one counter for all registers and advance for every answered
        // receipt, so a replayed receipt gets a new number.
        const std::string number = std::to_string(state->next_ticket++);
        fake_ofd::SetTicket(response, number, "ledger:" + id + ":ticket:" + number);
        break;
      }
      case proto::message::COMMAND_CLOSE_SHIFT:
      case proto::message::COMMAND_REPORT:
        fake_ofd::EchoReport(request, response);
        break;
      case proto::message::COMMAND_INFO: {
        proto::service::TRegInfo reg_info;
        reg_info.kkm().fns_kkm_id("LEDGER" + id);
        reg_info.kkm().serial_number("LEDGER-" + id);
        reg_info.kkm().kkm_id(id);
        reg_info.SetFieldHasValue(kRegInfoKkm, true);
        reg_info.org().title("Ledger operator");
        reg_info.SetFieldHasValue(kRegInfoOrg, true);
        fake_ofd::SetRegInfo(response, reg_info);

        // The register as the operator knows it: an open shift (X) with its
        // takings, or the last shift closed (Z; shift 0 for a new register).
        auto& report = response.report();
        // An open shift is reported as X, a closed one or a new register as Z.
        report.report(books.open ? proto::report::REPORT_X : proto::report::REPORT_Z);
        auto& zx = report.zx_report();
        const std::time_t now = std::time(nullptr);
        SetTime(zx.date_time(), now);
        zx.SetFieldHasValue(kZXReportDateTime, true);
        zx.shift_number(books.shift);
        SetMoney(zx.cash_sum(), books.cash);
        zx.SetFieldHasValue(kZXReportCashSum, true);
        // Revenue is written as a magnitude with a sign flag: -500 becomes a sum of 500 with
        // is_negative set.
        SetMoney(zx.revenue().sum(), books.revenue < 0 ? -books.revenue : books.revenue);
        zx.revenue().SetFieldHasValue(kRevenueSum, true);
        zx.revenue().is_negative(books.revenue < 0);
        zx.revenue().SetFieldHasValue(kRevenueIsNegative, true);
        zx.SetFieldHasValue(kZXReportRevenue, true);
        // One entry per operation index, with the running total the books kept for it.
        for (std::size_t op = 0; op < books.non_nullable.size(); ++op) {
          proto::report::TNonNullableSum sum;
          sum.operation(static_cast<proto::common::TOperationTypeEnum>(op));
          SetMoney(sum.sum(), books.non_nullable[op]);
          sum.SetFieldHasValue(kNonNullableSumSum, true);
          zx.non_nullable_sumsList.push_back(std::move(sum));
        }
        zx.SetFieldHasValue(kZXReportNonNullableSums, true);
        // An open shift gives the time it was opened; a closed one is stamped as closed now.
        if (books.open) {
          SetTime(zx.open_shift_time(), books.opened);
          zx.SetFieldHasValue(kZXReportOpenShiftTime, true);
        } else {
          SetTime(zx.close_shift_time(), now);
          zx.SetFieldHasValue(kZXReportCloseShiftTime, true);
        }
        report.SetFieldHasValue(kReportResponseZXReport, true);
        response.SetFieldHasValue(kResponseReport, true);
        break;
      }
      default:
        break;
    }
    lock.unlock();
    std::this_thread::sleep_for(hold);
    return fake_ofd::EncodeResponse(response);
  });
}

}  // namespace brevanto::crash
