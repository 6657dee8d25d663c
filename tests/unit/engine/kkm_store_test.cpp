// The row text of a register is made by the thread that holds it.
#include "engine/kkm_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "engine/uKKM.h"
#include "foundation/synchronize.h"

TEST(KKMStore, RowTextIsMadeWithoutTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  TKKMObject kkm;
  kkm.ofd_id = 77;
  TKKMCounters counters;
  counters.shift_document_number = 5;
  std::string plain, moved;
  std::packaged_task<void()> task([&] {
    plain = KKMObjectStoredJSON(kkm);
    moved = KKMObjectStoredJSON(kkm, counters);
  });
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  // The main thread serves nothing meanwhile; the bound only keeps a broken
  // build from hanging here.
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) ProcessSynchronizedUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  worker.join();
  EXPECT_TRUE(finished) << "the row text waited for the main thread";
  EXPECT_NE(plain.find("\"ofd_id\":77"), std::string::npos) << plain;
  EXPECT_NE(moved.find("\"shift_document_number\":5"), std::string::npos) << moved;
}

// The row is the register's JSON read back and written again without "ID",
// each counter in place of its member: rows written before the text was
// made in one pass hold the same bytes, and an unchanged register is
// recognised by its text.
TEST(KKMStore, RowTextIsTheRegistersJSONWithoutItsKey) {
  TKKMObject kkm;
  kkm.ID = 41;
  kkm.ofd_id = 600001;
  // Protected members are set the way a stored row sets them.
  kkm.AssignFromJSON(std::string(R"({"cash_sum":123.45,"revenue":100,"non_nullable_sums":[0.3,-5,0.01,0],)"
                                 R"("shift_close_date":"2025-12-09T12:00:00.000"})"));
  kkm.custom_data = ParseJSON(R"({"note":"Кофе \"2\"\n","whole":100.0,"part":0.3,"list":[1,2.5,"x"]})");

  TKKMCounters counters;
  counters.shift_document_number = 17;
  counters.is_offline = true;
  counters.offline_start_date = TDateTime(46001.25);
  counters.cash_sum = TMoneyValue::FromHundredths(99900);
  counters.revenue = TMoneyValue::FromHundredths(5);
  counters.non_nullable_sums = {TMoneyValue::FromHundredths(100), TMoneyValue(), TMoneyValue(),
                                TMoneyValue::FromHundredths(250)};
  counters.fr_shift_number = 3;

  TJSONValue expected = ParseJSON(kkm.AsJSON(false, false, kDefaultVisibilities));
  expected.erase("ID");
  EXPECT_EQ(KKMObjectStoredJSON(kkm), WriteJSON(expected));

  const TJSONValue moved = ParseJSON(ToJSONText(counters));
  for (auto it = moved.begin(); it != moved.end(); ++it) expected[it.key()] = it.value();
  EXPECT_EQ(KKMObjectStoredJSON(kkm, counters), WriteJSON(expected));
}
