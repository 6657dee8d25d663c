#include "service/udp_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/raw_http_client.h"

namespace brevanto {
namespace {

// Collects what one transport receives.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;

  TUdpTransport::Handler Handler() {
    return [this](const std::string& data, const std::string& peer) {
      std::lock_guard<std::mutex> lock(m);
      got.emplace_back(data, peer);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= count; });
  }
  // The receiver keeps appending (a sender hears itself), so reads copy under the lock.
  std::pair<std::string, std::string> At(std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return got.at(i);
  }
};

TEST(UdpTransport, InstancesSharingAPortSeeEveryBroadcast) {
  const uint16_t port = test::FreeUdpPort();
  Inbox in_a, in_b;  // outlive the transports that feed them
  TUdpTransport a(port, "127.255.255.255");
  TUdpTransport b(port, "127.255.255.255");
  a.SetHandler(in_a.Handler());
  b.SetHandler(in_b.Handler());
  b.Activate();
  EXPECT_FALSE(a.IsActive());
  a.Broadcast("{\"hello\":1}");  // the first send activates the receiver
  EXPECT_TRUE(a.IsActive());
  ASSERT_TRUE(in_b.WaitFor(1));
  ASSERT_TRUE(in_a.WaitFor(1));  // a sender hears itself too
  EXPECT_EQ(in_b.At(0).first, "{\"hello\":1}");
  EXPECT_EQ(in_b.At(0).second, "127.0.0.1");
  b.Broadcast("second");
  ASSERT_TRUE(in_a.WaitFor(2));
  EXPECT_EQ(in_a.At(1).first, "second");
}

// A transport set to skip its own datagrams is not handed them, on the
// loopback network or on the host's network; it still hears another sender
// on the same host and port, which hears both.
TEST(UdpTransport, ATransportSkippingItsOwnDatagramsStillHearsTheOthers) {
  for (const char* broadcast : {"127.255.255.255", "255.255.255.255"}) {
    const uint16_t port = test::FreeUdpPort();
    Inbox in_a, in_b;
    TUdpTransport a(port, broadcast);
    TUdpTransport b(port, broadcast);
    a.SetSkipOwnDatagrams(true);
    a.SetHandler(in_a.Handler());
    b.SetHandler(in_b.Handler());
    a.Activate();
    b.Activate();
    try {
      a.Broadcast("from a");
    } catch (const std::system_error& e) {
      // A host without a route for the limited broadcast cannot take part.
      ASSERT_STREQ(broadcast, "255.255.255.255") << e.what();
      continue;
    }
    b.Broadcast("from b");
    ASSERT_TRUE(in_b.WaitFor(2)) << broadcast;
    ASSERT_TRUE(in_a.WaitFor(1)) << broadcast;
    EXPECT_EQ(in_a.At(0).first, "from b") << broadcast;
    a.Broadcast("again from a");
    b.Broadcast("again from b");
    ASSERT_TRUE(in_a.WaitFor(2)) << broadcast;
    EXPECT_EQ(in_a.At(1).first, "again from b") << broadcast;
    std::lock_guard<std::mutex> lock(in_a.m);
    EXPECT_EQ(in_a.got.size(), 2u) << broadcast;
  }
}

// Once told to keep its own datagrams, an active transport skipping them is
// handed them, and the system no longer counts them among the dropped ones
// (a count that must move only when datagrams are really lost).
TEST(UdpTransport, AnActiveTransportToldToKeepItsOwnDatagramsGetsThemAndCountsNoneDropped) {
  const uint16_t port = test::FreeUdpPort();
  Inbox in;
  TUdpTransport t(port, "127.255.255.255");
  t.SetSkipOwnDatagrams(true);
  t.SetHandler(in.Handler());
  t.Activate();
  const uint64_t before = t.DroppedDatagrams();
  t.Broadcast("skipped");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(in.m);
    EXPECT_TRUE(in.got.empty());
  }
  EXPECT_EQ(t.DroppedDatagrams(), before + 1) << "the filter's drops are counted";

  t.KeepOwnDatagrams();
  const uint64_t kept = t.DroppedDatagrams();
  t.Broadcast("kept");
  ASSERT_TRUE(in.WaitFor(1));
  EXPECT_EQ(in.At(0).first, "kept");
  EXPECT_EQ(t.DroppedDatagrams(), kept);
  // Handled: nothing is pending once the handler has returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (t.HasDatagramsPending() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(t.HasDatagramsPending());
}

// A claim is judged only once everything that came in has been handled:
// from the moment a datagram is queued until its handler has returned, the
// transport must say that something is pending, also while the receiver
// has taken it off the queue and not yet handed it over.
TEST(UdpTransport, ADatagramIsPendingFromItsArrivalUntilItIsHandled) {
  const uint16_t port = test::FreeUdpPort();
  std::atomic<int> handled{0};
  TUdpTransport t(port, "127.255.255.255");
  t.SetHandler([&](const std::string&, const std::string&) { ++handled; });
  t.Activate();
  sockaddr_in to{};
  const int fd = test::LoopbackBroadcastSocket(port, &to);
  ASSERT_GE(fd, 0);
  int unseen = 0;
  constexpr int kDatagrams = 3000;
  for (int i = 0; i < kDatagrams; ++i) {
    const char byte = 'x';
    ASSERT_EQ(::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    // From when it is first seen queued (or handled already)...
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handled.load() <= i && !t.HasDatagramsPending() && std::chrono::steady_clock::now() < bound) {
    }
    // ...until its handler has run, it stays pending.
    while (std::chrono::steady_clock::now() < bound) {
      const bool pending = t.HasDatagramsPending();
      // Handled only after the look: then it was not handled at the look.
      if (handled.load() > i) break;
      if (!pending) {
        ++unseen;
        break;
      }
    }
    while (handled.load() <= i && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  }
  ::close(fd);
  EXPECT_EQ(unseen, 0) << "of " << kDatagrams << " datagrams";
  EXPECT_EQ(handled.load(), kDatagrams);
}

TEST(UdpTransport, AReceiverUnderAFloodStillStops) {
  const uint16_t port = test::FreeUdpPort();
  std::atomic<int> handled{0};
  TUdpTransport t(port, "127.255.255.255");
  // Slower than the senders, as a real handler is: the queue never empties.
  t.SetHandler([&](const std::string&, const std::string&) {
    ++handled;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  });
  t.Activate();
  test::LoopbackFlood flood(port, "x", 4, std::chrono::seconds(30));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handled.load() < 1000 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  auto stopped = std::async(std::launch::async, [&] { t.Deactivate(); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  flood.Stop();
  EXPECT_TRUE(in_time);
  EXPECT_FALSE(t.IsActive());
}

TEST(UdpTransport, HandlerFailureDoesNotStopTheReceiver) {
  const uint16_t port = test::FreeUdpPort();
  Inbox in;
  int calls = 0;
  TUdpTransport t(port, "127.255.255.255");
  auto collect = in.Handler();
  t.SetHandler([&](const std::string& d, const std::string& p) {
    if (++calls == 1) throw std::runtime_error("bad datagram");
    collect(d, p);
  });
  t.Broadcast("one");
  t.Broadcast("two");
  ASSERT_TRUE(in.WaitFor(1));
  EXPECT_EQ(in.At(0).first, "two");
}

TEST(UdpTransport, DeactivatePumpsWhileTheHandlerWaits) {
  const uint16_t port = test::FreeUdpPort();
  std::atomic<bool> entered{false}, pumped{false};
  TUdpTransport t(port, "127.255.255.255");
  t.SetHandler([&](const std::string&, const std::string&) {
    entered = true;
    while (!pumped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  t.Broadcast("x");
  for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  t.Deactivate([&] { pumped = true; });
  EXPECT_FALSE(t.IsActive());
}

TEST(UdpTransport, SettingsComeFromTheEnvironmentWithDefaults) {
  // An expected value of 0 or nullptr: the setting is refused. A mistyped
  // value taken as the default would leave the instance deaf to its peers,
  // or broadcast to the whole network.
  struct Case {
    const char* port;
    uint16_t expected_port;
    const char* address;
    const char* expected_address;
  } cases[] = {
      {nullptr, 1985, nullptr, "255.255.255.255"},
      {"", 1985, "", "255.255.255.255"},
      {"4242", 4242, "127.255.255.255", "127.255.255.255"},
      {"0", 0, "not-an-address", nullptr},
      {"70000", 0, "::1", nullptr},
      {"12x", 0, "10.0.0.255", "10.0.0.255"},
      {"-1", 0, "127.255.255.255 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port ? c.port : "(unset)") + " / " + (c.address ? c.address : "(unset)"));
    if (c.port) setenv("BREVANTO_UDP_PORT", c.port, 1); else unsetenv("BREVANTO_UDP_PORT");
    if (c.address) setenv("BREVANTO_BROADCAST_ADDR", c.address, 1); else unsetenv("BREVANTO_BROADCAST_ADDR");
    if (c.expected_port != 0) {
      EXPECT_EQ(TUdpTransport::PortFromEnvironment(), c.expected_port);
    } else {
      EXPECT_THROW(TUdpTransport::PortFromEnvironment(), std::invalid_argument);
    }
    if (c.expected_address != nullptr) {
      EXPECT_EQ(TUdpTransport::BroadcastAddressFromEnvironment(), c.expected_address);
    } else {
      EXPECT_THROW(TUdpTransport::BroadcastAddressFromEnvironment(), std::invalid_argument);
    }
  }
  unsetenv("BREVANTO_UDP_PORT");
  unsetenv("BREVANTO_BROADCAST_ADDR");
}

}  // namespace
}  // namespace brevanto
