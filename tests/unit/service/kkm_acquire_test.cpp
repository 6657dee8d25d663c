// Register acquisition: which row is loaded, how long a held register is
// waited for (held here or by another instance), and that the busy list is
// left clean on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/service/journal_fixture.h"

namespace {

using namespace journal_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOtherGUID = "00112233445566778899AABBCCDDEEFF";

class KKMAcquireTest : public ProcessorFixture {
 protected:
  void SetUp() override {
    ProcessorFixture::SetUp();
    // The monitor stays out of the way of every test.
    processor_->SetBackgroundMonitorTiming(1h, 1s, 60s);
    ASSERT_TRUE(processor_->Start());
  }

  // Another instance's notification about a register, handled as the UDP
  // receiver would hand it over (on the main thread).
  void Notify(uint32_t ofd_id, uint8_t status) {
    TNotifyPacket packet;
    packet.guid_sender = kOtherGUID;
    packet.guid_receiver = kNotifyChannelGUID;
    packet.kkm_ofd_id = ofd_id;
    packet.kkm_status = status;
    RunSynchronized([&] { processor_->ProcessNotifyPacket(packet, "127.0.0.9"); });
  }
  std::vector<TKKMBusyRecord> Busy() { return processor_->BusyListSnapshot(); }
};

// Waits until `done` holds; the bound only keeps a broken build from hanging.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST_F(KKMAcquireTest, LoadsTheRegisterWithExactlyThatId) {
  const int32_t row12 = StoreKKM(12, R"({"local_name":"twelve"})");
  const int32_t row123 = StoreKKM(123, R"({"local_name":"one two three"})");
  RunWithMainThreadPump([&] {
    for (const auto& [ofd_id, row, name] :
         {std::make_tuple(12u, row12, "twelve"), std::make_tuple(123u, row123, "one two three")}) {
      auto kkm = processor_->GetKKM(ofd_id);
      ASSERT_TRUE(kkm);
      EXPECT_EQ(kkm->ofd_id, ofd_id);
      EXPECT_EQ(kkm->ID, row);
      EXPECT_EQ(kkm->local_name, name);
      EXPECT_NE(kkm->DBConnection(), nullptr) << "a loaded register saves itself when let go";
      const auto busy = Busy();
      ASSERT_EQ(busy.size(), 1u);
      EXPECT_EQ(busy[0].ofd_id, ofd_id);
      EXPECT_EQ(busy[0].handler_guid, FGUID);
      processor_->ReleaseKKM(std::move(kkm));
      EXPECT_TRUE(Busy().empty());
    }
  });
}

// Another register's row may carry the id anywhere in what the client
// stored (custom_data, a name), before or after the register's own row.
TEST_F(KKMAcquireTest, FindsARegisterOnlyByItsOwnIdWhereverOtherRowsMentionIt) {
  const int32_t before = StoreKKM(70, R"({"custom_data":{"ofd_id":71,"k":1},"local_name":"\"ofd_id\":71,"})");
  const int32_t own = StoreKKM(71, R"({"local_name":"own"})");
  const int32_t after = StoreKKM(72, R"({"custom_data":{"ofd_id":71,"is_offline":true}})");
  // No own row at all: the mentions alone find nothing.
  StoreKKM(73, R"({"custom_data":{"ofd_id":74,"k":1}})");
  RunWithMainThreadPump([&] {
    auto kkm = processor_->GetKKM(71);
    ASSERT_TRUE(kkm);
    EXPECT_EQ(kkm->ID, own);
    EXPECT_EQ(kkm->local_name, "own");
    processor_->ReleaseKKM(std::move(kkm));
    EXPECT_EQ(processor_->GetKKM(74), nullptr);
    EXPECT_TRUE(Busy().empty());
  });
  EXPECT_EQ(StoredKKM(before).value("ofd_id", 0), 70);
  EXPECT_EQ(StoredKKM(after).value("ofd_id", 0), 72);
}

TEST_F(KKMAcquireTest, RegisterZeroIsNeverHeldNorLookedFor) {
  StoreKKM(75, R"({"custom_data":{"ofd_id":0,"k":1}})");
  RunWithMainThreadPump([&] {
    const auto started = Clock::now();
    EXPECT_EQ(processor_->GetKKM(0), nullptr);
    EXPECT_LT(Clock::now() - started, 1s);
    processor_->FKKMList_Add(0, FGUID, FHostIP);
    Notify(0, 1);
    EXPECT_TRUE(Busy().empty());
  });
}

TEST_F(KKMAcquireTest, ReleaseSavesTheRegisterBeforeLettingItGo) {
  const int32_t row = StoreKKM(31);
  RunWithMainThreadPump([&] {
    auto kkm = processor_->GetKKM(31);
    ASSERT_TRUE(kkm);
    kkm->local_name = "renamed";
    processor_->ReleaseKKM(std::move(kkm));
  });
  EXPECT_EQ(StoredKKM(row).value("local_name", ""), "renamed");
}

TEST_F(KKMAcquireTest, UnknownRegisterIsNoneAndLeavesNoEntry) {
  StoreKKM(41);
  RunWithMainThreadPump([&] {
    EXPECT_EQ(processor_->GetKKM(4), nullptr);
    EXPECT_EQ(processor_->GetKKM(410), nullptr);
    EXPECT_TRUE(Busy().empty());
  });
}

TEST_F(KKMAcquireTest, ReleasingNoneChangesNothing) {
  RunWithMainThreadPump([&] {
    Notify(51, 1);
    processor_->FKKMList_Add(52, FGUID, FHostIP);
    const auto before = Busy();
    processor_->ReleaseKKM(nullptr);
    const auto after = Busy();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].ofd_id, before[i].ofd_id);
      EXPECT_EQ(after[i].handler_guid, before[i].handler_guid);
    }
  });
}

TEST_F(KKMAcquireTest, WaitsForAnotherInstanceAndTakesTheRegisterSoonAfterItsRelease) {
  StoreKKM(61);
  RunWithMainThreadPump([&] {
    Notify(61, 1);
    ASSERT_EQ(Busy().size(), 1u);
    auto waiting = std::async(std::launch::async, [&] {
      auto kkm = processor_->GetKKM(61);
      return std::make_pair(kkm != nullptr, Clock::now());
    });
    // Still waiting while the other instance holds it.
    EXPECT_EQ(waiting.wait_for(600ms), std::future_status::timeout);
    const auto released = Clock::now();
    Notify(61, 0);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const auto [got, when] = waiting.get();
    EXPECT_TRUE(got);
    // Woken by the release: the register is taken soon after it (the bound
    // leaves room for a loaded machine).
    EXPECT_LT(when - released, 1500ms);
    const auto busy = Busy();
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].handler_guid, FGUID);
    processor_->FKKMList_Delete(61);
  });
}

TEST_F(KKMAcquireTest, GivesUpAfterTheWaitLimitAndLeavesNoOwnEntry) {
  StoreKKM(71);
  processor_->SetKKMWaitLimit(300ms);
  RunWithMainThreadPump([&] {
    Notify(71, 1);
    const auto started = Clock::now();
    try {
      processor_->GetKKM(71);
      ADD_FAILURE() << "GetKKM returned while the register was held";
    } catch (const std::exception& e) {
      EXPECT_EQ(GetExceptionHelpContext(e), 69);
    }
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_EQ(processor_->KKMWaiterCount(71), 0u) << "the waiter has left the line";
    const auto busy = Busy();
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].handler_guid, kOtherGUID) << "only the other instance's entry stays";
  });
}

TEST_F(KKMAcquireTest, OfSeveralWaitersExactlyOneHoldsTheRegisterAtATime) {
  StoreKKM(81);
  constexpr int kThreads = 6;
  std::atomic<int> holding{0}, most{0}, served{0};
  RunWithMainThreadPump([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        try {
          auto kkm = processor_->GetKKM(81);
          if (!kkm) return;
          const int now = ++holding;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(30ms);
          --holding;
          ++served;
          processor_->ReleaseKKM(std::move(kkm));
        } catch (...) {
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Busy().empty());
  });
  EXPECT_EQ(served.load(), kThreads);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(KKMAcquireTest, WaitersTakeTheRegisterInTheOrderTheyCame) {
  StoreKKM(91);
  std::mutex mutex;
  std::string order;
  RunWithMainThreadPump([&] {
    Notify(91, 1);  // another instance holds it
    std::vector<std::thread> threads;
    for (const char name : {'A', 'B', 'C', 'D'}) {
      const std::size_t ahead = processor_->KKMWaiterCount(91);
      threads.emplace_back([&, name] {
        try {
          auto kkm = processor_->GetKKM(91);
          {
            std::lock_guard<std::mutex> lock(mutex);
            order += kkm ? name : '-';
          }
          processor_->ReleaseKKM(std::move(kkm));
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          order += '!';
        }
      });
      ASSERT_TRUE(Eventually([&] { return processor_->KKMWaiterCount(91) == ahead + 1; })) << name;
    }
    Notify(91, 0);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Busy().empty());
    EXPECT_EQ(processor_->KKMWaiterCount(91), 0u);
  });
  EXPECT_EQ(order, "ABCD");
}

// A busy client asks again the moment it has let the register go; whoever
// was already waiting is served first.
TEST_F(KKMAcquireTest, AReleasingHolderThatComesBackQueuesBehindTheWaiter) {
  StoreKKM(92);
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(who);
  };
  RunWithMainThreadPump([&] {
    auto held = processor_->GetKKM(92);
    ASSERT_TRUE(held);
    std::thread waiter([&] {
      try {
        auto kkm = processor_->GetKKM(92);
        record(kkm ? "waiter" : "waiter found none");
        processor_->ReleaseKKM(std::move(kkm));
      } catch (...) {
        record("waiter gave up");
      }
    });
    ASSERT_TRUE(Eventually([&] { return processor_->KKMWaiterCount(92) == 1; }));
    processor_->ReleaseKKM(std::move(held));
    auto again = processor_->GetKKM(92);
    record(again ? "holder again" : "holder found none");
    processor_->ReleaseKKM(std::move(again));
    waiter.join();
    EXPECT_TRUE(Busy().empty());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder again"}));
}

// Requests of this instance that wait for a register another instance
// holds all get it, one after another, from the one release.
TEST_F(KKMAcquireTest, OneReleaseOfAnotherInstanceServesEveryWaiterInTurn) {
  StoreKKM(93);
  std::atomic<int> served{0};
  RunWithMainThreadPump([&] {
    Notify(93, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        try {
          auto kkm = processor_->GetKKM(93);
          if (kkm) ++served;
          processor_->ReleaseKKM(std::move(kkm));
        } catch (...) {
        }
      });
    }
    ASSERT_TRUE(Eventually([&] { return processor_->KKMWaiterCount(93) == 3; }));
    EXPECT_EQ(served.load(), 0);
    Notify(93, 0);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Busy().empty());
  });
  EXPECT_EQ(served.load(), 3);
}

}  // namespace
