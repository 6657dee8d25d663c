// Servicing "the main thread" in tests.
//
// Code under test hands calls to the main thread (RunSynchronized: every log
// line, object conversion, busy-list change). A test that lets other threads
// do such work must have the main thread served while it waits for them.
//
//   TMainThreadPump pump;   // a helper thread becomes the main thread and
//                           // serves hand-offs until `pump` is destroyed;
//                           // the test body's own calls are handed over too.
//
//   RunWithMainThreadPump([&] { ... });  // the test thread stays the main
//                           // thread and serves hand-offs while the body
//                           // runs on a worker; exceptions and gtest
//                           // failures of the body reach the test.
#ifndef BREVANTO_TESTS_SUPPORT_MAIN_THREAD_PUMP_H_
#define BREVANTO_TESTS_SUPPORT_MAIN_THREAD_PUMP_H_

#include <atomic>
#include <functional>
#include <thread>

class TMainThreadPump {
 public:
  TMainThreadPump();
  // Serves what is still queued, then gives the main-thread role back to the
  // thread that was main before.
  ~TMainThreadPump();
  TMainThreadPump(const TMainThreadPump&) = delete;
  TMainThreadPump& operator=(const TMainThreadPump&) = delete;

  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread::id previous_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `body` on a worker thread while the calling thread, as the main
// thread, serves hand-offs; rethrows what the body threw.
void RunWithMainThreadPump(const std::function<void()>& body);

#endif  // BREVANTO_TESTS_SUPPORT_MAIN_THREAD_PUMP_H_
