/*
 * Tests RunSynchronized, which runs a function on the main thread: directly when already there,
 * nested calls included, and otherwise by queueing it until the main thread pumps with
 * ProcessSynchronizedCalls, WaitAndProcessSynchronized or JoinWhileProcessingSynchronized. Queued
 * calls run one at a time in arrival order, and their exceptions are thrown again in the calling
 * thread with type and help context kept. StopSynchronizedCalls hands waiting and later calls back
 * to their own callers, still one at a time, until StartSynchronizedCalls. TMainThreadPump lends
 * the main-thread role to a pumping thread.
 */
#include "foundation/synchronize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/response_codes.h"
#include "tests/support/main_thread_pump.h"

TEST(RunSynchronized, OnTheMainThreadRunsAtOnceAndNested) {
  ASSERT_TRUE(IsMainThread());
  int depth = 0;
  int max_depth = 0;
  // On the main thread the function runs before RunSynchronized returns, so the inner call sees
  // depth 2 instead of waiting on itself.
  RunSynchronized([&] {
    ++depth;
    RunSynchronized([&] {
      ++depth;
      max_depth = depth;
      --depth;
    });
    --depth;
  });
  EXPECT_EQ(max_depth, 2);
  EXPECT_THROW(RunSynchronized([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(RunSynchronized, ManyThreadsRunOnTheMainThreadOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  long long counter = 0;  // unguarded on purpose: only the main thread touches it
  std::atomic<int> wrong_thread{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  RunWithMainThreadPump([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          RunSynchronized([&] {
            if (!IsMainThread()) ++wrong_thread;
            // A non-zero previous count means another call body is still running.
            if (inside.fetch_add(1) != 0) ++overlaps;
            ++counter;
            inside.fetch_sub(1);
          });
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  // 8 threads × 200 calls = 1600; the unguarded counter reaches that only if no two calls ran at
  // once.
  EXPECT_EQ(counter, kThreads * kCalls);
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(RunSynchronized, ExceptionsAreRaisedAgainInTheCaller) {
  TMainThreadPump pump;
  constexpr int kThreads = 6;
  std::vector<int> codes(kThreads, -1);
  std::vector<std::string> messages(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        RunSynchronized([t] {
          // Even threads throw EBrevantoException with code 50 + t, odd ones out_of_range; thread
          // 2 should get code 52 and the message from 2.
          if (t % 2 == 0) throw EBrevantoException(50 + t, "from " + std::to_string(t));
          throw std::out_of_range("range " + std::to_string(t));
        });
      } catch (const EBrevantoException& e) {
        codes[t] = e.HelpContext();
        messages[t] = e.what();
      } catch (const std::out_of_range& e) {
        codes[t] = 0;
        messages[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    if (t % 2 == 0) {
      EXPECT_EQ(codes[t], 50 + t);
      EXPECT_EQ(messages[t], "from " + std::to_string(t));
    } else {
      EXPECT_EQ(codes[t], 0);
      EXPECT_EQ(messages[t], "range " + std::to_string(t));
    }
  }
}

namespace {

// Polls every 100 µs until the queue holds n calls, so the next thread starts only after the
// earlier one has queued.
void WaitForPending(std::size_t n) {
  while (PendingSynchronizedCalls() < n) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace

TEST(RunSynchronized, CallsWaitUntilTheMainThreadPumpsAndRunInOrder) {
  std::vector<int> order;
  std::thread a([&] { RunSynchronized([&] { order.push_back(1); }); });
  WaitForPending(1);
  std::thread b([&] { RunSynchronized([&] { order.push_back(2); }); });
  WaitForPending(2);
  // Nothing runs until the main thread pumps; the pump then reports two calls, run in the order
  // they were queued.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(ProcessSynchronizedCalls(), 2u);
  a.join();
  b.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunSynchronized, WaitWakesAtOnceWhenACallArrives) {
  std::thread caller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunSynchronized([] {});
  });
  // One wait of up to 10 s returns as soon as the call is handed over.
  const auto start = std::chrono::steady_clock::now();
  std::size_t ran = 0;
  while (ran == 0) ran = WaitAndProcessSynchronized(std::chrono::seconds(10));
  const auto waited = std::chrono::steady_clock::now() - start;
  caller.join();
  EXPECT_EQ(ran, 1u);
  // Half the 10 s limit: the wait ended because the call arrived, not by timing out.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// The main loop's wait has no time limit: it returns for a call handed over
// or for a wake-up, even one given before the wait began.
TEST(RunSynchronized, UnboundedWaitReturnsForACallOrAWakeUp) {
  std::thread caller([] { RunSynchronized([] {}); });
  std::size_t ran = 0;
  while (ran == 0) ran = WaitAndProcessSynchronized();
  caller.join();
  EXPECT_EQ(ran, 1u);

  // A wake-up given before the wait is kept, so the next unbounded wait returns 0 at once instead
  // of blocking.
  WakeMainThread();
  EXPECT_EQ(WaitAndProcessSynchronized(), 0u);
  std::thread waker([] { WakeMainThread(); });
  EXPECT_EQ(WaitAndProcessSynchronized(), 0u);
  waker.join();
}

TEST(RunSynchronized, PumpOffTheMainThreadDoesNothing) {
  // Starts at 99 so that 0 shows the pump really returned nothing off the main thread.
  std::size_t ran = 99;
  std::thread other([&] { ran = ProcessSynchronizedCalls(); });
  other.join();
  EXPECT_EQ(ran, 0u);
}

TEST(RunSynchronized, AfterStopCallsRunOnTheirCallersOneAtATime) {
  // A call already waiting when the service stops is run by its caller.
  std::atomic<bool> ran_waiting{false};
  std::thread waiting([&] { RunSynchronized([&] { ran_waiting = true; }); });
  WaitForPending(1);
  // Stopping releases the call already queued, which then runs on its own thread.
  StopSynchronizedCalls();
  waiting.join();
  EXPECT_TRUE(ran_waiting.load());
  EXPECT_TRUE(SynchronizedCallsStopped());

  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        RunSynchronized([&] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          ++count;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.load(), 400);
  // 4 threads × 100 calls = 400 with no overlap: after the stop, callers still run one at a time.
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_THROW(RunSynchronized([] { throw std::logic_error("x"); }), std::logic_error);
  // Restarts the service, which the next check confirms.
  StartSynchronizedCalls();
  EXPECT_FALSE(SynchronizedCallsStopped());
}

TEST(RunSynchronized, JoinWhileProcessingServesTheJoinedThread) {
  int value = 0;
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) RunSynchronized([&] { ++value; });
  });
  // A plain join would block the main thread while the worker waits for it to run its calls; this
  // joins while pumping them.
  JoinWhileProcessingSynchronized(worker);
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(value, 10);
}

TEST(MainThreadPump, TakesAndGivesBackTheMainThreadRole) {
  const auto before = GetMainThreadId();
  {
    TMainThreadPump pump;
    // For the pump's lifetime this thread is no longer main, and calls run on the pump's thread.
    EXPECT_FALSE(IsMainThread());
    std::thread::id ran_on;
    RunSynchronized([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, pump.id());
  }
  EXPECT_EQ(GetMainThreadId(), before);
  EXPECT_TRUE(IsMainThread());
}
