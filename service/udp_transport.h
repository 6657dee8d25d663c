// The datagram transport of the busy-list notifications: one receiving socket
// bound to every IPv4 address on the notification port (reuse-address, so that
// several instances on one host share the port, and broadcast on, since a
// socket bound to a unicast address receives no broadcasts on Linux), and a
// sender that broadcasts to a configured address on that port.
//
// Received datagrams are passed, one at a time and in arrival order, to a
// handler on the receiver's own thread; the caller decides where they run
// (the service hands them to its main thread).
#ifndef BREVANTO_SERVICE_UDP_TRANSPORT_H_
#define BREVANTO_SERVICE_UDP_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brevanto {

class TUdpTransport {
 public:
  // `data` is the datagram's bytes, `peer` the source IPv4 address as text.
  using Handler = std::function<void(const std::string& data, const std::string& peer)>;

  static constexpr uint16_t kDefaultPort = 1985;
  static constexpr const char* kDefaultBroadcastAddress = "255.255.255.255";

  // BREVANTO_UDP_PORT (default 1985) and BREVANTO_BROADCAST_ADDR (default
  // 255.255.255.255), unset or empty for the default. A value that is not a
  // port or an IPv4 address throws std::invalid_argument: taking the default
  // instead would leave the instance deaf to its peers on another port, or
  // broadcast to the whole network what was meant for one subnet.
  static uint16_t PortFromEnvironment();
  static std::string BroadcastAddressFromEnvironment();

  TUdpTransport(uint16_t port, std::string broadcast_address);
  ~TUdpTransport();
  TUdpTransport(const TUdpTransport&) = delete;
  TUdpTransport& operator=(const TUdpTransport&) = delete;

  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  // Set before Activate: the receiver is not handed the transport's own
  // broadcasts (the system drops them before any thread is woken; where it
  // refuses the filter, they come as before). Datagrams of every other
  // sender, on this host or another, still come.
  void SetSkipOwnDatagrams(bool skip) { skip_own_ = skip; }
  // From now on the receiver is handed the transport's own broadcasts too,
  // also when it is already active: the system counts the datagrams it
  // filters out among those it dropped.
  void KeepOwnDatagrams();
  uint16_t Port() const { return port_; }

  // Binds the receiver and starts its thread; does nothing when active.
  // Throws std::system_error when the socket cannot be set up.
  void Activate();
  bool IsActive() const { return active_; }
  // Broadcasts one datagram; activates the receiver first when it is not yet
  // active. Callable from any thread. Throws std::system_error on failure.
  void Broadcast(const std::string& data);
  // Datagrams the system has dropped for the receiver so far (its queue was
  // full, or the filter of own datagrams took them), and whether datagrams
  // wait in its queue unread or are in its handler. Both 0/false while
  // inactive.
  uint64_t DroppedDatagrams();
  bool HasDatagramsPending();
  // Stops the receiver and waits for its thread, calling `pump` meanwhile so
  // that a handler blocked in a hand-off to the calling thread can finish.
  void Deactivate(const std::function<void()>& pump = {});

 private:
  struct Impl;

  uint16_t port_;
  std::string broadcast_address_;
  Handler handler_;
  bool skip_own_ = false;
  std::mutex mutex_;  // guards activation and the sending socket
  std::atomic<bool> active_{false};
  std::atomic<int> in_handler_{0};  // set before a datagram is read, cleared once it is handled
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto

#endif  // BREVANTO_SERVICE_UDP_TRANSPORT_H_
