// The processor's background work: the monitor thread, which about once a
// minute (sooner once the operator answers again after a lost link) starts
// the replay of the offline queue of every offline register whose token is
// valid, and the start-up initialisation of every stored register, which
// asks the operator for its registration information.
//
// Every such thread reaches a register only through the busy list, so it
// never works on a register that a request holds, and lets it go on every
// path. The processor joins all of them before it goes: a termination
// request ends the monitor's waits at once and stops a replay between rows;
// a task that has not begun its exchange yet does not begin it.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <random>

#include "foundation/json.h"
#include "foundation/synchronize.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/kkm_lookup.h"
#include "service/uBrevanto.h"

namespace {

// r1 * 100 + r2 * 10 + 110 ms, r1 in 0..9 and r2 in 0..99: 110 to 2000 ms,
// so that instances started together do not replay in step.
std::chrono::milliseconds RandomMonitorStartDelay() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> r1(0, 9);
  std::uniform_int_distribution<int> r2(0, 99);
  return std::chrono::milliseconds(r1(generator) * 100 + r2(generator) * 10 + 110);
}

long long CurrentThreadNumber() { return static_cast<long long>(syscall(SYS_gettid)); }

}  // namespace

void TBrevantoProcessor::SetBackgroundMonitorTiming(std::chrono::milliseconds start_delay,
                                                    std::chrono::milliseconds tick,
                                                    std::chrono::milliseconds period,
                                                    std::chrono::milliseconds answered_period) {
  FMonitorStartDelay = start_delay;
  FMonitorTick = tick;
  FMonitorPeriod = period;
  FMonitorAnsweredPeriod = answered_period;
}

bool TBrevantoProcessor::SleepUnlessTerminated(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(FBackgroundMutex);
  return !FBackgroundWake.wait_for(lock, duration, [this] { return IsTerminated(); });
}

void TBrevantoProcessor::StartBackgroundMonitor() {
  WriteProcessorInfoFmt("TBrevantoProcessor.StartBackgroundMonitor");
  if (FBackgroundMonitor.joinable()) return;
  FBackgroundMonitor = std::thread([this] { BackgroundMonitorLoop(); });
}

void TBrevantoProcessor::BackgroundMonitorLoop() noexcept {
  try {
    FLastUploadTime = TDateTime();  // the first pass is due at once
    // The schedule runs on the steady clock: a wall clock set back (or
    // forward) must not stop the passes or bring them all at once.
    std::optional<std::chrono::steady_clock::time_point> last_pass;
    const auto since_last_pass = [&]() -> int64_t {
      if (!last_pass) return std::numeric_limits<int64_t>::max() / 2;
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *last_pass)
          .count();
    };
    const auto delay = FMonitorStartDelay.count() < 0 ? RandomMonitorStartDelay() : FMonitorStartDelay;
    if (SleepUnlessTerminated(delay)) {
      while (!IsTerminated()) {
        // An offline register is replayed only by a pass. Once the operator
        // answers again after a lost link, the next pass need not wait out
        // the whole period; otherwise passes stay a period apart, so neither
        // a lost link nor a row the operator keeps refusing is tried more
        // often.
        const auto period = [this] {
          return std::min(FMonitorPeriod, FOperatorBack.load() ? FMonitorAnsweredPeriod : FMonitorPeriod).count();
        };
        // Ticks, but never past the moment the next pass is due: a tick
        // then would only delay the replay of a register that is waiting.
        const int64_t since_last = since_last_pass();
        const int64_t until_due = std::clamp<int64_t>(period() - since_last, 0, FMonitorTick.count());
        if (until_due > 0 && !SleepUnlessTerminated(std::chrono::milliseconds(until_due))) break;
        if (IsTerminated()) break;
        if (since_last_pass() >= period()) {
          try {
            CheckOfflineQueue();
          } catch (const std::exception& e) {
            WriteProcessorErrorFmt("CheckOfflineQueue exception: [%s] %s", {GetExceptionClassName(e), e.what()});
          } catch (...) {
            // The monitor outlives a failed pass, whatever it threw: the
            // next pass tries again.
          }
          FLastUploadTime = Now();
          last_pass = std::chrono::steady_clock::now();
          ++FMonitorPasses;
        }
      }
    }
    WriteProcessorInfoFmt("Thread #%d terminated", {CurrentThreadNumber()});
  } catch (...) {
    // Nothing may leave a thread body, and nothing is left to report to.
  }
}

void TBrevantoProcessor::CheckOfflineQueue() {
  // A return of the operator from here on calls for the next pass early;
  // this pass answers the ones before.
  FOperatorBack.store(false);
  TDBConnectionPtr connection;
  try {
    connection = GetDBConnection(kBrevantoDBConnection);
    const std::vector<TStoredKKMRow> rows =
        FindKKMRows(*connection, {{"is_offline", TJSONValue(true)}, {"is_invalid_token", TJSONValue(false)}});
    if (!rows.empty()) {
      WriteProcessorInfoFmt("TBrevantoProcessor.CheckOfflineQueue offline KKM's count: %d",
                            {static_cast<long long>(rows.size())});
      for (const TStoredKKMRow& row : rows) {
        try {
          const TJSONValue* member = FindJSONMember(row.object, "ofd_id");
          if (member == nullptr) continue;
          const auto ofd_id =
              static_cast<uint32_t>(JSONToInt64(*member, "ofd_id", 0, std::numeric_limits<uint32_t>::max()));
          if (ofd_id == 0) continue;  // no register to replay
          // A replay still at work (or waiting in the line) sends this
          // register's rows; a second one would only wait for it.
          std::lock_guard<std::mutex> lock(FBackgroundMutex);
          if (FReplaying.insert(ofd_id).second) FReplayLine.push_back(ofd_id);
        } catch (const std::exception&) {
          // This row cannot be replayed now; the next pass tries again.
        }
      }
      StartReplayWorkers();
    }
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("TBrevantoProcessor.CheckOfflineQueue exception: [%s] %s",
                           {GetExceptionClassName(e), e.what()});
  }
}

void TBrevantoProcessor::StartReplayWorkers() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FBackgroundMutex);
      if (FReplayWorkers >= kMaxReplayWorkers || FReplayWorkers >= FReplayLine.size()) return;
      ++FReplayWorkers;
    }
    try {
      StartBackgroundTask([this] { ReplayWorker(); });
    } catch (...) {
      std::lock_guard<std::mutex> lock(FBackgroundMutex);
      --FReplayWorkers;
      // With no worker left the line would stand still and keep its
      // registers from every later pass: they are let go for the next one.
      if (FReplayWorkers == 0) {
        for (const uint32_t ofd_id : FReplayLine) FReplaying.erase(ofd_id);
        FReplayLine.clear();
      }
      throw;
    }
  }
}

void TBrevantoProcessor::ReplayWorker() noexcept {
  for (;;) {
    uint32_t ofd_id = 0;
    {
      std::lock_guard<std::mutex> lock(FBackgroundMutex);
      // At shutdown the registers still in the line wait for the next start.
      if (FTerminated) {
        for (const uint32_t lined : FReplayLine) FReplaying.erase(lined);
        FReplayLine.clear();
      }
      if (FReplayLine.empty()) {
        --FReplayWorkers;
        return;
      }
      ofd_id = FReplayLine.front();
      FReplayLine.pop_front();
    }
    // A register held elsewhere can stay held up to the wait limit (a
    // request waiting on a slow operator, an instance gone with its hold
    // still announced). Its replay waits for it outside the line's bound,
    // holding no database handle and no operator link meanwhile, and a new
    // worker takes over the line: the registers behind it do not wait with
    // it. The worker ends with that register.
    bool parked = false;
    const auto park = [this, &parked] {
      if (parked) return;
      parked = true;
      {
        std::lock_guard<std::mutex> lock(FBackgroundMutex);
        --FReplayWorkers;
      }
      try {
        StartReplayWorkers();
      } catch (...) {
        // The line's registers were let go for the next pass.
      }
    };
    try {
      ReplayOfflineQueue(ofd_id, park);
    } catch (...) {
      // This register waits for the next pass; the line goes on.
    }
    std::lock_guard<std::mutex> lock(FBackgroundMutex);
    FReplaying.erase(ofd_id);
    if (parked) return;
  }
}

void TBrevantoProcessor::NoteExchange(bool answered) noexcept {
  if (!answered) {
    FOperatorLost.store(true);
  } else if (FOperatorLost.load() && FOperatorLost.exchange(false)) {
    FOperatorBack.store(true);
  }
}

bool TBrevantoProcessor::HoldKKMForTask(uint32_t ofd_id, const std::function<void()>& before_wait) {
  if (ofd_id == 0) return false;  // never held: waiting would only time out
  const auto stop = [this] { return IsTerminated(); };
  bool held = false;
  if (before_wait) {
    held = WaitAndHoldKKM(ofd_id, std::chrono::milliseconds(0), stop, false);
    if (!held && !IsTerminated()) before_wait();
  }
  if (!held && !WaitAndHoldKKM(ofd_id, FKKMWaitLimit, stop, false)) return false;
  if (IsTerminated()) {
    FKKMList_Delete(ofd_id);
    return false;
  }
  DoNotifyAboutKKMStatus(ofd_id, 1);
  return true;
}

void TBrevantoProcessor::ReplayOfflineQueue(uint32_t ofd_id, const std::function<void()>& before_wait) {
  // The replay sends a row only while no request of ours waits for the
  // register. When one comes, the replay lets the register go after the row
  // in flight and joins the register's line again behind the requests that
  // wanted it, then goes on with the rows left (the requests may have
  // queued more behind them).
  for (;;) {
    // Acquired like GetKKM does, but a shutdown ends the wait at once.
    if (!HoldKKMForTask(ofd_id, before_wait)) return;
    std::unique_ptr<TKKMObject> loaded = LoadEnteredKKM(ofd_id);
    if (!loaded) return;
    TKKMHold kkm(this, ofd_id, std::move(loaded));
    // Each turn sends its first row whoever waits: a replay that gave way
    // before any row would never move on while requests keep overlapping.
    bool first_row = true;
    const bool gave_way = kkm->CheckOfflineQueue(
        false, [this] { return IsTerminated(); },
        [this, ofd_id, &first_row] {
          if (first_row) {
            first_row = false;
            return 0;
          }
          return static_cast<int32_t>(GetKKMWaiterCount(ofd_id));
        });
    if (!gave_way) return;
    // The hold's end saves the register and lets it go to the waiting.
  }
}

void TBrevantoProcessor::InitializeKKM(const TJSONValue& stored, const std::function<void()>& before_wait) {
  std::unique_ptr<TKKMObject> object;
  try {
    auto built = std::make_unique<TKKMObject>();
    FromJSONTree(stored, *built);
    object = std::move(built);
  } catch (const std::exception&) {
    // A row that is no register has nothing to initialise.
  }
  if (!object) return;
  const uint32_t ofd_id = object->ofd_id;
  WriteProcessorInfoFmt("KKM-init [%d] started ...", {ofd_id});
  // It is held like any register, so no request works on the register
  // meanwhile and the holder of the moment keeps its entry.
  if (!HoldKKMForTask(ofd_id, before_wait)) return;
  // The row may have changed since Start read it (a request may have held
  // the register first), and the exchange takes a request number and may
  // get a new token: both must reach the stored row at once, or the next
  // request would reuse the number or send a stale token. So the fresh row
  // is worked on, bound to the database, and unbound before the release,
  // which therefore saves nothing else of what the exchange changed.
  std::unique_ptr<TKKMObject> fresh;
  try {
    fresh = LoadEnteredKKM(ofd_id);
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("KKM-init [%d] reload failed: [%s] %s", {ofd_id, GetExceptionClassName(e), e.what()});
  }
  // Without its row the register is let go uninitialised: the row Start
  // read could not keep the request number the exchange takes, and the
  // register's next request would be sent under that number again.
  if (!fresh) return;
  TKKMHold kkm(this, ofd_id, std::move(fresh));
  if (IsTerminated()) {
    kkm->SetDBConnectionName("");
    return;
  }
  if (FKKMInitPause) kkm->SetInitPause(FKKMInitPause);
  try {
    kkm->DoInit(true);
  } catch (...) {
    // Unbound before the hold lets the register go, so its release saves
    // nothing of the failed exchange; the error goes on.
    kkm->SetDBConnectionName("");
    throw;
  }
  kkm->SetDBConnectionName("");
  WriteProcessorInfoFmt("KKM-init [%d] result: isStarted: %s, isReady: %s", {ofd_id, kkm->IsStarted(), kkm->IsReady()});
}

void TBrevantoProcessor::InitWorker() noexcept {
  for (;;) {
    TJSONValue stored;
    {
      std::lock_guard<std::mutex> lock(FBackgroundMutex);
      if (FTerminated) FInitLine.clear();
      if (FInitLine.empty()) return;
      stored = std::move(FInitLine.front());
      FInitLine.pop_front();
    }
    // A register held elsewhere is waited for outside the line, as in
    // ReplayWorker: a new worker takes over the line and this one ends with
    // that register.
    bool parked = false;
    const auto park = [this, &parked] {
      if (parked) return;
      parked = true;
      try {
        StartBackgroundTask([this] { InitWorker(); });
      } catch (...) {
        // The workers still at work go on with the line.
      }
    };
    try {
      InitializeKKM(stored, park);
    } catch (...) {
      // That register stays uninitialised; the line goes on.
    }
    if (parked) return;
  }
}

void TBrevantoProcessor::StartBackgroundTask(std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(FBackgroundMutex);
  // Threads that have ended are joined as new ones come, so the list stays
  // as long as the work in progress.
  for (auto it = FBackgroundTasks.begin(); it != FBackgroundTasks.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = FBackgroundTasks.erase(it);
    } else {
      ++it;
    }
  }
  TBackgroundTask task;
  task.finished = finished;
  task.thread = std::thread([body = std::move(body), finished] {
    try {
      body();
    } catch (...) {
      // Nothing may leave a thread body. The task's register has been let
      // go by its hold; nothing else is left to do.
    }
    finished->store(true);
  });
  FBackgroundTasks.push_back(std::move(task));
}

void TBrevantoProcessor::WaitForBackgroundTasks() {
  for (;;) {
    std::list<TBackgroundTask> tasks;
    {
      std::lock_guard<std::mutex> lock(FBackgroundMutex);
      tasks.swap(FBackgroundTasks);
    }
    if (tasks.empty()) return;
    for (auto& task : tasks) JoinWhileProcessingSynchronized(task.thread);
  }
}

void TBrevantoProcessor::StopBackgroundWork() noexcept {
  try {
    {
      std::lock_guard<std::mutex> lock(FBackgroundMutex);
      FTerminated = true;
    }
    FBackgroundWake.notify_all();
    // A task waiting for its register gives up at once.
    WakeKKMWaiters();
    // The monitor starts replay threads; once it has ended nothing adds one.
    if (FBackgroundMonitor.joinable()) JoinWhileProcessingSynchronized(FBackgroundMonitor);
    WaitForBackgroundTasks();
  } catch (...) {
    // Called from the processor's destructor: nothing may leave it.
  }
}
