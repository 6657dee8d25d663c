/*
 * Serves scripted HTTP answers on a loopback port the system chooses, one connection at a time on
 * a single background thread. Run polls the listening socket, accepts a connection and hands it to
 * Serve, which reads one request through ReadHTTPRequest, records it under mu_, asks the handler
 * for a TScriptedHTTPResponse and writes it with FormatHTTPResponse, delayed, trickled or withheld
 * as scripted. Every wait goes through WaitUnlessStopping, so Stop cuts short any pending delay
 * and the destructor can join the thread.
 */
#include "tests/support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brevanto_test {

namespace {

// Folds only ASCII A to Z, as header names need; every other byte compares unchanged.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EINTR is retried, and any other error or
// a zero send returns false.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Returns the first header whose name matches regardless of case, or empty when none does;
// HeaderCount tells an empty value from a missing header and spots repeats.
std::string TRecordedHTTPRequest::Header(const std::string& Name) const {
  for (const auto& h : Headers) {
    if (EqualsIgnoreCase(h.first, Name)) return h.second;
  }
  return std::string();
}

int TRecordedHTTPRequest::HeaderCount(const std::string& Name) const {
  int n = 0;
  for (const auto& h : Headers) {
    if (EqualsIgnoreCase(h.first, Name)) ++n;
  }
  return n;
}

// Reads until the blank line that ends the head, then until Content-Length body bytes are in;
// false when Read reports end or error first, or the request line lacks two spaces. Bytes past the
// body are dropped, and Request is filled in place, so a false result can leave it partly set.
bool ReadHTTPRequest(const std::function<long(char*, size_t)>& Read,
                     TRecordedHTTPRequest& Request) {
  std::string data;
  char buf[4096];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = Read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  // Bytes read past the head are the start of the body.
  std::string rest = data.substr(headEnd + 4);

  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  Request.Method = requestLine.substr(0, sp1);
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so Target is the 2 bytes from 4: "/a".
  Request.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);

  size_t contentLength = 0;
  // Walks the header lines after the request line; lines without a colon are skipped, a later
  // Content-Length overrides an earlier one, and a value that is not a number reads as 0.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(
        start, lineEnd == std::string::npos ? std::string::npos
                                            : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = Trim(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Content-Length")) {
      contentLength = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
    Request.Headers.emplace_back(std::move(name), std::move(value));
  }

  // Without Content-Length the body is empty and nothing more is read.
  while (rest.size() < contentLength) {
    const long n = Read(buf, sizeof buf);
    if (n <= 0) return false;
    rest.append(buf, static_cast<size_t>(n));
  }
  Request.Body = rest.substr(0, contentLength);
  return true;
}

std::string FormatHTTPResponse(const TScriptedHTTPResponse& Response) {
  std::string out = Response.StatusLine + "\r\n";
  for (const auto& h : Response.Headers) {
    out += h.first + ": " + h.second + "\r\n";
  }
  // Content-Length comes from Body and Connection: close is always added, so either one placed in
  // Headers would go out twice.
  out += "Content-Length: " + std::to_string(Response.Body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += Response.Body;
  return out;
}

TLoopbackHTTPServer::TLoopbackHTTPServer() {
  // A client that hangs up early must not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the chosen port back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once listen_fd_ and port_ are set.
  thread_ = std::thread([this] { Run(); });
}

TLoopbackHTTPServer::~TLoopbackHTTPServer() {
  // Stop ends Run's loop within one 20 ms poll and wakes any wait in Serve, so the join cannot
  // hang on a scripted delay; the socket is closed only after the join.
  Stop();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TLoopbackHTTPServer::SetHandler(THandler Handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(Handler);
}

std::string TLoopbackHTTPServer::URL(const std::string& Path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + Path;
}

std::vector<TRecordedHTTPRequest> TLoopbackHTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TLoopbackHTTPServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool TLoopbackHTTPServer::WaitUnlessStopping(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when the full time passed, false as soon as stopping_ is set.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms),
                       [this] { return stopping_.load(); });
}

void TLoopbackHTTPServer::Run() {
  try {
    // stopping_ is checked again after every 20 ms poll, so a stop needs nothing to wake the poll.
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      try {
        Serve(fd);
      } catch (...) {
        // A failed exchange ends that connection only.
      }
      ::close(fd);
    }
  } catch (...) {
    // The thread ends; the test sees the missing answer.
  }
}

void TLoopbackHTTPServer::Serve(int fd) {
  TRecordedHTTPRequest request;
  const bool complete = ReadHTTPRequest(
      [fd](char* buf, size_t n) -> long {
        return static_cast<long>(::recv(fd, buf, n, 0));
      },
      request);
  // An incomplete request is neither recorded nor answered; Run then closes the connection.
  if (!complete) return;

  THandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    // The handler is copied under the lock and called outside it, so a slow handler blocks neither
    // SetHandler nor Requests.
    handler = handler_;
  }
  TScriptedHTTPResponse response;
  if (handler) {
    response = handler(request);
  } else {
    // With no handler every request gets a plain answer whose body is {}.
    response.Body = "{}";
  }

  if (response.NeverAnswer) {
    // Holds the connection open without sending a byte until Stop; each second that passes returns
    // true and waits again.
    while (WaitUnlessStopping(1000)) {
    }
    return;
  }
  if (response.SlowBody) {
    // The head goes out at once without the body, which then follows one byte at a time.
    TScriptedHTTPResponse head = response;
    head.Body.clear();
    std::string bytes = FormatHTTPResponse(head);
    // FormatHTTPResponse wrote Content-Length 0: put the real one back.
    const std::string zero = "Content-Length: 0\r\n";
    bytes.replace(bytes.find(zero), zero.size(),
                  "Content-Length: " + std::to_string(response.Body.size()) +
                      "\r\n");
    if (!SendAll(fd, bytes.data(), bytes.size())) return;
    for (char c : response.Body) {
      // Each byte waits DelayMs first, so a 3-byte body at 100 ms takes about 300 ms, and Stop
      // cuts it short.
      if (!WaitUnlessStopping(response.DelayMs)) return;
      if (!SendAll(fd, &c, 1)) return;
    }
    return;
  }
  // A delay that Stop interrupts sends nothing at all.
  if (response.DelayMs > 0 && !WaitUnlessStopping(response.DelayMs)) return;
  const std::string bytes = FormatHTTPResponse(response);
  SendAll(fd, bytes.data(), bytes.size());
  // Let the client read everything before the close.
  ::shutdown(fd, SHUT_WR);
  // Reads and drops whatever the client still sends until it closes or stays silent for 200 ms, so
  // closing does not reset the connection over unread data.
  char drain[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace brevanto_test
