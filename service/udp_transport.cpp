#include "service/udp_transport.h"

#include <boost/asio.hpp>

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace brevanto {

namespace asio = boost::asio;
using udp = boost::asio::ip::udp;

struct TUdpTransport::Impl {
  asio::io_context ioc;
  std::optional<udp::socket> receiver;
  std::optional<udp::socket> sender;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::array<char, 65536> buffer{};
  udp::endpoint from;
};

namespace {

constexpr int kDatagramsPerWake = 64;

[[noreturn]] void Fail(const boost::system::error_code& ec, const std::string& what) {
  throw std::system_error(std::error_code(ec.value(), std::system_category()), what);
}

// Has the system drop, before the receiving socket `fd` is woken, the
// datagrams sent from this host's UDP port `own_port`: a port is this
// host's own when the datagram came back from an interface (packet type
// "loopback") or over the loopback network (source 127.x.x.x). A datagram
// of another host from the same port number is neither, and still comes.
void SkipDatagramsFrom(int fd, uint16_t own_port, boost::system::error_code& ec) {
  constexpr uint32_t kPacketLoopback = 5;  // PACKET_LOOPBACK
  std::array<sock_filter, 8> program{{
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),  // the UDP header's source port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_port, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPacketLoopback, 2, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)),  // source address, first byte
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 127, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),       // dropped
      BPF_STMT(BPF_RET | BPF_K, 0xffff),  // taken whole
  }};
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
}

}  // namespace

uint16_t TUdpTransport::PortFromEnvironment() {
  const char* v = std::getenv("BREVANTO_UDP_PORT");
  if (v == nullptr || *v == '\0') return kDefaultPort;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || port < 1 || port > 65535) {
    throw std::invalid_argument(std::string("BREVANTO_UDP_PORT is not a port number: \"") + v + "\"");
  }
  return static_cast<uint16_t>(port);
}

std::string TUdpTransport::BroadcastAddressFromEnvironment() {
  const char* v = std::getenv("BREVANTO_BROADCAST_ADDR");
  if (v == nullptr || *v == '\0') return kDefaultBroadcastAddress;
  boost::system::error_code ec;
  asio::ip::make_address_v4(v, ec);
  if (ec) {
    throw std::invalid_argument(std::string("BREVANTO_BROADCAST_ADDR is not an IPv4 address: \"") + v + "\"");
  }
  return v;
}

TUdpTransport::TUdpTransport(uint16_t port, std::string broadcast_address)
    : port_(port), broadcast_address_(std::move(broadcast_address)) {}

TUdpTransport::~TUdpTransport() {
  try {
    Deactivate();
  } catch (...) {
    // A destructor must not throw; the receiver is stopped as far as it can be.
  }
}

void TUdpTransport::Activate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) return;
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;

  impl->receiver.emplace(impl->ioc);
  auto& rx = *impl->receiver;
  rx.open(udp::v4(), ec);
  if (!ec) rx.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) rx.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) rx.bind(udp::endpoint(asio::ip::address_v4::any(), port_), ec);
  if (ec) Fail(ec, "UDP bind to port " + std::to_string(port_));

  // A separate socket sends, so that sending from any thread never touches
  // the socket the receiver thread is reading. Its port is taken now (the
  // system would take one at the first send) so that the receiver can tell
  // its datagrams.
  impl->sender.emplace(impl->ioc);
  impl->sender->open(udp::v4(), ec);
  if (!ec) impl->sender->set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) impl->sender->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) Fail(ec, "UDP sender socket");
  if (skip_own_) {
    // Without the filter the receiver only reads more: its handler tells
    // the service's own datagrams all the same.
    boost::system::error_code ignored;
    const uint16_t own_port = impl->sender->local_endpoint(ignored).port();
    if (!ignored) SkipDatagramsFrom(rx.native_handle(), own_port, ignored);
  }

  // Readiness is awaited first and the datagram read only then, counted as
  // in the handler before it leaves the queue: a datagram is thus always
  // either queued or counted until its handler has returned, never between
  // the two (where a read completed by the reactor waits to be handed over),
  // which HasDatagramsPending relies on.
  rx.non_blocking(true, ec);
  if (ec) Fail(ec, "UDP receiver");
  Impl* raw = impl.get();
  impl->thread = std::thread([this, raw] {
    std::function<void()> next;
    next = [this, raw, &next] {
      raw->receiver->async_wait(udp::socket::wait_read, [this, raw, &next](const boost::system::error_code& e) {
        if (e == asio::error::operation_aborted) return;
        ++in_handler_;
        // A few at a time: under a flood the loop goes back to the context,
        // which a stop must be able to end.
        for (int taken = 0; taken < kDatagramsPerWake; ++taken) {
          boost::system::error_code read_error;
          const std::size_t n = raw->receiver->receive_from(asio::buffer(raw->buffer), raw->from, 0, read_error);
          if (read_error) break;
          if (!handler_) continue;
          const std::string data(raw->buffer.data(), n);
          const std::string peer = raw->from.address().to_string();
          try {
            handler_(data, peer);
          } catch (...) {
            // A datagram the handler chokes on must not stop the receiver.
          }
        }
        --in_handler_;
        next();
      });
    };
    try {
      next();
      raw->ioc.run();
    } catch (...) {
      // Nothing may leave a thread body: the receiver ends, the process goes on.
    }
    raw->finished = true;
  });
  impl_ = std::move(impl);
  active_ = true;
}

void TUdpTransport::Broadcast(const std::string& data) {
  if (!active_) Activate();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!impl_) throw std::system_error(std::make_error_code(std::errc::not_connected), "UDP inactive");
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(broadcast_address_, ec);
  if (ec) Fail(ec, "UDP broadcast address " + broadcast_address_);
  impl_->sender->send_to(asio::buffer(data), udp::endpoint(address, port_), 0, ec);
  if (ec) Fail(ec, "UDP send");
}

void TUdpTransport::KeepOwnDatagrams() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!skip_own_) return;
  skip_own_ = false;
  if (impl_ && impl_->receiver) {
    // ENOENT when the system had refused the filter: nothing to take off.
    // The option takes no value, but the system wants room for an int.
    const int unused = 0;
    ::setsockopt(impl_->receiver->native_handle(), SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
  }
}

uint64_t TUdpTransport::DroppedDatagrams() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!impl_ || !impl_->receiver) return 0;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof info;
  if (::getsockopt(impl_->receiver->native_handle(), SOL_SOCKET, SO_MEMINFO, info, &size) != 0 ||
      size < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

bool TUdpTransport::HasDatagramsPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!impl_ || !impl_->receiver) return false;
  // The queue first: a datagram taken off it since is in the handler.
  int queued = 0;
  if (::ioctl(impl_->receiver->native_handle(), FIONREAD, &queued) == 0 && queued > 0) return true;
  return in_handler_.load() > 0;
}

void TUdpTransport::Deactivate(const std::function<void()>& pump) {
  std::unique_ptr<Impl> impl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    active_ = false;
    impl = std::move(impl_);
  }
  impl->ioc.stop();
  while (!impl->finished) {
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace brevanto
