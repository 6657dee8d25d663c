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
