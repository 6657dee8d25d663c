// The register's operation queue: tickets served first come, first served.
//
// The queue has a lock of its own, held only for the few instructions that
// read or change it; a waiter sleeps on the queue's condition variable and
// is woken by the ticket that leaves before it, so the next operation starts
// as soon as the previous one ends and the main thread is not involved.
#include "engine/kkm_queue.h"

#include <algorithm>

#include "engine/uKKM.h"

uint32_t TKKMObject::GetQueueID() {
  std::lock_guard<std::mutex> lock(FOperationQueue->mutex);
  ResetIdleTime(0);
  const uint32_t ticket = ++FOperationQueueID;
  FOperationQueue->tickets.push_back(ticket);
  return ticket;
}

bool TKKMObject::WaitForQueue(uint32_t ticket) {
  // Time-outs are measured on the steady clock: a clock change of the host
  // must neither cut a wait short nor make it endless.
  const auto deadline = std::chrono::steady_clock::now() + FQueueTimeout;
  TKKMOperationQueue& queue = *FOperationQueue;
  std::unique_lock<std::mutex> lock(queue.mutex);
  // An empty queue (the ticket was never added or has already left) ends
  // the wait as well: there is nobody to wait for.
  const auto turn = [&] { return queue.tickets.empty() || queue.tickets.front() == ticket; };
  if (turn()) return true;
  // What this request logged is in the files while it waits.
  lock.unlock();
  FlushLogLines();
  lock.lock();
  return queue.turn.wait_until(lock, deadline, turn);
}

void TKKMObject::ClearQueueID(uint32_t ticket) {
  TKKMOperationQueue& queue = *FOperationQueue;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    auto it = std::find(queue.tickets.begin(), queue.tickets.end(), ticket);
    if (it != queue.tickets.end()) queue.tickets.erase(it);
    ResetIdleTime(0);
  }
  // Every waiter checks whether it heads the queue now; only the new head
  // goes on.
  queue.turn.notify_all();
}

bool TKKMObject::isBusy() {
  std::lock_guard<std::mutex> lock(FOperationQueue->mutex);
  return !FOperationQueue->tickets.empty();
}

int32_t TKKMObject::GetOperationQueueLength() {
  std::lock_guard<std::mutex> lock(FOperationQueue->mutex);
  return static_cast<int32_t>(FOperationQueue->tickets.size());
}

TResultRecord TKKMObject::RunInQueue(const std::function<TResultRecord()>& work) {
  const uint32_t ticket = GetQueueID();
  if (!WaitForQueue(ticket)) {
    ClearQueueID(ticket);
    TResultRecord result;
    result.ResultCode = rcKkmIsBusyTooLong;
    result.ResultText = ResponseText[rcKkmIsBusyTooLong];
    // The operation never started, so the operator gave no answer.
    result.OFDResultCode = ofdNoAnswer;
    return result;
  }
  TResultRecord result;
  try {
    result = work();
  } catch (...) {
    // A failed operation never blocks the ones behind it; the error goes on.
    ClearQueueID(ticket);
    throw;
  }
  ClearQueueID(ticket);
  return result;
}
