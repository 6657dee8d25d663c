// A gate that answers of the fake operator wait at. A test that needs an
// exchange in flight until it has seen something else happen opens the
// gate then, instead of guessing a delay that a slow or loaded machine may
// outrun (the exchange ends too early) or that every run waits out in full.
#ifndef BREVANTO_TESTS_SUPPORT_ANSWER_GATE_H_
#define BREVANTO_TESTS_SUPPORT_ANSWER_GATE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tests/support/fake_ofd_server.h"

namespace fake_ofd {

class TAnswerGate {
 public:
  // Lets every answer waiting at the gate go, and every later one pass.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Waits until the gate is open or `limit` has passed; false on the limit.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// `behaviour` with its answer held at `gate`. The limit lets the answer go
// even when the test never opens the gate (it failed on the way): under the
// client's read time-out, so that the exchange still ends as answered, and
// well before the server's shutdown would otherwise wait for it.
inline TBehaviour HeldAt(std::shared_ptr<TAnswerGate> gate, TBehaviour behaviour,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(7000)) {
  auto respond = std::move(behaviour.respond);
  behaviour.respond = [gate = std::move(gate), respond = std::move(respond), payload = behaviour.payload,
                       limit](const TRecordedRequest& request) {
    gate->Wait(limit);
    return respond ? respond(request) : payload;
  };
  return behaviour;
}

}  // namespace fake_ofd

#endif  // BREVANTO_TESTS_SUPPORT_ANSWER_GATE_H_
