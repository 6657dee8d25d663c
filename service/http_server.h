// The HTTP/1.1 server under the API: one thread per client connection, one
// request per connection (no keep-alive), the request target and header lines
// exactly as the client sent them, and a status line written by us so that a
// reason phrase may be any text, the empty one included ("HTTP/1.1 404 ").
//
// The server knows nothing of the API: it hands every GET, POST and HEAD
// request to one handler and writes back what the handler put into the
// response. Other methods, oversized bodies, malformed requests and idle
// connections are answered or closed here.
#ifndef BREVANTO_SERVICE_HTTP_SERVER_H_
#define BREVANTO_SERVICE_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevanto {

struct THttpRequest {
  std::string method;        // as sent, e.g. "GET"
  std::string target;        // raw request target, not URL-decoded
  std::string path;          // target up to the first '?'
  std::string query;         // target after the first '?' (may be empty)
  std::string version;       // "HTTP/1.1"
  // Raw header lines in arrival order, without their CR LF.
  std::vector<std::string> header_lines;
  // The same headers split into name and value (value without surrounding blanks).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;     // a body was announced (Content-Length or chunked)
  std::string remote_ip;

  // First header of that name (ASCII case-insensitive); empty when absent.
  std::string Header(const std::string& name) const;
};

struct THttpResponse {
  int status = 200;
  std::string reason = "OK";   // written verbatim after the status number
  std::string content_type;    // no Content-Type header when empty
  std::string content;
  std::vector<std::pair<std::string, std::string>> custom_headers;
};

// Parses "a=1&b=x+y%21" into decoded name/value pairs in order (form rules:
// '+' is a blank, %XX a byte; a malformed escape is kept as it stands).
std::vector<std::pair<std::string, std::string>> ParseQueryParams(const std::string& query);

// The bytes of a whole answer: status line, our headers, blank line, content
// (without the content when the request was HEAD).
std::string SerializeHttpResponse(const THttpResponse& response, bool head_request);

class THttpServer {
 public:
  using Handler = std::function<void(const THttpRequest&, THttpResponse&)>;
  // Connection-level failures (client reset, time-out, malformed request).
  // `kind` names the failure class, `message` says what happened.
  using ErrorHandler = std::function<void(const std::string& kind, const std::string& message)>;

  static constexpr int kListenBacklog = 100;
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

  THttpServer();
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  void SetErrorHandler(ErrorHandler handler) { error_handler_ = std::move(handler); }
  // Port listened on when no binding has been added (80 unless changed).
  void SetDefaultPort(uint16_t port) { default_port_ = port; }
  // How long a connection may stay silent before it is closed.
  void SetReadTimeoutMs(int ms) { read_timeout_ms_ = ms; }

  void ClearBindings() { bindings_.clear(); }
  // An empty address means every IPv4 address.
  void AddBinding(const std::string& address, uint16_t port) { bindings_.emplace_back(address, port); }

  // Binds and listens on every binding (or the default port) and starts the
  // listener threads. Throws THttpBindError when a socket cannot be bound.
  void Activate();
  // Stops listening, closes open connections and waits for their threads.
  // `pump` is called while waiting, so that a connection thread blocked in a
  // hand-off to the calling thread can finish.
  void Deactivate(const std::function<void()>& pump = {});
  bool IsActive() const { return active_; }
  // The ports actually listened on (useful when a binding asked for port 0).
  std::vector<uint16_t> ListeningPorts() const;

 private:
  struct Listener;
  struct Connection;

  void ListenLoop(Listener* listener);
  void ServeConnection(const std::shared_ptr<Connection>& connection);
  void ReportError(const std::string& kind, const std::string& message);

  Handler handler_;
  ErrorHandler error_handler_;
  uint16_t default_port_ = 80;
  int read_timeout_ms_ = 30000;
  std::vector<std::pair<std::string, uint16_t>> bindings_;
  bool active_ = false;

  std::vector<std::unique_ptr<Listener>> listeners_;

  // Open connections, so that Deactivate can close them and wait for them.
  std::mutex connections_mutex_;
  std::condition_variable connections_cv_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::size_t running_threads_ = 0;
  std::atomic<bool> stopping_{false};
};

// Raised by Activate when a listening socket cannot be set up.
class THttpBindError : public std::exception {
 public:
  explicit THttpBindError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace brevanto

#endif  // BREVANTO_SERVICE_HTTP_SERVER_H_
