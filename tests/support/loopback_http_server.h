// A tiny HTTP/1.1 server on 127.0.0.1 for tests of outbound HTTP clients.
//
// It listens on a free port, serves one connection at a time, reads one
// request (head and Content-Length body), records it, answers with what the
// handler returns and closes the connection. A handler may ask for a delay
// before the answer or for no answer at all; either ends early when the
// server stops.
#ifndef BREVANTO_TESTS_SUPPORT_LOOPBACK_HTTP_SERVER_H_
#define BREVANTO_TESTS_SUPPORT_LOOPBACK_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevanto_test {

struct TRecordedHTTPRequest {
  std::string Method;
  std::string Target;  // as sent: path and query, not decoded
  std::vector<std::pair<std::string, std::string>> Headers;  // arrival order
  std::string Body;

  // The value of the first header named Name (ASCII case ignored), or "".
  std::string Header(const std::string& Name) const;
  // How many headers are named Name (ASCII case ignored).
  int HeaderCount(const std::string& Name) const;
};

struct TScriptedHTTPResponse {
  // The whole status line without CR LF, e.g. "HTTP/1.1 200 OK".
  std::string StatusLine = "HTTP/1.1 200 OK";
  std::vector<std::pair<std::string, std::string>> Headers = {
      {"Content-Type", "application/json"}};
  std::string Body;
  int DelayMs = 0;         // wait this long before answering
  bool NeverAnswer = false;  // keep the connection open without answering
  bool SlowBody = false;   // send the body one byte per DelayMs
};

class TLoopbackHTTPServer {
 public:
  using THandler =
      std::function<TScriptedHTTPResponse(const TRecordedHTTPRequest&)>;

  // Starts listening at once; answers 200 with an empty JSON object until a
  // handler is set.
  TLoopbackHTTPServer();
  ~TLoopbackHTTPServer();
  TLoopbackHTTPServer(const TLoopbackHTTPServer&) = delete;
  TLoopbackHTTPServer& operator=(const TLoopbackHTTPServer&) = delete;

  void SetHandler(THandler Handler);
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by Path.
  std::string URL(const std::string& Path = "/") const;

  std::vector<TRecordedHTTPRequest> Requests() const;
  // Stops accepting and ends a pending delay; idempotent.
  void Stop();

 private:
  void Run();
  void Serve(int fd);
  bool WaitUnlessStopping(int ms);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  THandler handler_;
  std::vector<TRecordedHTTPRequest> requests_;
  std::thread thread_;
};

// Reads one HTTP request (head and Content-Length body) from a byte source.
// Read(buf, n) returns the bytes read, 0 at end or -1 on error. Returns false
// when the peer closed or failed before a whole request arrived.
bool ReadHTTPRequest(const std::function<long(char*, size_t)>& Read,
                     TRecordedHTTPRequest& Request);

// The bytes of a response: status line, headers, Content-Length,
// "Connection: close", then the body.
std::string FormatHTTPResponse(const TScriptedHTTPResponse& Response);

}  // namespace brevanto_test

#endif  // BREVANTO_TESTS_SUPPORT_LOOPBACK_HTTP_SERVER_H_
