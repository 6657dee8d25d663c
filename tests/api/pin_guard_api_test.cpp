// PIN guessing over real HTTP: a burst of wrong codes from one address
// locks it out, right code or not.
#include <gtest/gtest.h>

#include "service/pin_guard.h"
#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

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

// A till that knows one right code, its cashier's, sends it between its
// guesses at the Administrator's: the guard counts the guesses all the same.
// Were a right code to wipe the wrong ones before it, guessing a four-digit
// code would take seconds.
TEST(PinGuardApi, ACashiersOwnCodeBetweenGuessesDoesNotLiftTheGuard) {
  constexpr const char* kAdminPin = "27182818";
  constexpr const char* kCashierPin = "1111";
  ServiceProcess service;
  service.SetEnv("BREVANTO_ADMIN_PIN", kAdminPin);
  ASSERT_TRUE(service.Start()) << service.Output();
  ASSERT_EQ(CallApi(service.http_port(), "SaveOperator",
                    WithPin(kAdminPin, json{{"ID", 0}, {"name", "Till"}, {"access_pin", kCashierPin}, {"role", 3}}))
                .code(),
            0);

  int guesses = 0;
  const auto Guess = [&] {
    EXPECT_EQ(CallApi(service.http_port(), "GetOperatorList", WithPin(std::to_string(2000 + guesses++))).code(), 5);
  };
  for (int i = 0; i < TPinGuard::kFreeFailures - 1; ++i) Guess();
  EXPECT_EQ(CallApi(service.http_port(), "GetOperatorList", WithPin(kCashierPin)).code(), 5);
  Guess();
  // The guess that would have been right, right after the one that
  // completed the burst, finds the address locked out.
  const ApiAnswer right = CallApi(service.http_port(), "GetOperatorList", WithPin(kAdminPin));
  EXPECT_EQ(right.code(), 5) << "after " << guesses << " wrong codes: " << right.http.raw;
  EXPECT_EQ(right.http.status, 403);
}

}  // namespace
}  // namespace brevanto::test
