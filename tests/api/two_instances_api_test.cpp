// Two service processes on loopback sharing one notification port: a
// register held by one is waited for by the other until the release
// notification arrives, and a newly started instance learns the registers
// already held from the answers to its roll call.
//
// The lever is the operator's answer: a save holds its register for the
// whole registration exchange, so an operator whose answer waits at a gate
// keeps the register held until the test has the waiter in the register's
// line. A fixed delay instead would be outrun by a service start or a few
// calls on a loaded machine or under a sanitizer. Bounds are generous for
// the same reason.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"
#include "tests/support/answer_gate.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/raw_http_client.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kAdminPin = "7391";
// How long the waiter is seen waiting before the holder's answer goes.
constexpr milliseconds kHeldWhileWaiting{1000};

// One instance with its own operator, which answers at once or, given a
// gate, once the gate opens.
struct Instance {
  explicit Instance(uint16_t udp_port, std::shared_ptr<fake_ofd::TAnswerGate> gate = nullptr)
      : service(udp_port) {
    ofd.SetDefault(gate ? fake_ofd::HeldAt(std::move(gate), fake_ofd::AcceptEverything())
                        : fake_ofd::AcceptEverything());
    service.SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd.Port()));
  }
  uint16_t port() const { return service.http_port(); }
  int ActiveCount() const {
    const auto a = CallApi(port(), "GetActiveKKMCount", "{}");
    return a.code() == 0 ? a.data().value("active_kkm_count", -1) : -1;
  }

  fake_ofd::TFakeOFDServer ofd;
  ServiceProcess service;
};

// A save running on its own thread, with the time its answer came.
struct TimedSave {
  TimedSave(uint16_t port, uint32_t ofd_id) : started(Clock::now()) {
    result = std::async(std::launch::async, [port, ofd_id] {
      ApiAnswer a = CallApi(port, "SaveKKM", WithPin(kAdminPin, json{{"ofd_id", ofd_id}}));
      return std::make_pair(std::move(a), Clock::now());
    });
  }
  bool Done() const { return result.wait_for(milliseconds(0)) == std::future_status::ready; }
  // Waits for the answer; false when none came in time.
  bool Finish() {
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    auto r = result.get();
    answer = std::move(r.first);
    finished = r.second;
    return true;
  }
  milliseconds Took() const { return std::chrono::duration_cast<milliseconds>(finished - started); }
  // How much later than `other` this answer came (negative: earlier).
  long long AfterMs(const TimedSave& other) const {
    return std::chrono::duration_cast<milliseconds>(finished - other.finished).count();
  }

  Clock::time_point started, finished;
  std::future<std::pair<ApiAnswer, Clock::time_point>> result;
  ApiAnswer answer;
};

// Waits until the operator has the register's request: the holder has then
// entered the register and broadcast its hold.
bool HolderIsInExchange(const Instance& holder) {
  return holder.ofd.WaitForRequests(1, std::chrono::seconds(20));
}

// Lets the holder's answer go once the waiter's save has reached the
// register's line (its lines are written out before it waits) and has been
// seen waiting there for a while; the answer goes in any case when the gate's
// limit ends, within the holder's read time-out.
void ReleaseHolderOnceWaiting(Instance& waiter, fake_ofd::TAnswerGate& gate) {
  const bool waiting = waiter.service.WaitForMainLog("/SaveKKM", 5000).find("/SaveKKM") != std::string::npos;
  EXPECT_TRUE(waiting) << "the waiter's save never reached the register";
  std::this_thread::sleep_for(kHeldWhileWaiting);
  gate.Open();
}

TEST(TwoInstances, EachWaitsForTheOthersReleaseOfARegister) {
  const uint16_t udp_port = FreeUdpPort();
  for (const bool first_holds : {true, false}) {
    SCOPED_TRACE(first_holds ? "first instance holds" : "second instance holds");
    const auto gate = std::make_shared<fake_ofd::TAnswerGate>();
    Instance first(udp_port, first_holds ? gate : nullptr);
    Instance second(udp_port, first_holds ? nullptr : gate);
    ASSERT_TRUE(first.service.Start()) << first.service.Output();
    ASSERT_TRUE(second.service.Start()) << second.service.Output();
    Instance& holder = first_holds ? first : second;
    Instance& waiter = first_holds ? second : first;
    const uint32_t ofd_id = first_holds ? 2001 : 2002;

    TimedSave held(holder.port(), ofd_id);
    ASSERT_TRUE(HolderIsInExchange(holder));
    // Give the hold notification time to be handled by the other instance.
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_FALSE(held.Done()) << "the slow exchange ended too early for the test to mean anything";
    // Only the holder counts the register as its own.
    EXPECT_EQ(holder.ActiveCount(), 1);
    EXPECT_EQ(waiter.ActiveCount(), 0);

    TimedSave waiting(waiter.port(), ofd_id);
    ReleaseHolderOnceWaiting(waiter, *gate);
    ASSERT_TRUE(held.Finish());
    ASSERT_TRUE(waiting.Finish());
    EXPECT_EQ(held.answer.code(), 0) << held.answer.http.raw;
    EXPECT_EQ(waiting.answer.code(), 0) << waiting.answer.http.raw;
    // Without the hold the waiter's fast exchange would have answered at
    // once; it answers only after the holder let the register go.
    EXPECT_GT(waiting.AfterMs(held), 0) << "the waiter answered " << -waiting.AfterMs(held) << " ms before the holder";
    EXPECT_GE(waiting.Took(), kHeldWhileWaiting) << "waited " << waiting.Took().count() << " ms";
    EXPECT_EQ(waiter.ofd.Requests().size(), 1u);
    EXPECT_EQ(holder.ActiveCount(), 0);
    EXPECT_EQ(waiter.ActiveCount(), 0);
  }
}

TEST(TwoInstances, ANewInstanceLearnsHeldRegistersFromItsRollCall) {
  const uint16_t udp_port = FreeUdpPort();
  const auto gate = std::make_shared<fake_ofd::TAnswerGate>();
  Instance holder(udp_port, gate);
  Instance late(udp_port);
  ASSERT_TRUE(holder.service.Start()) << holder.service.Output();

  TimedSave held(holder.port(), 2101);
  ASSERT_TRUE(HolderIsInExchange(holder));
  // The late instance starts while the register is held: its start-up roll
  // call is answered with the hold.
  ASSERT_TRUE(late.service.Start()) << late.service.Output();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(held.Done()) << "the slow exchange ended before the late instance was up";

  TimedSave waiting(late.port(), 2101);
  ReleaseHolderOnceWaiting(late, *gate);
  ASSERT_TRUE(held.Finish());
  ASSERT_TRUE(waiting.Finish());
  EXPECT_EQ(held.answer.code(), 0) << held.answer.http.raw;
  EXPECT_EQ(waiting.answer.code(), 0) << waiting.answer.http.raw;
  EXPECT_GT(waiting.AfterMs(held), 0) << "the late instance answered " << -waiting.AfterMs(held)
                                      << " ms before the holder";
  EXPECT_GE(waiting.Took(), kHeldWhileWaiting) << "waited " << waiting.Took().count() << " ms";
  EXPECT_EQ(late.ofd.Requests().size(), 1u);
}

}  // namespace
}  // namespace brevanto::test
