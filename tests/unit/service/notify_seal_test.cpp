// Sealed notifications: only the key's holders make datagrams that open,
// each opens once, and only while it is recent.
#include <gtest/gtest.h>

#include <string>

#include "service/notify_seal.h"

namespace {

constexpr const char* kHold = R"({"guid_sender":"AB","guid_receiver":"CD","kkm_ofd_id":7,"kkm_status":1})";

class NotifySealTest : public ::testing::Test {
 protected:
  int64_t now_ = 1'800'000'000'000;
  TNotifySeal sender_{"shop key", [this] { return now_; }};
  TNotifySeal receiver_{"shop key", [this] { return now_; }};
  std::string why_;
};

TEST_F(NotifySealTest, ASealedDatagramOpensOnceToItsTextWithItsTimeAndNumber) {
  const std::string datagram = sender_.Seal(kHold);
  EXPECT_EQ(datagram.rfind(R"({"guid_sender":"AB","guid_receiver":"CD","kkm_ofd_id":7,"kkm_status":1,"time":)", 0),
            0u)
      << datagram;
  const auto opened = receiver_.Open(datagram, &why_);
  ASSERT_TRUE(opened) << why_;
  EXPECT_EQ(*opened, R"({"guid_sender":"AB","guid_receiver":"CD","kkm_ofd_id":7,"kkm_status":1,"time":)" +
                         std::to_string(now_) + ",\"seq\":1}");
  EXPECT_FALSE(receiver_.Open(datagram, &why_));
  EXPECT_EQ(why_, "sent before");

  // Two datagrams of one millisecond both open, in either order.
  const std::string first = sender_.Seal(kHold);
  const std::string second = sender_.Seal(kHold);
  EXPECT_TRUE(receiver_.Open(second, &why_)) << why_;
  EXPECT_TRUE(receiver_.Open(first, &why_)) << why_;
}

TEST_F(NotifySealTest, ForgedChangedOrStaleDatagramsDoNotOpen) {
  TNotifySeal stranger("another key", [this] { return now_; });
  const std::string good = sender_.Seal(kHold);
  std::string changed = good;
  changed.replace(changed.find("\"kkm_status\":1"), 14, "\"kkm_status\":0");
  const struct {
    const char* what;
    std::string datagram;
    const char* why;
  } cases[] = {
      {"plain", kHold, "no MAC"},
      {"other key", stranger.Seal(kHold), "wrong MAC"},
      {"changed after sealing", changed, "wrong MAC"},
      {"MAC cut short", good.substr(0, good.size() - 3) + "\"}", "no MAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(receiver_.Open(c.datagram, &why_));
    EXPECT_EQ(why_, c.why);
  }
  now_ += TNotifySeal::kMaxSkew.count() + 1;
  EXPECT_FALSE(receiver_.Open(good, &why_));
  EXPECT_EQ(why_, "time out of range");
  // A datagram from a clock far ahead is refused too.
  TNotifySeal ahead("shop key", [this] { return now_ + TNotifySeal::kMaxSkew.count() + 1; });
  EXPECT_FALSE(receiver_.Open(ahead.Seal(kHold), &why_));
  EXPECT_EQ(why_, "time out of range");
}

// A busy instance sends many notifications within the time window (a hold
// and a release, and a claim, per request). A datagram taken early in the
// window must still be refused when it comes again later in it: a release
// taken twice would let go a register its holder works again.
TEST_F(NotifySealTest, ADatagramIsRefusedAgainHoweverManyCameAfterIt) {
  const std::string first = sender_.Seal(kHold);
  ASSERT_TRUE(receiver_.Open(first, &why_)) << why_;
  for (int i = 0; i < 5000; ++i) {
    if (i % 200 == 0) now_ += 1000;  // 200 datagrams a second
    ASSERT_TRUE(receiver_.Open(sender_.Seal(kHold), &why_)) << why_;
  }
  now_ += 1000;
  ASSERT_LT(now_ - 1'800'000'000'000, TNotifySeal::kMaxSkew.count());  // still recent
  EXPECT_FALSE(receiver_.Open(first, &why_));
  EXPECT_EQ(why_, "sent before");
}

// An instance under load sends more than one notification a millisecond: at
// 1,000 receipts a second a hold and a release each. Its datagrams must keep
// opening at the other instances however long the load lasts, and after it;
// a receiver that drops them no longer sees that instance's holds.
TEST_F(NotifySealTest, DatagramsOfABusyInstanceKeepOpeningThroughTheLoadAndAfter) {
  int refused = 0;
  int64_t first_refused_after_ms = -1;
  const int64_t start = now_;
  for (int ms = 0; ms < 35'000; ++ms, ++now_) {
    for (int i = 0; i < 2; ++i) {
      if (!receiver_.Open(sender_.Seal(kHold), &why_) && refused++ == 0) first_refused_after_ms = now_ - start;
    }
  }
  EXPECT_EQ(refused, 0) << "first refused after " << first_refused_after_ms << " ms of load (" << why_ << ")";
  now_ += 1000;  // the load is over
  EXPECT_TRUE(receiver_.Open(sender_.Seal(kHold), &why_)) << why_;
}

// An instance whose clock ran far ahead (its datagrams refused as from the
// future) is set right: its next datagram opens at once, not only when the
// true time has caught up with the time it had reached.
TEST_F(NotifySealTest, DatagramsOpenRightAfterTheSendersClockIsSetBack) {
  int64_t sender_now = now_ + 10 * 60 * 1000;
  TNotifySeal sender("shop key", [&sender_now] { return sender_now; });
  EXPECT_FALSE(receiver_.Open(sender.Seal(kHold), &why_));
  EXPECT_EQ(why_, "time out of range");
  now_ += 1000;
  sender_now = now_;
  EXPECT_TRUE(receiver_.Open(sender.Seal(kHold), &why_)) << why_;
}

TEST_F(NotifySealTest, WithoutAKeyDatagramsPassAsTheyAre) {
  TNotifySeal open;
  EXPECT_FALSE(open.Keyed());
  EXPECT_EQ(open.Seal(kHold), kHold);
  const auto opened = open.Open(kHold, &why_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, kHold);
}

}  // namespace
