// The HTTP front end and the envelope, over real HTTP against a running
// service.
#include <gtest/gtest.h>

#include <memory>

#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"

namespace brevanto::test {
namespace {

// The service gets this pin through its environment in SetUpTestSuite; the tests use it as the pin
// that is accepted, while "0000" is refused with 403.
constexpr const char* kAdminPin = "48151623";

class FrontEndApi : public ::testing::Test {
 protected:
  // All tests of the suite share one service process, started once before the first test. The log
  // that later tests search can therefore also hold the lines of earlier tests' requests.
  static void SetUpTestSuite() {
    service_ = std::make_unique<ServiceProcess>();
    service_->SetEnv("BREVANTO_ADMIN_PIN", kAdminPin);
    // A failed ASSERT here only returns from SetUpTestSuite; the service's output is attached so
    // that a failed start can be read.
    ASSERT_TRUE(service_->Start()) << service_->Output();
  }
  static void TearDownTestSuite() { service_.reset(); }
  static uint16_t port() { return service_->http_port(); }

  static std::unique_ptr<ServiceProcess> service_;
};
// A static data member needs this out-of-class definition; it stays null until SetUpTestSuite
// runs.
std::unique_ptr<ServiceProcess> FrontEndApi::service_;

TEST_F(FrontEndApi, PingAnswersTheEnvelopeByteForByte) {
  const auto answer = HttpRequest(port(), "GET", "/Ping");
  // The expected bytes include two spaces after "response_code": and a CRLF before the closing
  // brace, so any change to the envelope's layout or line endings fails this test.
  const std::string body = "{\n  \"response_code\":  0,\n  \"response_data\":\"ok\",\n  \"message\":\"\"\r\n}";
  EXPECT_EQ(answer.raw, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(FrontEndApi, OperationIsFoundByNameIgnoringCaseAndOuterSlashes) {
  // Together, these paths show that case is ignored and that any number of leading and trailing
  // slashes is stripped.
  for (const char* path : {"/Ping", "/ping/", "//PING//", "/pInG"}) {
    const auto answer = HttpRequest(port(), "POST", path, "{}");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK") << path;
  }
}

TEST_F(FrontEndApi, UnknownNamesAnswerMethodNotFoundWithAnEmptyReason) {
  // "/api/Ping" and "/Ping/x" keep an inner slash, so they do not match; "/" leaves an empty name.
  for (const char* path : {"/api/Ping", "/Start", "/Ping/x", "/", "/Stop", "/SendResponse", "/GetDBName",
                           "/IsStarted", "/Ping%20", "/UDPRead"}) {
    const auto answer = CallApi(port(), std::string(path).substr(1), "{}");
    // The 404 has an empty reason phrase, hence the trailing space after the code.
    EXPECT_EQ(answer.http.status_line, "HTTP/1.1 404 ") << path;
    EXPECT_EQ(answer.code(), 3) << path;
    EXPECT_EQ(answer.data(), "method_not_found") << path;
    EXPECT_EQ(answer.envelope.at("message"), "") << path;
  }
}

TEST_F(FrontEndApi, HeadIsRefusedWithoutABody) {
  const auto answer = HttpRequest(port(), "HEAD", "/Ping");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer.body, "");
  EXPECT_NE(answer.Header("Content-Length"), "0");
}

TEST_F(FrontEndApi, OtherMethodsNeverReachTheService) {
  const auto answer = HttpRequest(port(), "PUT", "/Ping", "{}");
  EXPECT_EQ(answer.status, 501);
  // A 501 is produced before dispatch, so it does not come as a JSON envelope.
  EXPECT_EQ(answer.Header("Content-Type").find("application/json"), std::string::npos);
}

// With a repeated pin, the last value is used. Ending with the admin pin gives 200, and ending
// with "0000" gives 403.
TEST_F(FrontEndApi, QueryParametersBecomeTheBodyAndTheLaterPinWins) {
  auto answer = HttpRequest(port(), "GET", std::string("/GetPrinterList?pin=0000&pin=") + kAdminPin);
  EXPECT_EQ(answer.status, 200) << answer.raw;
  answer = HttpRequest(port(), "GET", std::string("/GetPrinterList?pin=") + kAdminPin + "&pin=0000");
  EXPECT_EQ(answer.status, 403);
}

TEST_F(FrontEndApi, ANumericPinIsReadAsText) {
  // The pin is a JSON number here, not a string, and it is still accepted; the answer is an empty
  // printer list.
  const auto answer = CallApi(port(), "GetPrinterList", std::string("{\"pin\":") + kAdminPin + "}");
  EXPECT_EQ(answer.code(), 0);
  EXPECT_EQ(answer.data(), nlohmann::ordered_json::array());
}

// A body that is not JSON is treated as having no pin: GetOperatorList is refused with code 5,
// while Ping, which needs no pin, still answers 0.
TEST_F(FrontEndApi, BodyThatIsNoJsonReachesTheOperationWithoutPin) {
  auto answer = CallApi(port(), "GetOperatorList", "abc");
  EXPECT_EQ(answer.http.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer.code(), 5);
  EXPECT_EQ(answer.data(), "invalid_access_code");
  answer = CallApi(port(), "Ping", "abc");
  EXPECT_EQ(answer.code(), 0);
}

TEST_F(FrontEndApi, AuthorizationHeadersOfAnySchemeAreIgnored) {
  for (const char* auth : {"Basic dXNlcjpwYXNz", "Negotiate abc", "Weird x y z", "Bearer"}) {
    const auto answer = HttpRequest(port(), "POST", "/GetPrinterList", WithPin(kAdminPin),
                                    {std::string("Authorization: ") + auth});
    EXPECT_EQ(answer.status, 200) << auth;
  }
  // The header is logged, its value is not.
  service_->WaitForMainLog("Authorization");
  const std::string log = service_->Logs();
  EXPECT_NE(log.find("Authorization"), std::string::npos);
  EXPECT_EQ(log.find("dXNlcjpwYXNz"), std::string::npos);
}

TEST_F(FrontEndApi, StatusOperationsAnswerWithoutPin) {
  auto answer = CallApi(port(), "GetMemoryUsage", "");
  EXPECT_EQ(answer.code(), 0);
  EXPECT_EQ(answer.data(), "0");
  answer = CallApi(port(), "GetActiveKKMCount", "");
  EXPECT_EQ(answer.code(), 0);
  EXPECT_EQ(answer.data(), nlohmann::ordered_json::parse("{\"active_kkm_count\":0}"));
  answer = CallApi(port(), "GetOfflineKKMCount", "");
  EXPECT_EQ(answer.code(), 0);
  EXPECT_EQ(answer.data(), nlohmann::ordered_json::array());
}

TEST_F(FrontEndApi, OversizedBodyIsRefusedBeforeDispatch) {
  // This body is one byte past 1 MiB and is refused with 413.
  const auto answer = HttpRequest(port(), "POST", "/Ping", std::string(1024 * 1024 + 1, ' '));
  EXPECT_EQ(answer.status, 413);
}

TEST_F(FrontEndApi, MalformedChunkedBodyIsRefusedWithBadRequest) {
  // "zz" is not a hexadecimal chunk size.
  const auto answer = SendRaw(port(),
                              "POST /Ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "zz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(answer.status, 400) << answer.raw;
}

TEST_F(FrontEndApi, RequestsAreLoggedWithTheirNumber) {
  // The query x=1 is logged as the request body {"x":"1"}, just as query parameters become the
  // body for the operation.
  const auto answer = HttpRequest(port(), "GET", "/Ping?x=1", "", {"X-Trace: log-me"});
  ASSERT_EQ(answer.status, 200);
  // The response headers are logged last, so waiting for that line makes sure the earlier lines
  // are already there.
  const std::string log = service_->WaitForMainLog("] ResponseHeaders [200 OK]: \r\n");
  EXPECT_NE(log.find("] [GET] http://127.0.0.1:" + std::to_string(port()) + "/Ping, RemoteIP: 127.0.0.1, Headers:\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("X-Trace: log-me"), std::string::npos);
  EXPECT_NE(log.find("] RequestBody:\r\n{\"x\":\"1\"}"), std::string::npos);
  EXPECT_NE(log.find("] ResponseHeaders [200 OK]: \r\n"), std::string::npos);
}

}  // namespace
}  // namespace brevanto::test
