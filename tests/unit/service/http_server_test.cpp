#include "service/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Sends what the socket takes within `seconds`; 0 once the server has
  // closed the connection or stopped reading.
  std::size_t SendSome(const std::string& bytes, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  void EndSending() { ::shutdown(fd_, SHUT_WR); }
  // True once the server has closed the connection without sending a byte.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  // Closed, or closed within a second.
  bool ClosedSoon() {
    for (int i = 0; i < 100; ++i) {
      if (Closed()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Closed();
  }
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
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    rs.content = rq.path;
  }
  // Until `count` requests are held.
  bool WaitEntered(std::size_t count = 1) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= count; });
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
  std::size_t entered_ = 0;
  bool released_ = false;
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
  // A failure of this kind has been reported, or is within a second.
  bool ReportedSoon(const std::string& kind) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& e : Errors()) {
        if (e == kind) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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

// Work the handler leaves for after the answer (the log line of a long
// answer) sees the very content sent, and runs while the client already
// reads the answer: the client does not wait for it.
TEST_F(HttpServerTest, WorkAfterSendingSeesTheContentAndDoesNotHoldTheAnswer) {
  const std::string long_content(3 * 1024 * 1024, 'x');
  std::mutex m;
  std::condition_variable cv;
  bool received = false;
  std::vector<std::string> seen;
  bool waited_for_the_client = false;
  server_.SetHandler([&](const THttpRequest&, THttpResponse& rs) {
    rs.content = long_content;
    rs.after_sent = [&](const std::string& content) {
      std::unique_lock<std::mutex> lock(m);
      seen.push_back(content);
      waited_for_the_client = cv.wait_for(lock, std::chrono::seconds(10), [&] { return received; });
    };
  });
  StartServer();
  const auto answer = HttpRequest(port_, "GET", "/List");
  {
    std::lock_guard<std::mutex> lock(m);
    received = true;
  }
  cv.notify_all();
  EXPECT_EQ(answer.body.size(), long_content.size());
  EXPECT_TRUE(answer.body == long_content);
  // HEAD sends no content, but the work after it still sees it.
  const auto head = HttpRequest(port_, "HEAD", "/List");
  EXPECT_EQ(head.body, "");
  server_.Deactivate([] {});
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] == long_content);
  EXPECT_TRUE(seen[1] == long_content);
  EXPECT_TRUE(waited_for_the_client);
}

// The answer leaves partly from the worker and partly from the listener's
// thread when the socket does not take it at once: whatever the split, the
// client gets every byte in order, also when it starts reading late.
TEST_F(HttpServerTest, AnswersOfAnySizeArriveByteForByte) {
  const std::size_t sizes[] = {0, 1, 1000, 200 * 1000, 3 * 1024 * 1024 + 7};
  server_.SetHandler([](const THttpRequest& rq, THttpResponse& rs) {
    const std::size_t size = std::stoul(rq.path.substr(1));
    rs.content.resize(size);
    for (std::size_t i = 0; i < size; ++i) rs.content[i] = static_cast<char>('a' + i % 23 + i / 100003 % 3);
  });
  StartServer();
  for (const std::size_t size : sizes) {
    std::string expected(size, '\0');
    for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>('a' + i % 23 + i / 100003 % 3);
    for (const bool late : {false, true}) {
      RawClient client(port_);
      ASSERT_TRUE(client.connected());
      client.Send("GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      if (late) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto answer = client.ReadAll();
      EXPECT_EQ(answer.status, 200) << size;
      EXPECT_EQ(answer.body.size(), size) << (late ? "late " : "") << size;
      EXPECT_TRUE(answer.body == expected) << (late ? "late " : "") << size;
    }
  }
  EXPECT_TRUE(Errors().empty());
}

// Whichever thread closes a connection (the worker, when the whole answer
// went out at once; the listener's thread, when it sent the rest), every
// connection ends with its descriptor given back: a server that kept one
// per answer would run out of them within a day of receipts.
TEST_F(HttpServerTest, EveryConnectionIsClosedOnceItsAnswerIsOut) {
  const auto open_descriptors = [] {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
  };
  server_.SetHandler([](const THttpRequest& rq, THttpResponse& rs) {
    rs.content.assign(rq.path == "/long" ? 3 * 1024 * 1024 : 100, 'x');
  });
  StartServer();
  const int before = open_descriptors();
  for (int i = 0; i < 60; ++i) {
    const char* path = i % 10 == 9 ? "/long" : "/short";
    for (const char* method : {"GET", "HEAD"}) {
      RawClient client(port_);
      ASSERT_TRUE(client.connected());
      client.Send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      // Read to the end: the server has closed its side.
      const auto answer = client.ReadAll();
      ASSERT_EQ(answer.status, 200) << method << " " << path;
      EXPECT_EQ(answer.body.size(), std::string(method) == "HEAD" ? 0u : (i % 10 == 9 ? 3u * 1024 * 1024 : 100u));
    }
  }
  // The listener's thread may close its last ones a moment after their
  // clients have read them.
  int after = open_descriptors();
  for (int i = 0; i < 500 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = open_descriptors();
  }
  EXPECT_EQ(after, before);
  EXPECT_TRUE(Errors().empty());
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
      // Answered at once, not after the read time-out.
      {"lines ended by LF alone", "POST /Ping HTTP/1.1\nHost: h\n\n", false},
      {"one header line ended by LF alone", "GET /Ping HTTP/1.1\r\nHost: h\nAccept: */*\r\n\r\n", false},
      {"blank line of LF alone", "GET /Ping HTTP/1.1\r\nHost: h\r\n\n", false},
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
  // The request carries a body: the answer arrives whole all the same.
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
  EXPECT_TRUE(ReportedSoon("EHttpBusy"));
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
  // Lined up in the order their requests arrive: the first waits, the
  // second finds the line full.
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

// A worker is taken only by a request that has arrived whole: silent
// clients, and clients still trickling their header or body, leave the one
// worker free for a request that is complete.
TEST_F(HttpServerTest, IdleAndTricklingClientsHoldNoWorker) {
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { rs.content = rq.path; });
  server_.SetWorkerLimits(1, 0);
  StartServer();
  RawClient silent_a(port_), silent_b(port_), half_header(port_), half_body(port_);
  half_header.Send("POST /half HTTP/1.1\r\nHost: h\r\n");
  half_body.Send("POST /half HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  for (int i = 0; i < 3; ++i) {
    const auto answer = HttpRequest(port_, "GET", "/whole");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body, "/whole");
  }
  // The trickling request is served once it is whole.
  half_body.Send("defghij");
  EXPECT_EQ(half_body.ReadAll().body, "/half");
}

// One worker and no line: a client that sends its requests one after
// another is never refused, neither right after the server starts nor right
// after its previous answer arrives.
TEST_F(HttpServerTest, OneWorkerServesRequestsSentOneAfterAnotherWithoutBusyAnswers) {
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { rs.content = rq.path; });
  server_.SetWorkerLimits(1, 0);
  StartServer();
  int refused = 0;
  for (int start = 0; start < 50; ++start) {
    if (start > 0) {
      server_.Deactivate([] {});
      server_.Activate();
      port_ = server_.ListeningPorts().at(0);
    }
    for (int i = 0; i < 40; ++i) {
      if (HttpRequest(port_, "GET", "/next").status != 200) ++refused;
    }
  }
  EXPECT_EQ(refused, 0);
}

// A connection must start its request within the idle time-out and deliver
// all of it within the request time-out, however steadily it trickles; it
// is then closed without an answer.
TEST_F(HttpServerTest, IdleAndTrickledConnectionsAreClosedAtTheirDeadlines) {
  server_.SetHandler([&](const THttpRequest&, THttpResponse&) {});
  server_.SetIdleTimeoutMs(200);
  server_.SetRequestTimeoutMs(800);
  StartServer();
  const std::string request = "POST /Ping HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
  struct Case {
    const char* what;
    std::size_t sent_at_once;  // then a byte every 20 ms until closed
    bool trickle;
    int min_ms;  // the deadline that applies
  } cases[] = {
      {"silent", 0, false, 200},
      {"trickling its header", 0, true, 800},
      {"trickling its body", request.find("\r\n\r\n") + 4, true, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(request.substr(0, c.sent_at_once));
    std::size_t sent = c.sent_at_once;
    while (c.trickle && sent < request.size() && !client.Closed()) {
      client.Send(request.substr(sent++, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto answer = client.ReadAll();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(answer.raw.empty()) << answer.raw;
    EXPECT_LT(sent, request.size());
    EXPECT_GE(took.count(), c.min_ms - 20);
    EXPECT_LT(took.count(), c.min_ms + 3000);
  }
  EXPECT_TRUE(ReportedSoon("EHttpReadTimeout"));
}

// Past the bound of connections being read, the one read the longest is
// closed to make room, so a newcomer with a whole request is always read.
TEST_F(HttpServerTest, PastTheReadingBoundTheOldestUnfinishedConnectionMakesRoom) {
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { rs.content = rq.path; });
  server_.SetMaxReadingConnections(2);
  StartServer();
  RawClient oldest(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawClient younger(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto answer = HttpRequest(port_, "GET", "/newcomer");
  EXPECT_EQ(answer.body, "/newcomer") << answer.raw;
  EXPECT_TRUE(oldest.ClosedSoon());
  EXPECT_FALSE(younger.Closed());
  younger.Send("GET /younger HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(younger.ReadAll().body, "/younger");
}

// Bodies share a bounded room, reserved from their announced length. Bodies
// announced and then not sent must not keep it from a till: as past the
// bound of connections, the one read the longest is closed to make room.
TEST_F(HttpServerTest, BodiesAnnouncedAndNotSentGiveTheirRoomToANewBody) {
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { rs.content = rq.path + rq.body; });
  StartServer();
  const std::string announce = "POST /held HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                               std::to_string(THttpServer::kMaxBodyBytes) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> holders;
  for (std::size_t i = 0; i < THttpServer::kMaxBufferedBodyBytes / THttpServer::kMaxBodyBytes; ++i) {
    holders.push_back(std::make_unique<RawClient>(port_));
    holders.back()->Send(announce);
    // Read in the order sent, so that the first is the oldest.
    if (i == 0) {
      EXPECT_EQ(HttpRequest(port_, "GET", "/get").body, "/get");
    }
  }
  // Every holder's header has been read once a later request is answered.
  EXPECT_EQ(HttpRequest(port_, "GET", "/get").body, "/get");
  const auto till = HttpRequest(port_, "POST", "/TradeOperation", "{}");
  EXPECT_EQ(till.status, 200) << till.raw;
  EXPECT_EQ(till.body, "/TradeOperation{}");
  EXPECT_TRUE(holders.front()->ClosedSoon());
  EXPECT_FALSE(holders.back()->Closed());
  EXPECT_TRUE(ReportedSoon("EHttpReadTimeout"));
}

// Bodies read whole and being served keep their room: a further body gets
// the busy answer at once, and is served once room has come back.
TEST_F(HttpServerTest, BodiesBeyondTheRoomOfThoseBeingServedGetTheBusyAnswer) {
  TSlowGate gate;
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { gate.Serve(rq, rs); });
  constexpr std::size_t kHeld = THttpServer::kMaxBufferedBodyBytes / THttpServer::kMaxBodyBytes;
  server_.SetWorkerLimits(kHeld, 1);
  StartServer();
  const std::string whole = "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                            std::to_string(THttpServer::kMaxBodyBytes) + "\r\n\r\n" +
                            std::string(THttpServer::kMaxBodyBytes, 'x');
  std::vector<std::unique_ptr<RawClient>> served;
  for (std::size_t i = 0; i < kHeld; ++i) {
    served.push_back(std::make_unique<RawClient>(port_));
    served.back()->Send(whole);
  }
  ASSERT_TRUE(gate.WaitEntered(kHeld));
  const auto refused = HttpRequest(port_, "POST", "/small", "{}");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  gate.Release();
  for (auto& client : served) EXPECT_EQ(client->ReadAll().body, "/slow");
  EXPECT_EQ(HttpRequest(port_, "POST", "/small", "{}").body, "/small");
  EXPECT_TRUE(ReportedSoon("EHttpBusy"));
}

// The lines of a chunked body that are no data (a chunk's extensions, the
// trailer fields) are bounded as the header is: a client that sends one
// endless trailer line is refused, not buffered for the whole request
// time-out (at the speed of a shop's network, gigabytes).
TEST_F(HttpServerTest, AnEndlessChunkedTrailerLineIsRefused) {
  server_.SetHandler([&](const THttpRequest& rq, THttpResponse& rs) { rs.content = rq.path; });
  StartServer();
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.Send("POST /Ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: ");
  // Far more than a header and a body may take together.
  constexpr std::size_t kEndless = 16 * (THttpServer::kMaxHeaderBytes + THttpServer::kMaxBodyBytes);
  const std::string block(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < kEndless) {
    const std::size_t n = client.SendSome(block, 5);
    if (n == 0) break;
    sent += n;
  }
  // What the kernel buffers between the two ends is a few megabytes at
  // most: the rest would have been taken by the server.
  EXPECT_LT(sent, kEndless) << "the server took " << sent << " bytes of one trailer line";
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
