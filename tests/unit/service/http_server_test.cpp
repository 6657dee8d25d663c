#include "service/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/support/raw_http_client.h"

namespace brevanto {
namespace {

using test::HttpRequest;
using test::SendRaw;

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
  // every connection has its own thread.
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
