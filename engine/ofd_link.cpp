#include "engine/ofd_link.h"

#include <algorithm>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ofd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const char* const kClassSettings = "ELinkSettingsError";
const char* const kClassConnectError = "ELinkConnectError";
const char* const kClassConnectTimeout = "ELinkConnectTimeout";
const char* const kClassSocketError = "ELinkSocketError";
const char* const kClassClosed = "ELinkClosed";
const char* const kClassReadTimeout = "ELinkReadTimeout";
const char* const kClassWriteTimeout = "ELinkWriteTimeout";
const char* const kClassFrameError = "ELinkFrameError";

ELinkError::ELinkError(std::string class_name, const std::string& message)
    : std::runtime_error(message), class_name_(std::move(class_name)) {}

// ---------------------------------------------------------------- header ---

namespace {

void Put16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint16_t Get16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void EncodeHeader(const THeader& header, std::uint8_t* out) noexcept {
  Put16(out + 0, header.AppCode);
  Put16(out + 2, header.Version);
  Put32(out + 4, header.Size);
  Put32(out + 8, header.ID);
  Put32(out + 12, header.token);
  Put16(out + 16, header.ReqNum);
}

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const THeader& header) noexcept {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  EncodeHeader(header, bytes.data());
  return bytes;
}

THeader DecodeHeader(const std::uint8_t* in) noexcept {
  THeader header{};
  header.AppCode = Get16(in + 0);
  header.Version = Get16(in + 2);
  header.Size = Get32(in + 4);
  header.ID = Get32(in + 8);
  header.token = Get32(in + 12);
  header.ReqNum = Get16(in + 16);
  return header;
}

std::size_t AnswerPayloadSize(const THeader& header) {
  if (header.Size < kHeaderSize || header.Size > kMaxFrameSize) {
    throw ELinkFrameError("Answer frame size " + std::to_string(header.Size) +
                          " is out of range (" + std::to_string(kHeaderSize) + ".." +
                          std::to_string(kMaxFrameSize) + ")");
  }
  return header.Size - kHeaderSize;
}

// ----------------------------------------------------------------- frames ---

TFrameBuilder::TFrameBuilder() : frame_(kHeaderSize, 0) {}

TBytes TFrameBuilder::Finish(THeader& header) {
  if (frame_.size() < kHeaderSize) {
    // Only a caller that broke the Payload() contract gets here.
    throw ELinkFrameError("Request frame lost its header");
  }
  if (frame_.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw ELinkFrameError("Request frame of " + std::to_string(frame_.size()) +
                          " bytes is too large");
  }
  header.Size = static_cast<std::uint32_t>(frame_.size());
  EncodeHeader(header, frame_.data());
  TBytes frame = std::move(frame_);
  frame_.assign(kHeaderSize, 0);
  return frame;
}

TBytes BuildFrame(THeader& header, const std::uint8_t* payload, std::size_t size) {
  TFrameBuilder builder;
  if (size > 0) builder.Payload().insert(builder.Payload().end(), payload, payload + size);
  return builder.Finish(header);
}

TAnswerFrame ParseAnswerFrame(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) {
    throw ELinkClosed("Connection closed after " + std::to_string(size) + " of " +
                      std::to_string(kHeaderSize) + " header bytes");
  }
  TAnswerFrame answer;
  answer.header = DecodeHeader(data);
  const std::size_t payload_size = AnswerPayloadSize(answer.header);
  if (size - kHeaderSize < payload_size) {
    throw ELinkClosed("Connection closed after " + std::to_string(size - kHeaderSize) + " of " +
                      std::to_string(payload_size) + " payload bytes");
  }
  answer.payload.assign(data + kHeaderSize, data + kHeaderSize + payload_size);
  return answer;
}

// --------------------------------------------------------------- settings ---

TLinkSettings TLinkSettings::FromEnvironment() {
  TLinkSettings settings;
  if (const char* host = std::getenv("BREVANTO_OFD_HOST"); host != nullptr && *host != '\0') {
    settings.host = host;
  }
  if (const char* port = std::getenv("BREVANTO_OFD_PORT"); port != nullptr && *port != '\0') {
    // Digits only: strtoul would take a sign or leading blanks.
    unsigned long value = 0;
    bool ok = true;
    for (const char* p = port; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9' || value > 65535) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (!ok || value == 0 || value > 65535) {
      throw ELinkSettingsError(std::string("BREVANTO_OFD_PORT is not a port number: \"") + port +
                               "\"");
    }
    settings.port = static_cast<std::uint16_t>(value);
  }
  return settings;
}

// --------------------------------------------------------------- exchange ---

void IgnoreSigPipe() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// The io_context of the calling thread, for the resolver of a host name.
asio::io_context& ThreadContext() {
  thread_local asio::io_context io{1};
  return io;
}

using Clock = std::chrono::steady_clock;

error_code SystemError(int error) { return error_code(error, asio::error::get_system_category()); }

std::string SystemMessage(int error) { return SystemError(error).message(); }

// Waits until the socket is ready for `events` or `timeout` has passed;
// false on time-out. A signal does not shorten the wait.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, events, 0};
    // Rounded up, so that a wait of less than a millisecond still waits.
    const int rc = ::poll(&p, 1, left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, INT32_MAX)));
    if (rc > 0) return true;
    if (rc == 0) {
      if (Clock::now() >= until) return false;
      continue;
    }
    if (errno != EINTR) return true;  // the next call on the socket reports the error
  }
}

// One connection driven on the calling thread: a non-blocking socket whose
// every wait is bounded by the operation's time-out. A plain descriptor: an
// exchange is a handful of calls, and each call to the kernel is a fair
// part of its cost.
class TConnection {
 public:
  TConnection() = default;
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  ~TConnection() { Close(); }

  void Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(address, port);
    } else {
      // A host name: the system resolver answers within its own time-outs,
      // then each address is tried within ours.
      tcp::resolver resolver(ThreadContext());
      const tcp::resolver::results_type found = resolver.resolve(host, std::to_string(port), ec);
      if (ec) {
        throw ELinkConnectError("Cannot resolve " + host + ": " + ec.message());
      }
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    error_code result = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
      Close();
      fd_ = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd_ < 0) {
        result = SystemError(errno);
        continue;
      }
      if (::connect(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return;
      if (errno != EINPROGRESS && errno != EINTR) {
        result = SystemError(errno);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !WaitReady(fd_, POLLOUT, left)) {
        Close();
        throw ELinkConnectTimeout("Connect to " + host + ":" + std::to_string(port) +
                                  " timed out after " + std::to_string(timeout.count()) + " ms");
      }
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return;
      result = SystemError(error);
    }
    Close();
    throw ELinkConnectError(result.message());
  }

  // From here on the request and the whole answer share `budget`: a peer
  // that sends a byte now and then cannot stretch the exchange past it.
  void StartDeadline(std::chrono::milliseconds budget) { deadline_ = Clock::now() + budget; }

  void WriteAll(const TBytes& data, std::chrono::milliseconds timeout) {
    timeout = Bounded(timeout);
    const Clock::time_point until = Clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL: a peer that is gone gives EPIPE here rather than a signal.
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw ELinkSocketError(SystemMessage(errno));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !WaitReady(fd_, POLLOUT, left)) {
        throw ELinkWriteTimeout("Request not taken within " + std::to_string(timeout.count()) + " ms");
      }
    }
    // The answer is seldom there yet: the first read waits for it rather
    // than finding nothing and then waiting.
    await_answer_ = true;
  }

  // Reads exactly `size` bytes and appends them to `out`. Each wait for the
  // socket lasts at most `timeout`, and none goes past the deadline. The
  // buffer grows with the data that actually arrives, so a large announced
  // Size costs memory only once the peer sends it.
  void ReadExactly(std::size_t size, TBytes& out, std::chrono::milliseconds timeout, const char* what) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t got = TakeAhead(size, out);
    while (got < size) {
      if (await_answer_) {
        await_answer_ = false;
        // With no time left the read below still takes what has come.
        if (Bounded(timeout).count() > 0) AwaitReadable(timeout, got, size, what);
      }
      const std::size_t want = std::min(kChunk, size - got);
      ssize_t n;
      if (want < sizeof(scratch_)) {
        // A short read (a header, as a rule) takes what came after it too,
        // so that a small answer costs one read and not two.
        n = ::recv(fd_, scratch_, sizeof(scratch_), 0);
        if (n > 0) {
          const std::size_t mine = std::min(want, static_cast<std::size_t>(n));
          out.insert(out.end(), scratch_, scratch_ + mine);
          // The rest stays where it is until the next read takes it: no
          // read into the buffer comes before it is all taken.
          ahead_begin_ = mine;
          ahead_end_ = static_cast<std::size_t>(n);
          n = static_cast<ssize_t>(mine);
        }
      } else {
        const std::size_t base = out.size();
        out.resize(base + want);
        n = ::recv(fd_, out.data() + base, want, 0);
        out.resize(base + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      }
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      const int error = n == 0 ? 0 : errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Woken without data, or nothing yet: wait within what is left.
        AwaitReadable(timeout, got, size, what);
        continue;
      }
      if (error == 0 || error == ECONNRESET) {
        throw ELinkClosed("Connection closed by peer after " + std::to_string(got) + " of " +
                          std::to_string(size) + " " + what + " bytes");
      }
      throw ELinkSocketError(SystemMessage(error));
    }
  }

  void Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Hands out what an earlier read took beyond its own bytes; the count.
  std::size_t TakeAhead(std::size_t size, TBytes& out) {
    const std::size_t n = std::min(size, ahead_end_ - ahead_begin_);
    out.insert(out.end(), scratch_ + ahead_begin_, scratch_ + ahead_begin_ + n);
    ahead_begin_ += n;
    return n;
  }

  void AwaitReadable(std::chrono::milliseconds timeout, std::size_t got, std::size_t size, const char* what) {
    const std::chrono::milliseconds wait = Bounded(timeout);
    if (wait.count() <= 0 || !WaitReady(fd_, POLLIN, wait)) {
      throw ELinkReadTimeout(std::string(wait < timeout ? "Answer not complete within the time-out, " : "") +
                             "Read timed out after " + std::to_string(wait.count()) + " ms with " +
                             std::to_string(got) + " of " + std::to_string(size) + " " + what + " bytes");
    }
  }

  // The per-call time-out cut to what is left before the deadline.
  std::chrono::milliseconds Bounded(std::chrono::milliseconds timeout) const {
    if (!deadline_) return timeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(timeout, left));
  }

  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
  bool await_answer_ = false;
  std::uint8_t scratch_[4096];
  // What a short read took beyond its own bytes: scratch_[begin, end).
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace

TAnswerFrame ExchangeFrame(const TLinkSettings& settings, const TBytes& frame,
                           const TLinkObserver& observer) {
  IgnoreSigPipe();
  auto step = [&](TLinkStep s) {
    if (observer.on_step) observer.on_step(s);
  };

  TConnection connection;
  step(TLinkStep::kConnecting);
  connection.Connect(settings.host, settings.port, settings.connect_timeout);

  step(TLinkStep::kSending);
  connection.StartDeadline(settings.read_timeout);
  connection.WriteAll(frame, settings.read_timeout);

  step(TLinkStep::kReadingHeader);
  TBytes header_bytes;
  header_bytes.reserve(kHeaderSize);
  connection.ReadExactly(kHeaderSize, header_bytes, settings.read_timeout, "header");
  TAnswerFrame answer;
  answer.header = DecodeHeader(header_bytes.data());
  const std::size_t payload_size = AnswerPayloadSize(answer.header);
  if (observer.on_answer_header) observer.on_answer_header(answer.header);

  step(TLinkStep::kReadingData);
  connection.ReadExactly(payload_size, answer.payload, settings.read_timeout, "payload");
  connection.Close();
  step(TLinkStep::kClosed);
  return answer;
}

}  // namespace ofd

const char* CommandTypeToString(unsigned command) noexcept {
  switch (command) {
    case 0:
      return "COMMAND_SYSTEM";
    case 1:
      return "COMMAND_TICKET";
    case 2:
      return "COMMAND_CLOSE_SHIFT";
    case 3:
      return "COMMAND_REPORT";
    case 4:
      return "COMMAND_NOMENCLATURE";
    case 5:
      return "COMMAND_INFO";
    case 6:
      return "COMMAND_MONEY_PLACEMENT";
    case 7:
      return "COMMAND_CANCEL_TICKET";
    case 8:
      return "COMMAND_AUTH";
    case 127:
      return "COMMAND_RESERVED";
    default:
      return "UNKNOWN_COMMAND_TYPE";
  }
}
