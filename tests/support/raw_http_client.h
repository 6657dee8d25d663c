// A deliberately dumb HTTP client for tests: sends the exact bytes it is
// given to 127.0.0.1 and returns every byte the server sends until it closes,
// so tests can check status lines and headers to the byte.
#ifndef BREVANTO_TESTS_SUPPORT_RAW_HTTP_CLIENT_H_
#define BREVANTO_TESTS_SUPPORT_RAW_HTTP_CLIENT_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevanto::test {

struct RawHttpAnswer {
  std::string raw;          // everything received
  std::string status_line;  // first line without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;          // a status line was received

  std::string Header(const std::string& name) const;
};

// While it lives, the requests this thread sends leave from `address`, a
// loopback address other than 127.0.0.1: to the service, another till.
class FromAddress {
 public:
  explicit FromAddress(std::string address);
  ~FromAddress();
  FromAddress(const FromAddress&) = delete;
  FromAddress& operator=(const FromAddress&) = delete;

 private:
  std::string previous_;
};

// Sends `bytes` and reads to end of stream (or `timeout_ms`).
RawHttpAnswer SendRaw(uint16_t port, const std::string& bytes, int timeout_ms = 10000);

// A request with Connection: close, Host and (for a body) Content-Length.
RawHttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = std::string(),
                          const std::vector<std::string>& extra_headers = {});

// Splits a received answer into its parts.
RawHttpAnswer ParseRawAnswer(const std::string& raw);

// A TCP port that was free a moment ago on every IPv4 address (and a UDP
// one), outside the range the system hands out by itself. No other test
// process draws it while this one runs, nor does this one again.
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// A UDP socket allowed to broadcast, and in `to` the loopback broadcast
// address with `port`: where a peer instance sends its notifications. -1
// when the system gives no socket.
int LoopbackBroadcastSocket(uint16_t port, sockaddr_in* to);

// While it lives (or until Stop, or for at most `limit`), `senders` threads
// send `payload` to the loopback broadcast address on `port` as fast as
// batches go: a burst of junk from anyone on the shop's segment.
class LoopbackFlood {
 public:
  LoopbackFlood(uint16_t port, std::string payload, int senders, std::chrono::milliseconds limit);
  ~LoopbackFlood();
  LoopbackFlood(const LoopbackFlood&) = delete;
  LoopbackFlood& operator=(const LoopbackFlood&) = delete;
  void Stop();

 private:
  std::string payload_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Points an in-process service's network settings at the loopback
// interface: the given UDP port (a free one for 0), the loopback broadcast
// address, and the host's and the operator's address 127.0.0.1.
void SetLoopbackNetwork(uint16_t udp_port = 0);

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_SUPPORT_RAW_HTTP_CLIENT_H_
