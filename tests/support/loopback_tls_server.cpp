/*
 * Serves HTTPS on a loopback port using keys and certificates made fresh for each server, so tests
 * can check how clients verify certificates. The constructor builds a P-256 test authority and a
 * server certificate, writes the authority to a temporary PEM file, configures one shared SSL
 * context, binds the port and only then starts the thread running Run. Run accepts one connection
 * at a time and hands it to Serve. Serve does the handshake, counts it, reads one request, records
 * it under mu_ and sends a fixed JSON answer. The destructor stops and joins that thread before
 * closing the socket and deleting the file.
 */
#include "tests/support/loopback_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace brevanto_test {

namespace {

// These deleters let unique_ptr free each OpenSSL object on every exit, including when Check
// throws halfway through setup.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// In the constructor a throw abandons construction before the serving thread exists; inside Serve
// it is caught by Run.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS server: ") + what);
}

PKey NewKey() {
  // EVP_EC_gen makes a key on the named curve P-256, which keeps the test setup fast.
  PKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");
  return key;
}

// The context names both issuer and subject, so values such as "hash" and "keyid" are computed
// from their public keys; X509_add_ext copies the extension, so the local one is freed whether or
// not adding worked.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "bad certificate extension");
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  Check(added == 1, "cannot add certificate extension");
}

// A certificate for Key with common name Name, signed by IssuerKey; Issuer
// null means self-signed.
Cert MakeCert(EVP_PKEY* Key, const std::string& Name, X509* Issuer,
              EVP_PKEY* IssuerKey, bool IsAuthority,
              const std::string& AltNames, long NotBefore, long NotAfter) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new failed");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  // Each certificate made in the process gets the next serial: the first gets 2, the second 3.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Times are now plus the offset in seconds, so -3600 makes the certificate valid from an hour
  // ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), NotBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), NotAfter);
  X509_set_pubkey(cert.get(), Key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(Name.c_str()),
                             -1, -1, 0);
  // For a self-signed certificate the issuer name is its own subject, and the extension context
  // uses the certificate as its own issuer.
  X509* issuer = Issuer != nullptr ? Issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (IsAuthority) {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    // Only a certificate with a separate issuer points at that issuer's subject key identifier.
    if (Issuer != nullptr) {
      AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    }
    AddExtension(cert.get(), issuer, NID_subject_alt_name, AltNames);
  }
  // For a self-signed certificate the caller passes the certificate's own key as IssuerKey.
  Check(X509_sign(cert.get(), IssuerKey, EVP_sha256()) > 0, "signing failed");
  return cert;
}

}  // namespace

// The OpenSSL objects stay behind a pointer, so the header names none of their types.
struct TLoopbackTLSServer::TState {
  PKey authority_key;
  Cert authority;
  PKey server_key;
  Cert server;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

TLoopbackTLSServer::TLoopbackTLSServer(const TTLSServerOptions& Options)
    : state_(std::make_unique<TState>()) {
  TState& s = *state_;
  // A client that hangs up early must not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // The authority is made even for a self-signed server, so AuthorityFile exists in both modes.
  s.authority_key = NewKey();
  s.authority = MakeCert(s.authority_key.get(), "Brevanto Test Authority",
                         nullptr, s.authority_key.get(), true, "", -3600,
                         24 * 3600);
  s.server_key = NewKey();
  if (Options.SelfSigned) {
    s.server = MakeCert(s.server_key.get(), "127.0.0.1", nullptr,
                        s.server_key.get(), false, Options.AltNames,
                        Options.NotBeforeOffset, Options.NotAfterOffset);
  } else {
    s.server = MakeCert(s.server_key.get(), "127.0.0.1", s.authority.get(),
                        s.authority_key.get(), false, Options.AltNames,
                        Options.NotBeforeOffset, Options.NotAfterOffset);
  }

  // mkstemp creates the file exclusively and writes the chosen name into path, so the name is
  // copied only afterwards.
  char path[] = "/tmp/brevanto-test-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  Check(fd >= 0, "cannot create the authority file");
  FILE* f = ::fdopen(fd, "w");
  // When fdopen fails the descriptor is closed by hand; otherwise fclose closes it.
  if (f == nullptr) ::close(fd);
  Check(f != nullptr, "cannot open the authority file");
  const bool written = PEM_write_X509(f, s.authority.get()) == 1;
  std::fclose(f);
  authority_file_ = path;
  Check(written, "cannot write the authority file");

  s.ctx.reset(SSL_CTX_new(TLS_server_method()));
  Check(s.ctx != nullptr, "SSL_CTX_new failed");
  if (Options.MaxVersion != 0) {
    // Old protocol versions are off at the default security level.
    SSL_CTX_set_security_level(s.ctx.get(), 0);
    // Zero sets the lowest version the library supports, so with MaxVersion also set, an old
    // version such as TLS 1.1 can be negotiated.
    SSL_CTX_set_min_proto_version(s.ctx.get(), 0);
    SSL_CTX_set_max_proto_version(s.ctx.get(), Options.MaxVersion);
  }
  Check(SSL_CTX_use_certificate(s.ctx.get(), s.server.get()) == 1,
        "cannot use the certificate");
  Check(SSL_CTX_use_PrivateKey(s.ctx.get(), s.server_key.get()) == 1,
        "cannot use the key");

  // Binding port 0 lets the system pick a free port, and getsockname then reads it back into addr.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(listen_fd_ >= 0, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listen_fd_, 16) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after everything it reads is ready.
  thread_ = std::thread([this] { Run(); });
}

TLoopbackTLSServer::~TLoopbackTLSServer() {
  // Run checks stopping_ at least every 20 ms between connections; the listening socket is closed
  // only after the join, so Run never polls a closed descriptor.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!authority_file_.empty()) std::remove(authority_file_.c_str());
}

std::string TLoopbackTLSServer::URL(const std::string& Path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + Path;
}

std::vector<TRecordedHTTPRequest> TLoopbackTLSServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TLoopbackTLSServer::Run() {
  try {
    while (!stopping_) {
      // A short poll instead of a blocking accept lets the loop notice stopping_.
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that stops talking must not hold the server for long.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

void TLoopbackTLSServer::Serve(int fd) {
  // Each connection gets its own SSL object from the shared context, freed on every return.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(state_->ctx.get()));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);
  // A rejected certificate or protocol version ends the handshake here; a successful handshake
  // counts even if no request follows.
  if (SSL_accept(ssl.get()) != 1) {
    ++failed_;
    return;
  }
  ++completed_;
  last_version_ = SSL_version(ssl.get());

  TRecordedHTTPRequest request;
  SSL* raw = ssl.get();
  // SSL_read returns a positive count, or zero or less on close or error, which ReadHTTPRequest
  // takes as the end of input.
  const bool complete = ReadHTTPRequest(
      [raw](char* buf, size_t n) -> long {
        return static_cast<long>(SSL_read(raw, buf, static_cast<int>(n)));
      },
      request);
  // An incomplete request is neither recorded nor answered.
  if (!complete) return;
  {
    // The lock is needed because the test thread copies requests_ through Requests.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  TScriptedHTTPResponse response;
  response.Body = "{\"secure\":true}";
  const std::string bytes = FormatHTTPResponse(response);
  // The write result is ignored; SSL_shutdown sends close_notify before Run closes the socket.
  SSL_write(raw, bytes.data(), static_cast<int>(bytes.size()));
  SSL_shutdown(raw);
}

}  // namespace brevanto_test
