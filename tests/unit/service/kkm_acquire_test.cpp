// Register acquisition: which row is loaded, how long a held register is
// waited for (held here or by another instance), and that the busy list is
// left clean on every path.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http_client.h"
#include "tests/support/register_table_scans.h"
#include "tests/support/text_count.h"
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
  std::vector<TKKMBusyRecord> Busy() { return processor_->GetBusyListSnapshot(); }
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

// A register is read from its own row, not found by reading every other
// register's: with hundreds of registers the search cost each request more
// than the rest of a receipt.
TEST_F(KKMAcquireTest, ARegisterTakenAgainIsReadWithoutReadingTheOtherRegisters) {
  for (uint32_t id = 300; id < 340; ++id) StoreKKM(id);
  const int32_t own = StoreKKM(340, R"({"local_name":"own"})");
  for (uint32_t id = 341; id < 380; ++id) StoreKKM(id);
  register_table_scans::WatchIdleHandles(kBrevantoDBConnection);
  RunWithMainThreadPump([&] {
    processor_->ReleaseKKM(processor_->GetKKM(340));
    register_table_scans::Count(true);
    for (int i = 0; i < 3; ++i) {
      auto kkm = processor_->GetKKM(340);
      ASSERT_TRUE(kkm);
      EXPECT_EQ(kkm->ID, own);
      EXPECT_EQ(kkm->local_name, "own");
      processor_->ReleaseKKM(std::move(kkm));
    }
    register_table_scans::Count(false);
  });
  const auto counts = register_table_scans::Counts();
  ASSERT_GT(counts.statements, 0) << "the registers were read on handles not watched";
  EXPECT_EQ(counts.full_scan_steps, 0);
}

// A row changed behind the service's back (another instance, a hand) is
// never taken for the register it no longer holds.
TEST_F(KKMAcquireTest, ARegisterWhoseRowWasRemovedOrMovedIsLookedForAgain) {
  const int32_t first = StoreKKM(390, R"({"local_name":"first"})");
  StoreKKM(391);
  const auto run = [&](const std::string& sql, std::vector<TDBValue> params) {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    q.SQL = AdaptSQLQuotes(sql);
    q.SetParams(std::move(params));
    DBQueryExec(q);
    FreeDBConnection(c);
  };
  RunWithMainThreadPump([&] {
    processor_->ReleaseKKM(processor_->GetKKM(390));
    // The row now holds another register: 390 has none.
    run("UPDATE `TKKMObject` SET `Object` = :p0 WHERE `ID` = :p1",
        {TDBValue(std::string(R"({"ofd_id":392,"local_name":"moved"})")), TDBValue(first)});
    EXPECT_EQ(processor_->GetKKM(390), nullptr);
    auto moved = processor_->GetKKM(392);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->ID, first);
    processor_->ReleaseKKM(std::move(moved));
  });
  // Stored again in a new row after its row was removed.
  run("DELETE FROM `TKKMObject` WHERE `ID` = :p0", {TDBValue(first)});
  const int32_t again = StoreKKM(392, R"({"local_name":"again"})");
  RunWithMainThreadPump([&] {
    auto kkm = processor_->GetKKM(392);
    ASSERT_TRUE(kkm);
    EXPECT_EQ(kkm->ID, again);
    EXPECT_EQ(kkm->local_name, "again");
    processor_->ReleaseKKM(std::move(kkm));
    run("DELETE FROM `TKKMObject` WHERE `ID` = :p0", {TDBValue(again)});
    EXPECT_EQ(processor_->GetKKM(392), nullptr);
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
    EXPECT_EQ(processor_->GetKKMWaiterCount(71), 0u) << "the waiter has left the line";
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
      const std::size_t ahead = processor_->GetKKMWaiterCount(91);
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
      ASSERT_TRUE(Eventually([&] { return processor_->GetKKMWaiterCount(91) == ahead + 1; })) << name;
    }
    Notify(91, 0);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Busy().empty());
    EXPECT_EQ(processor_->GetKKMWaiterCount(91), 0u);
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
    ASSERT_TRUE(Eventually([&] { return processor_->GetKKMWaiterCount(92) == 1; }));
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
    ASSERT_TRUE(Eventually([&] { return processor_->GetKKMWaiterCount(93) == 3; }));
    EXPECT_EQ(served.load(), 0);
    Notify(93, 0);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Busy().empty());
  });
  EXPECT_EQ(served.load(), 3);
}

// ---- Holds that cross another instance's ----

// Instance ids that go before and after any other: ids are 32 hex digits,
// compared as numbers.
constexpr const char* kFirstGUID = "00000000000000000000000000000000";
constexpr const char* kLastGUID = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

class KKMClaimTest : public KKMAcquireTest {
 protected:
  // A notification of `sender`, handled as the UDP receiver hands it over.
  void Announce(const std::string& sender, uint32_t ofd_id, uint8_t status, bool claim = false) {
    TNotifyPacket packet;
    packet.guid_sender = sender;
    packet.guid_receiver = kNotifyChannelGUID;
    packet.kkm_ofd_id = ofd_id;
    packet.kkm_status = status;
    RunSynchronized([&] { processor_->ProcessNotifyPacket(packet, "127.0.0.9", claim); });
  }
  // This instance has heard another one (here: its roll call).
  void MeetAnotherInstance() { Announce(kOtherGUID, 0, 255); }
  std::string HolderOf(uint32_t ofd_id) {
    for (const auto& entry : Busy()) {
      if (entry.ofd_id == ofd_id) return entry.handler_guid;
    }
    return std::string();
  }
  bool OwnClaimOpen(uint32_t ofd_id) {
    for (const auto& entry : Busy()) {
      if (entry.ofd_id == ofd_id) return entry.handler_guid == FGUID && entry.claim;
    }
    return false;
  }
};

TEST_F(KKMClaimTest, ALoneInstanceWorksAtOnceAndOneThatKnowsOthersWaitsTheWindowFirst) {
  StoreKKM(101);
  RunWithMainThreadPump([&] {
    // A window far longer than the bound below: a lone hold never waits it.
    processor_->SetKKMClaimWindow(10s);
    auto started = Clock::now();
    auto kkm = processor_->GetKKM(101);
    ASSERT_TRUE(kkm);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_FALSE(Busy().at(0).claim);
    processor_->ReleaseKKM(std::move(kkm));

    MeetAnotherInstance();
    processor_->SetKKMClaimWindow(300ms);
    started = Clock::now();
    kkm = processor_->GetKKM(101);
    ASSERT_TRUE(kkm);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_FALSE(Busy().at(0).claim) << "a hold that is worked is confirmed";
    processor_->ReleaseKKM(std::move(kkm));
    EXPECT_TRUE(Busy().empty());
  });
}

// Another instance's hold arrives while this instance's claim is open.
TEST_F(KKMClaimTest, ACrossingHoldIsSettledByOneRuleAndTheClaimThatGivesWayWaitsForTheRelease) {
  struct Case {
    const char* what;
    const char* sender;
    bool sender_claims;
    bool ours_goes_first;
  };
  const Case cases[] = {
      {"a claim of a lower id goes first", kFirstGUID, true, false},
      {"a claim of a higher id gives way", kLastGUID, true, true},
      {"a confirmed hold goes before any claim", kLastGUID, false, false},
  };
  uint32_t ofd_id = 110;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreKKM(++ofd_id);
    RunWithMainThreadPump([&] {
      MeetAnotherInstance();
      // The crossing hold must be handled while the claim is open: the
      // window leaves room for a hand-off to the main thread that a loaded
      // machine runs late.
      processor_->SetKKMClaimWindow(2s);
      auto claiming = std::async(std::launch::async, [&] { return processor_->GetKKM(ofd_id) != nullptr; });
      ASSERT_TRUE(Eventually([&] { return OwnClaimOpen(ofd_id); }));
      Announce(c.sender, ofd_id, 1, c.sender_claims);
      if (c.ours_goes_first) {
        EXPECT_EQ(HolderOf(ofd_id), FGUID);
        ASSERT_EQ(claiming.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(claiming.get());
      } else {
        EXPECT_EQ(HolderOf(ofd_id), c.sender);
        // Not worked while the other instance holds it, window or not.
        EXPECT_EQ(claiming.wait_for(1s), std::future_status::timeout);
        Announce(c.sender, ofd_id, 0);
        ASSERT_EQ(claiming.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(claiming.get());
      }
      EXPECT_EQ(HolderOf(ofd_id), FGUID);
      processor_->FKKMList_Delete(ofd_id);
      EXPECT_TRUE(Busy().empty());
    });
  }
}

// Instances that see two other instances' holds of one register name the
// same holder as those two do.
TEST_F(KKMClaimTest, HoldsOfTwoOtherInstancesAreSettledByTheSameRule) {
  RunWithMainThreadPump([&] {
    Announce(kLastGUID, 120, 1, true);
    Announce(kFirstGUID, 120, 1, true);
    EXPECT_EQ(HolderOf(120), kFirstGUID) << "of two claims the lower id";
    Announce(kLastGUID, 120, 0);  // the claim that gave way is released
    EXPECT_EQ(HolderOf(120), kFirstGUID);
    Announce(kLastGUID, 120, 1, false);
    EXPECT_EQ(HolderOf(120), kLastGUID) << "a confirmed hold before a claim";
    Announce(kFirstGUID, 120, 1, true);
    EXPECT_EQ(HolderOf(120), kLastGUID) << "a claim never takes a confirmed hold over";
    Announce(kLastGUID, 120, 0);
    EXPECT_TRUE(Busy().empty());
  });
}

TEST_F(KKMClaimTest, AHoldThatIsWorkedStaysHereWhateverArrivesLateAndIsLogged) {
  StoreKKM(130);
  RunWithMainThreadPump([&] {
    MeetAnotherInstance();
    auto kkm = processor_->GetKKM(130);
    ASSERT_TRUE(kkm);
    for (const bool claim : {true, false}) {
      Announce(kFirstGUID, 130, 1, claim);
      EXPECT_EQ(HolderOf(130), FGUID);
    }
    processor_->ReleaseKKM(std::move(kkm));
    EXPECT_TRUE(Busy().empty());
  });
  const std::string log = MainLog();
  EXPECT_NE(log.find("Register 130: the claim of instance 00000000000000000000000000000000 answered with our hold"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Register 130: held here and, at the same time, by instance 00000000000000000000000000000000"),
            std::string::npos);
}

// Without a key anyone on the network can announce holds, and each one that
// crosses a held register is logged: a flood of them must not fill the disk
// with the log. The lines left out are said once the flood has passed.
TEST_F(KKMClaimTest, AFloodOfCrossingHoldsIsLoggedSparingly) {
  Announce(kOtherGUID, 140, 1);
  const auto started = Clock::now();
  for (int i = 0; i < 2000; ++i) {
    char sender[33];
    std::snprintf(sender, sizeof sender, "F%031d", i);
    Announce(sender, 140, 1);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  EXPECT_LE(CountOccurrences(MainLog(), "gives way to the hold of instance"),
            static_cast<std::size_t>(TBrevantoProcessor::kNotificationLinesPerSecond * (seconds + 2)));
  std::this_thread::sleep_for(1100ms);
  Announce("E0000000000000000000000000000000", 140, 1);
  EXPECT_GE(CountOccurrences(MainLog(), "lines about notifications were left out of the log"), 1u);
}

// While the receiver drops datagrams (its queue overflows under a burst of
// junk from anyone on the segment, no key needed), a claim must not be
// confirmed: the other instance's hold, or its answer to our claim, may be
// among the lost ones, and silence is then no consent.
TEST_F(KKMClaimTest, AClaimIsNotConfirmedWhileTheReceiverLosesDatagrams) {
  for (uint32_t ofd_id = 150; ofd_id < 155; ++ofd_id) StoreKKM(ofd_id);
  MeetAnotherInstance();
  const char* port_text = std::getenv("BREVANTO_UDP_PORT");
  ASSERT_NE(port_text, nullptr);
  const uint16_t port = static_cast<uint16_t>(std::atoi(port_text));
  // Bounded: the burst ends with the test, or after 10 s at the latest.
  brevanto::test::LoopbackFlood flood(port, std::string("not a notification").append(22, '\0'), 4, 10s);
  std::this_thread::sleep_for(300ms);
  int confirmed = 0;
  RunWithMainThreadPump([&] {
    processor_->SetKKMWaitLimit(300ms);
    for (uint32_t ofd_id = 150; ofd_id < 155; ++ofd_id) {
      try {
        auto kkm = processor_->GetKKM(ofd_id);
        if (kkm) {
          ++confirmed;
          processor_->ReleaseKKM(std::move(kkm));
        }
      } catch (const std::exception&) {
        // Not held within the wait: what a lossy moment must lead to.
      }
    }
  });
  flood.Stop();
  EXPECT_EQ(confirmed, 0) << "claims confirmed while notifications were being lost";
  EXPECT_NE(MainLog().find("notifications were lost or not handled in time while it was claimed; the claim is "
                           "withdrawn and made again (1 so far)"),
            std::string::npos);
}

// ---- Claims answered by the instances that know how ----

// Another instance on the notification port, as the tests see it: what this
// instance broadcasts arrives here too.
class PeerEar {
 public:
  explicit PeerEar(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    const timeval wait{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~PeerEar() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The datagrams of this instance heard within `within`.
  std::vector<std::string> OwnHeard(std::chrono::milliseconds within) {
    std::vector<std::string> heard;
    NextOwn(
        [&](const std::string& text) {
          heard.push_back(text);
          return false;
        },
        within);
    return heard;
  }
  // The next datagram of this instance that `match` takes, within `within`;
  // empty when none.
  std::string NextOwn(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds within) {
    const std::string own = std::string("{\"guid_sender\":\"") + FGUID + "\"";
    const auto end = Clock::now() + within;
    char buffer[2048];
    while (Clock::now() < end) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::string text(buffer, static_cast<std::size_t>(n));
      if (text.compare(0, own.size(), own) == 0 && match(text)) return text;
    }
    return std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class KKMClaimAnswerTest : public KKMClaimTest {
 protected:
  // A datagram of `sender`, handed over as the receiver does.
  void Say(const std::string& sender, uint32_t ofd_id, int status, const std::string& more = std::string()) {
    processor_->UDPRead("{\"guid_sender\":\"" + sender + "\",\"guid_receiver\":\"" + kNotifyChannelGUID +
                            "\",\"kkm_ofd_id\":" + std::to_string(ofd_id) + ",\"kkm_status\":" +
                            std::to_string(status) + more + "}",
                        "127.0.0.9");
  }
  static std::string Claim() { return ",\"kkm_claim\":true"; }
  // What an instance that answers claims says when it has heard one of
  // `claimant` and does not hold the register itself.
  void Heard(const std::string& sender, uint32_t ofd_id, const std::string& claimant) {
    Say(sender, ofd_id, 2, ",\"kkm_claimant\":\"" + claimant + "\"");
  }
};

// An instance that answers claims is slow for once (a loaded host): its
// claim of the register, which goes first, comes long after the window.
// Its silence is no consent: the register is not worked until it answers.
TEST_F(KKMClaimAnswerTest, AnInstanceThatAnswersClaimsIsWaitedForBeforeTheRegisterIsWorked) {
  StoreKKM(160);
  RunWithMainThreadPump([&] {
    // Far beyond the sleep below, however slow the machine.
    processor_->SetClaimAnswerLimit(60s);
    // It has answered a claim before (another instance's).
    Heard(kFirstGUID, 999, kLastGUID);
    auto claiming = std::async(std::launch::async, [&] { return processor_->GetKKM(160) != nullptr; });
    ASSERT_TRUE(Eventually([&] { return OwnClaimOpen(160); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(claiming.wait_for(0s), std::future_status::timeout) << "worked before the other instance answered";
    Say(kFirstGUID, 160, 1, Claim());
    EXPECT_EQ(HolderOf(160), kFirstGUID);
    EXPECT_EQ(claiming.wait_for(300ms), std::future_status::timeout);
    Say(kFirstGUID, 160, 0);
    // Claimed again; answered at once this time.
    ASSERT_TRUE(Eventually([&] { return OwnClaimOpen(160); }));
    Heard(kFirstGUID, 160, FGUID);
    ASSERT_EQ(claiming.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(claiming.get());
    EXPECT_EQ(HolderOf(160), FGUID);
    processor_->FKKMList_Delete(160);
  });
}

TEST_F(KKMClaimAnswerTest, AClaimIsAnsweredWithTheHoldWhenHeldHereAndAsHeardOtherwise) {
  const char* port_text = std::getenv("BREVANTO_UDP_PORT");
  ASSERT_NE(port_text, nullptr);
  PeerEar ear(static_cast<uint16_t>(std::atoi(port_text)));
  ASSERT_TRUE(ear.bound());
  StoreKKM(171);
  RunWithMainThreadPump([&] {
    Say(kLastGUID, 170, 1, Claim());
    auto heard = ear.OwnHeard(300ms);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_NE(heard[0].find("\"kkm_ofd_id\":170,\"kkm_status\":2,\"kkm_claimant\":\"" + std::string(kLastGUID) + "\""),
              std::string::npos)
        << heard[0];
    Say(kLastGUID, 170, 0);

    auto kkm = processor_->GetKKM(171);
    ASSERT_TRUE(kkm);
    ear.OwnHeard(300ms);
    Say(kLastGUID, 171, 1, Claim());
    heard = ear.OwnHeard(300ms);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_NE(heard[0].find("\"kkm_ofd_id\":171,\"kkm_status\":1}"), std::string::npos) << heard[0];
    processor_->ReleaseKKM(std::move(kkm));
  });
}

uint16_t NotificationPort() {
  const char* port_text = std::getenv("BREVANTO_UDP_PORT");
  return port_text == nullptr ? 0 : static_cast<uint16_t>(std::atoi(port_text));
}

// Whether `text` is this instance's claim of the register.
bool IsClaimOf(const std::string& text, uint32_t ofd_id) {
  return text.find("\"kkm_ofd_id\":" + std::to_string(ofd_id) + ",\"kkm_status\":1,\"kkm_claim\":true") !=
         std::string::npos;
}

// The number a claim carries ("kkm_claim_no"); empty when none.
std::string ClaimNumberOf(const std::string& text) {
  const std::string member = "\"kkm_claim_no\":";
  const std::size_t at = text.find(member);
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + member.size();
  return text.substr(from, text.find_first_not_of("0123456789", from) - from);
}

// A crossing hold handled between the claim's entry and its announcement
// makes the claim give way, which is released aloud: the claim must not go
// out after that release, or the others would keep an entry for a claim
// that nobody holds, and every instance would wait out the wait limit.
TEST_F(KKMClaimAnswerTest, AClaimThatGivesWayBeforeItIsAnnouncedIsNeverAnnounced) {
  PeerEar ear(NotificationPort());
  ASSERT_TRUE(ear.bound());
  StoreKKM(190);
  std::atomic<bool> crossed{false};
  processor_->SetClaimEnteredHook([&](uint32_t ofd_id) {
    if (!crossed.exchange(true)) Announce(kLastGUID, ofd_id, 1);
  });
  RunWithMainThreadPump([&] {
    MeetAnotherInstance();
    auto claiming = std::async(std::launch::async, [&] { return processor_->GetKKM(190) != nullptr; });
    const std::string release =
        ear.NextOwn([](const std::string& text) { return text.find("\"kkm_ofd_id\":190,\"kkm_status\":0") != std::string::npos; },
                    5s);
    ASSERT_FALSE(release.empty());
    const std::string claim = ear.NextOwn([](const std::string& text) { return IsClaimOf(text, 190); }, 500ms);
    EXPECT_TRUE(claim.empty()) << "claimed after its release: " << claim;
    EXPECT_EQ(HolderOf(190), kLastGUID);
    Announce(kLastGUID, 190, 0);
    ASSERT_EQ(claiming.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(claiming.get());
    processor_->FKKMList_Delete(190);
  });
}

// An answer names the claim it answers: a late answer to an earlier claim
// of the register (one that gave way before every answer came) is not taken
// for an answer to the claim now open.
TEST_F(KKMClaimAnswerTest, ALateAnswerToAnEarlierClaimIsNotTakenForOneToTheClaimNowOpen) {
  PeerEar ear(NotificationPort());
  ASSERT_TRUE(ear.bound());
  StoreKKM(195);
  const std::string p = kOtherGUID;  // slow to answer
  const std::string q = kFirstGUID;  // its claim goes before any other
  const auto answer = [&](const std::string& sender, const std::string& claim) {
    Say(sender, 195, 2, ",\"kkm_claimant\":\"" + std::string(FGUID) + "\",\"kkm_claim_no\":" + ClaimNumberOf(claim));
  };
  RunWithMainThreadPump([&] {
    processor_->SetClaimAnswerLimit(60s);
    Heard(p, 999, kLastGUID);
    Heard(q, 999, kLastGUID);
    auto claiming = std::async(std::launch::async, [&] { return processor_->GetKKM(195) != nullptr; });
    const auto claim_of_195 = [](const std::string& text) { return IsClaimOf(text, 195); };
    const std::string first = ear.NextOwn(claim_of_195, 5s);
    ASSERT_FALSE(ClaimNumberOf(first).empty()) << first;
    Say(q, 195, 1, Claim());
    Say(q, 195, 0);
    const std::string second = ear.NextOwn(claim_of_195, 5s);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(ClaimNumberOf(second), ClaimNumberOf(first));
    answer(p, first);
    answer(q, second);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(claiming.wait_for(0s), std::future_status::timeout) << "worked on an answer to the earlier claim";
    answer(p, second);
    ASSERT_EQ(claiming.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(claiming.get());
    processor_->FKKMList_Delete(195);
  });
}

// An instance that answered claims and then went away (stopped, cut off) is
// waited for once, for the answer limit, and not again.
TEST_F(KKMClaimAnswerTest, AnInstanceThatStopsAnsweringIsWaitedForOnce) {
  StoreKKM(180);
  RunWithMainThreadPump([&] {
    Heard(kOtherGUID, 999, kLastGUID);
    auto started = Clock::now();
    auto kkm = processor_->GetKKM(180);
    ASSERT_TRUE(kkm);
    EXPECT_GE(Clock::now() - started, TBrevantoProcessor::kClaimAnswerLimit);
    processor_->ReleaseKKM(std::move(kkm));
    started = Clock::now();
    kkm = processor_->GetKKM(180);
    ASSERT_TRUE(kkm);
    EXPECT_LT(Clock::now() - started, TBrevantoProcessor::kClaimAnswerLimit / 2);
    processor_->ReleaseKKM(std::move(kkm));
  });
  EXPECT_NE(MainLog().find("Register 180: instance 00112233445566778899AABBCCDDEEFF did not answer our claim within "
                           "1000 ms and is no longer waited for"),
            std::string::npos);
}

// ---- Holds whose holder has gone ----

TEST_F(KKMClaimTest, AStaleHoldIsDroppedWhenItsHolderDoesNotAnswerTheRollCall) {
  StoreKKM(140);
  processor_->SetKKMWaitLimit(2s);
  RunWithMainThreadPump([&] {
    Announce(kOtherGUID, 140, 1);
    // Older than the wait limit when the request comes: checked at once.
    std::this_thread::sleep_for(2100ms);
    const auto started = Clock::now();
    auto kkm = processor_->GetKKM(140);
    ASSERT_TRUE(kkm);
    // It waited for the answer time of the roll call, not for the limit.
    EXPECT_GE(Clock::now() - started, 900ms);
    EXPECT_EQ(HolderOf(140), FGUID);
    processor_->ReleaseKKM(std::move(kkm));
    EXPECT_TRUE(Busy().empty());
  });
  const std::string log = MainLog();
  EXPECT_NE(log.find("Register 140: held by another instance longer than the wait limit, roll call sent"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Register 140: hold of instance 00112233445566778899AABBCCDDEEFF dropped, not announced again "
                     "after a roll call"),
            std::string::npos);
}

TEST_F(KKMClaimTest, AHoldWhoseHolderAnswersTheRollCallStays) {
  StoreKKM(150);
  processor_->SetKKMWaitLimit(2s);
  // The answer below is handled in time however slow the machine.
  processor_->SetRollCallAnswerTime(60s);
  RunWithMainThreadPump([&] {
    Announce(kOtherGUID, 150, 1);
    auto waiting = std::async(std::launch::async, [&] {
      try {
        return processor_->GetKKM(150) != nullptr ? 0 : -1;
      } catch (const std::exception& e) {
        return GetExceptionHelpContext(e);
      }
    });
    // The request's own limit runs out before the hold's has; a second one
    // comes while the hold is older than the limit.
    EXPECT_EQ(waiting.get(), 69);
    auto asking = std::async(std::launch::async, [&] {
      try {
        return processor_->GetKKM(150) != nullptr ? 0 : -1;
      } catch (const std::exception& e) {
        return GetExceptionHelpContext(e);
      }
    });
    ASSERT_TRUE(Eventually([&] {
      const auto busy = Busy();
      return !busy.empty() && busy[0].asked != TKKMBusyRecord::TTime();
    }));
    Announce(kOtherGUID, 150, 1);  // the holder's answer to the roll call
    EXPECT_EQ(asking.get(), 69);
    EXPECT_EQ(HolderOf(150), kOtherGUID);
  });
}

}  // namespace
