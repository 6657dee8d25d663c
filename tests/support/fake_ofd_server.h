// A fake fiscal data operator for tests and for trying the service: a TCP
// server on 127.0.0.1 that reads framed requests, records them and answers
// each connection by a scriptable behaviour.
//
// Behaviours are taken from a queue, one per accepted connection, and the
// default behaviour serves every connection once the queue is empty. Each
// connection is served on its own thread, so a stalled one never blocks the
// next. Destroying the server stops and joins every thread.
#ifndef BREVANTO_TESTS_SUPPORT_FAKE_OFD_SERVER_H_
#define BREVANTO_TESTS_SUPPORT_FAKE_OFD_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ofd_link.h"
#include "protocol/proto_message.h"

namespace fake_ofd {

// One request frame as the server read it.
struct TRecordedRequest {
  THeader header{};
  ofd::TBytes payload;
  // False when the connection ended (or the Size was out of range) before
  // the whole frame arrived; `payload` then holds what did arrive.
  bool complete = false;
  // The payload decoded as a request envelope; null when it did not decode
  // (then `decode_error` says why) or the frame is incomplete.
  std::shared_ptr<const proto::message::TRequest> request;
  std::string decode_error;
};

// One answered exchange: from the moment the server took the connection up
// to the moment it wrote the last byte of its answer. Whatever the client
// does with the register lies around this span, so two spans of one register
// that overlap mean that two clients worked the register at once, and
// overlapping spans were under way at once.
struct TExchangeSpan {
  std::uint32_t ofd_id = 0;  // the request header's ID
  std::chrono::steady_clock::time_point start, end;
};

// What the server does with one connection.
struct TBehaviour {
  enum class TKind {
    kAnswer,              // read the request, answer with a frame
    kCloseAtOnce,         // close as soon as the connection is accepted
    kCloseWithoutAnswer,  // read the request, close without answering
    kCloseAfterHeader,    // read the request, send only the answer header
    kStall,               // read the request, never answer
  };

  TKind kind = TKind::kAnswer;
  // Answer payload, unless `respond` is set.
  ofd::TBytes payload;
  // Builds the answer payload from the request (takes precedence over
  // `payload`).
  std::function<ofd::TBytes(const TRecordedRequest&)> respond;
  // Like `respond`, but no payload means: close without answering, the
  // request kept (an answer lost on its way back).
  std::function<std::optional<ofd::TBytes>(const TRecordedRequest&)> respond_or_close;
  // Answer header token; by default the request's token is echoed.
  std::optional<std::uint32_t> token;
  // Answer header Size as sent; by default 18 + payload length. With
  // kCloseAfterHeader the default announces the payload (at least one byte)
  // that never comes.
  std::optional<std::uint32_t> size;
  // Wait this long after reading the request before answering (or closing).
  std::chrono::milliseconds delay{0};
  // Send the answer one byte at a time with this pause before each (0:
  // all at once).
  std::chrono::milliseconds byte_pause{0};

  static TBehaviour Answer(ofd::TBytes payload = {});
  static TBehaviour Respond(std::function<ofd::TBytes(const TRecordedRequest&)> respond);
  static TBehaviour RespondOrClose(std::function<std::optional<ofd::TBytes>(const TRecordedRequest&)> respond);
  static TBehaviour CloseAtOnce();
  static TBehaviour CloseWithoutAnswer();
  static TBehaviour CloseAfterHeader();
  static TBehaviour Stall();
  // An answer whose payload is bytes that no envelope decodes from.
  static TBehaviour Garbage();

  TBehaviour WithToken(std::uint32_t new_token) const;
  TBehaviour WithSize(std::uint32_t header_size) const;
  TBehaviour WithDelay(std::chrono::milliseconds wait) const;
  TBehaviour Trickling(std::chrono::milliseconds pause) const;
};

class TFakeOFDServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port chosen by the system).
  // Throws std::runtime_error when the port cannot be bound.
  explicit TFakeOFDServer(std::uint16_t port = 0);
  ~TFakeOFDServer();
  TFakeOFDServer(const TFakeOFDServer&) = delete;
  TFakeOFDServer& operator=(const TFakeOFDServer&) = delete;

  static constexpr const char* kHost = "127.0.0.1";
  std::uint16_t Port() const noexcept { return port_; }
  // Link settings that reach this server, with the given time-outs.
  ofd::TLinkSettings LinkSettings(
      std::chrono::milliseconds connect_timeout = ofd::kDefaultConnectTimeout,
      std::chrono::milliseconds read_timeout = ofd::kDefaultReadTimeout) const;

  // The behaviour for connections with nothing queued (initially an answer
  // with an empty payload).
  void SetDefault(TBehaviour behaviour);
  // Queues a behaviour for the next connection not yet served.
  void Push(TBehaviour behaviour);

  // Requests read so far, in arrival order.
  std::vector<TRecordedRequest> Requests() const;
  std::size_t ConnectionCount() const;
  // Exchanges answered in full so far, in the order their answers went.
  std::vector<TExchangeSpan> Exchanges() const;
  // Waits until at least `count` requests were recorded; false on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Receives one line per event (connection, request, answer); for the
  // standalone program. Set before the first connection.
  void SetLogger(std::function<void(const std::string&)> logger);

 private:
  struct TWorker {
    std::thread thread;
    bool finished = false;  // guarded by mutex_
  };

  void AcceptLoop() noexcept;
  void Serve(int fd, std::uint64_t number, const TBehaviour& behaviour);
  void Log(const std::string& line);
  void Record(TRecordedRequest request);
  void ReapFinishedLocked();

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // written once on shutdown; wakes every poll
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  TBehaviour default_;
  std::deque<TBehaviour> queue_;
  std::vector<TRecordedRequest> requests_;
  std::vector<TExchangeSpan> exchanges_;
  std::size_t connections_ = 0;
  std::function<void(const std::string&)> logger_;
  std::list<TWorker> workers_;

  std::thread acceptor_;
};

}  // namespace fake_ofd

#endif  // BREVANTO_TESTS_SUPPORT_FAKE_OFD_SERVER_H_
