// The register object's operation queue: tickets in arrival order under a
// lock of their own. The ticket at the head may run; every other waiter
// sleeps on `turn` until a ticket leaves, so the next one starts the moment
// its predecessor ends instead of on a polling tick.
#ifndef BREVANTO_ENGINE_KKM_QUEUE_H_
#define BREVANTO_ENGINE_KKM_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct TKKMOperationQueue {
  std::mutex mutex;
  // Notified whenever a ticket leaves the queue (the only change that can
  // make another ticket the head).
  std::condition_variable turn;
  std::vector<uint32_t> tickets;  // guarded by `mutex`; front() may run
};

#endif  // BREVANTO_ENGINE_KKM_QUEUE_H_
