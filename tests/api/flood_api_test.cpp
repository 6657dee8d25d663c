// A hostile flood of HTTP against the real service on loopback, bounded in
// time and count: hundreds of idle connections (far more than the worker
// pool), clients that trickle their request a byte at a time, bodies of tens
// of megabytes, and mutated requests in a tight loop, all at once. Meanwhile
// a till keeps calling Ping: every call must be answered, promptly, and the
// service's resident memory must stay bounded.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sanitizers.h"
#include "service/http_server.h"
#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"

namespace brevanto::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer than the service's time-outs, so that idle and trickling clients
// meet them.
constexpr auto kFloodTime = milliseconds(THttpServer::kRequestTimeoutMs) + std::chrono::seconds(5);
static_assert(THttpServer::kIdleTimeoutMs < THttpServer::kRequestTimeoutMs);
// Held open all the time; one the service closes is opened again.
constexpr int kIdleConnections = 400;
// Each sends one byte of a request every kSlowByteInterval.
constexpr int kSlowClients = 48;
constexpr auto kSlowByteInterval = milliseconds(500);
constexpr int kLargeBodyThreads = 2;
constexpr std::size_t kLargeBodyBytes = 50u * 1024 * 1024;
constexpr int kGarbageThreads = 3;
constexpr int kMaxGarbageRequests = 60000;  // over all garbage threads
constexpr auto kPingInterval = milliseconds(75);
// Generous, so that a loaded machine does not fail the test; a Ping stuck
// behind the flood takes seconds.
constexpr auto kPingLimit = milliseconds(2000);
constexpr long kRssLimitKb = 256 * 1024;
// AddressSanitizer starts the service at some 230 MB of shadow memory and
// keeps freed blocks in a quarantine of its own: under it resident memory
// measures the sanitizer, not the service, and only Ping is checked.
constexpr bool kResidentMemoryIsTheService = !BREVANTO_UNDER_ASAN;

int Connect(uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect too
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes (or the socket's time-out).
std::string ReadToEnd(int fd) {
  std::string raw;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

// True when the server has closed the connection or sent something on it.
bool ClosedOrAnswered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Raises the soft limit of open files to at least `wanted`; false when the
// hard limit does not allow it.
bool RaiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

struct FloodFigures {
  std::atomic<int> idle_reopened{0};
  std::atomic<int> idle_peak{0};
  std::atomic<int> slow_restarted{0};
  std::atomic<int> large_bodies{0};
  std::atomic<int> large_refused{0};          // answered 413
  std::atomic<std::size_t> large_sent_max{0};  // bytes sent before the answer came
  std::atomic<int> garbage_sent{0};
  std::atomic<int> garbage_unanswered{0};
  std::mutex mutex;
  std::vector<std::string> large_other;       // the first answers other than 413
  std::vector<std::string> garbage_samples;   // the first requests that got no answer
};

// Keeps kIdleConnections open and silent.
void HoldIdleConnections(uint16_t port, Clock::time_point end, FloodFigures& f) {
  std::vector<int> fds;
  while (Clock::now() < end) {
    while (static_cast<int>(fds.size()) < kIdleConnections && Clock::now() < end) {
      const int fd = Connect(port, 1000);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    f.idle_peak = std::max<int>(f.idle_peak, static_cast<int>(fds.size()));
    for (auto it = fds.begin(); it != fds.end();) {
      if (ClosedOrAnswered(*it)) {
        ::close(*it);
        it = fds.erase(it);
        ++f.idle_reopened;
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (int fd : fds) ::close(fd);
}

// Clients that trickle a whole request one byte at a time; half of them
// send the header at once and trickle only the body.
void TrickleRequests(uint16_t port, Clock::time_point end, FloodFigures& f) {
  const std::string body = std::string(R"({"pin":"0000","note":")") + std::string(200, 'x') + "\"}";
  const std::string header =
      "POST /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string request = header + body;
  struct Slow {
    int fd = -1;
    std::size_t sent = 0;
  };
  std::vector<Slow> clients(kSlowClients);
  auto open = [&](std::size_t i) {
    Slow& c = clients[i];
    c.fd = Connect(port, 1000);
    c.sent = 0;
    if (c.fd >= 0 && i % 2 == 1 && SendAll(c.fd, header.data(), header.size())) c.sent = header.size();
  };
  for (std::size_t i = 0; i < clients.size(); ++i) open(i);
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Slow& c = clients[i];
      if (c.fd >= 0 && ClosedOrAnswered(c.fd)) {
        ::close(c.fd);
        c.fd = -1;
        ++f.slow_restarted;
      }
      if (c.fd < 0 || c.sent >= request.size()) {
        if (c.fd >= 0) ::close(c.fd);
        open(i);
        continue;
      }
      if (SendAll(c.fd, request.data() + c.sent, 1)) ++c.sent;
    }
    std::this_thread::sleep_for(kSlowByteInterval);
  }
  for (auto& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

// Bodies of kLargeBodyBytes, announced by length or chunked, sent as fast as
// the server takes them until it answers.
void SendLargeBodies(uint16_t port, Clock::time_point end, int thread, FloodFigures& f) {
  const std::string block(64 * 1024, 'z');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
  const std::string chunk = size_line + block + "\r\n";
  for (int round = 0; Clock::now() < end; ++round) {
    const bool chunked = (round + thread) % 2 == 1;
    const int fd = Connect(port, 2000);
    if (fd < 0) {
      std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    const std::string header =
        std::string("POST /SaveKKM HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
        (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(kLargeBodyBytes) + "\r\n") +
        "\r\n";
    std::size_t sent = 0;
    bool answered = false;
    if (SendAll(fd, header.data(), header.size())) {
      while (sent < kLargeBodyBytes && Clock::now() < end + std::chrono::seconds(5)) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          answered = true;
          break;
        }
        const std::string& piece = chunked ? chunk : block;
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          answered = true;  // the server closed; its answer may be waiting
          break;
        }
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    }
    const RawHttpAnswer answer = ParseRawAnswer(answered ? ReadToEnd(fd) : std::string());
    ::close(fd);
    ++f.large_bodies;
    if (answer.status == 413) {
      ++f.large_refused;
      std::size_t seen = f.large_sent_max;
      while (sent > seen && !f.large_sent_max.compare_exchange_weak(seen, sent)) {
      }
    } else {
      std::lock_guard<std::mutex> lock(f.mutex);
      if (f.large_other.size() < 5) {
        f.large_other.push_back((chunked ? "chunked: " : "by length: ") + answer.status_line + " after " +
                                std::to_string(sent) + " bytes");
      }
    }
  }
}

// A request mutated a few times: bytes flipped, inserted, dropped, cut off.
std::string Mutate(std::string request, std::mt19937& random) {
  std::uniform_int_distribution<int> kinds(0, 4), count(1, 4), byte(0, 255);
  const int n = count(random);
  for (int i = 0; i < n && !request.empty(); ++i) {
    std::uniform_int_distribution<std::size_t> at(0, request.size() - 1);
    switch (kinds(random)) {
      case 0:
        request[at(random)] = static_cast<char>(byte(random));
        break;
      case 1:
        request.insert(at(random), 1, static_cast<char>(byte(random)));
        break;
      case 2:
        request.erase(at(random), 1);
        break;
      case 3:
        request.resize(std::max<std::size_t>(1, at(random)));
        break;
      default: {
        const std::size_t from = at(random);
        request.insert(at(random), request.substr(from, 16));
        break;
      }
    }
  }
  return request;
}

// Mutated requests in a tight loop; each client ends its sending side after
// the request, so a request cut short is seen as such, and every one of
// them must be answered.
void SendGarbage(uint16_t port, Clock::time_point end, int thread, FloodFigures& f) {
  const std::string seeds[] = {
      "GET /Ping?pin=1234&x=a+b HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n",
      "POST /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n"
      "{\"pin\":\"1234\"}",
      "POST /GetKKMList HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"pin\r\n9\r\n\":\"1234\"}\r\n0\r\n\r\n",
  };
  std::mt19937 random(static_cast<unsigned>(1000 + thread));
  std::uniform_int_distribution<std::size_t> pick(0, std::size(seeds) - 1);
  while (Clock::now() < end && f.garbage_sent++ < kMaxGarbageRequests) {
    const std::string request = Mutate(seeds[pick(random)], random);
    if (request.empty()) continue;  // a connection closed without a byte is no request
    const int fd = Connect(port, 3000);
    if (fd < 0) continue;
    SendAll(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    const RawHttpAnswer answer = ParseRawAnswer(ReadToEnd(fd));
    ::close(fd);
    if (!answer.ok) {
      ++f.garbage_unanswered;
      std::lock_guard<std::mutex> lock(f.mutex);
      if (f.garbage_samples.size() < 5) f.garbage_samples.push_back(request);
    }
  }
}

TEST(FloodApi, MemoryStaysBoundedAndPingIsAnsweredThroughout) {
  if (!RaiseOpenFileLimit(2048)) GTEST_SKIP() << "cannot raise the open-file limit to 2048";
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.Output();
  const uint16_t port = service.http_port();
  const long rss_at_start = service.ResidentKiB();
  ASSERT_GT(rss_at_start, 0);

  FloodFigures f;
  std::atomic<long> rss_peak{rss_at_start};
  std::atomic<bool> flooding{true};
  const auto end = Clock::now() + kFloodTime;

  std::vector<std::thread> attackers;
  attackers.emplace_back(HoldIdleConnections, port, end, std::ref(f));
  attackers.emplace_back(TrickleRequests, port, end, std::ref(f));
  for (int i = 0; i < kLargeBodyThreads; ++i) attackers.emplace_back(SendLargeBodies, port, end, i, std::ref(f));
  for (int i = 0; i < kGarbageThreads; ++i) attackers.emplace_back(SendGarbage, port, end, i, std::ref(f));
  std::thread memory([&] {
    while (flooding) {
      rss_peak = std::max(rss_peak.load(), service.ResidentKiB());
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  // The till, on this thread.
  int pings = 0;
  std::vector<std::string> ping_failures;
  std::vector<long> ping_ms;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const ApiAnswer a = CallApi(port, "Ping", "");
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ++pings;
    ping_ms.push_back(static_cast<long>(took.count()));
    if (a.code() != 0 || a.http.status != 200 || took > kPingLimit) {
      ping_failures.push_back(std::to_string(took.count()) + " ms: " +
                              (a.http.ok ? a.http.status_line : std::string("no answer")));
    }
    std::this_thread::sleep_until(start + kPingInterval);
  }
  for (auto& t : attackers) t.join();
  flooding = false;
  memory.join();
  std::this_thread::sleep_for(milliseconds(500));
  const long rss_after = service.ResidentKiB();
  const ApiAnswer after = CallApi(port, "Ping", "");

  std::sort(ping_ms.begin(), ping_ms.end());
  const long p99 = ping_ms.empty() ? -1 : ping_ms[(ping_ms.size() * 99) / 100];
  const long max = ping_ms.empty() ? -1 : ping_ms.back();
  std::printf(
      "flood: RSS %ld kB at start, %ld kB peak, %ld kB after; %d pings, p99 %ld ms, max %ld ms; idle peak %d, "
      "idle closed by the service %d; slow restarted %d; large bodies %d (413: %d, most sent before the answer "
      "%zu bytes); garbage %d (unanswered %d)\n",
      rss_at_start, rss_peak.load(), rss_after, pings, p99, max, f.idle_peak.load(), f.idle_reopened.load(),
      f.slow_restarted.load(), f.large_bodies.load(), f.large_refused.load(), f.large_sent_max.load(),
      std::min(f.garbage_sent.load(), kMaxGarbageRequests), f.garbage_unanswered.load());

  // The flood was a flood: more idle connections than the pool has workers
  // and waiting places, large bodies and garbage all sent.
  EXPECT_GE(f.idle_peak.load(), kIdleConnections);
  EXPECT_GT(f.large_bodies.load(), 0);
  EXPECT_GT(f.garbage_sent.load(), 1000);
  // Idle and trickling clients were closed by the service's time-outs.
  EXPECT_GE(f.idle_reopened.load(), kIdleConnections);
  EXPECT_GE(f.slow_restarted.load(), kSlowClients);

  EXPECT_GE(pings, static_cast<int>(kFloodTime / kPingInterval) / 2);
  EXPECT_TRUE(ping_failures.empty()) << ping_failures.size() << " of " << pings << " pings failed, first: "
                                     << ping_failures.front();
  EXPECT_EQ(after.code(), 0) << after.http.raw;

  if (kResidentMemoryIsTheService) {
    EXPECT_LT(rss_peak.load(), kRssLimitKb);
    EXPECT_LT(rss_after, kRssLimitKb);
  }

  // A body far above the limit is refused from its header (by length) or as
  // soon as it passes the limit (chunked), long before it is all sent.
  EXPECT_EQ(f.large_refused.load(), f.large_bodies.load());
  for (const auto& other : f.large_other) ADD_FAILURE() << "large body answered " << other;
  EXPECT_LT(f.large_sent_max.load(), kLargeBodyBytes / 4);
  // Malformed or not, every request gets an answer.
  EXPECT_EQ(f.garbage_unanswered.load(), 0);
  for (const auto& sample : f.garbage_samples) ADD_FAILURE() << "no answer to: " << ::testing::PrintToString(sample);
}

}  // namespace
}  // namespace brevanto::test
