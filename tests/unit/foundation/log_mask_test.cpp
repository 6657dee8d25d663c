#include "foundation/log_mask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct MaskCase {
  std::string input;
  std::string expected;
};

class MaskLogSecretsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskLogSecretsTest, Masks) { EXPECT_EQ(MaskLogSecrets(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Json, MaskLogSecretsTest,
    ::testing::Values(
        MaskCase{R"({"pin":"1234"})", R"({"pin":"***"})"},
        MaskCase{R"({"pin": 1234, "x": 1})", R"({"pin": ***, "x": 1})"},
        MaskCase{R"({"pin":1234})", R"({"pin":***})"},
        MaskCase{R"({ "PIN" :  "1234" })", R"({ "PIN" :  "***" })"},
        MaskCase{R"({"Pin":"1234","access_pin":"9999"})", R"({"Pin":"***","access_pin":"***"})"},
        MaskCase{R"({"ACCESS_PIN": 55})", R"({"ACCESS_PIN": ***})"},
        MaskCase{R"({"authorization":"Basic YTpi"})", R"({"authorization":"***"})"},
        MaskCase{"{\"pin\":\n  \"1234\"}", "{\"pin\":\n  \"***\"}"},
        // Escaped quotes inside the value do not end it.
        MaskCase{R"({"pin":"12\"34","x":"y"})", R"({"pin":"***","x":"y"})"},
        MaskCase{R"({"pin":"12\\","x":"y"})", R"({"pin":"***","x":"y"})"},
        // JSON text inside a JSON string.
        MaskCase{R"({"body":"{\"pin\":\"1234\",\"a\":1}"})", R"({"body":"{\"pin\":\"***\",\"a\":1}"})"},
        MaskCase{R"({"body":"{\"pin\":1234}"})", R"({"body":"{\"pin\":***}"})"},
        MaskCase{R"({"body":"{\"pin\":\"12\\\"34\"}"})", R"({"body":"{\"pin\":\"***\"}"})"},
        // A key spelled with escapes is the same key to the reader.
        MaskCase{R"({"p\u0069n":"1234"})", R"({"p\u0069n":"***"})"},
        MaskCase{R"({"\u0050IN":"1234"})", R"({"\u0050IN":"***"})"},
        MaskCase{R"({"pin":null})", R"({"pin":***})"},
        MaskCase{R"({"pin":""})", R"({"pin":"***"})"},
        // An unterminated value is masked to the end.
        MaskCase{R"({"pin":"12345)", R"({"pin":"***)"},
        // Other keys, and the names as values, stay.
        MaskCase{R"({"pincode":"1","spin":"2","kkm_pin":"3","pin_x":4})",
                 R"({"pincode":"1","spin":"2","kkm_pin":"3","pin_x":4})"},
        MaskCase{R"({"name":"pin","role":"access_pin"})", R"({"name":"pin","role":"access_pin"})"},
        MaskCase{"no secrets here", "no secrets here"}, MaskCase{"", ""}));

INSTANTIATE_TEST_SUITE_P(
    QueryAndHeaders, MaskLogSecretsTest,
    ::testing::Values(
        MaskCase{"/api/x?pin=1234&a=1", "/api/x?pin=***&a=1"},
        MaskCase{"/api/x?a=1&PIN=1234", "/api/x?a=1&PIN=***"},
        MaskCase{"access_pin=77;pin=88#frag", "access_pin=***;pin=***#frag"},
        MaskCase{"GET /x?pin=1234 HTTP/1.1", "GET /x?pin=*** HTTP/1.1"},
        MaskCase{"/x?p%69n=1234&b=2", "/x?p%69n=***&b=2"},
        MaskCase{"pin = 1234", "pin = ***"},
        MaskCase{"Authorization: Basic YWRtaW46c2VjcmV0\r\nHost: x", "Authorization: ***\r\nHost: x"},
        MaskCase{"Host: x\nauthorization:Bearer abc.def\nAccept: */*", "Host: x\nauthorization:***\nAccept: */*"},
        MaskCase{"AUTHORIZATION:   Digest a=\"b\", c=\"d\"", "AUTHORIZATION:   ***"},
        MaskCase{"Authorization=Basic YTpi rest", "Authorization=***"},
        MaskCase{"Proxy-Authorization: Basic x", "Proxy-Authorization: ***"},
        MaskCase{"X-Authorization-Id: 5", "X-Authorization-Id: 5"},
        MaskCase{"{\"url\":\"/a?pin=1234\"}", "{\"url\":\"/a?pin=***\"}"},
        MaskCase{"[1] Body: {\"pin\":\"1\"} Headers: Authorization: Basic x",
                 "[1] Body: {\"pin\":\"***\"} Headers: Authorization: ***"},
        MaskCase{"text\\npin=5", "text\\npin=***"}));

// Every layout in which JSON (or a query string) can carry a secret: white
// space anywhere between key and value, escaped keys, JSON quoted inside a
// JSON string with its white space escaped, values of any kind.
INSTANTIATE_TEST_SUITE_P(
    EveryLayout, MaskLogSecretsTest,
    ::testing::Values(
        MaskCase{"{\"pin\"\n:\"7391\"}", "{\"pin\"\n:\"***\"}"},
        MaskCase{"{\"pin\"\r\n:\r\n\"7391\"}", "{\"pin\"\r\n:\r\n\"***\"}"},
        MaskCase{"{\"pin\"\t:\t7391}", "{\"pin\"\t:\t***}"},
        MaskCase{"{ \"pin\" \n : \n 7391 \n}", "{ \"pin\" \n : \n *** \n}"},
        MaskCase{"{\"access_pin\"\n\n:\n\"7391\",\"x\":1}", "{\"access_pin\"\n\n:\n\"***\",\"x\":1}"},
        MaskCase{R"({"\u0070in":"7391"})", R"({"\u0070in":"***"})"},
        MaskCase{R"({"\u0070\u0069\u006E":"7391"})", R"({"\u0070\u0069\u006E":"***"})"},
        MaskCase{R"({"ofd_token":12345678,"ofd_id":5})", R"({"ofd_token":***,"ofd_id":5})"},
        MaskCase{R"({"OFD_TOKEN" : "abc"})", R"({"OFD_TOKEN" : "***"})"},
        MaskCase{R"({"ofd_\u0074oken":1})", R"({"ofd_\u0074oken":***})"},
        MaskCase{R"({"pin":-7391})", R"({"pin":***})"},
        MaskCase{R"({"pin":7.391e3})", R"({"pin":***})"},
        MaskCase{R"({"pin":"7391","pin":"1111"})", R"({"pin":"***","pin":"***"})"},
        MaskCase{R"({"pin":"73\u0039\u0031"})", R"({"pin":"***"})"},
        // Objects and arrays are hidden whole, brackets in strings included.
        MaskCase{R"({"pin":["7391"]})", R"({"pin":***})"},
        MaskCase{R"({"pin":{"v":"7391"},"a":1})", R"({"pin":***,"a":1})"},
        MaskCase{R"({"pin":["7,]", "7391"],"x":1})", R"({"pin":***,"x":1})"},
        MaskCase{R"({"pin":[["7391")", R"({"pin":***)"},
        // JSON inside a JSON string: its white space is escaped.
        MaskCase{R"({"body":"{\"pin\"\n:\"7391\"}"})", R"({"body":"{\"pin\"\n:\"***\"}"})"},
        MaskCase{R"({"body":"{\"pin\":\r\n7391}"})", R"({"body":"{\"pin\":\r\n***}"})"},
        MaskCase{R"({"body":"{\"pin\"\u0020:\t\"7391\"}"})", R"({"body":"{\"pin\"\u0020:\t\"***\"}"})"},
        MaskCase{R"({"body":"{\"\\u0070in\":\"7391\"}"})", R"({"body":"{\"\\u0070in\":\"***\"}"})"},
        MaskCase{R"({"body":"{\"pin\":[\"7391\"],\"a\":1}"})", R"({"body":"{\"pin\":***,\"a\":1}"})"},
        // Query strings.
        MaskCase{"/GetKKMList?pin=7391&ofd_id=12", "/GetKKMList?pin=***&ofd_id=12"},
        MaskCase{"?ofd_id=12&PIN=7391", "?ofd_id=12&PIN=***"},
        MaskCase{"?%70%69%6E=7391&a=1", "?%70%69%6E=***&a=1"},
        MaskCase{"?a=1&&pin=73%39%31&b", "?a=1&&pin=***&b"},
        MaskCase{"?ofd_token=999&x=1", "?ofd_token=***&x=1"},
        // Keys that only look alike stay.
        MaskCase{"{\"pincode\"\n:\"1\",\"ofd_tokens\":2,\"my_ofd_token\":3}",
                 "{\"pincode\"\n:\"1\",\"ofd_tokens\":2,\"my_ofd_token\":3}"},
        // Comments, which the reader refuses, so the body is logged as sent.
        MaskCase{R"({"pin" /*c*/ : "7391"})", R"({"pin" /*c*/ : "***"})"},
        MaskCase{R"({"pin": /* pin */ "7391"})", R"({"pin": /* pin */ "***"})"},
        MaskCase{R"({"pin":/**/7391,"a":1})", R"({"pin":/**/***,"a":1})"},
        MaskCase{"{\"pin\"//c\n:// d\n7391}", "{\"pin\"//c\n:// d\n***}"},
        MaskCase{R"({"body":"{\"pin\"/*c*/:\"7391\"}"})", R"({"body":"{\"pin\"/*c*/:\"***\"}"})"},
        MaskCase{R"({"body":"{\"pin\"//c\n:\"7391\"}"})", R"({"body":"{\"pin\"//c\n:\"***\"}"})"}));

TEST(MaskLogSecrets, EveryOccurrenceInALongText) {
  std::string in;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    in += R"({"pin":")" + std::to_string(i) + R"("},)";
    expected += R"({"pin":"***"},)";
  }
  EXPECT_EQ(MaskLogSecrets(in), expected);
}

// A text given as a head and a body is masked as the two joined, wherever
// the body starts: in the middle of a key, of its value, of the escapes
// before it.
TEST(MaskLogSecrets, HeadAndBodyAreMaskedAsOneText) {
  const std::string texts[] = {
      R"([7] Body: {"pin":"1234","x":1})",
      R"({"body":"{\"pin\":\"12\\\"34\"}"})",
      R"({"p\u0069n":"1234","pin":[1,"]"],"a":1})",
      "GET /x?pin=1234&a=1 HTTP/1.1\r\nAuthorization: Basic abc\r\nHost: x",
      R"({"pincode":"1","name":"pin"})",
  };
  for (const std::string& text : texts) {
    const std::string expected = MaskLogSecrets(text);
    for (std::size_t split = 0; split <= text.size(); ++split) {
      std::vector<std::string_view> pieces;
      MaskLogSecrets(std::string_view(text).substr(0, split), std::string_view(text).substr(split), pieces);
      std::string joined;
      for (const std::string_view piece : pieces) joined.append(piece);
      EXPECT_EQ(joined, expected) << text << " split at " << split;
    }
  }
}

// A long body is handed back as views of itself, not copied; only what is
// masked is cut out of it.
TEST(MaskLogSecrets, LongBodyIsNotCopied) {
  std::string body = R"({"pin":"1234","rows":[)";
  while (body.size() < (8u << 20)) body += R"({"operation":2,"payments":[0,1],"sum":12.5,"fiscal_id":"A-1"},)";
  body += R"({"ofd_token":77}]})";
  std::vector<std::string_view> pieces;
  MaskLogSecrets("[1] ResponseBody: \r\n", body, pieces);
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0], "[1] ResponseBody: \r\n");
  EXPECT_EQ(pieces[1].data(), body.data());
  EXPECT_EQ(pieces[2], "***");
  EXPECT_EQ(pieces[3].data(), body.data() + body.find(R"(","rows")"));
  EXPECT_EQ(pieces[4], "***");
  EXPECT_EQ(pieces[5], "}]}");
}

// A request body is masked before anything checks its caller, so a run of
// backslashes (any of which could start an escaped key) must be read once,
// not once from each of its positions: 100,000 of them took 13 s, which a
// client could send to every worker at once. The bound is far above the
// milliseconds it takes and far below the time it took.
TEST(MaskLogSecrets, ARunOfBackslashesIsReadOnce) {
  const std::string run(100000, '\\');
  for (const std::string& text : {run, "{\"pin" + run, "{\"pin\"" + run + "}", "{\"x\":\"" + run + "\"}"}) {
    const auto start = std::chrono::steady_clock::now();
    const std::string masked = MaskLogSecrets(text);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3)) << "text of " << text.size() << " bytes, starting " << text.substr(0, 8);
    EXPECT_EQ(masked, text);
  }
}
