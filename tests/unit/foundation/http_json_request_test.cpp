/*
 * Exercises TCustomHTTPRequest in two ways. As an object, it has a JSON form, a URL builder and a
 * POST body generator. As a client, Send drives it against loopback HTTP and TLS servers from the
 * test support code. The fixture's server records each request it receives and handlers script its
 * answers, so tests compare what went on the wire with what the request was told to send. Failures
 * are told apart by the kind carried by EHTTPRequestError, which SendFailure extracts.
 */
#include "foundation/http_json_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tls_server.h"

namespace {

using brevanto_test::TLoopbackHTTPServer;
using brevanto_test::TLoopbackTLSServer;
using brevanto_test::TRecordedHTTPRequest;
using brevanto_test::TScriptedHTTPResponse;
using brevanto_test::TTLSServerOptions;
using TKind = EHTTPRequestError::TKind;

// A port on 127.0.0.1 that nothing listens on.
uint16_t ClosedPort() {
  // Binding with port 0 (addr is zeroed) makes the kernel pick a free port; getsockname reads it
  // back, and the socket is closed without listening, so a connect to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The kind of the EHTTPRequestError that Send raises; fails the test when
// Send succeeds or raises something else.
TKind SendFailure(TCustomHTTPRequest& r, std::string* message = nullptr) {
  try {
    r.Send();
  } catch (const EHTTPRequestError& e) {
    if (message != nullptr) *message = e.what();
    return e.Kind();
  }
  // The Transfer value only lets the function return; ADD_FAILURE has already failed the test.
  ADD_FAILURE() << "Send succeeded";
  return TKind::Transfer;
}

class HTTPJSONRequest : public ::testing::Test {
 protected:
  // A fresh loopback server for every test; tests that set no handler still expect status 200 from
  // it.
  TLoopbackHTTPServer server_;
};

// ---- Creation and JSON form -----------------------------------------------

TEST(HTTPJSONRequestObject, CreateSetsDefaults) {
  TCustomHTTPRequest r("http://127.0.0.1/x", THTTPRequestMethod::Post);
  EXPECT_EQ(r.URL, "http://127.0.0.1/x");
  EXPECT_EQ(r.Method, THTTPRequestMethod::Post);
  // Both time-outs default to 60000 and are in milliseconds, as the "200 ms" message in the
  // ResponseTimeout test shows.
  EXPECT_EQ(r.ConnectionTimeout, 60000);
  EXPECT_EQ(r.ResponseTimeout, 60000);
  EXPECT_FALSE(r.UseProxy);
  EXPECT_EQ(r.Headers.Count(), 0u);
  EXPECT_EQ(r.Params.Count(), 0u);
}

TEST(HTTPJSONRequestObject, CompactJSONForm) {
  TCustomHTTPRequest r("http://h/a", THTTPRequestMethod::Post);
  r.Headers.AddOrSetValue("X-Token", "t1");
  r.Params.AddOrSetValue("id", 5);
  r.Params.AddOrSetValue("name", "n");
  r.Proxy.host = "proxy.local";
  r.Proxy.port = 3128;
  r.Proxy.username = "user";
  r.Proxy.password = "s3cret-pass";
  // Members appear in a fixed order with Method as its number (Post is 1), and the proxy object
  // has no password key even though one is set.
  EXPECT_EQ(r.AsJSON(),
            "{\"Headers\":{\"X-Token\":\"t1\"},\"Method\":1,\"URL\":\"http://h/a\","
            "\"Params\":{\"id\":5,\"name\":\"n\"},\"ConnectionTimeout\":60000,"
            "\"ResponseTimeout\":60000,\"Proxy\":{\"host\":\"proxy.local\","
            "\"port\":3128,\"username\":\"user\"},\"UseProxy\":false}");
}

TEST(HTTPJSONRequestObject, ProxyPasswordNeverWrittenButRead) {
  TCustomHTTPRequest r("http://h/", THTTPRequestMethod::Get);
  r.Proxy.username = "user";
  r.Proxy.password = "s3cret-pass";
  // Both the compact and the indented form are checked, then the JSON object and the proxy written
  // on its own.
  for (bool ident : {false, true}) {
    const std::string text = r.AsJSON(ident);
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
  }
  EXPECT_FALSE(r.AsJSONObject()["Proxy"].contains("password"));
  EXPECT_EQ(ToJSONText(r.Proxy).find("s3cret-pass"), std::string::npos);

  // Reading takes the password, so a configured proxy loads from JSON ...
  TCustomHTTPRequest loaded("", THTTPRequestMethod::Get);
  loaded.AssignFromJSON(std::string(
      "{\"Proxy\":{\"host\":\"p\",\"port\":8080,\"username\":\"u\",\"password\":\"pw\"},"
      "\"UseProxy\":true}"));
  EXPECT_EQ(loaded.Proxy.host, "p");
  EXPECT_EQ(loaded.Proxy.port, 8080);
  EXPECT_EQ(loaded.Proxy.password, "pw");
  EXPECT_TRUE(loaded.UseProxy);
  // ... and a written form read back onto the object keeps the password.
  loaded.AssignFromJSON(loaded.AsJSON());
  EXPECT_EQ(loaded.Proxy.password, "pw");
}

TEST(HTTPJSONRequestObject, RoundTripThroughJSON) {
  TCustomHTTPRequest r("http://h/a?b=1", THTTPRequestMethod::Post);
  r.Headers.AddOrSetValue("A", "1");
  r.Headers.AddOrSetValue("B", "");
  r.Params.AddOrSetValue("f", 1.5);
  r.Params.AddOrSetValue("b", true);
  r.Params.AddOrSetValue("z", nullptr);
  r.ConnectionTimeout = 1500;
  r.ResponseTimeout = 2500;
  r.UseProxy = true;
  r.Proxy.host = "ph";

  TCustomHTTPRequest copy("", THTTPRequestMethod::Get);
  copy.AssignFromJSON(r.AsJSONObject());
  // Comparing the indented texts checks every member the JSON form carries; the lines below
  // confirm that a double param and an empty header value survive.
  EXPECT_EQ(copy.AsJSON(true), r.AsJSON(true));
  EXPECT_EQ(copy.Method, THTTPRequestMethod::Post);
  ASSERT_NE(copy.Params.Find("f"), nullptr);
  EXPECT_EQ(*copy.Params.Find("f"), TJSONValue(1.5));
  ASSERT_NE(copy.Headers.Find("B"), nullptr);
  EXPECT_EQ(*copy.Headers.Find("B"), "");
}

TEST(HTTPJSONRequestObject, BadJSONValuesRaise) {
  TCustomHTTPRequest r("", THTTPRequestMethod::Get);
  // Header values must be strings and Params must be an object, and a time-out of 1e12 does not
  // fit the member; text cut off mid-value raises the parse error instead.
  EXPECT_THROW(r.AssignFromJSON(std::string("{\"Headers\":[1]}")), EJSONError);
  EXPECT_THROW(r.AssignFromJSON(std::string("{\"Headers\":{\"A\":1}}")), EJSONError);
  EXPECT_THROW(r.AssignFromJSON(std::string("{\"Params\":\"x\"}")), EJSONError);
  EXPECT_THROW(r.AssignFromJSON(std::string("{\"ConnectionTimeout\":1e12}")), EJSONError);
  EXPECT_THROW(r.AssignFromJSON(std::string("{\"URL\":")), EJSONParseError);
}

TEST(HTTPJSONRequestObject, DeviceInfoJSON) {
  TDeviceInfo d;
  d.Name = "printer";
  d.Address = "10.0.0.5";
  EXPECT_EQ(d.AsJSON(), "{\"Name\":\"printer\",\"Address\":\"10.0.0.5\"}");
  TDeviceInfo e;
  // Keys match without regard to case, so "name" fills Name, and the absent Address stays empty.
  e.AssignFromJSON(std::string("{\"name\":\"scale\"}"));
  EXPECT_EQ(e.Name, "scale");
  EXPECT_EQ(e.Address, "");
  e.AssignFromJSON(d.AsJSONObject());
  EXPECT_EQ(e.AsJSON(), d.AsJSON());
}

TEST(HTTPJSONRequestObject, DictionaryKeepsOrderAndReplaces) {
  THTTPHeaders h;
  h.AddOrSetValue("b", "1");
  h.AddOrSetValue("a", "2");
  // Setting an existing key replaces its value in place: "b" stays first in iteration order, ahead
  // of "a".
  h.AddOrSetValue("b", "3");
  ASSERT_EQ(h.Count(), 2u);
  EXPECT_EQ(h.begin()->first, "b");
  EXPECT_EQ(*h.Find("b"), "3");
  h.Remove("b");
  EXPECT_FALSE(h.ContainsKey("b"));
  EXPECT_TRUE(h.ContainsKey("a"));
}

// ---- Query and body --------------------------------------------------------

TEST(HTTPJSONRequestObject, GetURLAppendsEncodedParams) {
  struct Case {
    std::string url;
    std::string want;
  };
  // Params follow a '?', or an '&' when a query exists, with no doubled separator when the URL
  // already ends in one, and they go before any '#' fragment; a space becomes %20.
  const Case cases[] = {
      {"http://h/p", "http://h/p?a=1&s=x%20y"},
      {"http://h/p?q=0", "http://h/p?q=0&a=1&s=x%20y"},
      {"http://h/p?", "http://h/p?a=1&s=x%20y"},
      {"http://h/p?q=0&", "http://h/p?q=0&a=1&s=x%20y"},
      {"http://h/p#top", "http://h/p?a=1&s=x%20y#top"},
  };
  for (const auto& c : cases) {
    TCustomHTTPRequest r(c.url, THTTPRequestMethod::Get);
    r.Params.AddOrSetValue("a", 1);
    r.Params.AddOrSetValue("s", "x y");
    EXPECT_EQ(r.GetURL(), c.want) << c.url;
  }
  TCustomHTTPRequest none("http://h/p?q=a b", THTTPRequestMethod::Get);
  // Without params the URL comes back untouched, unencoded space included.
  EXPECT_EQ(none.GetURL(), "http://h/p?q=a b");
}

TEST(HTTPJSONRequestObject, ParamValuesAsQueryText) {
  TCustomHTTPRequest r("http://h/", THTTPRequestMethod::Get);
  r.Params.AddOrSetValue("i", -42);
  r.Params.AddOrSetValue("u", 18446744073709551615ull);
  r.Params.AddOrSetValue("f", 0.1 + 0.2);
  r.Params.AddOrSetValue("big", 1e20);
  r.Params.AddOrSetValue("t", true);
  r.Params.AddOrSetValue("n", nullptr);
  r.Params.AddOrSetValue("arr", TJSONValue::array({1, "a"}));
  r.Params.AddOrSetValue("k y&=", "v/\xC3\xA9?#+%");
  // Integers and the full uint64 range print exactly, 0.1 + 0.2 prints as 0.3, 1e20 as 1E20, null
  // as an empty value and an array as its compact JSON. Names and values are both percent-encoded,
  // '+' and '%' included, and bytes above 0x7F are encoded one by one.
  EXPECT_EQ(r.GetURL(),
            "http://h/?i=-42&u=18446744073709551615&f=0.3&big=1E20&t=true&n="
            "&arr=%5B1%2C%22a%22%5D&k%20y%26%3D=v%2F%C3%A9%3F%23%2B%25");
}

TEST(HTTPJSONRequestObject, PostBodyIsIndentedJSON) {
  TCustomHTTPRequest r("http://h/", THTTPRequestMethod::Post);
  EXPECT_EQ(r.GetPostBody(), "{\n\r\n}");
  r.Params.AddOrSetValue("id", 5);
  r.Params.AddOrSetValue("name", "\xD0\x96/x");
  r.Params.AddOrSetValue("price", 12.5);
  r.Params.AddOrSetValue("ok", false);
  r.Params.AddOrSetValue("none", nullptr);
  EXPECT_EQ(r.GetPostBody(),
            "{\n  \"id\":  5,\n  \"name\":\"\\u0416/x\",\n  \"price\":12.5,\n"
            "  \"ok\":false,\n  \"none\":null\r\n}");
}

// ---- Over HTTP on 127.0.0.1 ------------------------------------------------

TEST_F(HTTPJSONRequest, GetCarriesHeadersAndEncodedParams) {
  server_.SetHandler([](const TRecordedHTTPRequest&) {
    TScriptedHTTPResponse a;
    a.Body = "{\"result\":\"ok\"}";
    return a;
  });
  TCustomHTTPRequest r(server_.URL("/api/items"), THTTPRequestMethod::Get);
  r.Headers.AddOrSetValue("X-Token", "abc 123");
  r.Headers.AddOrSetValue("X-Empty", "");
  r.Params.AddOrSetValue("name", "a b&c=d/\xC3\xA9");
  r.Params.AddOrSetValue("n", 5);

  // The handler sets only the body, so status code and reason text come from the scripted
  // response's defaults.
  const TCustomHTTPResponse a = r.Send();
  EXPECT_EQ(a.status_code, 200);
  EXPECT_EQ(a.status_text, "OK");
  EXPECT_EQ(a.response_body, "{\"result\":\"ok\"}");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const TRecordedHTTPRequest& q = requests[0];
  EXPECT_EQ(q.Method, "GET");
  // For GET the params become the encoded query of the request target and the body stays empty.
  EXPECT_EQ(q.Target, "/api/items?name=a%20b%26c%3Dd%2F%C3%A9&n=5");
  EXPECT_EQ(q.Body, "");
  // Both JSON content headers go out even on a GET without a body.
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("X-Token"), "abc 123");
  // An empty header value is still sent, once.
  EXPECT_EQ(q.HeaderCount("X-Empty"), 1);
  EXPECT_EQ(q.Header("X-Empty"), "");
  // The Host header carries the port taken from the URL.
  EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
}

TEST_F(HTTPJSONRequest, PostSendsIndentedBody) {
  TCustomHTTPRequest r(server_.URL("/post"), THTTPRequestMethod::Post);
  r.Params.AddOrSetValue("id", 7);
  r.Params.AddOrSetValue("sum", 150.25);
  r.Params.AddOrSetValue("who", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
  const TCustomHTTPResponse a = r.Send();
  EXPECT_EQ(a.status_code, 200);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/post");
  // The body is exactly GetPostBody's form, and Content-Length equals its byte count.
  EXPECT_EQ(requests[0].Body,
            "{\n  \"id\":  7,\n  \"sum\":150.25,\n"
            "  \"who\":\"\\u0418\\u0432\\u0430\\u043d\"\r\n}");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Content-Length"),
            std::to_string(requests[0].Body.size()));
  // Params of a POST stay out of the query.
  EXPECT_EQ(requests[0].Target.find('?'), std::string::npos);
}

TEST_F(HTTPJSONRequest, PostWithoutParamsSendsEmptyIndentedObject) {
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Post);
  r.Send();
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Body, "{\n\r\n}");
}

TEST_F(HTTPJSONRequest, LargePostBodyArrivesWhole) {
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Post);
  r.Params.AddOrSetValue("blob", std::string(200000, 'x'));
  r.Send();
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Body, r.GetPostBody());
  // No Expect header: the body goes out without waiting for a 100 Continue answer.
  EXPECT_EQ(server_.Requests()[0].HeaderCount("Expect"), 0);
}

TEST_F(HTTPJSONRequest, CustomHeaderReplacesContentType) {
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Post);
  // The custom name differs in case from the default Content-Type, yet it replaces that header
  // instead of adding a second one.
  r.Headers.AddOrSetValue("content-type", "application/json; charset=utf-8");
  r.Send();
  ASSERT_EQ(server_.Requests().size(), 1u);
  const auto requests = server_.Requests();
  const auto& q = requests[0];
  EXPECT_EQ(q.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(q.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(q.Header("Accept"), "application/json");
}

TEST_F(HTTPJSONRequest, HeaderThatWouldSplitTheRequestIsRefused) {
  // CR, LF or NUL in a value, and a space, colon or empty name, would each break the header block.
  const std::pair<std::string, std::string> bad[] = {
      {"X-A", "a\r\nX-Injected: 1"},
      {"X-A", "a\nb"},
      {"X-A", std::string("a\0b", 3)},
      {"X A", "v"},
      {"X-A:", "v"},
      {"", "v"},
  };
  for (const auto& h : bad) {
    TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Get);
    r.Headers.AddOrSetValue(h.first, h.second);
    EXPECT_EQ(SendFailure(r), TKind::InvalidRequest) << h.first;
  }
  // Refusal comes before any connection: the server records no request at all.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HTTPJSONRequest, ErrorStatusIsAnAnswerNotAFailure) {
  struct Case {
    std::string line;
    int code;
    std::string text;
  };
  // The reason text is everything after the code, so it may hold spaces or be empty.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 500 Internal Server Error", 500, "Internal Server Error"},
      {"HTTP/1.1 503 ", 503, ""},
      {"HTTP/1.1 201 Created Here", 201, "Created Here"},
  };
  for (const auto& c : cases) {
    server_.SetHandler([&c](const TRecordedHTTPRequest&) {
      TScriptedHTTPResponse a;
      a.StatusLine = c.line;
      a.Body = "{\"error\":1}";
      return a;
    });
    TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Get);
    // A 4xx or 5xx status does not throw; the caller reads code, text and body from the response.
    const TCustomHTTPResponse a = r.Send();
    EXPECT_EQ(a.status_code, c.code);
    EXPECT_EQ(a.status_text, c.text);
    EXPECT_EQ(a.response_body, "{\"error\":1}");
  }
}

TEST_F(HTTPJSONRequest, BodyIsDecodedAsUTF8) {
  server_.SetHandler([](const TRecordedHTTPRequest&) {
    TScriptedHTTPResponse a;
    a.Body = "caf\xC3\xA9 \xD0\x96 \xFF|\xC0\xAF|\xED\xA0\x80|\xE2\x82";
    return a;
  });
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Get);
  // Valid sequences pass unchanged and each ill-formed stretch is replaced; the expected text
  // fixes how many replacements each stretch yields.
  EXPECT_EQ(r.Send().response_body,
            "caf\xC3\xA9 \xD0\x96 \xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(HTTPJSONRequest, UrlArgumentReplacesStoredUrl) {
  // The stored URL points at a closed port, so the 200 below can only come from the URL passed to
  // Send.
  TCustomHTTPRequest r("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/",
                       THTTPRequestMethod::Get);
  const std::string other = server_.URL("/other");
  EXPECT_EQ(r.Send(other).status_code, 200);
  // Send keeps its argument as the new URL, which the empty-argument call below then reuses.
  EXPECT_EQ(r.URL, other);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Target, "/other");
  // An empty argument keeps the stored URL.
  EXPECT_EQ(r.Send("").status_code, 200);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HTTPJSONRequest, SecondSendFormReleasesRequestWhenAsked) {
  TCustomHTTPResponse a;
  auto kept = std::make_unique<TCustomHTTPRequest>(server_.URL("/k"),
                                                   THTTPRequestMethod::Get);
  // The static form sends through the owning pointer and fills the response passed by reference.
  // When its last argument is true, it also resets the pointer.
  TCustomHTTPRequest::Send(kept, a, {}, false);
  EXPECT_EQ(a.status_code, 200);
  EXPECT_NE(kept, nullptr);

  auto freed = std::make_unique<TCustomHTTPRequest>(server_.URL("/f"),
                                                    THTTPRequestMethod::Post);
  a = TCustomHTTPResponse();
  TCustomHTTPRequest::Send(freed, a, {}, true);
  EXPECT_EQ(a.status_code, 200);
  EXPECT_EQ(freed, nullptr);

  // Released on failure too.
  auto failing = std::make_unique<TCustomHTTPRequest>(
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/",
      THTTPRequestMethod::Get);
  // The pointer is reset even when Send throws.
  EXPECT_THROW(TCustomHTTPRequest::Send(failing, a, {}, true), EHTTPRequestError);
  EXPECT_EQ(failing, nullptr);

  std::unique_ptr<TCustomHTTPRequest> none;
  // A null pointer raises the request error instead of sending.
  EXPECT_THROW(TCustomHTTPRequest::Send(none, a, {}, true), EHTTPRequestError);
}

TEST_F(HTTPJSONRequest, ReceiveCallbackSeesProgressAndCanAbort) {
  server_.SetHandler([](const TRecordedHTTPRequest&) {
    TScriptedHTTPResponse a;
    a.Body = std::string(300000, 'z');
    return a;
  });
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Get);
  int64_t lastRead = 0, length = 0;
  int calls = 0;
  // The callback gets the announced length and the running byte count, which must grow on every
  // call and end at 300000.
  const TCustomHTTPResponse a =
      r.Send("", [&](int64_t ContentLength, int64_t ReadCount, bool&) {
        ++calls;
        length = ContentLength;
        EXPECT_GT(ReadCount, lastRead);
        lastRead = ReadCount;
      });
  EXPECT_EQ(a.response_body.size(), 300000u);
  EXPECT_GE(calls, 1);
  EXPECT_EQ(length, 300000);
  EXPECT_EQ(lastRead, 300000);

  try {
    // Setting Abort in the callback makes Send stop and raise the Aborted kind.
    r.Send("", [](int64_t, int64_t, bool& Abort) { Abort = true; });
    ADD_FAILURE() << "Send succeeded";
  } catch (const EHTTPRequestError& e) {
    EXPECT_EQ(e.Kind(), TKind::Aborted);
  }
}

TEST_F(HTTPJSONRequest, CallbackExceptionReachesTheCaller) {
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Get);
  // An exception from the callback leaves Send as it is, not as an EHTTPRequestError.
  EXPECT_THROW(r.Send("", [](int64_t, int64_t, bool&) {
    throw std::logic_error("callback failed");
  }),
               std::logic_error);
}

// ---- Failures: connection, time-outs, schemes -------------------------------

TEST(HTTPJSONRequestFailures, RefusedConnection) {
  TCustomHTTPRequest r("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/",
                       THTTPRequestMethod::Get);
  // A refused connect is reported as Connection.
  EXPECT_EQ(SendFailure(r), TKind::Connection);
}

TEST_F(HTTPJSONRequest, ResponseTimeout) {
  server_.SetHandler([](const TRecordedHTTPRequest&) {
    TScriptedHTTPResponse a;
    a.NeverAnswer = true;
    return a;
  });
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Post);
  r.ResponseTimeout = 200;
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  // The time-out message names the configured milliseconds.
  EXPECT_EQ(SendFailure(r, &message), TKind::Timeout);
  EXPECT_NE(message.find("200 ms"), std::string::npos) << message;
  // The server would wait for ever: the client gave up on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  server_.Stop();
}

TEST_F(HTTPJSONRequest, SlowButSteadyAnswerIsNoTimeout) {
  server_.SetHandler([](const TRecordedHTTPRequest&) {
    TScriptedHTTPResponse a;
    a.Body = "{\"slow\":1}";  // 10 bytes, one per 150 ms
    a.SlowBody = true;
    a.DelayMs = 150;
    return a;
  });
  TCustomHTTPRequest r(server_.URL("/"), THTTPRequestMethod::Get);
  // The whole answer takes longer than the time-out; no gap does.
  r.ResponseTimeout = 1000;
  // Ten bytes at 150 ms each take about 1500 ms in all, against the 1000 ms limit.
  EXPECT_EQ(r.Send().response_body, "{\"slow\":1}");
}

TEST_F(HTTPJSONRequest, AnswerThatIsNoHTTPIsNotAnInvalidRequest) {
  // The peer took the whole request and answered with something that is not
  // HTTP. The caller must not be told that nothing was sent: it could send
  // the request again.
  server_.SetHandler([](const TRecordedHTTPRequest&) {
    TScriptedHTTPResponse a;
    a.StatusLine = "NOT HTTP AT ALL";
    a.Headers.clear();
    return a;
  });
  TCustomHTTPRequest r(server_.URL("/pay"), THTTPRequestMethod::Post);
  r.Params.AddOrSetValue("sum", 100);
  std::string message;
  const TKind kind = SendFailure(r, &message);
  // The server recorded the request, so it was sent in full before the answer arrived.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Target, "/pay");
  EXPECT_NE(kind, TKind::InvalidRequest) << message;
}

TEST(HTTPJSONRequestFailures, ConnectionTimeout) {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it waits until the client gives up.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the accept queue as small as the kernel allows. The four non-blocking
  // connects below fill it without waiting, and nothing ever accepts them.
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }

  TCustomHTTPRequest r("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                       THTTPRequestMethod::Get);
  r.ConnectionTimeout = 300;
  // The response clock does not run before the connection stands.
  r.ResponseTimeout = 100;
  std::string message;
  EXPECT_EQ(SendFailure(r, &message), TKind::Timeout) << message;
  // The message must not be the response time-out's, which would show the 100 ms clock running
  // during the connect.
  EXPECT_EQ(message.find("no response"), std::string::npos) << message;

  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(HTTPJSONRequestFailures, OnlyHttpAndHttpsSchemes) {
  // Other schemes, a URL with no host and one with CR LF inside all fail as InvalidRequest.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x",
                          "gopher://127.0.0.1/", "dict://127.0.0.1/", "http://",
                          "http://127.0.0.1/a\r\nX-Injected: 1"}) {
    TCustomHTTPRequest r(url, THTTPRequestMethod::Get);
    EXPECT_EQ(SendFailure(r), TKind::InvalidRequest) << url;
  }
}

// ---- Proxy ------------------------------------------------------------------

TEST_F(HTTPJSONRequest, ProxyGetsRequestAndCredentials) {
  // Nothing listens on port 9 here, so the request can only succeed through the proxy, which is
  // the fixture's server.
  TCustomHTTPRequest r("http://127.0.0.1:9/through?x=1", THTTPRequestMethod::Get);
  r.UseProxy = true;
  r.Proxy.host = "127.0.0.1";
  r.Proxy.port = server_.Port();
  r.Proxy.username = "user";
  r.Proxy.password = "secret";
  EXPECT_EQ(r.Send().status_code, 200);
  ASSERT_EQ(server_.Requests().size(), 1u);
  const auto requests = server_.Requests();
  const auto& q = requests[0];
  // Through a proxy the request target is the absolute URL, query included.
  EXPECT_EQ(q.Target, "http://127.0.0.1:9/through?x=1");
  // base64("user:secret")
  EXPECT_EQ(q.Header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(HTTPJSONRequestFailures, UnreachableProxyErrorHidesPassword) {
  TCustomHTTPRequest r("http://127.0.0.1:9/", THTTPRequestMethod::Get);
  r.UseProxy = true;
  r.Proxy.host = "127.0.0.1";
  r.Proxy.port = ClosedPort();
  r.Proxy.username = "user";
  r.Proxy.password = "pa55-word";
  std::string message;
  EXPECT_EQ(SendFailure(r, &message), TKind::Connection);
  // The proxy's password must not appear in the connection error text.
  EXPECT_EQ(message.find("pa55-word"), std::string::npos) << message;

  r.Proxy.host.clear();
  // UseProxy with an empty proxy host is refused as InvalidRequest.
  EXPECT_EQ(SendFailure(r), TKind::InvalidRequest);
}

TEST_F(HTTPJSONRequest, EnvironmentProxyIgnoredWithoutUseProxy) {
  // Each of the three variables points at a closed port, so honouring any of them would make Send
  // fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  TCustomHTTPRequest r(server_.URL("/direct"), THTTPRequestMethod::Get);
  int status = 0;
  EXPECT_NO_THROW(status = r.Send().status_code);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // The variables are removed before the first assertion, so an ASSERT that returns early cannot
  // leave them set for later tests.
  EXPECT_EQ(status, 200);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Target, "/direct");
}

// ---- HTTPS ------------------------------------------------------------------

class HTTPSRequest : public ::testing::Test {
 protected:
  // Resets the CA file setting after every test, so the authority file one test installs is not
  // left for the next.
  void TearDown() override { SetHTTPRequestCAFile(""); }
};

TEST_F(HTTPSRequest, SelfSignedCertificateIsRefused) {
  TTLSServerOptions options;
  options.SelfSigned = true;
  TLoopbackTLSServer server(options);
  TCustomHTTPRequest r(server.URL("/"), THTTPRequestMethod::Post);
  r.Params.AddOrSetValue("pin", "1234");
  std::string message;
  // No CA file is set, so the self-signed certificate cannot be verified and the handshake fails
  // as TLS.
  EXPECT_EQ(SendFailure(r, &message), TKind::TLS) << message;
  // Nothing of the request reached the peer.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.HandshakesCompleted(), 0);
}

TEST_F(HTTPSRequest, TrustedCertificateIsAccepted) {
  TLoopbackTLSServer server;
  // Trusting the server's authority file lets its certificate verify.
  SetHTTPRequestCAFile(server.AuthorityFile());
  TCustomHTTPRequest r(server.URL("/secure"), THTTPRequestMethod::Post);
  r.Params.AddOrSetValue("a", 1);
  const TCustomHTTPResponse a = r.Send();
  EXPECT_EQ(a.status_code, 200);
  EXPECT_EQ(a.response_body, "{\"secure\":true}");
  ASSERT_EQ(server.Requests().size(), 1u);
  // The body arrives over TLS in the same indented form as over plain HTTP.
  EXPECT_EQ(server.Requests()[0].Body, "{\n  \"a\":  1\r\n}");
  // The negotiated protocol is TLS 1.2 or newer.
  EXPECT_GE(server.LastVersion(), TLS1_2_VERSION);
}

TEST_F(HTTPSRequest, UntrustedCertificatesAreRefused) {
  struct Case {
    const char* what;
    TTLSServerOptions options;
  };
  std::vector<Case> cases;
  {
    TTLSServerOptions o;
    // Offsets are seconds from now: valid from three days ago until one day ago.
    o.NotBeforeOffset = -3 * 24 * 3600;
    o.NotAfterOffset = -24 * 3600;
    cases.push_back({"expired", o});
  }
  {
    TTLSServerOptions o;
    o.NotBeforeOffset = 24 * 3600;
    o.NotAfterOffset = 3 * 24 * 3600;
    cases.push_back({"not yet valid", o});
  }
  {
    TTLSServerOptions o;
    o.AltNames = "DNS:other.example";
    cases.push_back({"other host", o});
  }
  {
    TTLSServerOptions o;
    o.SelfSigned = true;
    // Trusting the authority file does not help a self-signed certificate.
    cases.push_back({"self-signed beside a trusted authority", o});
  }
  for (const auto& c : cases) {
    TLoopbackTLSServer server(c.options);
    SetHTTPRequestCAFile(server.AuthorityFile());
    TCustomHTTPRequest r(server.URL("/"), THTTPRequestMethod::Get);
    std::string message;
    // Each case fails the handshake as TLS, and no request reaches the server.
    EXPECT_EQ(SendFailure(r, &message), TKind::TLS) << c.what << ": " << message;
    EXPECT_TRUE(server.Requests().empty()) << c.what;
  }
}

TEST_F(HTTPSRequest, ProtocolsBelowTLS12AreRefused) {
  // The server caps its protocol at TLS 1.0, then at 1.1; the client refuses both before any
  // handshake completes.
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TTLSServerOptions options;
    options.MaxVersion = version;
    TLoopbackTLSServer server(options);
    SetHTTPRequestCAFile(server.AuthorityFile());
    TCustomHTTPRequest r(server.URL("/"), THTTPRequestMethod::Get);
    EXPECT_EQ(SendFailure(r), TKind::TLS) << version;
    EXPECT_EQ(server.HandshakesCompleted(), 0) << version;
  }
}

}  // namespace
