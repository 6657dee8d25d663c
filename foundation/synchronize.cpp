#include "foundation/synchronize.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace {

// One handed-off call; lives on the stack of the waiting caller.
struct PendingCall {
  const std::function<void()>* proc = nullptr;
  std::exception_ptr error;
  bool done = false;
  // Set when the queue was stopped before the main thread took the call:
  // the caller runs it itself.
  bool run_by_caller = false;
  std::condition_variable finished;
};

struct HandOffState {
  std::mutex mu;
  std::condition_variable has_work;  // signalled when a call is queued
  std::deque<PendingCall*> queue;
  // Set by WakeMainThread, taken by the next wait, so a wake-up given
  // before the main thread waits is not lost.
  bool wake = false;
  bool stopped = false;
  // Serialises the calls that run on their callers' threads once stopped.
  std::recursive_mutex stopped_lock;
};

HandOffState& State() {
  static HandOffState state;
  return state;
}

// Initialised during static initialisation, which runs on the process's
// first thread.
std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};
std::atomic<bool> g_stopped{false};

void RunStoppedCall(const std::function<void()>& proc) {
  std::lock_guard<std::recursive_mutex> lock(State().stopped_lock);
  proc();
}

}  // namespace

bool IsMainThread() noexcept { return std::this_thread::get_id() == g_main_thread.load(); }
std::thread::id GetMainThreadId() noexcept { return g_main_thread.load(); }
void SetMainThread() noexcept { g_main_thread.store(std::this_thread::get_id()); }
void SetMainThreadId(std::thread::id id) noexcept { g_main_thread.store(id); }
bool SynchronizedCallsStopped() noexcept { return g_stopped.load(); }

void RunSynchronized(const std::function<void()>& proc) {
  if (IsMainThread()) {
    if (g_stopped.load()) {
      RunStoppedCall(proc);
    } else {
      proc();
    }
    return;
  }
  HandOffState& s = State();
  PendingCall call;
  call.proc = &proc;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.stopped) {
      call.run_by_caller = true;
    } else {
      s.queue.push_back(&call);
      // Wake the main thread without the lock held, so it does not wake
      // only to block on it; has_work outlives every caller.
      lock.unlock();
      s.has_work.notify_one();
      lock.lock();
      call.finished.wait(lock, [&call] { return call.done; });
    }
  }
  if (call.run_by_caller) {
    RunStoppedCall(proc);
    return;
  }
  if (call.error) std::rethrow_exception(call.error);
}

std::size_t ProcessSynchronizedCalls() {
  if (!IsMainThread()) return 0;
  HandOffState& s = State();
  std::deque<PendingCall*> batch;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    batch.swap(s.queue);
  }
  for (PendingCall* call : batch) {
    try {
      (*call->proc)();
    } catch (...) {
      // Whatever the call throws belongs to the thread that handed it
      // over: RunSynchronized raises it there.
      call->error = std::current_exception();
    }
    // Notify under the lock: once it is released the caller may return and
    // destroy `call` together with its condition variable.
    std::lock_guard<std::mutex> lock(s.mu);
    call->done = true;
    call->finished.notify_one();
  }
  return batch.size();
}

std::size_t WaitAndProcessSynchronized(std::chrono::microseconds max_wait) {
  if (!IsMainThread()) return 0;
  HandOffState& s = State();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.has_work.wait_for(lock, max_wait, [&s] { return !s.queue.empty() || s.wake; });
    s.wake = false;
  }
  return ProcessSynchronizedCalls();
}

std::size_t WaitAndProcessSynchronized() {
  if (!IsMainThread()) return 0;
  HandOffState& s = State();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.has_work.wait(lock, [&s] { return !s.queue.empty() || s.wake; });
    s.wake = false;
  }
  return ProcessSynchronizedCalls();
}

void WakeMainThread() {
  HandOffState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.wake = true;
  }
  s.has_work.notify_all();
}

void ProcessSynchronizedUntil(const std::function<bool()>& done) {
  if (!IsMainThread()) {
    // Nothing to serve from here: poll the condition.
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  while (!done()) WaitAndProcessSynchronized(std::chrono::milliseconds(1));
}

void JoinWhileProcessingSynchronized(std::thread& thread) {
  if (!thread.joinable()) return;
  if (!IsMainThread()) {
    thread.join();
    return;
  }
  // A std::thread cannot be polled for its end; the body may be blocked in a
  // hand-off, so serve the queue until a helper thread sees the join succeed
  // and wakes this one.
  std::atomic<bool> joined{false};
  std::thread joiner([&thread, &joined] {
    thread.join();
    joined.store(true);
    WakeMainThread();
  });
  while (!joined.load()) WaitAndProcessSynchronized();
  joiner.join();
}

std::size_t PendingSynchronizedCalls() {
  HandOffState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.queue.size();
}

void StopSynchronizedCalls() {
  HandOffState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.stopped = true;
  g_stopped.store(true);
  for (PendingCall* call : s.queue) {
    call->run_by_caller = true;
    call->done = true;
    call->finished.notify_one();
  }
  s.queue.clear();
}

void StartSynchronizedCalls() {
  HandOffState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.stopped = false;
  g_stopped.store(false);
}
