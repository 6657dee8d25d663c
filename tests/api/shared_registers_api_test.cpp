// Two service processes on one loopback notification port, each with its
// own database, sharing registers at one fake operator: under load no
// register is ever worked by both at once (the operator sees no two
// exchanges of one register overlap), with and without a notification key.
// And a hold announced by an instance that then never answers (gone, or a
// stranger) does not block its register for good: once it outlives the wait
// limit a roll call checks it, and without an answer it is dropped.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/uBrevanto.h"
#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kAdminPin = "7391";
constexpr const char* kUdpKey = "back office key";

// Exchanges that began before an earlier exchange of the same register had
// been answered.
std::size_t OverlappingExchanges(std::vector<fake_ofd::TExchangeSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::map<uint32_t, Clock::time_point> busy_until;
  std::size_t overlaps = 0;
  for (const auto& span : spans) {
    auto it = busy_until.find(span.ofd_id);
    if (it == busy_until.end()) {
      busy_until.emplace(span.ofd_id, span.end);
      continue;
    }
    if (span.start < it->second) ++overlaps;
    it->second = std::max(it->second, span.end);
  }
  return overlaps;
}

// One datagram to every instance on the notification port, as a peer sends it.
void Broadcast(uint16_t port, const std::string& text) {
  sockaddr_in to{};
  const int fd = LoopbackBroadcastSocket(port, &to);
  ASSERT_GE(fd, 0);
  const ssize_t sent = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(text.size()));
}

struct Keying {
  const char* name;
  const char* key;  // BREVANTO_UDP_KEY of both instances; none when null
};
void PrintTo(const Keying& keying, std::ostream* os) { *os << keying.name; }

class SharedRegisters : public ::testing::TestWithParam<Keying> {};

TEST_P(SharedRegisters, NoRegisterIsWorkedByTwoInstancesAtOnceUnderLoad) {
  constexpr uint32_t kRegisters[] = {3101, 3102, 3103};
  constexpr int kClientsPerInstance = 3;
  constexpr milliseconds kLoad{3000};

  fake_ofd::TFakeOFDServer ofd;
  // A short pause in every answer widens each exchange, so a second holder
  // would show at the operator rather than slip in between.
  ofd.SetDefault(fake_ofd::AcceptEverything().WithDelay(milliseconds(2)));
  const uint16_t udp_port = FreeUdpPort();
  std::vector<std::unique_ptr<ServiceProcess>> instances;
  for (int i = 0; i < 2; ++i) {
    auto service = std::make_unique<ServiceProcess>(udp_port);
    service->SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd.Port()));
    if (GetParam().key != nullptr) service->SetEnv("BREVANTO_UDP_KEY", GetParam().key);
    ASSERT_TRUE(service->Start()) << service->Output();
    instances.push_back(std::move(service));
  }
  // Each instance keeps the registers in its own database; at the operator
  // they are the same registers.
  for (const auto& service : instances) {
    for (uint32_t ofd_id : kRegisters) {
      const ApiAnswer a = CallApi(service->http_port(), "SaveKKM", WithPin(kAdminPin, json{{"ofd_id", ofd_id}}));
      ASSERT_EQ(a.code(), 0) << a.http.raw;
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> answered[2] = {{0}, {0}};
  std::atomic<int> failed{0};
  std::vector<std::string> failures(2 * kClientsPerInstance);
  std::vector<std::thread> clients;
  for (int c = 0; c < 2 * kClientsPerInstance; ++c) {
    const int instance = c % 2;
    const uint16_t port = instances[instance]->http_port();
    clients.emplace_back([&, c, instance, port] {
      for (int n = 0; !stop; ++n) {
        const uint32_t ofd_id = kRegisters[(c + n) % 3];
        const ApiAnswer a = CallApi(port, "TradeOperation", WithPin(kAdminPin, TeaSale(ofd_id)));
        if (a.code() == 0) {
          ++answered[instance];
        } else {
          ++failed;
          failures[c] = a.http.raw;
        }
      }
    });
  }
  std::this_thread::sleep_for(kLoad);
  stop = true;
  for (auto& t : clients) t.join();

  const auto exchanges = ofd.Exchanges();
  EXPECT_EQ(OverlappingExchanges(exchanges), 0u) << "of " << exchanges.size() << " exchanges";
  EXPECT_EQ(failed.load(), 0) << [&] {
    std::string all;
    for (const auto& f : failures) all += f.empty() ? "" : f + "\n";
    return all;
  }();
  // Both instances got their turns: the load was shared, not one-sided.
  EXPECT_GE(answered[0].load(), 10);
  EXPECT_GE(answered[1].load(), 10);
  // Each answered the other's claims in time, so neither stopped waiting
  // for the other.
  for (const auto& service : instances) {
    EXPECT_EQ(service->MainLog().find("did not answer our claim"), std::string::npos) << service->MainLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Keying, SharedRegisters,
                         ::testing::Values(Keying{"plain", nullptr}, Keying{"keyed", kUdpKey}),
                         [](const ::testing::TestParamInfo<Keying>& p) { return std::string(p.param.name); });

// Takes the whole wait limit (60 s) by design: the hold is checked only
// once it has outlived it.
TEST(StaleForeignHold, IsDroppedAfterARollCallNobodyAnswersAndTheRequestSucceeds) {
  constexpr uint32_t kRegister = 3201;
  fake_ofd::TFakeOFDServer ofd;
  ofd.SetDefault(fake_ofd::AcceptEverything());
  ServiceProcess service;
  service.SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd.Port()));
  ASSERT_TRUE(service.Start()) << service.Output();
  ASSERT_EQ(CallApi(service.http_port(), "SaveKKM", WithPin(kAdminPin, json{{"ofd_id", kRegister}})).code(), 0);

  // A peer announces the register and is never heard of again.
  Broadcast(service.udp_port(), json{{"guid_sender", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
                                     {"guid_receiver", kNotifyChannelGUID},
                                     {"kkm_ofd_id", kRegister},
                                     {"kkm_status", 1}}
                                    .dump());
  // Let the hold age a little, so that the request's own wait ends after
  // the hold has outlived the limit and the roll call has had its answer
  // time.
  std::this_thread::sleep_for(milliseconds(2000));
  const auto before = ofd.Requests().size();
  const Clock::time_point started = Clock::now();
  // The answer may take the whole wait limit: the call waits longer.
  const std::string body = WithPin(kAdminPin, TeaSale(kRegister));
  ApiAnswer a;
  a.http = SendRaw(service.http_port(),
                   "POST /TradeOperation HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   90000);
  try {
    a.envelope = json::parse(a.http.body);
  } catch (...) {
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  EXPECT_EQ(a.code(), 0) << a.http.raw;
  EXPECT_EQ(ofd.Requests().size(), before + 1);
  // It waited for the check, not for nothing.
  EXPECT_GE(took, milliseconds(50000));
  EXPECT_NE(service.MainLog().find("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), std::string::npos)
      << "the dropped hold is logged with its holder";
}

// Requests waiting for one register each hold an HTTP worker: the tills of
// a register held for long, retrying, must not take every worker from the
// tills of the other registers.
TEST(StaleForeignHold, RequestsWaitingForItLeaveTheOtherRegistersServed) {
  constexpr uint32_t kHeld = 3301;
  constexpr uint32_t kFree = 3302;
  OperatorBackedService api(kAdminPin);
  ASSERT_TRUE(api.Start());
  ASSERT_TRUE(api.AddRegister(json{{"ofd_id", kHeld}}));
  ASSERT_TRUE(api.AddRegister(json{{"ofd_id", kFree}}));
  const uint16_t port = api.port();

  const auto announce = [&](int status) {
    Broadcast(api.service.udp_port(), json{{"guid_sender", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
                                           {"guid_receiver", kNotifyChannelGUID},
                                           {"kkm_ofd_id", kHeld},
                                           {"kkm_status", status}}
                                          .dump());
  };
  announce(1);
  std::this_thread::sleep_for(milliseconds(300));
  // More requests for the held register than there are workers.
  std::vector<std::future<ApiAnswer>> waiting;
  for (int i = 0; i < 130; ++i) {
    waiting.push_back(std::async(std::launch::async, [port] {
      return CallApi(port, "TradeOperation", WithPin(kAdminPin, TeaSale(kHeld)));
    }));
  }
  std::this_thread::sleep_for(milliseconds(1000));

  const ApiAnswer other = CallApi(port, "TradeOperation", WithPin(kAdminPin, TeaSale(kFree)));
  EXPECT_EQ(other.http.status, 200) << other.http.raw;
  EXPECT_EQ(other.code(), 0) << other.http.raw;
  EXPECT_EQ(CallApi(port, "Ping", "{}").http.status, 200);

  // The holder lets the register go: those still waiting sell, the others
  // were told at once that it was busy.
  announce(0);
  int sold = 0;
  for (auto& w : waiting) {
    const ApiAnswer a = w.get();
    EXPECT_TRUE(a.code() == 0 || a.code() == rcKkmIsBusyTooLong) << a.http.raw;
    if (a.code() == 0) ++sold;
  }
  EXPECT_GT(sold, 0);
}

}  // namespace
}  // namespace brevanto::test
