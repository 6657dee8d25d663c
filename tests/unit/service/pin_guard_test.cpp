// The PIN guard: bursts of wrong codes lock out one address for a time that
// grows, and nothing else.
#include <gtest/gtest.h>

#include <chrono>

#include "service/pin_guard.h"

namespace {

using namespace std::chrono_literals;

class PinGuardTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + 1000h;
  TPinGuard guard_{[this] { return now_; }};

  // Sends `count` wrong codes from `address`; the lock-out the last started.
  std::chrono::seconds Fail(const std::string& address, int count) {
    std::chrono::seconds lock{0};
    for (int i = 0; i < count; ++i) lock = guard_.Failed(address);
    return lock;
  }
};

TEST_F(PinGuardTest, ABurstLocksOnlyItsAddressForAGrowingTime) {
  EXPECT_EQ(Fail("10.0.0.5", TPinGuard::kFreeFailures - 1), 0s);
  EXPECT_FALSE(guard_.IsLocked("10.0.0.5"));
  EXPECT_EQ(guard_.Failed("10.0.0.5"), TPinGuard::kFirstLock);
  EXPECT_TRUE(guard_.IsLocked("10.0.0.5"));
  EXPECT_FALSE(guard_.IsLocked("10.0.0.6"));

  // Wrong codes during the lock-out start no new one; the next burst after
  // it locks twice as long.
  EXPECT_EQ(Fail("10.0.0.5", 50), 0s);
  now_ += TPinGuard::kFirstLock;
  EXPECT_FALSE(guard_.IsLocked("10.0.0.5"));
  EXPECT_EQ(Fail("10.0.0.5", TPinGuard::kFreeFailures), 2 * TPinGuard::kFirstLock);

  // The growth stops at the longest lock-out.
  for (int burst = 0; burst < 20; ++burst) {
    now_ += TPinGuard::kMaxLock;
    EXPECT_LE(Fail("10.0.0.5", TPinGuard::kFreeFailures), TPinGuard::kMaxLock);
  }
  EXPECT_EQ(guard_.Failed("10.0.0.5"), 0s);
}

// A right code lifts nothing (the processor no longer tells the guard of
// one), so what keeps a shop's tills working is that only recent wrong codes
// count: a cashier's slip every two minutes, all day, never locks them out.
TEST_F(PinGuardTest, OnlyRecentWrongCodesCountAndALongQuietStartsAfresh) {
  for (int slip = 0; slip < 8 * 30; ++slip) {
    ASSERT_EQ(guard_.Failed("10.0.0.5"), 0s) << "slip " << slip;
    now_ += 2min;
  }
  EXPECT_FALSE(guard_.IsLocked("10.0.0.5"));
  // Nine wrong codes, then one more after the first nine stopped counting.
  Fail("10.0.0.5", TPinGuard::kFreeFailures - 1);
  now_ += TPinGuard::kForgetAfter;
  EXPECT_EQ(guard_.Failed("10.0.0.5"), 0s);
  EXPECT_FALSE(guard_.IsLocked("10.0.0.5"));

  // A burst locks; after a long quiet the next burst's lock-out is short
  // again.
  now_ += TPinGuard::kForgetAfter;
  EXPECT_EQ(Fail("10.0.0.5", TPinGuard::kFreeFailures), TPinGuard::kFirstLock);
  ASSERT_TRUE(guard_.IsLocked("10.0.0.5"));
  now_ += TPinGuard::kForgetAfter;
  EXPECT_EQ(Fail("10.0.0.5", TPinGuard::kFreeFailures), TPinGuard::kFirstLock);
}

TEST_F(PinGuardTest, ManyAddressesStayBoundedAndKeepTheLockedOne) {
  Fail("10.0.0.5", TPinGuard::kFreeFailures);
  for (size_t i = 0; i < 2 * TPinGuard::kMaxAddresses; ++i) {
    guard_.Failed("192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_LE(guard_.Size(), TPinGuard::kMaxAddresses);
  EXPECT_TRUE(guard_.IsLocked("10.0.0.5"));
}

}  // namespace
