// PIN guessing over real HTTP: a burst of wrong codes from one address
// locks it out, right code or not.
#include <gtest/gtest.h>

#include "service/pin_guard.h"
#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"

namespace brevanto::test {
namespace {

TEST(PinGuardApi, ABurstOfWrongCodesLocksTheAddressOut) {
  constexpr const char* kAdminPin = "27182818";
  ServiceProcess service;
  service.SetEnv("BREVANTO_ADMIN_PIN", kAdminPin);
  ASSERT_TRUE(service.Start()) << service.Output();
  ASSERT_EQ(CallApi(service.http_port(), "GetOperatorList", WithPin(kAdminPin)).code(), 0);

  for (int i = 0; i < TPinGuard::kFreeFailures; ++i) {
    const ApiAnswer wrong = CallApi(service.http_port(), "GetOperatorList", WithPin("1000" + std::to_string(i)));
    EXPECT_EQ(wrong.code(), 5);
    EXPECT_EQ(wrong.http.status, 403);
  }
  const ApiAnswer right = CallApi(service.http_port(), "GetOperatorList", WithPin(kAdminPin));
  EXPECT_EQ(right.code(), 5) << right.http.raw;
  EXPECT_EQ(right.http.status, 403);
  EXPECT_NE(service.Logs().find("Too many wrong access codes from 127.0.0.1: refused for 2 s"), std::string::npos);
}

}  // namespace
}  // namespace brevanto::test
