// The HTTP/1.1 server under the API: one request per connection (no
// keep-alive), the request target and header lines exactly as the client sent
// them, and a status line written by us so that a reason phrase may be any
// text, the empty one included ("HTTP/1.1 404 ").
//
// Requests are read asynchronously on the listener's thread, and a worker of
// a fixed pool is taken only for a request that has arrived whole: it runs
// the handler, and the answer is written back on the listener's thread. An
// idle or slow client therefore costs a socket and its buffers, never a
// worker. A connection must start its request within the idle time-out and
// deliver all of it within the request time-out; the answer must be taken
// within the write time-out.
//
// What a flood can make the server hold is bounded: connections still being
// read and request bodies held in total (past either bound, the connection
// read the longest is closed to make room for the newcomer, so that idle
// connections cannot lock a till out), the lines of a chunked body that are
// no data, and requests waiting for a worker. A request that finds every
// worker busy and the line full, or the bodies' room taken by requests being
// served, is answered at once with the busy answer (503) and closed.
//
// The server knows nothing of the API: it hands every GET, POST and HEAD
// request to one handler and writes back what the handler put into the
// response. Other methods, oversized bodies, malformed requests (a 4xx
// answer) and idle connections are answered or closed here.
#ifndef BREVANTO_SERVICE_HTTP_SERVER_H_
#define BREVANTO_SERVICE_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // Run by the worker with the content once the answer is on its way to the
  // client (the content is then only read, by both): for work on a long
  // answer that the client need not wait for, such as its log line.
  std::function<void(const std::string& content)> after_sent;
};

// Parses "a=1&b=x+y%21" into decoded name/value pairs in order (form rules:
// '+' is a blank, %XX a byte; a malformed escape is kept as it stands).
std::vector<std::pair<std::string, std::string>> ParseQueryParams(const std::string& query);

// The bytes of a whole answer: status line, our headers, blank line, content
// (without the content when the request was HEAD).
std::string SerializeHttpResponse(const THttpResponse& response, bool head_request);
// The same without the content: the status line, the headers and the blank
// line that come before it.
std::string SerializeHttpResponseHead(const THttpResponse& response);

class THttpServer {
 public:
  using Handler = std::function<void(const THttpRequest&, THttpResponse&)>;
  // Connection-level failures (client reset, time-out, malformed request).
  // `kind` names the failure class, `message` says what happened.
  using ErrorHandler = std::function<void(const std::string& kind, const std::string& message)>;

  static constexpr int kListenBacklog = 100;
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  // Requests handled at the same time, and requests read whole and waiting
  // for a worker beyond them.
  static constexpr std::size_t kWorkerThreads = 64;
  static constexpr std::size_t kMaxWaitingConnections = 64;
  // Connections whose request is still being read, per listening socket.
  // Together with the busy answers below it stays well inside the usual
  // limit of 1024 open files.
  static constexpr std::size_t kMaxReadingConnections = 512;
  // Room for request bodies across all connections, reserved when a header
  // announces a body (a chunked one reserves the whole body limit) and
  // freed when its connection ends or is closed while being read.
  static constexpr std::size_t kMaxBufferedBodyBytes = 64 * kMaxBodyBytes;
  // Keep-alive is off, so the only idle time of a connection is before its
  // request starts.
  static constexpr int kIdleTimeoutMs = 10000;
  // From the connection's acceptance to the last byte of its request.
  static constexpr int kRequestTimeoutMs = 20000;
  static constexpr int kWriteTimeoutMs = 30000;
  // Connections being given the busy answer at the same time; past them a
  // connection is closed without one.
  static constexpr std::size_t kMaxBusyAnswers = 256;
  // How long a connection that got the busy answer is drained before it is
  // closed, so that an unread rest of its request does not reset the
  // connection before the client has read the answer.
  static constexpr int kBusyLingerMs = 1000;
  // Pause before accepting again when the process is out of descriptors or
  // memory: retrying at once would spin.
  static constexpr int kAcceptRetryMs = 100;

  THttpServer();
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  void SetErrorHandler(ErrorHandler handler) { error_handler_ = std::move(handler); }
  // Port listened on when no binding has been added (80 unless changed).
  void SetDefaultPort(uint16_t port) { default_port_ = port; }
  // Tests shorten the time-outs; set before Activate.
  void SetIdleTimeoutMs(int ms) { idle_timeout_ms_ = ms; }
  void SetRequestTimeoutMs(int ms) { request_timeout_ms_ = ms; }
  // The answer given at once when no worker is free and the line is full
  // (a plain 503 unless set). Set before Activate.
  void SetBusyResponse(THttpResponse response) { busy_response_ = std::move(response); }
  // Tests make the pool small; set before Activate (at least one worker).
  void SetWorkerLimits(std::size_t workers, std::size_t waiting) {
    worker_count_ = workers == 0 ? 1 : workers;
    max_waiting_ = waiting;
  }
  // Tests lower the bound of connections being read (at least one).
  void SetMaxReadingConnections(std::size_t count) { max_reading_ = count == 0 ? 1 : count; }

  void ClearBindings() { bindings_.clear(); }
  // An empty address means every IPv4 address.
  void AddBinding(const std::string& address, uint16_t port) { bindings_.emplace_back(address, port); }

  // Binds and listens on every binding (or the default port) and starts the
  // listener threads. Throws THttpBindError when a socket cannot be bound.
  void Activate();
  // Stops listening, closes open connections and waits for the workers.
  // `pump` is called while waiting, so that a handler blocked in a hand-off
  // to the calling thread can finish.
  void Deactivate(const std::function<void()>& pump = {});
  bool IsActive() const { return active_; }
  // The ports actually listened on (useful when a binding asked for port 0).
  std::vector<uint16_t> ListeningPorts() const;

 private:
  struct Listener;
  struct Connection;
  struct Worker;

  void ListenLoop(Listener* listener);
  // Takes a connection whose request has been read for a worker; false when
  // the pool and its line are full.
  bool Admit(const std::shared_ptr<Connection>& connection);
  void WorkerLoop(Worker* self);
  // Runs the handler for a request read whole; on a worker.
  void Serve(const std::shared_ptr<Connection>& connection, Worker* self);
  // With connections_mutex_ held: the worker joins the idle ones, where
  // Admit hands it the next connection.
  void ListIdle(Worker* self);
  void ReportError(const std::string& kind, const std::string& message);

  Handler handler_;
  ErrorHandler error_handler_;
  uint16_t default_port_ = 80;
  int idle_timeout_ms_ = kIdleTimeoutMs;
  int request_timeout_ms_ = kRequestTimeoutMs;
  std::vector<std::pair<std::string, uint16_t>> bindings_;
  bool active_ = false;
  THttpResponse busy_response_;
  std::string busy_bytes_;  // busy_response_ as sent, made by Activate
  std::size_t worker_count_ = kWorkerThreads;
  std::size_t max_waiting_ = kMaxWaitingConnections;
  std::size_t max_reading_ = kMaxReadingConnections;

  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Worker>> workers_;

  // The idle workers and the line of requests waiting for one.
  std::mutex connections_mutex_;
  std::condition_variable connections_cv_;  // a worker has ended
  // The worker idle for the shortest time is last and takes the next
  // request: under a light load the same few workers (and their memory)
  // serve everything instead of all of them in turn.
  std::vector<Worker*> idle_workers_;
  std::deque<std::shared_ptr<Connection>> waiting_;
  std::size_t running_workers_ = 0;
  std::atomic<std::size_t> busy_answers_{0};
  std::atomic<std::size_t> body_bytes_reserved_{0};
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
