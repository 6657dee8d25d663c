#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/uKKM.h"
#include "tests/support/cents.h"
#include "tests/support/main_thread_pump.h"

namespace {

using namespace std::chrono_literals;

TResultRecord Ok() { return TResultRecord{}; }

TEST(KKMQueue, SingleOperationRunsAtOnceAndLeavesTheQueueEmpty) {
  TMainThreadPump pump;
  TKKMObject kkm;
  bool ran = false;
  const TResultRecord result = kkm.RunInQueue([&] {
    EXPECT_TRUE(kkm.isBusy());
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
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    kkm.RunInQueue([&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return Ok();
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);

  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  const TResultRecord result = kkm.RunInQueue([&] {
    ran = true;
    return Ok();
  });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.ResultCode, 69);
  EXPECT_EQ(result.ResultText, "kkm_is_busy_too_long");
  EXPECT_EQ(result.OFDResultCode, 255) << "no operator answer was taken in";
  EXPECT_EQ(result.OFDResultText, "");
  EXPECT_EQ(kkm.GetOperationQueueLength(), 1);  // only the holder's ticket
  release = true;
  holder.join();
  EXPECT_FALSE(kkm.isBusy());
}

// Every register operation that gives up waiting for its turn tells the
// caller that the operator never answered, as it would before any exchange.
TEST(KKMQueue, OperationsTimedOutInTheQueueCarryNoOperatorAnswer) {
  TMainThreadPump pump;
  TKKMObject kkm;
  kkm.SetQueueTimeout(30ms);
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    kkm.RunInQueue([&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return Ok();
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);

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
  release = true;
  holder.join();
  EXPECT_FALSE(kkm.isBusy());
}

TEST(KKMQueue, AnExceptionInTheWorkStillFreesTheTurn) {
  TMainThreadPump pump;
  TKKMObject kkm;
  EXPECT_THROW(kkm.RunInQueue([]() -> TResultRecord { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(kkm.GetOperationQueueLength(), 0);
  bool ran = false;
  kkm.RunInQueue([&] {
    ran = true;
    return Ok();
  });
  EXPECT_TRUE(ran);
}

}  // namespace
