#include "tests/support/raw_http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdlib>
#include <random>
#include <utility>

namespace brevanto::test {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

thread_local std::string t_source_address;

}  // namespace

FromAddress::FromAddress(std::string address) : previous_(std::move(t_source_address)) {
  t_source_address = std::move(address);
}

FromAddress::~FromAddress() { t_source_address = std::move(previous_); }

std::string RawHttpAnswer::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (h.first.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.first[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return h.second;
  }
  return std::string();
}

RawHttpAnswer ParseRawAnswer(const std::string& raw) {
  RawHttpAnswer a;
  a.raw = raw;
  const std::size_t eol = raw.find("\r\n");
  if (eol == std::string::npos) return a;
  a.status_line = raw.substr(0, eol);
  if (a.status_line.rfind("HTTP/1.", 0) != 0 || a.status_line.size() < 12) return a;
  a.status = std::atoi(a.status_line.substr(9, 3).c_str());
  a.ok = true;
  const std::size_t end = raw.find("\r\n\r\n");
  std::size_t pos = eol + 2;
  const std::size_t stop = end == std::string::npos ? raw.size() : end;
  while (pos < stop) {
    std::size_t e = raw.find("\r\n", pos);
    if (e == std::string::npos || e > stop) e = stop;
    const std::string line = raw.substr(pos, e - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  return a;
}

RawHttpAnswer SendRaw(uint16_t port, const std::string& bytes, int timeout_ms) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  std::string received;
  boost::system::error_code ec;
  if (!t_source_address.empty()) {
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address_v4(t_source_address), 0), ec);
    if (ec) return RawHttpAnswer{};
  }
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return RawHttpAnswer{};
  asio::write(socket, asio::buffer(bytes), ec);
  // Read until the server closes, bounded by the time-out.
  asio::steady_timer timer(ioc);
  timer.expires_after(std::chrono::milliseconds(timeout_ms));
  timer.async_wait([&](const boost::system::error_code& e) {
    if (!e) socket.close();
  });
  std::array<char, 4096> chunk{};
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& e, std::size_t n) {
      received.append(chunk.data(), n);
      if (e) {
        timer.cancel();
        return;
      }
      read_more();
    });
  };
  read_more();
  ioc.run();
  return ParseRawAnswer(received);
}

RawHttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body, const std::vector<std::string>& extra_headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return SendRaw(port, req);
}

namespace {

// Ports are drawn at random below the system's ephemeral range (32768 and
// up on Linux): a port the system picked would be handed out again to the
// next outgoing connection or bind of any test running beside this one, and
// the service binds its port some time after the test chose it.
constexpr int kFirstTestPort = 20000;
constexpr int kLastTestPort = 32767;

template <class Protocol>
bool PortIsFree(asio::io_context& ioc, uint16_t port) {
  typename Protocol::socket socket(ioc);
  boost::system::error_code ec;
  socket.open(Protocol::v4(), ec);
  if (ec) return false;
  socket.bind(typename Protocol::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

// Tests run side by side, each in a process of its own, and two of them
// could draw one port and both find it free before either binds it. So a
// port drawn stays this process's: it holds a lock on a file named after the
// port until it ends (the system lets the lock go with the process), and a
// port whose lock is held, by another process or by an earlier draw of this
// one, is not drawn. Where no lock file can be made, the bind check alone
// decides.
enum class TReservation { kTaken, kHeld, kUnavailable };

TReservation ReservePort(const char* protocol, uint16_t port, int* fd) {
  // The one folder of the machine, whatever the test's own temporary
  // folder is: ports belong to the machine.
  static const std::string folder = [] {
    const std::string path = "/tmp/brevanto-test-ports";
    ::mkdir(path.c_str(), 01777);
    ::chmod(path.c_str(), 01777);  // the umask may have narrowed it
    return path;
  }();
  const std::string path = folder + "/" + protocol + "-" + std::to_string(port);
  *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (*fd < 0) return TReservation::kUnavailable;
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(*fd);
    *fd = -1;
    return TReservation::kHeld;
  }
  return TReservation::kTaken;
}

template <class Protocol>
uint16_t FreePort(const char* protocol) {
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kFirstTestPort, kLastTestPort);
  asio::io_context ioc;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(generator));
    int lock = -1;
    if (ReservePort(protocol, port, &lock) == TReservation::kHeld) continue;
    // The lock, when taken, is kept open until the process ends.
    if (PortIsFree<Protocol>(ioc, port)) return port;
    if (lock >= 0) ::close(lock);
  }
  typename Protocol::socket socket(ioc, typename Protocol::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

}  // namespace

uint16_t FreeTcpPort() { return FreePort<tcp>("tcp"); }

uint16_t FreeUdpPort() { return FreePort<asio::ip::udp>("udp"); }

int LoopbackBroadcastSocket(uint16_t port, sockaddr_in* to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  *to = sockaddr_in{};
  to->sin_family = AF_INET;
  to->sin_port = htons(port);
  ::inet_pton(AF_INET, "127.255.255.255", &to->sin_addr);
  return fd;
}

LoopbackFlood::LoopbackFlood(uint16_t port, std::string payload, int senders, std::chrono::milliseconds limit)
    : payload_(std::move(payload)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int t = 0; t < senders; ++t) {
    threads_.emplace_back([this, port, end] {
      sockaddr_in to{};
      const int fd = LoopbackBroadcastSocket(port, &to);
      if (fd < 0) return;
      std::vector<mmsghdr> batch(64);
      std::vector<iovec> io(batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        io[i] = iovec{payload_.data(), payload_.size()};
        batch[i] = mmsghdr{};
        batch[i].msg_hdr.msg_iov = &io[i];
        batch[i].msg_hdr.msg_iovlen = 1;
        batch[i].msg_hdr.msg_name = &to;
        batch[i].msg_hdr.msg_namelen = sizeof to;
      }
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        ::sendmmsg(fd, batch.data(), static_cast<unsigned>(batch.size()), 0);
      }
      ::close(fd);
    });
  }
}

LoopbackFlood::~LoopbackFlood() { Stop(); }

void LoopbackFlood::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void SetLoopbackNetwork(uint16_t udp_port) {
  setenv("BREVANTO_UDP_PORT", std::to_string(udp_port != 0 ? udp_port : FreeUdpPort()).c_str(), 1);
  setenv("BREVANTO_BROADCAST_ADDR", "127.255.255.255", 1);
  setenv("BREVANTO_HOST_IP", "127.0.0.1", 1);
  setenv("BREVANTO_OFD_HOST", "127.0.0.1", 1);
}

}  // namespace brevanto::test
