/*
 * Provides two ways for a thread to serve calls handed to the main thread: the pump makes its own
 * helper thread the main thread, while RunWithMainThreadPump keeps the caller as the main thread
 * and runs the body on a worker.
 */
#include "tests/support/main_thread_pump.h"

#include <chrono>
#include <exception>

#include "foundation/synchronize.h"

TMainThreadPump::TMainThreadPump() : previous_(GetMainThreadId()) {
  // The helper waits for started_, so it serves only once it is named the main thread.
  thread_ = std::thread([this] {
    while (!started_.load()) std::this_thread::yield();
    while (!stop_.load()) WaitAndProcessSynchronized(std::chrono::milliseconds(1));
    // This drains calls still queued after stop.
    ProcessSynchronizedCalls();
  });
  SetMainThreadId(thread_.get_id());
  started_.store(true);
}

TMainThreadPump::~TMainThreadPump() {
  stop_.store(true);
  thread_.join();
  SetMainThreadId(previous_);
}

void RunWithMainThreadPump(const std::function<void()>& body) {
  const std::thread::id previous = GetMainThreadId();
  SetMainThread();
  std::exception_ptr error;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    done.store(true);
  });
  // The caller serves hand-offs until the worker sets done.
  ProcessSynchronizedUntil([&done] { return done.load(); });
  worker.join();
  SetMainThreadId(previous);
  if (error) std::rethrow_exception(error);
}
