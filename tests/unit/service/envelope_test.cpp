/*
 * Checks the static TBrevantoProcessor helpers that wrap a result code and its data in the JSON
 * envelope of `response_code`, `response_data` and `message`, pick the HTTP reason phrase for a
 * status, and read response messages from a per-language CSV file. Each test calls them directly
 * on a THttpResponse and compares the exact text, CRLF and spacing included, so any change to the
 * writer's layout breaks these strings on purpose.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "service/uBrevanto.h"
#include "tests/support/temp_home.h"

namespace {

using brevanto::THttpResponse;

// `r_` is reused by later calls in one test; each call replaces its content.
class EnvelopeTest : public ::testing::Test {
 protected:
  TTempHome home_;
  THttpResponse r_;
};

// Codes with no known name are written as `unknown_error: <code>`, as 200 and 78 show, while 77
// has a name. Status 404 gets an empty reason phrase.
TEST_F(EnvelopeTest, SendResponseWritesCodeNameAndStatus) {
  struct Case {
    uint8_t code;
    int status;
    std::string reason;
    std::string content;
  } cases[] = {
      {0, 200, "OK", "{\n  \"response_code\":  0,\n  \"response_data\":\"ok\",\n  \"message\":\"\"\r\n}"},
      // An error answer never carries 0.
      {0, 500, "Internal Server Error",
       "{\n  \"response_code\":  1,\n  \"response_data\":\"unknown_result\",\n  \"message\":\"\"\r\n}"},
      {3, 404, "", "{\n  \"response_code\":  3,\n  \"response_data\":\"method_not_found\",\n  \"message\":\"\"\r\n}"},
      {200, 500, "Internal Server Error",
       "{\n  \"response_code\":  200,\n  \"response_data\":\"unknown_error: 200\",\n  \"message\":\"\"\r\n}"},
      {77, 400, "Bad Request",
       "{\n  \"response_code\":  77,\n  \"response_data\":\"same_taxpayer_and_customer\",\n  \"message\":\"\"\r\n}"},
      {78, 403, "Forbidden",
       "{\n  \"response_code\":  78,\n  \"response_data\":\"unknown_error: 78\",\n  \"message\":\"\"\r\n}"},
  };
  for (const auto& c : cases) {
    THttpResponse r;
    TBrevantoProcessor::SendResponse(1, &r, c.code, c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.content, c.content) << int(c.code);
  }
}

// What the HTTP server answers when every worker is busy: the envelope of
// a busy register, so clients retry as they do for one.
TEST_F(EnvelopeTest, BusyResponseIsTheEnvelopeOf69With503) {
  // Code 69 with 503, so a client treats a server with no free worker as it treats a busy
  // register.
  const THttpResponse r = TBrevantoProcessor::BusyResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "Service Unavailable");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.content,
            "{\n  \"response_code\":  69,\n  \"response_data\":\"kkm_is_busy_too_long\",\n  \"message\":\"\"\r\n}");
}

// Objects and arrays are embedded as JSON. Empty data becomes "ok" at 200 but code 29,
// `operation_failed`, at other statuses; scalars such as "0" or a quoted string stay escaped
// strings, and text that is not JSON is carried as given with code 29.
TEST_F(EnvelopeTest, SendResponseDataEmbedsObjectsAndArraysOnly) {
  struct Case {
    std::string data;
    int status;
    std::string content;
  } cases[] = {
      {"{\"a\":1}", 200,
       "{\n  \"response_code\":  0,\n  \"response_data\":  \n  {\n    \"a\":    1  \r\n  },\n  \"message\":\"\"\r\n}"},
      {"[]", 200, "{\n  \"response_code\":  0,\n  \"response_data\":  \n  [\n  \r\n  ],\n  \"message\":\"\"\r\n}"},
      {"", 200, "{\n  \"response_code\":  0,\n  \"response_data\":\"ok\",\n  \"message\":\"\"\r\n}"},
      {"", 503, "{\n  \"response_code\":  29,\n  \"response_data\":\"operation_failed\",\n  \"message\":\"\"\r\n}"},
      {"0", 200, "{\n  \"response_code\":  0,\n  \"response_data\":\"0\",\n  \"message\":\"\"\r\n}"},
      {"\"q\"", 200, "{\n  \"response_code\":  0,\n  \"response_data\":\"\\\"q\\\"\",\n  \"message\":\"\"\r\n}"},
      {"not json", 400, "{\n  \"response_code\":  29,\n  \"response_data\":\"not json\",\n  \"message\":\"\"\r\n}"},
  };
  for (const auto& c : cases) {
    THttpResponse r;
    TBrevantoProcessor::SendResponseData(1, &r, c.data, c.status);
    EXPECT_EQ(r.content, c.content) << c.data;
  }
}

TEST_F(EnvelopeTest, SendResponseTextKeepsTheTextAsAString) {
  // Code 0 with status 400 becomes 1 here as well, but the empty text stays empty and is not
  // replaced by a name.
  TBrevantoProcessor::SendResponseText(1, &r_, 0, "", 400);
  EXPECT_EQ(r_.content, "{\n  \"response_code\":  1,\n  \"response_data\":\"\",\n  \"message\":\"\"\r\n}");
  TBrevantoProcessor::SendResponseText(1, &r_, 62, "{\"x\":1}", 500);
  EXPECT_EQ(r_.content, "{\n  \"response_code\":  62,\n  \"response_data\":\"{\\\"x\\\":1}\",\n  \"message\":\"\"\r\n}");
}

// With a null response each call has to return without writing; reaching SUCCEED is all this test
// checks.
TEST_F(EnvelopeTest, NoResponseObjectMeansNothingWritten) {
  TBrevantoProcessor::SendResponse(1, nullptr, 0, 200);
  TBrevantoProcessor::SendResponseData(1, nullptr, "[]", 200);
  TBrevantoProcessor::SendResponseText(1, nullptr, 0, "x", 200);
  SUCCEED();
}

TEST_F(EnvelopeTest, ReasonPhrases) {
  const std::pair<int, const char*> table[] = {{200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"},
                                               {403, "Forbidden"}, {404, ""}, {413, ""},
                                               {500, "Internal Server Error"}, {501, "Not Implemented"},
                                               {503, "Service Unavailable"}};
  // 404 and 413 map to empty phrases, unlike the other statuses listed.
  for (const auto& [status, phrase] : table) EXPECT_EQ(TBrevantoProcessor::GetHTTPReasonPhrase(status), phrase);
}

TEST_F(EnvelopeTest, ResponseMessageFromTheLanguageFile) {
  TTempHome cwd(true);
  // With an empty language no file is read and the message is empty.
  EXPECT_EQ(TBrevantoProcessor::GetResponseMessage(5, ""), "");
  {
    std::ofstream f("xx.csv");
    // The file sits at a relative path, so it is read from the current directory. The `\r` before
    // the newline must not stay in "second"; the line with no separator and the one for code 6
    // give nothing for 5.
    f << "5;first;extra\nnoseparator\n05;padded\n5;second\r\n6;other\n";
  }
  // The last matching line wins; "05" is not "5".
  EXPECT_EQ(TBrevantoProcessor::GetResponseMessage(5, "XX"), "second");
  // Language "XX" above found the file written as xx.csv; code 7 has no line in it, so the message
  // is empty.
  EXPECT_EQ(TBrevantoProcessor::GetResponseMessage(7, "xx"), "");
  EXPECT_EQ(TBrevantoProcessor::GetResponseMessage(5, "missing"), "");
}

}  // namespace
