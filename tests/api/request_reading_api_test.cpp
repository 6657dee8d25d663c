// How request bodies and queries are read, over real HTTP: the service
// binary with registers saved through it, and the fake operator on
// 127.0.0.1. A body that cannot be read is refused before any register is
// taken; a GET query reaches registers with its numbers; secrets never reach
// the logs, whatever the layout of the JSON that carried them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "62951413";
constexpr const char* kCashierPin = "31415926";
constexpr uint32_t kOfdId = 6161;
// A register whose client data holds an "ofd_id" of 0: a request read as a
// zero record could reach it by a text search for register 0.
constexpr uint32_t kDecoyOfdId = 6262;

// One service and one fake operator are shared by every test in the suite, and both registers are
// added once. Tests therefore see each other's effects: the sale made by the GET test stays in the
// journal.
class RequestReadingApi : public ::testing::Test {
 protected:
  // Start must come before the operator and the registers are added. A failed ASSERT here stops
  // the remaining setup steps.
  static void SetUpTestSuite() {
    api_ = std::make_unique<OperatorBackedService>(kAdminPin);
    ASSERT_TRUE(api_->Start());
    ASSERT_TRUE(api_->AddOperator("Kassir", kCashierPin, 3));
    ASSERT_TRUE(api_->AddRegister(json{{"ofd_id", kOfdId}, {"local_name", "Till R"}}));
    ASSERT_TRUE(api_->AddRegister(
        json{{"ofd_id", kDecoyOfdId}, {"custom_data", json{{"ofd_id", 0}, {"note", "decoy"}}}}));
  }
  static void TearDownTestSuite() { api_.reset(); }

  static uint16_t port() { return api_->port(); }
  // Sends a bare GET with everything in the query and no body. When the body is not JSON, the
  // envelope is left as constructed, so callers check is_object() before reading it.
  static ApiAnswer Get(const std::string& target) {
    ApiAnswer a;
    a.http = HttpRequest(port(), "GET", target);
    // A non-JSON answer must not throw out of the test. The raw text stays in a.http for failure
    // messages.
    try {
      a.envelope = json::parse(a.http.body);
    } catch (...) {
    }
    return a;
  }
  static json Sale(uint32_t ofd_id) { return TeaSale(ofd_id); }
  // Looks a register up by ofd_id through GetKKMList with the administrator PIN. It returns null
  // unless the call answers 0 with exactly one row, so a missing register and a failed call both
  // compare unequal to a stored object.
  static json StoredRegister(uint32_t ofd_id) {
    const auto list = CallApi(port(), "GetKKMList", WithPin(kAdminPin, json{{"ofd_id", ofd_id}}));
    return list.code() == 0 && list.data().size() == 1 ? list.data()[0] : json();
  }

  // Static and shared across tests, defined out of class just below.
  static std::unique_ptr<OperatorBackedService> api_;
};
std::unique_ptr<OperatorBackedService> RequestReadingApi::api_;

TEST_F(RequestReadingApi, UnreadableBodiesAreRefusedBeforeAnyRegisterIsTaken) {
  // Starts from a well-formed sale against the decoy and breaks only the price, which becomes
  // text, so the price is the only fault.
  json price_as_text = Sale(kDecoyOfdId);
  price_as_text["items"][0]["commodity"]["price"] = "100";
  json wrapped_id = Sale(kDecoyOfdId);
  // 4294967296 + 6262 = 4294973558, the number the expected message names. Cutting it to 32 bits
  // would give 6262, which is the decoy.
  wrapped_id["kkm_ofd_id"] = 4294967296LL + kDecoyOfdId;  // must never wrap to the decoy
  // Numbers of the right JSON kind but out of range (256, 1.5, 2^32+6262) expect 2. Wrong kinds,
  // broken syntax, an array and an empty body expect 73. The exception is ofd_id -1, which expects
  // 73 although its message says out of range.
  struct Case {
    const char* operation;
    std::string body;
    int code;
    const char* message;  // part of the envelope's "message"
  } cases[] = {
      {"ZXReport", WithPin(kAdminPin, json{{"kkm_ofd_id", kDecoyOfdId}, {"report_type", 256}}), 2,
       R"(Invalid value for member "report_type": 256 is out of range)"},
      {"ZXReport", WithPin(kAdminPin, json{{"kkm_ofd_id", kDecoyOfdId}, {"report_type", "1"}}), 73,
       R"(Invalid value for member "report_type": number expected but string found)"},
      {"ZXReport", std::string(R"({"pin":")") + kAdminPin + R"(","kkm_ofd_id":6262,})", 73, "(Line: 1 Col: "},
      {"ZXReport", "[6262]", 73, "JSON object expected but array found"},
      {"ZXReport", "", 73, "Unexpected end of input"},
      {"TradeOperation", WithPin(kCashierPin, price_as_text), 73,
       R"(Invalid value for member "items[0].commodity.price": number expected but string found)"},
      {"TradeOperation", WithPin(kCashierPin, wrapped_id), 2,
       R"(Invalid value for member "kkm_ofd_id": 4294973558 is out of range)"},
      {"MoneyPlacement", WithPin(kCashierPin, json{{"kkm_ofd_id", kDecoyOfdId}, {"sum", "300"}}), 73,
       R"(Invalid value for member "sum")"},
      {"MoneyPlacement", WithPin(kCashierPin, json{{"kkm_ofd_id", kDecoyOfdId}, {"operation", 256}, {"sum", 1}}),
       2, R"(Invalid value for member "operation")"},
      {"GetTransactionList",
       WithPin(kAdminPin, json{{"kkm_ofd_id", kDecoyOfdId}, {"command_type_list", json::array({1, 256})}}), 2,
       R"(Invalid value for member "command_type_list[1]")"},
      {"GetTransaction", WithPin(kAdminPin, json{{"kkm_ofd_id", "6262"}, {"transaction_id", 1}}), 73,
       R"(Invalid value for member "kkm_ofd_id")"},
      {"GetDocument",
       WithPin(kCashierPin,
               json{{"kkm_ofd_id", kDecoyOfdId}, {"fr_shift_number", 1.5}, {"shift_document_number", 1}}),
       2, R"(Invalid value for member "fr_shift_number")"},
      {"GetKKMList", WithPin(kAdminPin, json{{"ofd_id", "6262"}}), 73, R"(Invalid value for member "ofd_id")"},
      {"GetKKMList", WithPin(kAdminPin, json{{"ofd_id", -1}}), 73,
       R"(Invalid value for member "ofd_id": -1 is out of range)"},
  };
  // Snapshot taken before any case runs, compared at the end to show that no refused request
  // changed the decoy.
  const json decoy = StoredRegister(kDecoyOfdId);
  ASSERT_TRUE(decoy.is_object());
  // Any growth past this count would mean a refused body still started an exchange with the
  // operator.
  const size_t sent = api_->ofd.Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.body);
    const ApiAnswer a = CallApi(port(), c.operation, c.body);
    // Every refusal is an HTTP 400, whichever code the envelope carries.
    EXPECT_EQ(a.http.status_line, "HTTP/1.1 400 Bad Request") << a.http.raw;
    EXPECT_EQ(a.code(), c.code) << a.http.raw;
    // When the envelope did not parse, only the envelope checks are skipped; the status and code
    // checks above have already reported.
    if (!a.envelope.is_object()) continue;
    // Code 2 pairs with invalid_fields and code 73 with source_object_deserialization_error.
    EXPECT_EQ(a.data(), c.code == 2 ? "invalid_fields" : "source_object_deserialization_error");
    // This is a substring match, so a message may carry more text, such as the column after
    // "(Line: 1 Col: ".
    EXPECT_NE(a.envelope.at("message").get<std::string>().find(c.message), std::string::npos) << a.http.raw;
  }
  // Nothing went to the operator, nothing is held, no register changed.
  EXPECT_EQ(api_->ofd.Requests().size(), sent);
  // A count of 0 shows that no refused request left a register held.
  EXPECT_EQ(CallApi(port(), "GetActiveKKMCount", "").data(), json::parse(R"({"active_kkm_count":0})"));
  EXPECT_EQ(StoredRegister(kDecoyOfdId), decoy);
}

// report_type 4 is read as a number in range, yet it is refused with code 2 and status 400. Unlike
// the reading errors above, its message stays empty.
TEST_F(RequestReadingApi, ReadableBodiesKeepAnEmptyMessage) {
  const ApiAnswer a = CallApi(port(), "ZXReport", WithPin(kAdminPin, json{{"kkm_ofd_id", kOfdId}, {"report_type", 4}}));
  EXPECT_EQ(a.code(), 2);
  EXPECT_EQ(a.http.status, 400);
  EXPECT_EQ(a.envelope.at("message"), "");
}

TEST_F(RequestReadingApi, GetQueriesReachRegistersWithTheirNumbers) {
  // The sale comes first, so the journal and the document lookup have rows to find.
  const ApiAnswer sale = CallApi(port(), "TradeOperation", WithPin(kCashierPin, Sale(kOfdId)));
  ASSERT_EQ(sale.code(), 0) << sale.http.raw;
  const std::string admin = std::string("pin=") + kAdminPin;
  const std::string id = "&kkm_ofd_id=" + std::to_string(kOfdId);

  const ApiAnswer list = Get("/GetKKMList?" + admin + "&ofd_id=" + std::to_string(kOfdId));
  ASSERT_EQ(list.code(), 0) << list.http.raw;
  ASSERT_EQ(list.data().size(), 1u) << list.http.raw;
  EXPECT_EQ(list.data()[0].at("ofd_id"), kOfdId);

  const ApiAnswer journal = Get("/GetTransactionList?" + admin + id);
  ASSERT_EQ(journal.code(), 0) << journal.http.raw;
  ASSERT_FALSE(journal.data().empty()) << journal.http.raw;
  const json& newest = journal.data()[0];
  // Narrows the list by the first row's ID and shift. Exactly one row must come back, which shows
  // both numbers were read from the query.
  const ApiAnswer one_row = Get("/GetTransactionList?" + admin + id + "&transaction_id=" +
                                std::to_string(newest.at("ID").get<int>()) +
                                "&shift_number=" + std::to_string(newest.at("fr_shift_number").get<int>()));
  ASSERT_EQ(one_row.code(), 0) << one_row.http.raw;
  EXPECT_EQ(one_row.data().size(), 1u) << one_row.http.raw;

  // Reprints the sale's own document, using the shift and document numbers taken from the sale's
  // answer.
  const ApiAnswer reprint =
      Get(std::string("/GetDocument?pin=") + kCashierPin + id + "&is_printable=true&fr_shift_number=" +
          std::to_string(sale.data().at("fr_shift_number").get<int>()) +
          "&shift_document_number=" + std::to_string(sale.data().at("shift_document_number").get<int>()));
  ASSERT_EQ(reprint.code(), 0) << reprint.http.raw;
  EXPECT_EQ(reprint.data().at("command_type"), 1);

  // The answer echoes report_type 1, showing that the value was read from the query text.
  const ApiAnswer x = Get("/ZXReport?" + admin + id + "&report_type=1&is_printable=false&image_width=0");
  ASSERT_EQ(x.code(), 0) << x.http.raw;
  EXPECT_EQ(x.data().at("report_type"), 1);

  // Texts that are no number, or numbers that do not fit, are refused as
  // in a body.
  struct Refusal {
    // The codes match the body cases. 256 and 4294967297 are numbers out of range and expect 2.
    // abc, yes and 12x are not numbers and expect 73, so a trailing letter is not cut off.
    std::string target;
    int code;
    const char* member;
  } refusals[] = {
      {"/ZXReport?" + admin + id + "&report_type=256", 2, "report_type"},
      {"/ZXReport?" + admin + "&kkm_ofd_id=abc", 73, "kkm_ofd_id"},
      {"/ZXReport?" + admin + "&kkm_ofd_id=4294967297", 2, "kkm_ofd_id"},
      {"/ZXReport?" + admin + id + "&is_printable=yes", 73, "is_printable"},
      {"/GetKKMList?" + admin + "&ofd_id=12x", 73, "ofd_id"},
  };
  const size_t sent = api_->ofd.Requests().size();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.target);
    const ApiAnswer a = Get(r.target);
    EXPECT_EQ(a.http.status, 400) << a.http.raw;
    EXPECT_EQ(a.code(), r.code) << a.http.raw;
    if (!a.envelope.is_object()) continue;
    // The member's name must appear in quotes, as it does in body messages.
    EXPECT_NE(a.envelope.at("message").get<std::string>().find(std::string("\"") + r.member + "\""),
              std::string::npos)
        << a.http.raw;
  }
  // No refused query reached the operator.
  EXPECT_EQ(api_->ofd.Requests().size(), sent);
}

TEST_F(RequestReadingApi, SecretsInAnyLayoutStayOutOfTheLogs) {
  const std::string layouts[] = {
      std::string("{\"pin\"\n:\"") + kAdminPin + "\"}",
      std::string("{\"pin\"\r\n:\r\n\"") + kAdminPin + "\"}",
      std::string("{ \"pin\" \t:\t") + kAdminPin + " }",
      std::string(R"({"\u0070in":")") + kAdminPin + "\"}",
      std::string(R"({"\u0050\u0049\u004e":")") + kAdminPin + "\"}",
  };
  for (const auto& body : layouts) {
    const ApiAnswer a = CallApi(port(), "GetPrinterList", body);
    // The PIN was read: the layout is one the service accepts.
    EXPECT_EQ(a.code(), 0) << body << "\n" << a.http.raw;
  }
  // The query key is given both plain and percent-encoded.
  for (const std::string& query : {std::string("pin=") + kAdminPin, std::string("p%69n=") + kAdminPin}) {
    const ApiAnswer a = Get("/GetPrinterList?" + query);
    EXPECT_EQ(a.code(), 0) << query << "\n" << a.http.raw;
  }
  // A register's token is as secret as a PIN.
  const std::string token = "918273645";
  // The token is a bare number with a newline and a space before its value, so it is not found as
  // a quoted string.
  const ApiAnswer saved = CallApi(
      port(), "SaveKKM", std::string(R"({"pin":")") + kAdminPin + R"(","ofd_id":6363,"ofd_token")" + "\n : " + token + "}");
  ASSERT_EQ(saved.code(), 0) << saved.http.raw;

  // Waits for the save's own log line, so the search runs only after the save was logged.
  api_->service.WaitForMainLog("New KKM added: 6363");
  const std::string logs = api_->service.Logs();
  // RequestBody must appear, so that the secrets' absence does not come from an empty log.
  EXPECT_NE(logs.find("RequestBody"), std::string::npos);
  EXPECT_EQ(logs.find(kAdminPin), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
}

}  // namespace
}  // namespace brevanto::test
