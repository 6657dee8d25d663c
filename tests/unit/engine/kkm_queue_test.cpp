/*
 * Tests for the register's operation queue as reached through TKKMObject::RunInQueue: each call
 * takes a ticket, waits for its turn, runs the work and leaves the queue. They check that the
 * caller's own ticket counts in GetOperationQueueLength, that waiters run in ticket order, that a
 * waiter past SetQueueTimeout gives up with result 69 and no operator answer, and that an
 * exception still frees the turn. TurnHolder pins the turn on another thread so the waiting side
 * can be watched. One test runs without a TMainThreadPump to show the hand-off needs no main
 * thread, and the last checks that a waiter's log lines reach the file before its turn comes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/uKKM.h"
#include "tests/support/cents.h"
#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/synchronize.h"
#include "tests/support/main_thread_pump.h"
#include "tests/support/temp_home.h"

namespace {

using namespace std::chrono_literals;

// A default TResultRecord; the tests read its ResultCode as 0.
TResultRecord Ok() { return TResultRecord{}; }

// Holds the register's turn on a thread of its own until released.
class TurnHolder {
 public:
  // The constructor returns only once the thread is inside the work, so the turn is held by the
  // time the caller goes on.
  explicit TurnHolder(TKKMObject& kkm)
      : thread_([this, &kkm] {
          kkm.RunInQueue([this] {
            holding_ = true;
            while (!release_) std::this_thread::sleep_for(1ms);
            return Ok();
          });
        }) {
    while (!holding_) std::this_thread::sleep_for(1ms);
  }
  // Release joins the thread; destroying a still-joinable std::thread would call std::terminate.
  ~TurnHolder() { Release(); }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Both flags are declared before thread_, so they are constructed before the thread that reads
  // them starts.
  std::atomic<bool> holding_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(KKMQueue, SingleOperationRunsAtOnceAndLeavesTheQueueEmpty) {
  TMainThreadPump pump;
  TKKMObject kkm;
  bool ran = false;
  const TResultRecord result = kkm.RunInQueue([&] {
    EXPECT_TRUE(kkm.isBusy());
    // The running operation's own ticket counts, so the length is 1 inside the work and 0 after
    // it.
    EXPECT_EQ(kkm.GetOperationQueueLength(), 1);
    ran = true;
    return Ok();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(result.ResultCode, 0);
  EXPECT_FALSE(kkm.isBusy());
  EXPECT_EQ(kkm.GetOperationQueueLength(), 0);
}

TEST(KKMQueue, OperationsRunOneAfterAnotherInTicketOrder) {
  TMainThreadPump pump;
  TKKMObject kkm;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> first_running{false};
  std::atomic<bool> release_first{false};

  std::thread first([&] {
    kkm.RunInQueue([&] {
      first_running = true;
      while (!release_first) std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(1);
      return Ok();
    });
  });
  while (!first_running) std::this_thread::sleep_for(1ms);
  std::thread second([&] {
    kkm.RunInQueue([&] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(2);
      return Ok();
    });
  });
  // The second waits behind the first for as long as the first runs.
  while (kkm.GetOperationQueueLength() < 2) std::this_thread::sleep_for(1ms);
  // Length 2 means the second is queued behind the first; the 30 ms pause gives a broken queue
  // time to run it early, which would leave order non-empty.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  release_first = true;
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(kkm.GetOperationQueueLength(), 0);
}

TEST(KKMQueue, WaitingPastTheTimeOutGivesUpWith69AndLeavesTheQueue) {
  TMainThreadPump pump;
  TKKMObject kkm;
  kkm.SetQueueTimeout(50ms);
  // The holder keeps the turn for the whole wait, so this call can only time out.
  TurnHolder holder(kkm);

  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  const TResultRecord result = kkm.RunInQueue([&] {
    ran = true;
    return Ok();
  });
  // The call blocks for at least the timeout before it returns.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(ran);
  // Giving up yields 69 with kkm_is_busy_too_long, OFDResultCode 255 and empty OFD text, and the
  // work never runs.
  EXPECT_EQ(result.ResultCode, 69);
  EXPECT_EQ(result.ResultText, "kkm_is_busy_too_long");
  EXPECT_EQ(result.OFDResultCode, 255) << "no operator answer was taken in";
  EXPECT_EQ(result.OFDResultText, "");
  // The timed-out ticket has been removed, leaving only the holder's.
  EXPECT_EQ(kkm.GetOperationQueueLength(), 1);  // only the holder's ticket
  holder.Release();
  EXPECT_FALSE(kkm.isBusy());
}

// Every register operation that gives up waiting for its turn tells the
// caller that the operator never answered, as it would before any exchange.
TEST(KKMQueue, OperationsTimedOutInTheQueueCarryNoOperatorAnswer) {
  TMainThreadPump pump;
  TKKMObject kkm;
  kkm.SetQueueTimeout(30ms);
  TurnHolder holder(kkm);

  // Each case goes through a different public operation, yet all hit the same queue timeout while
  // the holder keeps the turn.
  const TKKMOperator cashier{7, "Cashier", "1234", lrCashier};
  struct Case {
    const char* what;
    std::function<TResultRecord()> run;
  } cases[] = {
      {"receipt",
       [&] {
         proto::message::TRequest request;
         request.command(proto::message::COMMAND_TICKET);
         return kkm.TradeOperation(request, cashier);
       }},
      {"money placement",
       [&] { return kkm.MoneyPlacement(proto::report::MONEY_PLACEMENT_DEPOSIT, Cents(1000), cashier); }},
      {"Z report",
       [&] {
         proto::report::TZXReport report;
         return kkm.ZXReport(proto::report::REPORT_Z, report, cashier);
       }},
      {"X report",
       [&] {
         proto::report::TZXReport report;
         return kkm.ZXReport(proto::report::REPORT_X, report, cashier);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TResultRecord result = c.run();
    EXPECT_EQ(result.ResultCode, 69);
    EXPECT_EQ(result.OFDResultCode, 255);
    EXPECT_EQ(result.OFDResultText, "");
  }
  holder.Release();
  EXPECT_FALSE(kkm.isBusy());
}

TEST(KKMQueue, AnExceptionInTheWorkStillFreesTheTurn) {
  TMainThreadPump pump;
  TKKMObject kkm;
  // The exception reaches the caller through RunInQueue, yet the ticket is removed, so the next
  // call runs at once.
  EXPECT_THROW(kkm.RunInQueue([]() -> TResultRecord { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(kkm.GetOperationQueueLength(), 0);
  bool ran = false;
  kkm.RunInQueue([&] {
    ran = true;
    return Ok();
  });
  EXPECT_TRUE(ran);
}

// Waits until `done` holds; the bound only keeps a broken build from hanging.
bool Eventually(const std::function<bool()>& done) {
  // Polls every 1 ms for up to 20000 tries, then checks once more so the result reflects the final
  // state.
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// The turn passes from one operation to the next without the main thread:
// each waiter is woken by the operation that ends before it, in ticket
// order, while the main thread (this test's thread) serves no hand-off.
TEST(KKMQueue, TheTurnPassesInTicketOrderWithoutTheMainThread) {
  // The test must run on the main thread, which never pumps here, so any hand-off that relied on
  // it would stall.
  ASSERT_TRUE(IsMainThread());
  TKKMObject kkm;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  auto run = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      kkm.RunInQueue([&, id] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(id);
        }
        if (id == 1) {
          holding = true;
          while (!release) std::this_thread::sleep_for(1ms);
        }
        return Ok();
      });
    });
  };
  std::vector<std::future<void>> ops;
  ops.push_back(run(1));
  EXPECT_TRUE(Eventually([&] { return holding.load(); })) << "the first operation never got its turn";
  for (int id = 2; id <= 4; ++id) {
    ops.push_back(run(id));
    // Operation 1 holds the turn, so after starting operation id the queue holds id tickets: 2,
    // then 3, then 4.
    EXPECT_TRUE(Eventually([&] { return kkm.GetOperationQueueLength() == id; }));
  }
  // Releasing operation 1 lets 2, 3 and 4 run in turn, each woken by the one before.
  release = true;
  const bool all_done = Eventually([&] {
    for (auto& op : ops) {
      if (op.wait_for(0ms) != std::future_status::ready) return false;
    }
    return true;
  });
  EXPECT_TRUE(all_done) << "operations waited for the main thread";
  // Whatever waits for the main thread is let through before the futures go.
  ProcessSynchronizedUntil([&] {
    for (auto& op : ops) {
      if (op.wait_for(0ms) != std::future_status::ready) return false;
    }
    return true;
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(kkm.isBusy());
}

}  // namespace

// A request waiting for its turn has what it logged in the files while it
// waits, not only once it is answered.
TEST(KKMQueue, AWaitersLinesAreInTheFileWhileItWaits) {
  TTempHome home;
  // The global settings are copied so they can be restored at the end, since the test raises the
  // file log level to llAll.
  const TSettings saved = FSettings;
  FSettings.log_level_to_file = llAll;
  TMainThreadPump pump;
  TKKMObject kkm;
  const std::string file = GetLogFileName("queue_wait");
  auto holder = std::make_unique<TurnHolder>(kkm);
  std::atomic<bool> ran{false};
  std::thread waiter([&] {
    // The waiter writes inside a TLogBatch and then blocks in the queue; the polling below expects
    // the line in the file before that batch ends.
    TLogBatch batch;
    WriteLog(file, "before the wait", ltInfo);
    kkm.RunInQueue([&] {
      ran = true;
      return Ok();
    });
  });
  bool written = false;
  // Polls the file up to 5000 times, 1 ms apart; a written line ends with the text after "]: " and
  // CRLF.
  for (int i = 0; i < 5000 && !written; ++i) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    written = text.str().find("]: before the wait\r\n") != std::string::npos;
    if (!written) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(written);
  // Found while ran is still false, so the line was written during the wait.
  EXPECT_FALSE(ran);
  // Destroying the holder releases the turn so the waiter can run and be joined.
  holder.reset();
  waiter.join();
  EXPECT_TRUE(ran);
  FSettings = saved;
}
