#include "service/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

namespace brevanto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

bool EqualsIgnoreAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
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
    if (EqualsIgnoreAsciiCase(h.first, name)) return h.second;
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
  uint16_t port = 0;
  std::thread thread;
};

// One client connection; its socket lives on its own io_context, which only
// the worker serving it runs, so no operation on it needs a lock.
struct THttpServer::Connection {
  asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  std::string remote_ip;
  std::size_t served_bytes = 0;  // request body and answer content
};

// A pool thread; `next` is the connection handed to it while it was idle.
struct THttpServer::Worker {
  std::condition_variable cv;
  std::shared_ptr<Connection> next;  // guarded by connections_mutex_
  std::thread thread;
};

THttpServer::THttpServer() = default;

THttpServer::~THttpServer() {
  try {
    Deactivate();
  } catch (...) {
  }
}

void THttpServer::ReportError(const std::string& kind, const std::string& message) {
  if (!error_handler_) return;
  try {
    error_handler_(kind, message);
  } catch (...) {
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
    for (std::size_t i = 0; i < worker_count_; ++i) {
      auto worker = std::make_unique<Worker>();
      Worker* raw = worker.get();
      {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        ++running_workers_;
      }
      try {
        worker->thread = std::thread([this, raw] { WorkerLoop(raw); });
      } catch (...) {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        --running_workers_;
        throw;
      }
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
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
  // Deactivate can end it with io_context::stop from another thread. The
  // busy answers run on the same io_context.
  std::function<void()> accept_next;
  accept_next = [this, listener, &accept_next] {
    listener->acceptor->async_accept([this, listener, &accept_next](const boost::system::error_code& ec,
                                                                    tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping_) return;
        ReportError("EHttpAccept", ec.message());
        accept_next();
        return;
      }
      try {
        auto connection = std::make_shared<Connection>();
        boost::system::error_code pec;
        const auto peer = socket.remote_endpoint(pec);
        connection->remote_ip = pec ? std::string() : peer.address().to_string();
        const auto protocol = socket.local_endpoint(pec).protocol();
        if (!pec) {
          // The socket moves to the connection's own io_context, which
          // only its worker runs.
          tcp::socket own(connection->ioc, protocol, socket.release());
          connection->stream.emplace(std::move(own));
          if (!Admit(connection)) {
            socket = tcp::socket(listener->ioc, protocol, connection->stream->release_socket().release());
            if (busy_answers_ < kMaxBusyAnswers) {
              std::make_shared<TBusyAnswer>(std::move(socket), busy_bytes_, busy_answers_)->Start(kBusyLingerMs);
            }
            ReportError("EHttpBusy", "every worker is busy: " + connection->remote_ip + " answered 503");
          }
        }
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
    worker->next = connection;
    connections_.push_back(connection);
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
      if (!waiting_.empty() && !stopping_) {
        connection = std::move(waiting_.front());
        waiting_.pop_front();
        connections_.push_back(connection);
      } else {
        idle_workers_.push_back(self);
        self->cv.wait(lock, [&] { return stopping_ || self->next != nullptr; });
        if (!self->next) {
          idle_workers_.erase(std::find(idle_workers_.begin(), idle_workers_.end(), self));
          break;
        }
        connection = std::move(self->next);
      }
    }
    try {
      ServeConnection(connection);
    } catch (const std::exception& e) {
      ReportError("EHttpConnection", e.what());
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (*it == connection) {
          connections_.erase(it);
          break;
        }
      }
    }
    // The connection (socket, buffers, io_context) goes before the worker
    // waits for the next one.
    const bool large = connection->served_bytes >= kTrimAfterBytes;
    connection.reset();
    // A worker lives on and keeps its allocator arena: without a trim the
    // memory of one large answer (a long journal listing) would stay with
    // the process for good instead of going back when the request ends.
    if (large) malloc_trim(0);
  }
  std::lock_guard<std::mutex> lock(connections_mutex_);
  --running_workers_;
  connections_cv_.notify_all();
}

void THttpServer::ServeConnection(const std::shared_ptr<Connection>& connection) {
  auto& ioc = connection->ioc;
  auto& stream = *connection->stream;
  const auto timeout = std::chrono::milliseconds(read_timeout_ms_);

  auto write_answer = [&](const THttpResponse& response, bool head) {
    // The content is sent from where it lies: an answer may be many
    // megabytes (a journal listing).
    const std::string head_bytes = SerializeHttpResponseHead(response);
    std::array<asio::const_buffer, 2> bytes{asio::buffer(head_bytes),
                                            head ? asio::const_buffer() : asio::buffer(response.content)};
    stream.expires_after(timeout);
    boost::system::error_code wec;
    asio::async_write(stream, bytes, [&wec](const boost::system::error_code& e, std::size_t) { wec = e; });
    ioc.restart();
    ioc.run();
    if (wec) ReportError("EHttpWrite", wec.message());
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  };

  // 1. The header block, kept byte for byte for the request log.
  std::string raw;
  boost::system::error_code ec;
  std::size_t header_size = 0;
  stream.expires_after(timeout);
  asio::async_read_until(stream, asio::dynamic_buffer(raw, kMaxHeaderBytes), "\r\n\r\n",
                         [&](const boost::system::error_code& e, std::size_t n) {
                           ec = e;
                           header_size = n;
                         });
  ioc.run();
  if (ec) {
    if (ec == asio::error::not_found) {
      write_answer(PlainAnswer(431, "Request Header Fields Too Large", "Request header too large\n"),
                   false);
      ReportError("EHttpHeaderTooLarge", "request header exceeds the limit");
    } else if (ec == beast::error::timeout) {
      ReportError("EHttpReadTimeout", "no request received before the read time-out");
    } else if (ec == asio::error::eof && !raw.empty()) {
      // The client ended its side within the header; it may still read.
      write_answer(PlainAnswer(400, "Bad Request", "Malformed HTTP request\n"), false);
      ReportError("EHttpParse", "request header ends before its blank line");
    } else if (ec != asio::error::eof) {
      // A client that connects and closes without a byte is a graceful close.
      ReportError("EHttpRead", ec.message());
    }
    return;
  }

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(kMaxBodyBytes);
  parser.eager(true);
  beast::error_code pec;
  std::size_t used = parser.put(asio::buffer(raw.data(), header_size), pec);
  if (pec == bhttp::error::body_limit) {
    write_answer(PlainAnswer(413, "Payload Too Large",
                             "Request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes\n"),
                 false);
    ReportError("EHttpBodyTooLarge", "request body exceeds the limit");
    return;
  }
  if (pec && pec != bhttp::error::need_more) {
    write_answer(PlainAnswer(400, "Bad Request", "Malformed HTTP request\n"), false);
    ReportError("EHttpParse", pec.message());
    return;
  }
  if (!parser.is_header_done() || used != header_size) {
    write_answer(PlainAnswer(400, "Bad Request", "Malformed HTTP request\n"), false);
    ReportError("EHttpParse", "incomplete request header");
    return;
  }

  THttpRequest request;
  {
    const auto& h = parser.get();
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
  }
  request.remote_ip = connection->remote_ip;

  // 2. The body, bounded by the limit.
  if (!parser.is_done()) {
    if (EqualsIgnoreAsciiCase(request.Header("Expect"), "100-continue")) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code cec;
      stream.expires_after(timeout);
      asio::async_write(stream, asio::buffer(cont),
                        [&cec](const boost::system::error_code& e, std::size_t) { cec = e; });
      ioc.restart();
      ioc.run();
      if (cec) {
        ReportError("EHttpWrite", cec.message());
        return;
      }
    }
    beast::flat_buffer rest;
    const std::size_t extra = raw.size() - header_size;
    if (extra > 0) {
      auto dst = rest.prepare(extra);
      asio::buffer_copy(dst, asio::buffer(raw.data() + header_size, extra));
      rest.commit(extra);
    }
    beast::error_code bec;
    stream.expires_after(timeout);
    bhttp::async_read(stream, rest, parser,
                      [&bec](const beast::error_code& e, std::size_t) { bec = e; });
    ioc.restart();
    ioc.run();
    if (bec == bhttp::error::body_limit) {
      write_answer(PlainAnswer(413, "Payload Too Large",
                               "Request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes\n"),
                   false);
      ReportError("EHttpBodyTooLarge", "request body exceeds the limit");
      return;
    }
    if (bec) {
      if (bec == beast::error::timeout) {
        ReportError("EHttpReadTimeout", "request body not received before the read time-out");
      } else if (bec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() ||
                 bec == asio::error::eof) {
        // A body that breaks the framing (a bad chunk size, a missing CR
        // LF) or that the client ended early (partial_message).
        write_answer(PlainAnswer(400, "Bad Request", "Malformed HTTP request body\n"), false);
        ReportError("EHttpParse", bec.message());
      } else {
        ReportError("EHttpRead", bec.message());
      }
      return;
    }
  }
  request.body = std::move(parser.get().body());

  // 3. Dispatch. Only GET, POST and HEAD reach the handler.
  const bool head = request.method == "HEAD";
  THttpResponse response;
  if (request.method != "GET" && request.method != "POST" && !head) {
    response = PlainAnswer(501, "Not Implemented", "Method not supported\n");
  } else if (!handler_) {
    response = PlainAnswer(500, "Internal Server Error", "No request handler\n");
  } else {
    try {
      handler_(request, response);
    } catch (const std::exception& e) {
      ReportError("EHttpHandler", e.what());
      response = PlainAnswer(500, "Internal Server Error", "Internal server error\n");
    } catch (...) {
      ReportError("EHttpHandler", "unknown exception");
      response = PlainAnswer(500, "Internal Server Error", "Internal server error\n");
    }
  }
  connection->served_bytes = request.body.size() + response.content.size();
  write_answer(response, head);
}

void THttpServer::Deactivate(const std::function<void()>& pump) {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    stopping_ = true;
  }
  for (auto& w : workers_) w->cv.notify_all();
  for (auto& l : listeners_) l->ioc.stop();
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
  }
  listeners_.clear();
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // Connections still waiting for a worker are closed unanswered.
    waiting_.clear();
    for (auto& c : connections_) {
      // A weak reference: a handler that is never run (the worker has just
      // finished) must not keep its own io_context alive in a cycle.
      std::weak_ptr<Connection> weak = c;
      asio::post(c->ioc, [weak] {
        if (auto conn = weak.lock()) {
          boost::system::error_code ignored;
          if (conn->stream) conn->stream->socket().close(ignored);
        }
      });
    }
  }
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
  workers_.clear();
  idle_workers_.clear();
  active_ = false;
}

}  // namespace brevanto
