// A fake operator that keeps books: it accepts every request like the
// "accept everything" operator, and answers a registration-information
// request with a report of the register as the operator knows it (shift,
// cash, revenue and running sums of the documents it accepted), the way a
// real operator does. A restarted service brings its registers in line with
// that report, so a document the operator accepted and the register forgot
// shows up in the register's counters as well as at the operator.
//
// It can also lose the answers to some documents: it keeps and counts the
// document, then closes the connection without answering, as when the link
// fails on the answer's way back. The register then holds a document the
// operator already has, and must send it again under the same numbers.
#ifndef BREVANTO_TESTS_CRASH_LEDGER_OPERATOR_H_
#define BREVANTO_TESTS_CRASH_LEDGER_OPERATOR_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/crash/database_snapshot.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::crash {

// One numbered document (a receipt, a cash deposit or withdrawal, a shift
// close), or another request, as the operator received it.
struct OperatorDocument {
  uint32_t ofd_id = 0;   // header ID
  uint32_t req_num = 0;  // header ReqNum
  Document request;

  // Two requests are the same document sent again when all of this agrees.
  auto Key() const {
    return std::make_tuple(ofd_id, request.command, request.shift, request.document, req_num, request.operation,
                           request.total, request.cash_kept);
  }
};

// A receipt, a cash deposit or withdrawal, or a shift close: a document
// that takes a number of its register's shift.
bool IsNumberedDocument(uint32_t command);

// Every complete request of a numbered document the server recorded, in
// arrival order.
std::vector<OperatorDocument> OperatorDocuments(const fake_ofd::TFakeOFDServer& server);
// Every complete request the server recorded, whatever its command, in
// arrival order (only the command, and the shift of an X report, for those
// that number no document).
std::vector<OperatorDocument> OperatorRequests(const fake_ofd::TFakeOFDServer& server);

class LedgerOperator {
 public:
  LedgerOperator();

  // The behaviour to serve every connection with; its copies share the
  // books.
  fake_ofd::TBehaviour Behaviour() const;

  // From now on, loses the answer to each document (receipt, placement,
  // report) of register `ofd_id` with this chance, in thousandths (0:
  // none), drawn from `seed`.
  void LoseAnswers(uint32_t ofd_id, unsigned per_mille, unsigned seed);
  // Loses the answer to the next document with envelope command `command`
  // of that register, whatever the chance.
  void LoseNextAnswer(int command);
  // Holds back the answer to the next document with envelope command
  // `command` of that register for `hold` after it is kept and counted, as
  // a slow operator does.
  void HoldNextAnswer(int command, std::chrono::milliseconds hold);
  // Document answers lost so far.
  std::size_t LostAnswers() const;
  // Waits until more than `lost` answers were lost; false on time-out.
  bool WaitForLostAnswer(std::size_t lost, std::chrono::milliseconds limit) const;
  // Requests with envelope command `command` that register `ofd_id` sent so
  // far (a request sent again counts again).
  std::size_t Received(uint32_t ofd_id, int command) const;
  // Waits until that register sent more than `count` of them; false on
  // time-out.
  bool WaitForReceived(uint32_t ofd_id, int command, std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Books {
    uint32_t shift = 0;  // 0: no shift yet; the register's first is 1
    bool open = false;
    std::time_t opened = 0;
    Cents cash = 0;
    Cents revenue = 0;
    std::array<Cents, 4> non_nullable{};
  };
  struct State {
    std::mutex mutex;
    uint64_t next_ticket = 1;
    std::map<uint32_t, Books> books;  // by ofd_id
    std::set<decltype(std::declval<OperatorDocument>().Key())> counted;
    uint32_t lose_ofd_id = 0;
    unsigned lose_per_mille = 0;
    int lose_next_command = -1;  // -1: none
    int hold_next_command = -1;  // -1: none
    std::chrono::milliseconds hold{0};
    std::condition_variable changed;  // an answer lost, a request received
    std::mt19937 random;
    std::size_t lost = 0;
    std::map<std::pair<uint32_t, int>, std::size_t> received;  // by ofd_id and command
  };

  std::shared_ptr<State> state_;
};

}  // namespace brevanto::crash

#endif  // BREVANTO_TESTS_CRASH_LEDGER_OPERATOR_H_
