#include "service/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/raw_http_client.h"

namespace brevanto {
namespace {

using test::HttpRequest;
using test::SendRaw;

// A client socket that sends now and reads later, or ends its sending side
// early; every read gives what arrived until the server closed.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{20, 0};  // a server that never answers fails the test, not the run
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void EndSending() { ::shutdown(fd_, SHUT_WR); }
  test::RawHttpAnswer ReadAll() {
    std::string raw;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    return test::ParseRawAnswer(raw);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A handler that answers every path with the path, except "/slow", which it
// holds until released: a worker kept busy on demand.
class TSlowGate {
 public:
  void Serve(const THttpRequest& rq, THttpResponse& rs) {
    if (rq.path == "/slow") {
      std::unique_lock<std::mutex> lock(m_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    rs.content = rq.path;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    server_.AddBinding("127.0.0.1", 0);
    server_.SetErrorHandler([this](const std::string& kind, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(kind);
    });
    server_.Activate();
    port_ = server_.ListeningPorts().at(0);
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  std::mutex mutex_;
  std::vector<std::string> errors_;
  uint16_t port_ = 0;
  THttpServer server_;  // last: its threads report into the members above
};

TEST_F(HttpServerTest, HandsTheRequestOverAsSent) {
  THttpRequest seen;
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) {
    seen = rq;
    rs.status = 200;
    rs.reason = "OK";
    rs.content_type = "application/json";
    rs.content = "{}";
  });
  StartServer();
  const auto answer = SendRaw(port_,
                              "GET //Ping%2F/?pin=12%2034&x=a+b HTTP/1.1\r\n"
                              "Host: example:1\r\n"
                              "X-Spaced:   two  blanks \r\n"
                              "Accept: */*\r\n"
                              "\r\n");
  ASSERT_TRUE(answer.ok) << answer.raw;
  EXPECT_EQ(answer.raw,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "//Ping%2F/?pin=12%2034&x=a+b");
  EXPECT_EQ(seen.path, "//Ping%2F/");
  EXPECT_EQ(seen.query, "pin=12%2034&x=a+b");
  EXPECT_EQ(seen.remote_ip, "127.0.0.1");
  EXPECT_EQ(seen.Header("host"), "example:1");
  ASSERT_EQ(seen.header_lines.size(), 3u);
  EXPECT_EQ(seen.header_lines[0], "Host: example:1");
  EXPECT_EQ(seen.header_lines[1], "X-Spaced:   two  blanks ");
  EXPECT_EQ(seen.header_lines[2], "Accept: */*");
  EXPECT_FALSE(seen.has_body);
}

TEST_F(HttpServerTest, WritesTheReasonPhraseVerbatimEvenWhenEmpty) {
  server_.SetHandler([&](const THttpRequest&, THttpResponse& rs) {
    rs.status = 404;
    rs.reason = "";
    rs.content = "x";
  });
  StartServer();
  const auto answer = HttpRequest(port_, "GET", "/nothing");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 404 ");
  EXPECT_EQ(answer.raw.substr(0, 15), "HTTP/1.1 404 \r\n");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_EQ(answer.body, "x");
}

TEST_F(HttpServerTest, HeadGetsHeadersWithoutBody) {
  std::string method;
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) {
    method = rq.method;
    rs.status = 400;
    rs.reason = "Bad Request";
    rs.content = "{\"a\":1}";
  });
  StartServer();
  const auto answer = HttpRequest(port_, "HEAD", "/Ping");
  EXPECT_EQ(method, "HEAD");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer.Header("Content-Length"), "7");
  EXPECT_EQ(answer.body, "");
}

TEST_F(HttpServerTest, PostBodyReachesTheHandler) {
  THttpRequest seen;
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) {
    seen = rq;
    rs.content = rq.body;
  });
  StartServer();
  const std::string body = "{\"pin\":\"7391\",\"text\":\"" + std::string(5000, 'x') + "\"}";
  const auto answer = HttpRequest(port_, "POST", "/SaveOperator", body, {"Expect: 100-continue"});
  EXPECT_EQ(seen.method, "POST");
  EXPECT_TRUE(seen.has_body);
  EXPECT_EQ(seen.body, body);
  // The interim answer comes first, then the real one.
  EXPECT_EQ(answer.status_line, "HTTP/1.1 100 Continue");
  EXPECT_NE(answer.raw.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, OtherMethodsNeverReachTheHandler) {
  std::atomic<int> calls{0};
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) { ++calls; });
  StartServer();
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "get"}) {
    const auto answer = HttpRequest(port_, method, "/Ping");
    EXPECT_EQ(answer.status, 501) << method;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServerTest, RefusesBodiesAboveTheLimit) {
  std::atomic<int> calls{0};
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) { ++calls; });
  StartServer();
  // Announced too large: refused before any body byte is read.
  auto answer = SendRaw(port_, "POST /Ping HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(answer.status, 413);
  // Chunked, growing past the limit while it is read.
  std::string chunked = "POST /Ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 * 1024, 'a');
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  answer = SendRaw(port_, chunked);
  EXPECT_EQ(answer.status, 413);
  // Exactly at the limit is accepted.
  answer = HttpRequest(port_, "POST", "/Ping", std::string(THttpServer::kMaxBodyBytes, 'b'));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServerTest, MalformedRequestGetsBadRequest) {
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) {});
  StartServer();
  const auto answer = SendRaw(port_, "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(answer.status, 400);
}

// Whatever breaks the framing of a request gets a 4xx answer, never a
// silently closed connection.
TEST_F(HttpServerTest, MalformedBodiesAndTruncatedRequestsGetBadRequest) {
  std::atomic<int> calls{0};
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) { ++calls; });
  StartServer();
  const std::string chunked = "POST /Ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool end_sending;  // the client ends its side after the bytes
  } cases[] = {
      {"chunk size that is no number", chunked + "zz\r\nabc\r\n0\r\n\r\n", false},
      {"chunk data longer than its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n", false},
      {"chunk size beyond 64 bits", chunked + "1ffffffffffffffff\r\nabc\r\n0\r\n\r\n", false},
      {"chunk extension with a control byte", chunked + "3;\x01\r\nabc\r\n0\r\n\r\n", false},
      {"chunked body cut off by the client", chunked + "a\r\nabc", true},
      {"fixed-length body cut off by the client",
       "POST /Ping HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", true},
      {"header cut off by the client", "POST /Ping HTTP/1.1\r\nHost: h\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(c.bytes);
    if (c.end_sending) client.EndSending();
    const auto answer = client.ReadAll();
    EXPECT_EQ(answer.status, 400) << answer.raw;
  }
  EXPECT_EQ(calls.load(), 0);
}

// One worker and no waiting place: while the worker serves one client, the
// next is answered at once with the busy answer; afterwards the server
// serves again.
TEST_F(HttpServerTest, PastThePoolAndItsLineAConnectionGetsTheBusyAnswerAtOnce) {
  TSlowGate gate;
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { gate.Serve(rq, rs); });
  THttpResponse busy;
  busy.status = 503;
  busy.reason = "Service Unavailable";
  busy.content_type = "application/json";
  busy.content = "{\"busy\":true}";
  server_.SetBusyResponse(busy);
  server_.SetWorkerLimits(1, 0);
  StartServer();

  auto slow = std::async(std::launch::async, [&] { return HttpRequest(port_, "GET", "/slow"); });
  ASSERT_TRUE(gate.WaitEntered());
  // The request is sent but not read by the server: the answer still
  // arrives whole.
  const auto refused = HttpRequest(port_, "POST", "/Ping", std::string(10000, 'x'));
  EXPECT_EQ(refused.raw, SerializeHttpResponse(busy, false));
  gate.Release();
  EXPECT_EQ(slow.get().body, "/slow");
  // The worker is free again once it has seen the slow connection end,
  // which may come a moment after its client has the answer.
  std::string again;
  for (int i = 0; i < 500 && again != "/again"; ++i) {
    again = HttpRequest(port_, "GET", "/again").body;
    if (again != "/again") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(again, "/again");
  bool reported = false;
  for (const auto& e : Errors()) reported = reported || e == "EHttpBusy";
  EXPECT_TRUE(reported);
}

// A connection that finds every worker busy waits in the line while there
// is room, and is served in its turn.
TEST_F(HttpServerTest, ConnectionsWaitInTheLineUpToItsLengthThenGetTheBusyAnswer) {
  TSlowGate gate;
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { gate.Serve(rq, rs); });
  server_.SetWorkerLimits(1, 1);
  StartServer();

  auto slow = std::async(std::launch::async, [&] { return HttpRequest(port_, "GET", "/slow"); });
  ASSERT_TRUE(gate.WaitEntered());
  // Accepted in the order they connect: the first waits, the second finds
  // the line full.
  RawClient waiting(port_);
  waiting.Send("GET /waiting HTTP/1.1\r\nHost: h\r\n\r\n");
  RawClient refused(port_);
  refused.Send("GET /refused HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto refused_answer = refused.ReadAll();
  EXPECT_EQ(refused_answer.status, 503);
  EXPECT_EQ(refused_answer.status_line, "HTTP/1.1 503 Service Unavailable");
  gate.Release();
  EXPECT_EQ(slow.get().body, "/slow");
  EXPECT_EQ(waiting.ReadAll().body, "/waiting");
}

TEST_F(HttpServerTest, SilentConnectionIsClosedAfterTheReadTimeout) {
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) {});
  server_.SetReadTimeoutMs(200);
  StartServer();
  // The client would wait 20 s; the server closes first and sends nothing.
  const auto answer = SendRaw(port_, "", 20000);
  EXPECT_TRUE(answer.raw.empty());
  bool timed_out = false;
  for (int i = 0; i < 100 && !timed_out; ++i) {
    for (const auto& e : Errors()) timed_out = timed_out || e == "EHttpReadTimeout";
    if (!timed_out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(timed_out);
}

TEST_F(HttpServerTest, HandlerExceptionGivesInternalServerError) {
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) { throw std::runtime_error("boom"); });
  StartServer();
  const auto answer = HttpRequest(port_, "GET", "/Ping");
  EXPECT_EQ(answer.status, 500);
}

TEST_F(HttpServerTest, ServesConnectionsInParallel) {
  // Two requests that each wait for the other can only both finish when
  // each has a worker of its own.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  server_.SetHandler([&](const THttpRequest&, THttpResponse& rs) {
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    const bool both = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    rs.content = both ? "both" : "alone";
  });
  StartServer();
  auto a = std::async(std::launch::async, [&] { return HttpRequest(port_, "GET", "/a"); });
  auto b = std::async(std::launch::async, [&] { return HttpRequest(port_, "GET", "/b"); });
  EXPECT_EQ(a.get().body, "both");
  EXPECT_EQ(b.get().body, "both");
}

TEST_F(HttpServerTest, DeactivateWaitsForRunningRequestsWhilePumping) {
  // A handler blocked until the deactivating thread pumps: the pump must run
  // while Deactivate waits, or both would hang.
  std::atomic<bool> pumped{false};
  std::promise<void> entered;
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) {
    entered.set_value();
    while (!pumped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  StartServer();
  auto client = std::async(std::launch::async, [&] { return HttpRequest(port_, "GET", "/slow"); });
  entered.get_future().wait();
  server_.Deactivate([&] { pumped = true; });
  EXPECT_FALSE(server_.IsActive());
  client.get();
  // Nothing listens any more.
  EXPECT_FALSE(HttpRequest(port_, "GET", "/Ping").ok);
}

TEST(HttpServerBind, PortInUseRaisesBindError) {
  THttpServer first;
  first.AddBinding("127.0.0.1", 0);
  first.Activate();
  THttpServer second;
  second.AddBinding("", first.ListeningPorts().at(0));
  EXPECT_THROW(second.Activate(), THttpBindError);
  EXPECT_FALSE(second.IsActive());
}

TEST(HttpQuery, ParsesFormEncodedParametersInOrder) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    P expected;
  } cases[] = {
      {"", {}},
      {"pin=1&pin=2", {{"pin", "1"}, {"pin", "2"}}},
      {"a=x+y%21&b", {{"a", "x y!"}, {"b", ""}}},
      {"a=%zz&&c=%4", {{"a", "%zz"}, {"c", "%4"}}},
      {"k%3D=v=w", {{"k=", "v=w"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQueryParams(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace brevanto
