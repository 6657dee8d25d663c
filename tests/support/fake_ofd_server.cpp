/*
 * Runs a loopback TCP server that plays the operator for tests. One acceptor thread takes
 * connections and hands each one, with the next queued behaviour or else the default, to its own
 * worker thread. A worker reads one framed request, records it, optionally waits, then answers,
 * stalls or closes as the behaviour says, logging each step. Every blocking wait also polls a stop
 * pipe, so the destructor's single byte ends all threads. Requests, exchange spans and the
 * connection count are shared under one mutex, and a condition variable wakes WaitForRequests.
 */
#include "tests/support/fake_ofd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace fake_ofd {

// ------------------------------------------------------------- behaviours ---

TBehaviour TBehaviour::Answer(ofd::TBytes answer_payload) {
  TBehaviour b;
  b.payload = std::move(answer_payload);
  return b;
}

TBehaviour TBehaviour::Respond(std::function<ofd::TBytes(const TRecordedRequest&)> fn) {
  TBehaviour b;
  b.respond = std::move(fn);
  return b;
}

TBehaviour TBehaviour::RespondOrClose(std::function<std::optional<ofd::TBytes>(const TRecordedRequest&)> fn) {
  TBehaviour b;
  b.respond_or_close = std::move(fn);
  return b;
}

TBehaviour TBehaviour::CloseAtOnce() {
  TBehaviour b;
  b.kind = TKind::kCloseAtOnce;
  return b;
}

TBehaviour TBehaviour::CloseWithoutAnswer() {
  TBehaviour b;
  b.kind = TKind::kCloseWithoutAnswer;
  return b;
}

TBehaviour TBehaviour::CloseAfterHeader() {
  TBehaviour b;
  b.kind = TKind::kCloseAfterHeader;
  return b;
}

TBehaviour TBehaviour::Stall() {
  TBehaviour b;
  b.kind = TKind::kStall;
  return b;
}

TBehaviour TBehaviour::Garbage() {
  // 0xFF starts a varint that never ends within the payload, and field
  // number 0 is invalid whatever follows: no envelope decodes from this.
  return Answer({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x07});
}

// Each variant returns a changed copy and leaves the original as it was, so calls chain, as in
// Garbage().WithDelay(wait).
TBehaviour TBehaviour::WithToken(std::uint32_t new_token) const {
  TBehaviour b = *this;
  b.token = new_token;
  return b;
}

TBehaviour TBehaviour::WithSize(std::uint32_t header_size) const {
  TBehaviour b = *this;
  b.size = header_size;
  return b;
}

TBehaviour TBehaviour::WithDelay(std::chrono::milliseconds wait) const {
  TBehaviour b = *this;
  b.delay = wait;
  return b;
}

TBehaviour TBehaviour::Trickling(std::chrono::milliseconds pause) const {
  TBehaviour b = *this;
  b.byte_pause = pause;
  return b;
}

// ----------------------------------------------------------------- socket ---

namespace {

enum class TIo { kOk, kClosed, kStopped, kError };

// Waits until `fd` is ready for `events` or the stop pipe is readable.
TIo WaitFor(int fd, short events, int stop_fd) {
  // poll waits with no time limit. The stop pipe is checked first, so a stop wins even when `fd`
  // is also ready. Error or hang-up events on `fd` count as ready, and the recv or send that
  // follows reports them.
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return TIo::kError;
    }
    if (fds[1].revents != 0) return TIo::kStopped;
    if (fds[0].revents != 0) return TIo::kOk;
  }
}

// Reads exactly `size` bytes into `out` (appending). kClosed when the peer
// closed first; `out` then holds what arrived.
TIo ReadExactly(int fd, std::size_t size, ofd::TBytes& out, int stop_fd) {
  // The socket is non-blocking, so a recv that finds nothing (EAGAIN) simply waits again, and a
  // reset counts as closed. Each recv is capped at the 16 KiB buffer, so a 40,000-byte payload
  // takes at least three calls.
  std::size_t got = 0;
  std::uint8_t buf[16 * 1024];
  while (got < size) {
    const TIo w = WaitFor(fd, POLLIN, stop_fd);
    if (w != TIo::kOk) return w;
    const std::size_t want = std::min(sizeof(buf), size - got);
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? TIo::kClosed : TIo::kError;
    }
    if (n == 0) return TIo::kClosed;
    out.insert(out.end(), buf, buf + n);
    got += static_cast<std::size_t>(n);
  }
  return TIo::kOk;
}

TIo WriteAll(int fd, const std::uint8_t* data, std::size_t size, int stop_fd) {
  std::size_t sent = 0;
  while (sent < size) {
    const TIo w = WaitFor(fd, POLLOUT, stop_fd);
    if (w != TIo::kOk) return w;
    // MSG_NOSIGNAL makes sending to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the test process. send may take only part of the data, so the loop resumes at `sent`.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == EPIPE || errno == ECONNRESET ? TIo::kClosed : TIo::kError;
    }
    sent += static_cast<std::size_t>(n);
  }
  return TIo::kOk;
}

// Waits until the peer closes (or anything arrives) or the server stops.
void WaitForPeerClose(int fd, int stop_fd) {
  // Bytes that arrive are discarded and the wait goes on; only a close, a reset, an error or a
  // stop ends it.
  ofd::TBytes sink;
  for (;;) {
    sink.clear();
    if (ReadExactly(fd, 1, sink, stop_fd) != TIo::kOk) return;
  }
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string Describe(const THeader& h) {
  return "AppCode=" + std::to_string(h.AppCode) + " Version=" + std::to_string(h.Version) +
         " Size=" + std::to_string(h.Size) + " ID=" + std::to_string(h.ID) +
         " token=" + std::to_string(h.token) + " ReqNum=" + std::to_string(h.ReqNum);
}

}  // namespace

// ----------------------------------------------------------------- server ---

TFakeOFDServer::TFakeOFDServer(std::uint16_t port) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("fake OFD server: pipe: ") + std::strerror(errno));
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    const int err = errno;
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    throw std::runtime_error(std::string("fake OFD server: socket: ") + std::strerror(err));
  }
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only: the fake operator is never reachable from elsewhere.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    throw std::runtime_error("fake OFD server: cannot listen on 127.0.0.1:" +
                             std::to_string(port) + ": " + std::strerror(err));
  }
  // With `port` 0 the system picks a free port, and getsockname has read back the one actually
  // bound.
  port_ = ntohs(addr.sin_port);
  SetNonBlocking(listen_fd_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The stop byte is never read, so the pipe stays readable and every later poll in the acceptor and
// the workers returns kStopped. The descriptors are closed only after all threads have been
// joined.
TFakeOFDServer::~TFakeOFDServer() {
  const char byte = 1;
  while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so the list no longer grows.
  for (TWorker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

ofd::TLinkSettings TFakeOFDServer::LinkSettings(std::chrono::milliseconds connect_timeout,
                                                std::chrono::milliseconds read_timeout) const {
  ofd::TLinkSettings settings;
  settings.host = kHost;
  settings.port = port_;
  settings.connect_timeout = connect_timeout;
  settings.read_timeout = read_timeout;
  return settings;
}

// Affects only connections accepted afterwards; each worker already holds its own copy.
void TFakeOFDServer::SetDefault(TBehaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(behaviour);
}

// Queued behaviours are used first, one per accepted connection, in push order; the default serves
// once the queue is empty.
void TFakeOFDServer::Push(TBehaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(behaviour));
}

std::vector<TRecordedRequest> TFakeOFDServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<TExchangeSpan> TFakeOFDServer::Exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_;
}

std::size_t TFakeOFDServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// The predicate is checked before waiting, so requests recorded before the call count. Returns
// false if fewer than `count` requests have arrived by `timeout`.
bool TFakeOFDServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TFakeOFDServer::SetLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
}

// The logger is copied under the lock and called outside it, so a slow logger does not hold up
// other threads.
void TFakeOFDServer::Log(const std::string& line) {
  std::function<void(const std::string&)> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logger = logger_;
  }
  if (logger) logger(line);
}

void TFakeOFDServer::Record(TRecordedRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  recorded_.notify_all();
}

// Requires mutex_ to be held. Joins only workers that have set finished, which is their last step,
// so each join returns almost at once.
void TFakeOFDServer::ReapFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TFakeOFDServer::AcceptLoop() noexcept {
  try {
    for (;;) {
      if (WaitFor(listen_fd_, POLLIN, stop_pipe_[0]) != TIo::kOk) return;
      // Accepted sockets are non-blocking, so Serve never blocks outside WaitFor and its stop
      // check.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // EAGAIN, ECONNABORTED, EINTR, EMFILE: try again
      std::lock_guard<std::mutex> lock(mutex_);
      ReapFinishedLocked();
      const std::uint64_t number = ++connections_;
      TBehaviour behaviour = default_;
      if (!queue_.empty()) {
        behaviour = std::move(queue_.front());
        queue_.pop_front();
      }
      workers_.emplace_back();
      TWorker* worker = &workers_.back();
      try {
        // The behaviour is moved into the thread, so each connection owns its copy. The worker
        // closes its own socket, then marks itself finished so that a later accept reaps it.
        worker->thread = std::thread([this, fd, number, worker, b = std::move(behaviour)] {
          try {
            Serve(fd, number, b);
          } catch (const std::exception& e) {
            Log("connection " + std::to_string(number) + ": error: " + e.what());
          } catch (...) {
            Log("connection " + std::to_string(number) + ": unknown error");
          }
          ::close(fd);
          std::lock_guard<std::mutex> done_lock(mutex_);
          worker->finished = true;
        });
      } catch (...) {
        // No thread for this connection: drop it and keep accepting.
        ::close(fd);
        workers_.pop_back();
      }
    }
  } catch (...) {
    // Nothing else can throw here; the destructor joins what was started.
  }
}

void TFakeOFDServer::Serve(int fd, std::uint64_t number, const TBehaviour& behaviour) {
  const std::string tag = "connection " + std::to_string(number) + ": ";
  const auto started = std::chrono::steady_clock::now();
  const int stop_fd = stop_pipe_[0];
  using TKind = TBehaviour::TKind;
  // Nothing is read, so nothing is recorded for this connection.
  if (behaviour.kind == TKind::kCloseAtOnce) {
    Log(tag + "closed at once");
    return;
  }

  TRecordedRequest request;
  ofd::TBytes header_bytes;
  // A header cut short is still recorded, with the bytes that arrived as its payload.
  TIo io = ReadExactly(fd, ofd::kHeaderSize, header_bytes, stop_fd);
  if (io != TIo::kOk) {
    request.payload = std::move(header_bytes);
    Record(std::move(request));
    Log(tag + "closed before a whole header");
    return;
  }
  request.header = ofd::DecodeHeader(header_bytes.data());
  // A Size outside these bounds ends the exchange without reading a payload; the request is
  // recorded with its decoded header and an empty payload.
  if (request.header.Size < ofd::kHeaderSize || request.header.Size > ofd::kMaxFrameSize) {
    Record(request);
    Log(tag + "request with bad Size: " + Describe(request.header));
    return;
  }
  // Reads Size minus the header. A close or a stop partway through leaves complete false and
  // records the partial payload.
  io = ReadExactly(fd, request.header.Size - ofd::kHeaderSize, request.payload, stop_fd);
  request.complete = io == TIo::kOk;
  if (!request.complete) {
    Log(tag + "incomplete request " + Describe(request.header));
    Record(std::move(request));
    return;
  }
  auto decoded = std::make_shared<proto::message::TRequest>();
  std::string what;
  try {
    decoded->LoadFromString(std::string_view(
        reinterpret_cast<const char*>(request.payload.data()), request.payload.size()));
    what = CommandTypeToString(decoded->command());
    request.request = std::move(decoded);
  } catch (const std::exception& e) {
    request.decode_error = e.what();
    what = "undecodable (" + request.decode_error + ")";
  }
  Log(tag + "request " + what + " " + Describe(request.header) + ", " +
      std::to_string(request.payload.size()) + " payload bytes");
  // Recorded before the delay and the answer, so a test waiting in WaitForRequests sees the
  // request while its answer is still held back.
  Record(request);

  // A stop during the delay returns without answering. A poll error other than EINTR cuts the
  // delay short, and the answer still goes out.
  if (behaviour.delay.count() > 0) {
    // Sleep on the stop pipe, so that shutdown is not held up.
    pollfd stop{stop_fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + behaviour.delay;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int rc = ::poll(&stop, 1, static_cast<int>(left.count()));
      if (rc > 0) return;
      if (rc < 0 && errno != EINTR) break;
    }
  }

  switch (behaviour.kind) {
    case TKind::kCloseWithoutAnswer:
      Log(tag + "closed without answering");
      return;
    case TKind::kStall:
      Log(tag + "stalling");
      WaitForPeerClose(fd, stop_fd);
      return;
    default:
      break;
  }

  ofd::TBytes payload;
  if (behaviour.respond_or_close) {
    // respond_or_close takes precedence over respond and over the fixed payload; returning nothing
    // closes the connection unanswered.
    std::optional<ofd::TBytes> reply = behaviour.respond_or_close(request);
    if (!reply) {
      Log(tag + "closed without answering");
      return;
    }
    payload = std::move(*reply);
  } else {
    payload = behaviour.respond ? behaviour.respond(request) : behaviour.payload;
  }
  THeader answer{};
  answer.AppCode = ofd::kAppCode;
  answer.Version = ofd::kVersion;
  answer.ID = request.header.ID;
  // The answer repeats the request's ID and ReqNum, and also its token unless the behaviour
  // overrides it.
  answer.token = behaviour.token.value_or(request.header.token);
  answer.ReqNum = request.header.ReqNum;
  if (behaviour.kind == TKind::kCloseAfterHeader) {
    // Announces at least one payload byte even for an empty payload, so the client waits for data
    // that never comes; WithSize overrides this.
    answer.Size = behaviour.size.value_or(
        static_cast<std::uint32_t>(ofd::kHeaderSize + std::max<std::size_t>(payload.size(), 1)));
    const auto bytes = ofd::EncodeHeader(answer);
    WriteAll(fd, bytes.data(), bytes.size(), stop_fd);
    Log(tag + "sent only the header " + Describe(answer));
    return;
  }
  answer.Size = behaviour.size.value_or(static_cast<std::uint32_t>(ofd::kHeaderSize + payload.size()));
  ofd::TBytes frame(ofd::kHeaderSize);
  ofd::EncodeHeader(answer, frame.data());
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Taken before the answer's last byte goes out: the client cannot have the
  // answer earlier, while the time after the write may be taken only once
  // the client has gone on to its next exchange.
  std::chrono::steady_clock::time_point answered;
  // Sends one byte per pause, and a stop during any pause returns with no span recorded.
  // `answered` is retaken before each byte, so it ends up as the time just before the last byte.
  if (behaviour.byte_pause.count() > 0) {
    io = TIo::kOk;
    pollfd stop{stop_fd, POLLIN, 0};
    for (std::size_t i = 0; i < frame.size() && io == TIo::kOk; ++i) {
      if (::poll(&stop, 1, static_cast<int>(behaviour.byte_pause.count())) > 0) return;
      answered = std::chrono::steady_clock::now();
      io = WriteAll(fd, frame.data() + i, 1, stop_fd);
    }
  } else {
    answered = std::chrono::steady_clock::now();
    io = WriteAll(fd, frame.data(), frame.size(), stop_fd);
  }
  // Only a fully written answer adds a span: the request's ID, the connection's start and
  // `answered`.
  if (io == TIo::kOk) {
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.push_back(TExchangeSpan{request.header.ID, started, answered});
  }
  Log(tag + "answered " + Describe(answer) + " with " + std::to_string(payload.size()) +
      " payload bytes" + (io == TIo::kOk ? "" : " (not delivered)"));
}

}  // namespace fake_ofd
