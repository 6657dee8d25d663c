// A long journal listing over real HTTP, as the service binary serves it: the
// megabytes of its answer go back to the system once it has been sent, the
// second and third time as the first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/sanitizers.h"
#include "tests/api/api_helpers.h"
#include "tests/api/operator_backed_service.h"
#include "tests/support/journal_rows.h"
#include "tests/support/raw_http_client.h"

namespace brevanto::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAdminPin = "31415926";
constexpr const char* kCashierPin = "27182818";
constexpr uint32_t kOfdId = 5151;
// Some 470 bytes each in a listing: an answer of about 19 MB.
constexpr int kRows = 40000;

TEST(LongListingApi, TheAnswersMemoryGoesBackOnceSent) {
#if BREVANTO_UNDER_ASAN || BREVANTO_UNDER_TSAN
  // Their allocators keep freed memory aside on purpose.
  GTEST_SKIP() << "the memory a sanitizer's allocator holds says nothing of the service's";
#endif
  OperatorBackedService api(kAdminPin);
  ASSERT_TRUE(api.Start());
  ASSERT_TRUE(api.AddOperator("Kassir", kCashierPin, 3));
  ASSERT_TRUE(api.AddRegister(json{{"ofd_id", kOfdId}, {"local_name", "Till 3"}}));
  const ApiAnswer sale = CallApi(api.port(), "TradeOperation", WithPin(kCashierPin, TeaSale(kOfdId, 50, 2, 150)));
  ASSERT_EQ(sale.code(), 0) << sale.http.raw;

  api.service.Kill();
  const std::string db = api.service.DatabaseFile();
  ASSERT_FALSE(db.empty());
  std::string error;
  ASSERT_TRUE(FillJournal(db, kRows, &error)) << error;
  api.service.WriteConfigWithPort(FreeTcpPort());
  ASSERT_TRUE(api.Start());

  const std::string list = WithPin(kAdminPin, json{{"kkm_ofd_id", kOfdId}});
  // A listing of the same rows with nothing to show (no row is of shift
  // 7) first, so that what the service keeps for any long listing (its
  // readers, their caches) is in the measure taken before.
  const ApiAnswer empty =
      CallApi(api.port(), "GetTransactionList", WithPin(kAdminPin, json{{"kkm_ofd_id", kOfdId}, {"shift_number", 7}}));
  ASSERT_EQ(empty.code(), 0) << empty.http.raw;
  const long before = api.service.ResidentKiB();
  ASSERT_GT(before, 0);

  std::size_t answer_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const ApiAnswer a = CallApi(api.port(), "GetTransactionList", list);
    ASSERT_EQ(a.code(), 0) << a.http.status_line;
    ASSERT_EQ(a.data().size(), static_cast<std::size_t>(kRows + 1));
    answer_bytes = a.http.body.size();
  }
  ASSERT_GT(answer_bytes, 16u << 20);

  // The answer is logged after it went out, and freed after that. What
  // stays is what the listing's threads keep at hand (some megabytes); an
  // answer kept would be the whole of one at least.
  const long bound = before + static_cast<long>(answer_bytes * 3 / 4 / 1024);
  long after = api.service.ResidentKiB();
  for (int i = 0; i < 50 && after > bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = api.service.ResidentKiB();
  }
  EXPECT_LE(after, bound) << "resident " << before << " KiB before the listings, " << after << " KiB after, answers of "
                          << answer_bytes / 1024 << " KiB";
}

}  // namespace
}  // namespace brevanto::test
