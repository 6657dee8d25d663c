// The processor's background work against a fake operator on loopback: the
// offline-queue passes of the monitor, the start-up initialisation of the
// stored registers, and a shutdown that does not wait for either.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/answer_gate.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/register_table_scans.h"
#include "tests/support/text_count.h"
#include "tests/unit/service/journal_fixture.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// The wall clock of this test program can be set back, as an operator or a
// time service sets a host's clock: every CLOCK_REALTIME reading gets
// gWallClockShift seconds added (none by default).
static std::atomic<long long> gWallClockShift{0};

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const int r = static_cast<int>(syscall(SYS_clock_gettime, id, ts));
  if (r == 0 && id == CLOCK_REALTIME) ts->tv_sec += gWallClockShift.load();
  return r;
}

namespace {

using namespace journal_test;
using namespace std::chrono_literals;

class BackgroundWorkTest : public ProcessorFixture {
 protected:
  void SetUp() override {
    server_ = std::make_unique<fake_ofd::TFakeOFDServer>();
    server_->SetDefault(fake_ofd::AcceptEverything());
    setenv("BREVANTO_OFD_PORT", std::to_string(server_->Port()).c_str(), 1);
    ProcessorFixture::SetUp();
  }
  void TearDown() override {
    ProcessorFixture::TearDown();
    server_.reset();
  }

  // A processor whose monitor waits far longer than any test.
  void StartQuietly() {
    processor_->SetBackgroundMonitorTiming(1h, 1s, 60s);
    ASSERT_TRUE(processor_->Start());
  }
  // Stores registers through a first processor and makes a new one, whose
  // start then finds them.
  void RestartProcessor() {
    processor_.reset();
    processor_ = std::make_unique<TBrevantoProcessor>();
    processor_->SetKKMInitPause([] { return 0ms; });
  }
  // The log says that each of the `count` registers from `first` on was
  // initialised.
  void ExpectInitialised(uint32_t first, int count) {
    const std::string log = MainLog();
    for (int i = 0; i < count; ++i) {
      const std::string id = std::to_string(first + static_cast<uint32_t>(i));
      EXPECT_TRUE(Contains(log, "KKM-init [" + id + "] result: isStarted: True, isReady: True")) << id;
    }
  }

  // A register that completed `rows` requests offline, queued in its journal.
  // The register is stored online and marked offline only once its queue is
  // whole: a monitor already running must not find half a queue, replay it
  // and take the register online with the rest still to come.
  int32_t StoreOfflineKKM(uint32_t ofd_id, int rows, bool invalid_token = false) {
    const int32_t id = StoreKKM(ofd_id);
    for (int i = 0; i < rows; ++i) {
      TJournalRow row;
      row.kkm_id = id;
      row.date = EncodeDateTime(2026, 3, 1, 9, 0, i);
      row.offline = true;
      row.processed = false;
      row.req_num = 100 + i;
      queued_[ofd_id].push_back(AddRow(row, Placement(0, 10 + i)));
    }
    json stored = StoredKKM(id);
    stored["is_offline"] = true;
    stored["is_invalid_token"] = invalid_token;
    stored["offline_start_date"] = "2026-03-01T09:00:00.000";
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    q.SQL = "UPDATE `TKKMObject` SET `Object` = :p0 WHERE `ID` = :p1;";
    q.SetParams({stored.dump(), id});
    EXPECT_EQ(q.ExecSQL(), 1);
    FreeDBConnection(c);
    return id;
  }

  // A request on a thread of its own: it takes register `ofd_id` as GetKKM
  // does, runs `work` on it, and holds it until `release` is set (at the
  // latest when the request ends). The main thread serves hand-offs meanwhile.
  struct THeldRequest {
    THeldRequest(TBrevantoProcessor* processor, uint32_t ofd_id, std::function<void(TKKMObject&)> work = {})
        : thread([this, processor, ofd_id, work = std::move(work)] {
            try {
              std::unique_ptr<TKKMObject> kkm = processor->GetKKM(ofd_id);
              if (kkm) {
                if (work) work(*kkm);
                held = true;
              } else {
                ADD_FAILURE() << "register " << ofd_id << " not held";
              }
              while (!release) std::this_thread::sleep_for(1ms);
              processor->ReleaseKKM(std::move(kkm), ofd_id);
            } catch (const std::exception& e) {
              ADD_FAILURE() << e.what();
            }
            done = true;
          }) {}
    ~THeldRequest() {
      release = true;
      thread.join();
    }
    THeldRequest(const THeldRequest&) = delete;
    THeldRequest& operator=(const THeldRequest&) = delete;
    std::atomic<bool> held{false}, release{false}, done{false};
    std::thread thread;
  };

  // Holds register `ofd_id` as a request would, runs `work` on it and lets
  // it go.
  void WorkOnRegister(uint32_t ofd_id, std::function<void(TKKMObject&)> work) {
    THeldRequest request(processor_.get(), ofd_id, std::move(work));
    request.release = true;
    EXPECT_TRUE(PumpUntil([&] { return request.done.load(); }));
  }

  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessSynchronizedUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    return done();
  }
  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  std::unique_ptr<fake_ofd::TFakeOFDServer> server_;
  std::map<uint32_t, std::vector<int64_t>> queued_;
};

TEST_F(BackgroundWorkTest, PassReplaysOfflineRegistersWithAValidToken) {
  StartQuietly();
  const int32_t a = StoreOfflineKKM(7101, 2);
  const int32_t b = StoreOfflineKKM(7102, 1);
  const int32_t c = StoreOfflineKKM(7103, 1);
  const int32_t blocked = StoreOfflineKKM(7104, 1, true);
  StoreKKM(7105);  // online: not looked at

  processor_->CheckOfflineQueue();
  processor_->WaitForBackgroundTasks();

  EXPECT_TRUE(Contains(MainLog(), "TBrevantoProcessor.CheckOfflineQueue offline KKM's count: 3"));
  EXPECT_EQ(server_->Requests().size(), 4u);
  for (uint32_t ofd_id : {7101u, 7102u, 7103u}) {
    for (int64_t row : queued_[ofd_id]) EXPECT_TRUE(RowProcessed(row)) << ofd_id;
  }
  for (int32_t id : {a, b, c}) EXPECT_EQ(StoredKKM(id).at("is_offline"), false) << id;
  EXPECT_FALSE(RowProcessed(queued_[7104][0]));
  EXPECT_EQ(StoredKKM(blocked).at("is_offline"), true);
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(BackgroundWorkTest, PassWithoutOfflineRegistersDoesNothing) {
  StartQuietly();
  StoreKKM(7201);
  StoreOfflineKKM(7202, 1, true);
  processor_->CheckOfflineQueue();
  processor_->WaitForBackgroundTasks();
  EXPECT_FALSE(Contains(MainLog(), "offline KKM's count"));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(BackgroundWorkTest, ReplayWaitsForTheRegistersHolder) {
  StartQuietly();
  StoreOfflineKKM(7301, 1);
  processor_->FKKMList_Add(7301, FGUID, FHostIP);  // a request holds it
  processor_->CheckOfflineQueue();
  PumpUntil([] { return false; }, 1s);
  EXPECT_TRUE(server_->Requests().empty());
  processor_->FKKMList_Delete(7301);
  processor_->WaitForBackgroundTasks();
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_TRUE(RowProcessed(queued_[7301][0]));
}

// A request that wants the register during a replay gets it after the row
// in flight, not after the queue; the replay then goes on by itself (the
// monitor's next pass is an hour away here) and sends every row.
TEST_F(BackgroundWorkTest, ReplayLetsAWaitingRequestInAndThenFinishes) {
  // The first row's answer waits until the request is in the register's
  // line: a request thread that a loaded machine starts late must not see
  // rows go by that the replay sent before anyone waited.
  const auto first_answer = std::make_shared<fake_ofd::TAnswerGate>();
  server_->Push(fake_ofd::HeldAt(first_answer, fake_ofd::Result(0).WithDelay(50ms)));
  server_->SetDefault(fake_ofd::Result(0).WithDelay(50ms));
  StartQuietly();
  const int32_t id = StoreOfflineKKM(7351, 8);
  processor_->CheckOfflineQueue();
  ASSERT_TRUE(PumpUntil([&] { return !server_->Requests().empty(); }));

  size_t sent_when_held = 0;
  bool held = false;
  {
    THeldRequest request(processor_.get(), 7351, [&](TKKMObject& kkm) {
      held = true;
      sent_when_held = server_->Requests().size();
      EXPECT_TRUE(kkm.get_is_offline());
    });
    request.release = true;
    EXPECT_TRUE(PumpUntil([&] { return processor_->GetKKMWaiterCount(7351) == 1; }));
    first_answer->Open();
    EXPECT_TRUE(PumpUntil([&] { return request.done.load(); }));
  }
  ASSERT_TRUE(held);
  // The row in flight when the request came, and at most the one after it.
  EXPECT_LE(sent_when_held, 2u);

  processor_->WaitForBackgroundTasks();
  EXPECT_EQ(server_->Requests().size(), 8u);
  for (int64_t row : queued_[7351]) EXPECT_TRUE(RowProcessed(row));
  EXPECT_EQ(StoredKKM(id).at("is_offline"), false);
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
  EXPECT_TRUE(Contains(ReadFile(GetLogFileName("kkm_7351")), "[CheckOfflineQueue] <break>: FOperationQueue.Count = 2"));
}

// Requests for an offline register come one close behind another (a second
// till, or a back office reading the journal, beside the cashier): whenever
// the replay gets the register, a request is waiting for it. The replay
// still moves the queue on, a row at least each time it has the register.
TEST_F(BackgroundWorkTest, ReplayMovesOnWhileRequestsForTheRegisterOverlap) {
  StartQuietly();
  StoreOfflineKKM(7361, 3);
  auto holder = std::make_unique<THeldRequest>(processor_.get(), 7361);
  ASSERT_TRUE(PumpUntil([&] { return holder->held.load(); }));
  processor_->CheckOfflineQueue();  // the replay waits for the register
  PumpUntil([] { return false; }, 1s);

  for (int turn = 0; turn < 6; ++turn) {
    auto next = std::make_unique<THeldRequest>(processor_.get(), 7361);
    ASSERT_TRUE(PumpUntil([&] { return processor_->GetKKMWaiterCount(7361) == 1; }));
    holder->release = true;
    ASSERT_TRUE(PumpUntil([&] { return holder->done.load() && next->held.load(); }));
    holder = std::move(next);
  }
  const size_t sent_while_overlapping = server_->Requests().size();
  holder->release = true;
  ASSERT_TRUE(PumpUntil([&] { return holder->done.load(); }));
  holder.reset();
  processor_->WaitForBackgroundTasks();
  EXPECT_GE(sent_while_overlapping, 3u)
      << "the replay gave way "
      << CountOccurrences(ReadFile(GetLogFileName("kkm_7361")), "[CheckOfflineQueue] <break>")
      << " times and sent " << sent_while_overlapping << " of 3 rows";
}

TEST_F(BackgroundWorkTest, MonitorReplaysOnItsOwn) {
  processor_->SetBackgroundMonitorTiming(0ms, 20ms, 100ms);
  ASSERT_TRUE(processor_->Start());
  StoreOfflineKKM(7401, 2);
  ASSERT_TRUE(PumpUntil([&] { return RowProcessed(queued_[7401][0]) && RowProcessed(queued_[7401][1]); }));
  EXPECT_TRUE(Contains(MainLog(), "TBrevantoProcessor.StartBackgroundMonitor"));
  EXPECT_TRUE(Contains(MainLog(), "offline KKM's count: 1"));
}

// The host's clock is set back an hour (a wrong clock put right, or the end
// of summer time): the monitor goes on replaying offline registers every
// period, not only once the clock has caught up with the last pass.
TEST_F(BackgroundWorkTest, MonitorGoesOnReplayingAfterTheClockIsSetBack) {
  processor_->SetBackgroundMonitorTiming(0ms, 20ms, 200ms);
  ASSERT_TRUE(processor_->Start());
  StoreOfflineKKM(7451, 1);
  ASSERT_TRUE(PumpUntil([&] { return RowProcessed(queued_[7451][0]); }));

  gWallClockShift = -3600;
  struct TShiftBack {
    ~TShiftBack() { gWallClockShift = 0; }
  } restore;
  StoreOfflineKKM(7452, 1);
  EXPECT_TRUE(PumpUntil([&] { return RowProcessed(queued_[7452][0]); }, 5s))
      << "no pass replayed the register within 5 s after the clock was set back";
}

// An offline register is replayed by the monitor's passes. Once the
// operator answers again after a lost link, the next pass comes soon; an
// operator that kept answering (here refusing the queued row) is not asked
// for it again before the whole period is over.
TEST_F(BackgroundWorkTest, TheOperatorsReturnBringsTheNextPassForward) {
  server_->Push(fake_ofd::Result(99, "not now"));
  processor_->SetBackgroundMonitorTiming(0ms, 20ms, 1h, 300ms);
  ASSERT_TRUE(processor_->Start());
  // The monitor's first pass comes at once and finds nothing; its next is
  // an hour away. Stored only after it, the registers are found by the pass
  // below and by no other that a slow start would have let come first.
  ASSERT_TRUE(PumpUntil([&] { return processor_->MonitorPassCount() >= 1; }));
  const int32_t offline = StoreOfflineKKM(7451, 1);
  StoreKKM(7452);
  // A pass finds the register, and the operator refuses its row.
  processor_->CheckOfflineQueue();
  processor_->WaitForBackgroundTasks();
  ASSERT_EQ(server_->Requests().size(), 1u);
  ASSERT_FALSE(RowProcessed(queued_[7451][0]));

  // An exchange of another register.
  const auto exchange = [&] {
    uint8_t result_code = 0xFF;
    WorkOnRegister(7452, [&](TKKMObject& kkm) { result_code = kkm.RequestRegInfo().ResultCode; });
    return result_code;
  };
  ASSERT_EQ(exchange(), rcOk);
  PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(server_->Requests().size(), 2u);

  server_->Push(fake_ofd::TBehaviour::CloseAtOnce());
  ASSERT_EQ(exchange(), rcConnectionError);
  ASSERT_EQ(exchange(), rcOk);
  EXPECT_TRUE(PumpUntil([&] { return RowProcessed(queued_[7451][0]); }));
  processor_->WaitForBackgroundTasks();
  EXPECT_EQ(StoredKKM(offline).at("is_offline"), false);
}

// A pass that comes while a register's replay is still sending starts no
// second replay of it: that one would wait for the first and, when the first
// stopped at a lost link, try the same link again at once.
TEST_F(BackgroundWorkTest, APassStartsNoSecondReplayOfARegisterBeingReplayed) {
  // The first row's answer waits for the second pass: a replay that a slow
  // pass let end first would leave nothing in flight for the pass to find.
  const auto first_answer = std::make_shared<fake_ofd::TAnswerGate>();
  server_->Push(fake_ofd::HeldAt(first_answer, fake_ofd::Result(0).WithDelay(200ms)));
  server_->Push(fake_ofd::Result(0).WithDelay(200ms));
  server_->SetDefault(fake_ofd::TBehaviour::CloseAtOnce());
  StartQuietly();
  const int32_t id = StoreOfflineKKM(7461, 4);
  processor_->CheckOfflineQueue();
  ASSERT_TRUE(PumpUntil([&] { return !server_->Requests().empty(); }));
  processor_->CheckOfflineQueue();
  first_answer->Open();
  processor_->WaitForBackgroundTasks();

  EXPECT_EQ(CountOccurrences(MainLog(), "offline KKM's count: 1"), 2u);
  EXPECT_EQ(CountOccurrences(ReadFile(GetLogFileName("kkm_7461")),
                             "Method [CheckOfflineQueue] for kkm_ofd_id = 7461"),
            1u);
  EXPECT_TRUE(RowProcessed(queued_[7461][1]));
  EXPECT_FALSE(RowProcessed(queued_[7461][2]));
  EXPECT_EQ(StoredKKM(id).at("is_offline"), true);
}

// The most exchanges that were under way at one moment.
size_t MostExchangesAtOnce(const std::vector<fake_ofd::TExchangeSpan>& spans) {
  size_t most = 0;
  for (const auto& span : spans) {
    size_t at_once = 0;
    for (const auto& other : spans) {
      if (other.start <= span.start && span.start < other.end) ++at_once;
    }
    most = std::max(most, at_once);
  }
  return most;
}

// A pass over many offline registers replays a few of them at a time and
// all of them in the end: each replay holds a database handle and an operator
// link, and one thread per offline register ran an instance with a few
// hundred registers out of descriptors when the operator came back.
TEST_F(BackgroundWorkTest, APassReplaysManyRegistersAFewAtATime) {
  // Answers slow enough that every replay started at once would overlap.
  server_->SetDefault(fake_ofd::Result(0).WithDelay(150ms));
  StartQuietly();
  constexpr int kRegisters = 3 * static_cast<int>(TBrevantoProcessor::kMaxReplayWorkers);
  std::vector<int32_t> ids;
  for (int i = 0; i < kRegisters; ++i) ids.push_back(StoreOfflineKKM(7601 + static_cast<uint32_t>(i), 1));
  processor_->CheckOfflineQueue();
  processor_->WaitForBackgroundTasks();

  const auto spans = server_->Exchanges();
  ASSERT_EQ(spans.size(), static_cast<size_t>(kRegisters));
  EXPECT_LE(MostExchangesAtOnce(spans), TBrevantoProcessor::kMaxReplayWorkers);
  for (int i = 0; i < kRegisters; ++i) {
    EXPECT_TRUE(RowProcessed(queued_[7601 + static_cast<uint32_t>(i)][0])) << 7601 + i;
    EXPECT_EQ(StoredKKM(ids[static_cast<size_t>(i)]).at("is_offline"), false) << 7601 + i;
  }
}

TEST_F(BackgroundWorkTest, ShutdownDuringAReplayStopsBetweenRows) {
  server_->SetDefault(fake_ofd::Result(0).WithDelay(100ms));
  processor_->SetBackgroundMonitorTiming(0ms, 20ms, 100ms);
  ASSERT_TRUE(processor_->Start());
  const int32_t id = StoreOfflineKKM(7501, 40);
  ASSERT_TRUE(PumpUntil([&] { return server_->Requests().size() >= 2; }));

  const auto before = std::chrono::steady_clock::now();
  processor_.reset();
  // The row in flight ends (well under a second); the other rows wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  EXPECT_LT(server_->Requests().size(), 40u);
  EXPECT_EQ(StoredKKM(id).at("is_offline"), true);
  EXPECT_FALSE(RowProcessed(queued_[7501].back()));
  EXPECT_TRUE(Contains(MainLog(), "terminated"));
  EXPECT_TRUE(Contains(ReadFile(GetLogFileName("kkm_7501")),
                       "[CheckOfflineQueue] <break>: TThread.CurrentThread.CheckTerminated"));
}

TEST_F(BackgroundWorkTest, ShutdownBeforeTheFirstPassIsPrompt) {
  // A monitor asleep for half a minute is woken, not waited for.
  processor_->SetBackgroundMonitorTiming(0ms, 30s, 60s);
  ASSERT_TRUE(processor_->Start());
  PumpUntil([] { return false; }, 1s);
  const auto before = std::chrono::steady_clock::now();
  processor_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(BackgroundWorkTest, StartWithoutStoredRegistersInitialisesNothing) {
  StartQuietly();
  processor_->WaitForBackgroundTasks();
  const std::string log = MainLog();
  EXPECT_TRUE(Contains(log, "KKM list is empty, initialization not started."));
  EXPECT_FALSE(Contains(log, "KKM list initialization started"));
  EXPECT_TRUE(server_->Requests().empty());
}

// Start initialises many stored registers a few at a time and every one of
// them: each initialisation holds a database handle and an operator link
// while it waits for the answer, and one thread per register ran an
// instance with a few hundred registers out of descriptors when the
// operator was slow to answer.
TEST_F(BackgroundWorkTest, StartInitialisesManyRegistersAFewAtATime) {
  StartQuietly();
  constexpr int kRegisters = 2 * static_cast<int>(TBrevantoProcessor::kMaxInitWorkers) + 5;
  for (int i = 0; i < kRegisters; ++i) StoreKKM(7701 + static_cast<uint32_t>(i));
  // Answers slow enough that every initialisation started at once would
  // overlap.
  server_->SetDefault(fake_ofd::Result(0).WithDelay(150ms));
  RestartProcessor();
  StartQuietly();
  processor_->WaitForBackgroundTasks();

  const auto spans = server_->Exchanges();
  ASSERT_EQ(spans.size(), static_cast<size_t>(kRegisters));
  EXPECT_LE(MostExchangesAtOnce(spans), TBrevantoProcessor::kMaxInitWorkers);
  ExpectInitialised(7701, kRegisters);
}

// The start reads the register table once; each register's initialisation
// then reads its own row, not the whole table again, which made the start
// of an instance with thousands of registers read the table thousands of
// times.
TEST_F(BackgroundWorkTest, StartReadsTheRegisterTableOnce) {
  StartQuietly();
  constexpr int kRegisters = 40;
  for (int i = 0; i < kRegisters; ++i) StoreKKM(7801 + static_cast<uint32_t>(i));
  RestartProcessor();
  register_table_scans::TWatchNewHandles watch;
  register_table_scans::WatchIdleHandles(kBrevantoDBConnection);
  register_table_scans::Count(true);
  StartQuietly();
  processor_->WaitForBackgroundTasks();
  register_table_scans::Count(false);

  const auto counts = register_table_scans::Counts();
  ASSERT_GT(counts.statements, kRegisters) << "the registers were read on handles not watched";
  EXPECT_LE(counts.full_scan_steps, kRegisters);
  ExpectInitialised(7801, kRegisters);
}

TEST_F(BackgroundWorkTest, StartInitialisesEveryStoredRegister) {
  StartQuietly();
  std::map<int32_t, json> stored;
  for (uint32_t ofd_id : {7601u, 7602u, 7603u}) {
    const int32_t id = StoreKKM(ofd_id, R"({"req_num":41})");
    stored[id] = StoredKKM(id);
  }
  RestartProcessor();
  StartQuietly();
  processor_->WaitForBackgroundTasks();

  const std::string log = MainLog();
  EXPECT_TRUE(Contains(log, "KKM list initialization started [3]"));
  for (uint32_t ofd_id : {7601u, 7602u, 7603u}) {
    const std::string id = std::to_string(ofd_id);
    EXPECT_TRUE(Contains(log, "KKM-init [" + id + "] started ...")) << id;
    EXPECT_TRUE(Contains(log, "KKM-init [" + id + "] result: isStarted: True, isReady: True")) << id;
  }
  EXPECT_EQ(server_->Requests().size(), 3u);
  for (const auto& request : server_->Requests()) {
    ASSERT_TRUE(request.request);
    EXPECT_EQ(request.request->command(), proto::message::COMMAND_INFO);
  }
  // The initialised objects are not saved; only the request number the
  // exchange took reaches the row, so the next request cannot reuse it.
  for (auto& [id, row] : stored) {
    json now = StoredKKM(id);
    EXPECT_EQ(now.at("req_num"), 42) << id;
    now["req_num"] = 41;
    EXPECT_EQ(now.dump(), row.dump()) << id;
  }
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(BackgroundWorkTest, InitialisationWaitsForTheRegistersHolder) {
  StartQuietly();
  StoreKKM(7701);
  RestartProcessor();
  processor_->FKKMList_Add(7701, FGUID, FHostIP);  // held before the thread gets to it
  StartQuietly();
  // The thread logs its start on its own time, then waits for the register.
  EXPECT_TRUE(PumpUntil([] { return Contains(MainLog(), "KKM-init [7701] started ..."); }));
  PumpUntil([] { return false; }, 1s);
  EXPECT_TRUE(server_->Requests().empty());
  processor_->FKKMList_Delete(7701);
  processor_->WaitForBackgroundTasks();
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_TRUE(Contains(MainLog(), "KKM-init [7701] result: isStarted: True, isReady: True"));
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

TEST_F(BackgroundWorkTest, InitialisationThatFailsStillLetsTheRegisterGo) {
  StartQuietly();
  StoreKKM(7801);
  RestartProcessor();
  processor_->SetKKMInitPause([]() -> std::chrono::milliseconds { throw std::runtime_error("no pause"); });
  StartQuietly();
  processor_->WaitForBackgroundTasks();
  EXPECT_TRUE(Contains(MainLog(), "KKM-init [7801] started ..."));
  EXPECT_FALSE(Contains(MainLog(), "KKM-init [7801] result"));
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

// When the initialisation gets its register but cannot read the register's
// row again (the database is briefly out of reach), it must not ask the
// operator under a request number that the row never records: the
// register's next request would be sent under the same number.
TEST_F(BackgroundWorkTest, InitialisationThatCannotReloadItsRowReusesNoRequestNumber) {
  StartQuietly();
  StoreKKM(7851, R"({"req_num":41})");
  RestartProcessor();
  processor_->FKKMList_Add(7851, FGUID, FHostIP);  // the thread waits after Start has read the row
  StartQuietly();
  ASSERT_TRUE(PumpUntil([] { return Contains(MainLog(), "KKM-init [7851] started ..."); }));
  const auto run_sql = [](const std::string& sql) {
    TDBConnectionPtr c = GetDBConnection(kBrevantoDBConnection);
    TDBQuery q(c.get());
    q.SQL = sql;
    q.ExecSQL();
    FreeDBConnection(c);
  };
  run_sql("ALTER TABLE `TKKMObject` RENAME TO `TKKMObject_away`");
  processor_->FKKMList_Delete(7851);
  processor_->WaitForBackgroundTasks();
  run_sql("ALTER TABLE `TKKMObject_away` RENAME TO `TKKMObject`");

  // The register's next exchange.
  WorkOnRegister(7851, [](TKKMObject& kkm) { EXPECT_EQ(kkm.RequestRegInfo().ResultCode, rcOk); });

  std::map<unsigned, int> sent_under;
  for (const auto& request : server_->Requests()) {
    if (request.header.ID == 7851) ++sent_under[request.header.ReqNum];
  }
  for (const auto& [number, times] : sent_under) {
    EXPECT_EQ(times, 1) << "request number " << number << " sent " << times << " times";
  }
}

// A register held elsewhere for long (a till's request waiting on a slow
// operator, or an instance that died holding it and whose hold lasts until
// the roll call) keeps the replay that wants it waiting. The registers
// behind it in the line must not wait with it: a free offline register is
// replayed while every replay worker's register is held.
TEST_F(BackgroundWorkTest, AFreeRegisterIsReplayedWhileTheRegistersAheadOfItAreHeld) {
  StartQuietly();
  constexpr uint32_t kHeld = static_cast<uint32_t>(TBrevantoProcessor::kMaxReplayWorkers);
  for (uint32_t i = 0; i < kHeld; ++i) {
    StoreOfflineKKM(7801 + i, 1);
    processor_->FKKMList_Add(7801 + i, FGUID, FHostIP);
  }
  const uint32_t free_id = 7801 + kHeld;
  StoreOfflineKKM(free_id, 1);
  processor_->CheckOfflineQueue();
  EXPECT_TRUE(PumpUntil([&] { return RowProcessed(queued_[free_id][0]); }, 5s))
      << "the free register waited for the held ones ahead of it";
  for (uint32_t i = 0; i < kHeld; ++i) processor_->FKKMList_Delete(7801 + i);
  processor_->WaitForBackgroundTasks();
  for (uint32_t i = 0; i <= kHeld; ++i) EXPECT_TRUE(RowProcessed(queued_[7801 + i][0])) << 7801 + i;
}

// The same for the start-up initialisations: a free register is
// initialised while every initialisation worker's register is held.
TEST_F(BackgroundWorkTest, AFreeRegisterIsInitialisedWhileTheRegistersAheadOfItAreHeld) {
  StartQuietly();
  constexpr uint32_t kHeld = static_cast<uint32_t>(TBrevantoProcessor::kMaxInitWorkers);
  for (uint32_t i = 0; i <= kHeld; ++i) StoreKKM(7901 + i);
  RestartProcessor();
  for (uint32_t i = 0; i < kHeld; ++i) processor_->FKKMList_Add(7901 + i, FGUID, FHostIP);
  StartQuietly();
  const std::string free_id = std::to_string(7901 + kHeld);
  EXPECT_TRUE(PumpUntil([&] { return Contains(MainLog(), "KKM-init [" + free_id + "] result: isStarted: True"); }, 5s))
      << "the free register waited for the held ones ahead of it";
  for (uint32_t i = 0; i < kHeld; ++i) processor_->FKKMList_Delete(7901 + i);
  processor_->WaitForBackgroundTasks();
  EXPECT_EQ(server_->Requests().size(), static_cast<size_t>(kHeld + 1));
  EXPECT_TRUE(processor_->GetBusyListSnapshot().empty());
}

}  // namespace
