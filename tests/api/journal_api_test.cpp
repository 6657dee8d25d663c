// The journal queries over real HTTP: the refusals that need no stored
// register (the listings themselves are covered in-process).
#include <gtest/gtest.h>

#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

TEST(JournalApi, UnknownRegisterAndCashierAreRefused) {
  ServiceProcess s;
  ASSERT_TRUE(s.Start()) << s.Output();
  // This creates a cashier with role 3 and pin 2468, for the refusal checked below.
  const auto cashier = CallApi(s.http_port(), "SaveOperator",
                               WithPin("7391", json{{"ID", 0}, {"name", "C"}, {"access_pin", "2468"}, {"role", 3}}));
  ASSERT_EQ(cashier.code(), 0) << cashier.http.raw;
  for (const char* op : {"GetTransactionList", "GetTransaction"}) {
    // Register 5 was never saved, so the admin call is answered with code 17 and status 400.
    const auto unknown = CallApi(s.http_port(), op, WithPin("7391", json{{"kkm_ofd_id", 5}, {"transaction_id", 1}}));
    EXPECT_EQ(unknown.code(), 17) << op;
    EXPECT_EQ(unknown.data(), "invalid_kkm_credentials") << op;
    EXPECT_EQ(unknown.http.status_line, "HTTP/1.1 400 Bad Request") << op;
    // This call also names the unknown register, yet it gets code 5 rather than 17. So the pin is
    // checked before the register is looked up.
    const auto refused = CallApi(s.http_port(), op, WithPin("2468", json{{"kkm_ofd_id", 5}}));
    EXPECT_EQ(refused.code(), 5) << op;
    // Only the status code is compared here, not the reason phrase.
    EXPECT_EQ(refused.http.status_line.substr(0, 12), "HTTP/1.1 403") << op;
  }
}

}  // namespace
}  // namespace brevanto::test
