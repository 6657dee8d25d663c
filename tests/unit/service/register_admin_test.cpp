// SaveKKM on a started processor against the fake operator, for stored rows
// that are not as the service wrote them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/response_codes.h"
#include "tests/unit/service/register_operations_fixture.h"

namespace {

using namespace register_ops_test;

class RegisterAdminTest : public RegisterOperationsTest {};

// A row whose JSON reads but whose values the register cannot take (here a
// port beyond 16 bits, as a hand edit or another program may leave it): the
// save must answer, not go round between "no register loaded" and "a row
// exists" for as long as the row stays so.
TEST_F(RegisterAdminTest, SavingARegisterWhoseRowCannotBeLoadedAnswersAtOnce) {
  StoreRegister();
  Exec("UPDATE `TKKMObject` SET `Object` = replace(`Object`, '\"ofd_port\":0,', '\"ofd_port\":70000,')");
  ASSERT_TRUE(StoredRegister().is_null()) << "the damaged row must not load";

  // The row is put right after 3 s, so that a save that goes round ends
  // and the test can tell.
  std::atomic<bool> answered{false};
  std::atomic<bool> repaired_while_saving{false};
  std::thread repair([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!answered && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    repaired_while_saving = !answered;
    Exec("UPDATE `TKKMObject` SET `Object` = replace(`Object`, '\"ofd_port\":70000,', '\"ofd_port\":0,')");
  });
  const json answer = Call(&TBrevantoProcessor::SaveKKM, kAdminPin, json{{"ofd_id", kOfdId}, {"local_name", "x"}});
  answered = true;
  repair.join();

  EXPECT_FALSE(repaired_while_saving) << "the save went round until the row was repaired: " << answer.dump();
  EXPECT_EQ(answer.at("response_code"), rcSourceObjectDeserializationError) << answer.dump();
}

// The same through the operator alone: a registration answer with more
// drawer cash than the register can keep to the hundredth must not leave a
// stored row that cannot be loaded.
TEST_F(RegisterAdminTest, CashBeyondWhatTheRegisterKeepsIsNotStored) {
  server_.Push(fake_ofd::Result(0, "", [](const proto::message::TRequest&, proto::message::TResponse& response) {
    fake_ofd::SetReport(response, 0, 1);
    response.report().zx_report().cash_sum().bills(92233720368547758ULL);
  }));
  const json saved = Call(&TBrevantoProcessor::SaveKKM, kAdminPin, json{{"ofd_id", kOfdId}});
  EXPECT_EQ(saved.at("response_code"), rcKkmReginfoRequestError) << saved.dump();
  EXPECT_TRUE(StoredRegister().is_null()) << StoredRegister().dump();
}

}  // namespace
