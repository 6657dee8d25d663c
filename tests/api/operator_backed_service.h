// A running service whose fiscal data operator is a fake one on 127.0.0.1
// that accepts everything, with its default Administrator's PIN chosen by
// the test. Registers come into existence the way they do in production:
// saved through SaveKKM, which registers them with the operator.
#ifndef BREVANTO_TESTS_API_OPERATOR_BACKED_SERVICE_H_
#define BREVANTO_TESTS_API_OPERATOR_BACKED_SERVICE_H_

#include <gtest/gtest.h>

#include <string>

#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace brevanto::test {

class OperatorBackedService {
 public:
  explicit OperatorBackedService(std::string admin_pin) : admin_pin_(std::move(admin_pin)) {
    ofd.SetDefault(fake_ofd::AcceptEverything());
    service.SetEnv("BREVANTO_ADMIN_PIN", admin_pin_);
    service.SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd.Port()));
  }

  ::testing::AssertionResult Start() {
    if (service.Start()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << service.Output();
  }
  ::testing::AssertionResult AddOperator(const std::string& name, const std::string& pin, int role) {
    const auto a = CallApi(port(), "SaveOperator",
                           WithPin(admin_pin_, nlohmann::ordered_json{
                                                   {"ID", 0}, {"name", name}, {"access_pin", pin}, {"role", role}}));
    if (a.code() == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a.http.raw;
  }
  ApiAnswer SaveKKM(const nlohmann::ordered_json& kkm, const std::string& pin) {
    return CallApi(port(), "SaveKKM", WithPin(pin, kkm));
  }
  ApiAnswer SaveKKM(const nlohmann::ordered_json& kkm) { return SaveKKM(kkm, admin_pin_); }
  // A register saved by the Administrator.
  ::testing::AssertionResult AddRegister(const nlohmann::ordered_json& kkm) {
    const auto a = SaveKKM(kkm);
    if (a.code() == 0 && a.http.status == 200) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a.http.raw;
  }

  uint16_t port() const { return service.http_port(); }
  const std::string& admin_pin() const { return admin_pin_; }

  fake_ofd::TFakeOFDServer ofd;
  ServiceProcess service;

 private:
  std::string admin_pin_;
};

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_API_OPERATOR_BACKED_SERVICE_H_
