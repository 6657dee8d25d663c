// Hand-off of calls to the main thread.
//
// Shared state that is changed here rather than under a lock of its own
// (the busy list, the operation queues) is changed by procedures run on the
// main thread, one at a time, through RunSynchronized. The main thread
// serves the queued calls from its loop (WaitAndProcessSynchronized), which
// sleeps until a call arrives. Log lines and the JSON of an object held by
// one thread need no hand-off: they run on the calling thread.
//
// Which thread is the main thread: the thread that ran the program's static
// initialisation, unless SetMainThread() names another one (the test pump
// does). Before the main loop runs, the main thread serves nothing on its own:
// a call handed over from another thread waits until the main thread pumps
// (ProcessSynchronizedCalls, WaitAndProcessSynchronized,
// ProcessSynchronizedUntil). A call made on the main thread itself always runs
// at once, nested if need be.
//
// Once StopSynchronizedCalls() has run (end of the foundation shut-down), no
// loop serves the queue any more: pending and later calls run on their
// caller's thread, one at a time under one process-wide lock, so nothing
// waits forever for a loop that has ended.
#ifndef BREVANTO_FOUNDATION_SYNCHRONIZE_H_
#define BREVANTO_FOUNDATION_SYNCHRONIZE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

// Runs `proc` on the main thread and returns when it has run. On the main
// thread it runs at once. An exception raised by `proc` is raised again in
// the caller. A procedure handed off must never wait for a thread that is
// itself waiting in a hand-off.
void RunSynchronized(const std::function<void()>& proc);

// True on the main thread.
bool IsMainThread() noexcept;
std::thread::id GetMainThreadId() noexcept;
// Names the calling thread (or `id`) the main thread.
void SetMainThread() noexcept;
void SetMainThreadId(std::thread::id id) noexcept;

// Main thread only (elsewhere they do nothing and return 0): run every call
// queued so far, in the order queued; returns how many ran.
std::size_t ProcessSynchronizedCalls();
// Waits at most `max_wait` for a call to be handed over (waking at once when
// one is, or at WakeMainThread), then runs the queued calls.
std::size_t WaitAndProcessSynchronized(std::chrono::microseconds max_wait);
// The same without a time limit: the main loop sleeps until there is work.
std::size_t WaitAndProcessSynchronized();
// Makes the main thread's current (or next) wait return, without a call.
void WakeMainThread();
// Serves hand-offs until `done()` is true; used while the main thread waits
// for a thread that may itself be waiting in a hand-off.
void ProcessSynchronizedUntil(const std::function<bool()>& done);
// Joins `thread` while serving hand-offs.
void JoinWhileProcessingSynchronized(std::thread& thread);

// Number of calls queued and not yet taken by the main thread.
std::size_t PendingSynchronizedCalls();

// Ends (and restarts) the main thread's service of the queue; see above.
void StopSynchronizedCalls();
void StartSynchronizedCalls();
bool SynchronizedCallsStopped() noexcept;

#endif  // BREVANTO_FOUNDATION_SYNCHRONIZE_H_
