// An HTTPS server on 127.0.0.1 for tests of certificate checks.
//
// At start it makes its keys and certificates with OpenSSL: a test
// certificate authority (written to a temporary PEM file that a client may
// be told to trust) and a server certificate, either signed by that
// authority or self-signed. It serves one connection at a time, answers
// every request with 200 and a small JSON body, and counts handshakes.
#ifndef BREVANTO_TESTS_SUPPORT_LOOPBACK_TLS_SERVER_H_
#define BREVANTO_TESTS_SUPPORT_LOOPBACK_TLS_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http_server.h"

namespace brevanto_test {

struct TTLSServerOptions {
  // Self-signed server certificate instead of one from the test authority.
  bool SelfSigned = false;
  // Subject alternative names of the server certificate.
  std::string AltNames = "IP:127.0.0.1,DNS:localhost";
  // Validity window relative to now, in seconds.
  long NotBeforeOffset = -3600;
  long NotAfterOffset = 24 * 3600;
  // Highest protocol version the server speaks (TLS1_1_VERSION, ...); 0 for
  // the library's highest.
  int MaxVersion = 0;
};

class TLoopbackTLSServer {
 public:
  explicit TLoopbackTLSServer(const TTLSServerOptions& Options = {});
  ~TLoopbackTLSServer();
  TLoopbackTLSServer(const TLoopbackTLSServer&) = delete;
  TLoopbackTLSServer& operator=(const TLoopbackTLSServer&) = delete;

  uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by Path.
  std::string URL(const std::string& Path = "/") const;
  // PEM file of the test authority (removed with the server).
  const std::string& AuthorityFile() const { return authority_file_; }

  int HandshakesCompleted() const { return completed_; }
  int HandshakesFailed() const { return failed_; }
  // Protocol version (TLS1_2_VERSION, ...) of the last completed handshake.
  int LastVersion() const { return last_version_; }
  std::vector<TRecordedHTTPRequest> Requests() const;

 private:
  struct TState;
  void Run();
  void Serve(int fd);

  std::unique_ptr<TState> state_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string authority_file_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> completed_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> last_version_{0};
  mutable std::mutex mu_;
  std::vector<TRecordedHTTPRequest> requests_;
  std::thread thread_;
};

}  // namespace brevanto_test

#endif  // BREVANTO_TESTS_SUPPORT_LOOPBACK_TLS_SERVER_H_
