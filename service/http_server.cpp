#include "foundation/helpers.h"
#include "service/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <list>
#include <optional>

namespace brevanto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::string FormDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Reading a request's header ends at its blank line, or at the first line
// end without its CR: the parser refuses such a request, and its client
// would otherwise wait out the read time-out for a blank line that never
// comes. A search resumes three bytes back, so a blank line or a CR LF
// split across reads is still seen whole.
struct THeaderEnd {
  // What asio looks for to take a class as a match condition.
  using result_type = bool;
  template <typename Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    for (Iterator i = begin; i != end; ++i) {
      if (*i != '\n' || i == begin) continue;
      if (*(i - 1) != '\r') return {i + 1, true};
      if (i - begin >= 3 && *(i - 2) == '\n' && *(i - 3) == '\r') return {i + 1, true};
    }
    return {end - begin > 3 ? end - 3 : begin, false};
  }
};

bool EndsWithBlankLine(const std::string& raw, std::size_t n) {
  return n >= 4 && n <= raw.size() && raw.compare(n - 4, 4, "\r\n\r\n") == 0;
}

// Requests and answers at least this large are followed by giving free
// allocator memory back to the system.
constexpr std::size_t kTrimAfterBytes = 256 * 1024;

// Answers the server gives on its own, before any handler sees the request.
THttpResponse PlainAnswer(int status, const std::string& reason, const std::string& text) {
  THttpResponse r;
  r.status = status;
  r.reason = reason;
  r.content_type = "text/plain; charset=utf-8";
  r.content = text;
  return r;
}

// The busy answer for one connection that found no worker: written, then
// the sending side is shut and whatever the client still sends is read and
// dropped until it closes or the linger time ends. Closing at once with the
// request unread would make the kernel reset the connection, and a client
// could lose the answer with it. Runs on the listener's thread.
class TBusyAnswer : public std::enable_shared_from_this<TBusyAnswer> {
 public:
  TBusyAnswer(tcp::socket socket, const std::string& bytes, std::atomic<std::size_t>& count)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), bytes_(bytes), count_(count) {
    ++count_;
  }
  ~TBusyAnswer() { --count_; }
  TBusyAnswer(const TBusyAnswer&) = delete;
  TBusyAnswer& operator=(const TBusyAnswer&) = delete;

  void Start(int linger_ms) {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::milliseconds(linger_ms));
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->Close();
    });
    asio::async_write(socket_, asio::buffer(bytes_), [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        self->Close();
        return;
      }
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->Drain();
    });
  }

 private:
  void Drain() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(drain_), [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }
  void Close() {
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::string& bytes_;  // the server's, which outlives every listener
  std::atomic<std::size_t>& count_;
  std::array<char, 1024> drain_{};
};

}  // namespace

std::string THttpRequest::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoringAsciiCase(h.first, name)) return h.second;
  }
  return std::string();
}

std::vector<std::pair<std::string, std::string>> ParseQueryParams(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string::npos) {
        params.emplace_back(FormDecode(part), std::string());
      } else {
        params.emplace_back(FormDecode(part.substr(0, eq)), FormDecode(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return params;
}

std::string SerializeHttpResponse(const THttpResponse& response, bool head_request) {
  std::string out = SerializeHttpResponseHead(response);
  if (!head_request) out += response.content;
  return out;
}

std::string SerializeHttpResponseHead(const THttpResponse& response) {
  std::string out;
  out.reserve(128);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += response.reason;
  out += "\r\nConnection: close\r\n";
  if (!response.content_type.empty()) {
    out += "Content-Type: ";
    out += response.content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(response.content.size());
  out += "\r\n";
  for (const auto& h : response.custom_headers) {
    out += h.first;
    out += ": ";
    out += h.second;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

struct THttpServer::Listener {
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer accept_retry{ioc};
  uint16_t port = 0;
  std::thread thread;
  // Connections whose request is still being read, the one accepted first
  // in front; only this listener's thread touches the list. It owns
  // nothing: a connection leaves it when it closes or its request has been
  // read whole, and every pending operation of a listed connection holds
  // the connection alive.
  std::list<Connection*> reading;
};

// One client connection, from acceptance to close. Everything but the
// handler runs on its listener's thread, one step after the other, so
// nothing here needs a lock; between its hand-off to a worker and the
// answer's return (kWorking) only that worker touches `request`, and the
// worker closes a connection whose answer it sent whole (see Serve).
struct THttpServer::Connection : std::enable_shared_from_this<THttpServer::Connection> {
  enum class Phase { kIdle, kReading, kWorking, kWriting };

  Connection(THttpServer& s, Listener& l, tcp::socket sock)
      : server(s), listener(l), socket(std::move(sock)), timer(l.ioc) {}
  ~Connection() { server.body_bytes_reserved_ -= body_reserved; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Ends the connection at once; whatever is pending ends with it.
  void Close();
  // Ends the connection once its answer has gone out: the client reads to
  // the end and then finds it closed.
  void ShutAndClose();
  // Writes `bytes`, then closes; `trim` gives free allocator memory back
  // to the system afterwards.
  void WriteAndClose(std::string bytes, bool trim);
  // The same for an answer's head and content, sent from where they lie
  // (an answer may be many megabytes: a journal listing).
  // `sent` bytes of head and content have gone out already (see Serve).
  void WriteAndClose(std::string head, std::shared_ptr<const std::string> content, bool trim,
                     std::size_t sent = 0);
  void WriteAndClose(const THttpResponse& response) { WriteAndClose(SerializeHttpResponse(response, false), false); }

  THttpServer& server;
  Listener& listener;
  tcp::socket socket;
  asio::steady_timer timer;
  Phase phase = Phase::kIdle;
  // Atomic because the worker closes a connection whose answer it sent
  // whole while a deadline of it that fired just before the request was
  // read whole may still be looked at on the listener's thread.
  std::atomic<bool> closed{false};
  unsigned deadline_generation = 0;  // a deadline armed before the latest one is stale
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::optional<std::list<Connection*>::iterator> reading_entry;
  std::string raw;  // the header block byte for byte, and what came after it
  std::size_t header_size = 0;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  beast::flat_buffer rest;
  std::size_t body_reserved = 0;
  THttpRequest request;
  std::string out;          // the answer being written, or its head
  std::shared_ptr<const std::string> out_content;  // the content after `out`, when given apart

 private:
  void Arm(std::chrono::steady_clock::time_point deadline);
  void OnDeadline();
  void LeaveReading();
  void ReadHeader();
  void OnHeader(const boost::system::error_code& ec, std::size_t n);
  void ReadBody();
  void OnBody(const beast::error_code& ec);
  void Complete();
  void AnswerBusy(const std::string& why);
};

// A pool thread; `next` is the connection handed to it while it was idle.
struct THttpServer::Worker {
  std::condition_variable cv;
  std::shared_ptr<Connection> next;  // guarded by connections_mutex_
  bool listed = false;               // among the idle workers; guarded by connections_mutex_
  std::thread thread;
};

namespace {

// Sends what the socket takes without waiting; the bytes sent (none on any
// error, which the listener's own write then meets and reports).
std::size_t SendAtOnce(int fd, const std::string& head, const std::string* content) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(head.data()), head.size()}, iovec{}};
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = 1;
  if (content != nullptr && !content->empty()) {
    iov[1] = iovec{const_cast<char*>(content->data()), content->size()};
    message.msg_iovlen = 2;
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

void THttpServer::Connection::Start() {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  request.remote_ip = ec ? std::string() : peer.address().to_string();
  reading_entry = listener.reading.insert(listener.reading.end(), this);
  Arm(accepted + std::chrono::milliseconds(server.idle_timeout_ms_));
  // Nothing is allocated for a connection that sends nothing.
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& e) {
    if (self->closed) return;
    if (e) {
      self->server.ReportError("EHttpRead", e.message());
      self->Close();
      return;
    }
    self->phase = Phase::kReading;
    self->Arm(self->accepted + std::chrono::milliseconds(self->server.request_timeout_ms_));
    self->ReadHeader();
  });
}

void THttpServer::Connection::Arm(std::chrono::steady_clock::time_point deadline) {
  const unsigned generation = ++deadline_generation;
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& e) {
    if (e || generation != self->deadline_generation || self->closed) return;
    self->OnDeadline();
  });
}

void THttpServer::Connection::OnDeadline() {
  switch (phase) {
    case Phase::kIdle:
      server.ReportError("EHttpReadTimeout", "no request received before the idle time-out");
      break;
    case Phase::kReading:
      server.ReportError("EHttpReadTimeout", "request not received whole before the request time-out");
      break;
    case Phase::kWriting:
      server.ReportError("EHttpWrite", "answer not taken before the write time-out");
      break;
    case Phase::kWorking:
      return;  // no deadline is armed while a worker has the request
  }
  Close();
}

void THttpServer::Connection::LeaveReading() {
  if (!reading_entry) return;
  listener.reading.erase(*reading_entry);
  reading_entry.reset();
}

void THttpServer::Connection::Close() {
  if (closed.exchange(true)) return;
  if (reading_entry) {
    // A body no longer being read gives its room back at once, not when
    // the connection's last pending operation has let go of it.
    server.body_bytes_reserved_ -= body_reserved;
    body_reserved = 0;
  }
  LeaveReading();
  boost::system::error_code ignored;
  timer.cancel(ignored);
  socket.close(ignored);
}

void THttpServer::Connection::ShutAndClose() {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  Close();
}

void THttpServer::Connection::WriteAndClose(std::string bytes, bool trim) {
  WriteAndClose(std::move(bytes), nullptr, trim);
}

void THttpServer::Connection::WriteAndClose(std::string head, std::shared_ptr<const std::string> content,
                                             bool trim, std::size_t sent) {
  if (closed) return;
  LeaveReading();
  phase = Phase::kWriting;
  out = std::move(head);
  out_content = std::move(content);
  Arm(std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs));
  const std::size_t head_sent = std::min(sent, out.size());
  const std::size_t content_sent = sent - head_sent;
  const std::array<asio::const_buffer, 2> bytes{
      asio::buffer(out) + head_sent,
      out_content ? asio::buffer(*out_content) + content_sent : asio::const_buffer()};
  asio::async_write(socket, bytes,
                    [self = shared_from_this(), trim](const boost::system::error_code& e, std::size_t) {
                      if (self->closed) return;
                      if (e) self->server.ReportError("EHttpWrite", e.message());
                      self->ShutAndClose();
                      if (trim) {
                        std::string().swap(self->out);
                        self->out_content.reset();
                        GiveFreeMemoryBack();
                      }
                    });
}

void THttpServer::Connection::AnswerBusy(const std::string& why) {
  LeaveReading();
  if (server.busy_answers_ < kMaxBusyAnswers) {
    std::make_shared<TBusyAnswer>(std::move(socket), server.busy_bytes_, server.busy_answers_)->Start(kBusyLingerMs);
  }
  server.ReportError("EHttpBusy", why + ": " + request.remote_ip + " answered 503");
  Close();
}

void THttpServer::Connection::ReadHeader() {
  asio::async_read_until(socket, asio::dynamic_buffer(raw, kMaxHeaderBytes), THeaderEnd(),
                         [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
                           if (!self->closed) self->OnHeader(e, n);
                         });
}

void THttpServer::Connection::OnHeader(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    if (ec == asio::error::not_found) {
      WriteAndClose(PlainAnswer(431, "Request Header Fields Too Large", "Request header too large\n"));
      server.ReportError("EHttpHeaderTooLarge", "request header exceeds the limit");
    } else if (ec == asio::error::eof && !raw.empty()) {
      // The client ended its side within the header; it may still read.
      WriteAndClose(PlainAnswer(400, "Bad Request", "Malformed HTTP request\n"));
      server.ReportError("EHttpParse", "request header ends before its blank line");
    } else {
      // A client that connects and closes without a byte is a graceful close.
      if (ec != asio::error::eof) server.ReportError("EHttpRead", ec.message());
      Close();
    }
    return;
  }
  if (!EndsWithBlankLine(raw, n)) {
    WriteAndClose(PlainAnswer(400, "Bad Request", "Malformed HTTP request\n"));
    server.ReportError("EHttpParse", "a line of the request header ends without CR");
    return;
  }
  header_size = n;

  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser->body_limit(kMaxBodyBytes);
  parser->eager(true);
  beast::error_code pec;
  const std::size_t used = parser->put(asio::buffer(raw.data(), header_size), pec);
  if (pec == bhttp::error::body_limit) {
    WriteAndClose(PlainAnswer(413, "Payload Too Large",
                              "Request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes\n"));
    server.ReportError("EHttpBodyTooLarge", "request body exceeds the limit");
    return;
  }
  if (pec && pec != bhttp::error::need_more) {
    WriteAndClose(PlainAnswer(400, "Bad Request", "Malformed HTTP request\n"));
    server.ReportError("EHttpParse", pec.message());
    return;
  }
  if (!parser->is_header_done() || used != header_size) {
    WriteAndClose(PlainAnswer(400, "Bad Request", "Malformed HTTP request\n"));
    server.ReportError("EHttpParse", "incomplete request header");
    return;
  }

  const auto& h = parser->get();
  request.method = std::string(h.method_string());
  request.target = std::string(h.target());
  request.version = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  const std::size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (const auto& field : h) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Raw lines: everything between the request line and the blank line.
  const std::size_t first_eol = raw.find("\r\n");
  std::size_t pos = first_eol + 2;
  const std::size_t end = header_size - 2;  // the final CR LF of the blank line
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos || eol > end) eol = end;
    request.header_lines.push_back(raw.substr(pos, eol - pos));
    pos = eol + 2;
  }
  request.has_body = h.has_content_length() || h.chunked();

  if (parser->is_done()) {
    Complete();
    return;
  }
  // The body's room is reserved before a byte of it is read: the length
  // announced (within the limit, checked above), or the whole limit for a
  // chunked body, whose length nobody knows yet.
  const std::size_t room = h.chunked() ? kMaxBodyBytes : static_cast<std::size_t>(parser->content_length().value_or(0));
  std::size_t reserved = server.body_bytes_reserved_.load();
  while (reserved + room > kMaxBufferedBodyBytes ||
         !server.body_bytes_reserved_.compare_exchange_weak(reserved, reserved + room)) {
    if (reserved + room <= kMaxBufferedBodyBytes) continue;  // reserved was reloaded by the exchange
    // As past the bound of connections: the body read the longest makes
    // room, so that bodies announced and never sent cannot lock a till out.
    // Only the room of requests read whole and being served is refused.
    Connection* oldest = nullptr;
    for (Connection* c : listener.reading) {
      if (c->body_reserved > 0) {
        oldest = c;
        break;
      }
    }
    if (oldest == nullptr) {
      AnswerBusy("no room for another request body");
      return;
    }
    server.ReportError("EHttpReadTimeout", "request body from " + oldest->request.remote_ip +
                                               " not received whole before newer bodies");
    oldest->Close();
    reserved = server.body_bytes_reserved_.load();
  }
  body_reserved = room;

  if (EqualsIgnoringAsciiCase(request.Header("Expect"), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket, asio::buffer(kContinue),
                      [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                        if (self->closed) return;
                        if (e) {
                          self->server.ReportError("EHttpWrite", e.message());
                          self->Close();
                          return;
                        }
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void THttpServer::Connection::ReadBody() {
  // The parser takes the body's data out of this buffer as it comes; what
  // stays is at most one line that is no data (a chunk's size and its
  // extensions, a trailer field), bounded as the header is.
  rest = beast::flat_buffer(kMaxHeaderBytes);
  const std::size_t extra = raw.size() - header_size;
  if (extra > 0) {
    auto dst = rest.prepare(extra);
    asio::buffer_copy(dst, asio::buffer(raw.data() + header_size, extra));
    rest.commit(extra);
  }
  std::string().swap(raw);
  bhttp::async_read(socket, rest, *parser, [self = shared_from_this()](const beast::error_code& e, std::size_t) {
    if (!self->closed) self->OnBody(e);
  });
}

void THttpServer::Connection::OnBody(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    // What was read of the body goes with the parser, and its memory back
    // to the system once the answer is out.
    parser.reset();
    const THttpResponse refusal = PlainAnswer(
        413, "Payload Too Large", "Request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes\n");
    WriteAndClose(SerializeHttpResponse(refusal, false), true);
    server.ReportError("EHttpBodyTooLarge", "request body exceeds the limit");
    return;
  }
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() || ec == asio::error::eof) {
      // A body that breaks the framing (a bad chunk size, a missing CR LF)
      // or that the client ended early (partial_message).
      WriteAndClose(PlainAnswer(400, "Bad Request", "Malformed HTTP request body\n"));
      server.ReportError("EHttpParse", ec.message());
    } else {
      server.ReportError("EHttpRead", ec.message());
      Close();
    }
    return;
  }
  Complete();
}

void THttpServer::Connection::Complete() {
  request.body = std::move(parser->get().body());
  parser.reset();
  std::string().swap(raw);
  rest = beast::flat_buffer();
  LeaveReading();
  phase = Phase::kWorking;
  ++deadline_generation;
  boost::system::error_code ignored;
  timer.cancel(ignored);

  const bool head = request.method == "HEAD";
  if (request.method != "GET" && request.method != "POST" && !head) {
    WriteAndClose(PlainAnswer(501, "Not Implemented", "Method not supported\n"));
    return;
  }
  if (!server.Admit(shared_from_this())) AnswerBusy("every worker is busy");
}

THttpServer::THttpServer() = default;

THttpServer::~THttpServer() {
  try {
    Deactivate();
  } catch (...) {
    // A destructor must not throw; the server is stopped as far as it can be.
  }
}

void THttpServer::ReportError(const std::string& kind, const std::string& message) {
  if (!error_handler_) return;
  try {
    error_handler_(kind, message);
  } catch (...) {
    // Reporting runs on connection and worker threads and in their catch
    // blocks: it never throws.
  }
}

void THttpServer::Activate() {
  if (active_) return;
  std::vector<std::pair<std::string, uint16_t>> bindings = bindings_;
  if (bindings.empty()) bindings.emplace_back(std::string(), default_port_);

  std::vector<std::unique_ptr<Listener>> ready;
  for (const auto& b : bindings) {
    auto listener = std::make_unique<Listener>();
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::address_v4::any();
    if (!b.first.empty()) {
      address = asio::ip::make_address(b.first, ec);
      if (ec) throw THttpBindError("Invalid listen address " + b.first + ": " + ec.message());
    }
    const tcp::endpoint endpoint(address, b.second);
    listener->acceptor.emplace(listener->ioc);
    auto& acc = *listener->acceptor;
    acc.open(endpoint.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(endpoint, ec);
    if (!ec) acc.listen(kListenBacklog, ec);
    if (ec) {
      throw THttpBindError("Could not bind socket. Address and port are already in use. (" +
                           endpoint.address().to_string() + ":" + std::to_string(b.second) +
                           ": " + ec.message() + ")");
    }
    listener->port = acc.local_endpoint().port();
    ready.push_back(std::move(listener));
  }

  THttpResponse busy = busy_response_;
  if (busy.status == 200 && busy.content.empty()) {
    busy = PlainAnswer(503, "Service Unavailable", "Server busy\n");
  }
  busy_bytes_ = SerializeHttpResponse(busy, false);

  stopping_ = false;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    running_workers_ = 0;
  }
  try {
    // Room for every worker first: once a worker's thread runs, neither
    // list may need memory (failing there would lose a running worker, or
    // end the process from the worker's own thread).
    workers_.reserve(worker_count_);
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      idle_workers_.reserve(worker_count_);
    }
    for (std::size_t i = 0; i < worker_count_; ++i) {
      auto worker = std::make_unique<Worker>();
      Worker* raw = worker.get();
      {
        // Idle from the start: a request that arrives before the thread
        // first runs waits for it instead of finding no worker.
        std::lock_guard<std::mutex> lock(connections_mutex_);
        ++running_workers_;
        ListIdle(raw);
      }
      try {
        worker->thread = std::thread([this, raw] { WorkerLoop(raw); });
      } catch (...) {
        // The worker that did not start is not counted; the error goes on.
        std::lock_guard<std::mutex> lock(connections_mutex_);
        --running_workers_;
        idle_workers_.erase(std::find(idle_workers_.begin(), idle_workers_.end(), raw));
        throw;
      }
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    // The workers started so far are stopped and joined; the error goes on.
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      stopping_ = true;
    }
    for (auto& w : workers_) w->cv.notify_all();
    for (auto& w : workers_) w->thread.join();
    workers_.clear();
    idle_workers_.clear();
    throw;
  }
  listeners_ = std::move(ready);
  for (auto& l : listeners_) {
    Listener* raw = l.get();
    l->thread = std::thread([this, raw] {
      try {
        ListenLoop(raw);
      } catch (...) {
        // Nothing may leave a thread body: the listener ends, the process goes on.
      }
    });
  }
  active_ = true;
}

std::vector<uint16_t> THttpServer::ListeningPorts() const {
  std::vector<uint16_t> ports;
  for (const auto& l : listeners_) ports.push_back(l->port);
  return ports;
}

void THttpServer::ListenLoop(Listener* listener) {
  // The accept loop runs as a chain of asynchronous accepts so that
  // Deactivate can end it from another thread. Every connection's reading
  // and writing, and the busy answers, run on the same io_context.
  std::function<void()> accept_next;
  accept_next = [this, listener, &accept_next] {
    listener->acceptor->async_accept([this, listener, &accept_next](const boost::system::error_code& ec,
                                                                    tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping_) return;
        ReportError("EHttpAccept", ec.message());
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
          listener->accept_retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
          listener->accept_retry.async_wait([this, &accept_next](const boost::system::error_code& e) {
            if (!e && !stopping_) accept_next();
          });
        } else {
          accept_next();
        }
        return;
      }
      try {
        // Past the bound, the connection read the longest makes room: a
        // flood of idle or trickling clients ages out one by one instead
        // of locking everyone else out.
        if (listener->reading.size() >= max_reading_) {
          Connection* oldest = listener->reading.front();
          ReportError("EHttpReadTimeout",
                      "request from " + oldest->request.remote_ip + " not received whole before newer connections");
          oldest->Close();
        }
        std::make_shared<Connection>(*this, *listener, std::move(socket))->Start();
      } catch (const std::exception& e) {
        // This client is dropped, not the server.
        ReportError("EHttpAccept", e.what());
      }
      if (!stopping_) accept_next();
    });
  };
  accept_next();
  listener->ioc.run();
  boost::system::error_code ignored;
  listener->acceptor->close(ignored);
}

bool THttpServer::Admit(const std::shared_ptr<Connection>& connection) {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  if (stopping_) return false;
  if (!idle_workers_.empty()) {
    Worker* worker = idle_workers_.back();
    idle_workers_.pop_back();
    worker->listed = false;
    worker->next = connection;
    lock.unlock();
    worker->cv.notify_one();
    return true;
  }
  if (waiting_.size() >= max_waiting_) return false;
  waiting_.push_back(connection);
  return true;
}

void THttpServer::WorkerLoop(Worker* self) {
  for (;;) {
    std::shared_ptr<Connection> connection;
    {
      std::unique_lock<std::mutex> lock(connections_mutex_);
      if (!self->listed && !self->next) {
        if (!waiting_.empty() && !stopping_) {
          connection = std::move(waiting_.front());
          waiting_.pop_front();
        } else {
          ListIdle(self);
        }
      }
      if (!connection) {
        self->cv.wait(lock, [&] { return stopping_ || self->next != nullptr; });
        if (!self->next) {
          idle_workers_.erase(std::find(idle_workers_.begin(), idle_workers_.end(), self));
          self->listed = false;
          break;
        }
        connection = std::move(self->next);
      }
    }
    try {
      Serve(connection, self);
    } catch (const std::exception& e) {
      ReportError("EHttpConnection", e.what());
    } catch (...) {
      // The worker outlives a connection that failed, whatever was thrown:
      // it goes on to the next one.
    }
  }
  std::lock_guard<std::mutex> lock(connections_mutex_);
  --running_workers_;
  connections_cv_.notify_all();
}

void THttpServer::ListIdle(Worker* self) {
  idle_workers_.push_back(self);  // never allocates: room was made for every worker
  self->listed = true;
}

void THttpServer::Serve(const std::shared_ptr<Connection>& connection, Worker* self) {
  THttpRequest& request = connection->request;
  const bool head = request.method == "HEAD";
  THttpResponse response;
  if (!handler_) {
    response = PlainAnswer(500, "Internal Server Error", "No request handler\n");
  } else {
    try {
      handler_(request, response);
    } catch (const std::exception& e) {
      ReportError("EHttpHandler", e.what());
      response = PlainAnswer(500, "Internal Server Error", "Internal server error\n");
    } catch (...) {
      // Every request gets an answer, whatever the handler threw.
      ReportError("EHttpHandler", "unknown exception");
      response = PlainAnswer(500, "Internal Server Error", "Internal server error\n");
    }
  }
  const bool large_request = request.body.size() >= kTrimAfterBytes;
  const bool large_answer = response.content.size() >= kTrimAfterBytes;
  std::string head_bytes = SerializeHttpResponseHead(response);
  auto content = std::make_shared<const std::string>(std::move(response.content));
  const auto after_sent = std::move(response.after_sent);
  response = THttpResponse();
  request = THttpRequest();
  // A worker lives on and keeps its allocator arena: without a trim the
  // memory of one large request or answer (a long journal listing) would
  // stay with the process for good instead of going back when it ends.
  if (large_request) GiveFreeMemoryBack();
  if (!after_sent) {
    // The client may send its next request the moment it has this answer:
    // the worker is free for it from now on, not only once it has looped
    // back (with no line, that request would be refused meanwhile). A
    // connection already in the line is left for the loop, to keep the
    // order of arrival.
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (waiting_.empty() && !stopping_) ListIdle(self);
  }
  // The answer goes out from here as far as the socket takes it at once
  // (all of it, as a rule), so the client need not wait for the listener's
  // thread to wake. Nothing else uses the socket while a worker has the
  // request: the listener's thread has nothing of it pending (its deadline
  // was cancelled when the request had been read).
  const std::string* sent_content = head ? nullptr : content.get();
  const std::size_t sent = SendAtOnce(connection->socket.native_handle(), head_bytes, sent_content);
  if (sent == head_bytes.size() + (sent_content != nullptr ? sent_content->size() : 0) && !large_answer) {
    // All of it went out: closed from here too. Waking the listener's
    // thread only to close a socket costs as much as a fair part of a
    // request's own work.
    connection->ShutAndClose();
  } else {
    // That thread sends the rest, within the write time-out, and closes.
    asio::post(connection->listener.ioc, [connection, head_bytes = std::move(head_bytes),
                                          content = head ? nullptr : content, large_answer, sent]() mutable {
      connection->WriteAndClose(std::move(head_bytes), std::move(content), large_answer, sent);
    });
  }
  if (after_sent) {
    try {
      after_sent(*content);
    } catch (const std::exception& e) {
      ReportError("EHttpHandler", e.what());
    }
  }
  if (large_answer && content.use_count() == 1) {
    content.reset();
    GiveFreeMemoryBack();
  }
}

void THttpServer::Deactivate(const std::function<void()>& pump) {
  if (!active_) return;
  std::deque<std::shared_ptr<Connection>> unserved;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    stopping_ = true;
    unserved.swap(waiting_);
  }
  for (auto& w : workers_) w->cv.notify_all();
  // No new connections; the ones being read and the ones still waiting for
  // a worker are closed unanswered. A handler already running finishes and
  // its answer is written while the workers are waited for.
  for (auto& l : listeners_) {
    Listener* listener = l.get();
    asio::post(listener->ioc, [listener] {
      boost::system::error_code ignored;
      listener->acceptor->close(ignored);
      listener->accept_retry.cancel(ignored);
      while (!listener->reading.empty()) listener->reading.front()->Close();
    });
  }
  for (auto& c : unserved) {
    asio::post(c->listener.ioc, [c] { c->Close(); });
  }
  unserved.clear();
  for (;;) {
    std::unique_lock<std::mutex> lock(connections_mutex_);
    if (running_workers_ == 0) break;
    if (pump) {
      lock.unlock();
      pump();
      lock.lock();
      if (running_workers_ == 0) break;
    }
    connections_cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  for (auto& w : workers_) w->thread.join();
  for (auto& l : listeners_) l->ioc.stop();
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
    l->reading.clear();
  }
  listeners_.clear();
  // Only now: a listener that handed a worker its last connection wakes it
  // after letting go of the lock, and may still be in that call on the
  // worker's condition when the worker has already served it and ended.
  workers_.clear();
  idle_workers_.clear();
  active_ = false;
}

}  // namespace brevanto
