// The register's operation queue: tickets served first come, first served.
//
// The queue has no lock of its own: every read and change of it runs on the
// main thread through RunSynchronized; only the waiting loop runs on the
// caller's thread.
#include <algorithm>
#include <thread>

#include "engine/uKKM.h"

uint32_t TKKMObject::GetQueueID() {
  uint32_t ticket = 0;
  RunSynchronized([&] {
    ResetIdleTime(0);
    ticket = ++FOperationQueueID;
    FOperationQueue->push_back(ticket);
  });
  return ticket;
}

bool TKKMObject::WaitForQueue(uint32_t ticket) {
  // Time-outs are measured on the steady clock: a clock change of the host
  // must neither cut a wait short nor make it endless.
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (;;) {
    size_t count = 0;
    uint32_t head = ticket;
    RunSynchronized([&] {
      count = FOperationQueue->size();
      if (count > 0) head = FOperationQueue->front();
    });
    if (std::chrono::steady_clock::now() - start >= FQueueTimeout) ok = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A time-out found in the pass that reaches the head still gives up.
    if (count == 0 || head == ticket || !ok) break;
  }
  return ok;
}

void TKKMObject::ClearQueueID(uint32_t ticket) {
  RunSynchronized([&] {
    auto it = std::find(FOperationQueue->begin(), FOperationQueue->end(), ticket);
    if (it != FOperationQueue->end()) FOperationQueue->erase(it);
    ResetIdleTime(0);
  });
}

bool TKKMObject::isBusy() {
  bool busy = false;
  RunSynchronized([&] { busy = !FOperationQueue->empty(); });
  return busy;
}

int32_t TKKMObject::GetOperationQueueLength() {
  int32_t length = 0;
  RunSynchronized([&] { length = static_cast<int32_t>(FOperationQueue->size()); });
  return length;
}

TResultRecord TKKMObject::RunInQueue(const std::function<TResultRecord()>& work) {
  const uint32_t ticket = GetQueueID();
  if (!WaitForQueue(ticket)) {
    ClearQueueID(ticket);
    TResultRecord result;
    result.ResultCode = rcKkmIsBusyTooLong;
    result.ResultText = ResponseText[rcKkmIsBusyTooLong];
    // The operation never started, so the operator gave no answer.
    result.OFDResultCode = 255;
    return result;
  }
  TResultRecord result;
  try {
    result = work();
  } catch (...) {
    // A failed operation never blocks the ones behind it.
    ClearQueueID(ticket);
    throw;
  }
  ClearQueueID(ticket);
  return result;
}
