// The busy list and its notifications, against a UDP peer on loopback that
// plays another instance.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "foundation/uUtils.h"
#include "service/uBrevanto.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using json = nlohmann::ordered_json;

constexpr const char* kOtherGUID = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kThirdGUID = "FEDCBA9876543210FEDCBA9876543210";

// A socket on the notification port that records what the processor sends.
class Peer {
 public:
  explicit Peer(uint16_t port) : port_(port), socket_(ioc_) {
    socket_.open(udp::v4());
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.set_option(asio::socket_base::broadcast(true));
    socket_.bind(udp::endpoint(asio::ip::address_v4::any(), port));
    thread_ = std::thread([this] {
      std::array<char, 65536> buf{};
      udp::endpoint from;
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        std::lock_guard<std::mutex> lock(m_);
        got_.emplace_back(buf.data(), n);
      }
    });
  }
  ~Peer() {
    stop_ = true;
    Send("bye");
    thread_.join();
  }
  void Send(const std::string& text) {
    udp::socket s(ioc_, udp::v4());
    s.set_option(asio::socket_base::broadcast(true));
    s.send_to(asio::buffer(text), udp::endpoint(asio::ip::make_address_v4("127.255.255.255"), port_));
  }
  void SendPacket(const std::string& sender, uint32_t ofd_id, int status,
                  const std::string& channel = kNotifyChannelGUID) {
    Send(json{{"guid_sender", sender}, {"guid_receiver", channel}, {"kkm_ofd_id", ofd_id}, {"kkm_status", status}}
             .dump());
  }
  // Packets sent by the processor (FGUID), parsed, in arrival order.
  std::vector<json> FromProcessor() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<json> out;
    for (const auto& text : got_) {
      try {
        json j = json::parse(text);
        if (j.is_object() && j.value("guid_sender", "") == FGUID) out.push_back(j);
      } catch (...) {
      }
    }
    return out;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m_);
    return got_.size();
  }

 private:
  uint16_t port_;
  asio::io_context ioc_;
  udp::socket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> got_;
};

class BusyListTest : public ::testing::Test {
 protected:
  BusyListTest() : udp_port_(brevanto::test::FreeUdpPort()) {
    brevanto::test::SetLoopbackNetwork(udp_port_);
    foundation_ = std::make_unique<TFoundationScope>();
    peer_ = std::make_unique<Peer>(udp_port_);
    processor_ = std::make_unique<TBrevantoProcessor>();
  }
  ~BusyListTest() override {
    processor_.reset();
    peer_.reset();
    foundation_.reset();
  }

  // Serves hand-offs until `done` or ten seconds have passed. The bound
  // only ends a wait that would never end: under a sanitizer on a loaded
  // machine a datagram can take seconds to be read and handled.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ProcessSynchronizedUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    return done();
  }
  // Gives datagrams sent so far a moment to be handled: a marker packet that
  // the processor ignores is sent last and waited for at the peer. The
  // processor reads them on a thread of its own, which a loaded machine may
  // run later still: enough for what must not happen, while what must
  // happen is waited for by itself.
  void Settle() {
    const std::size_t before = peer_->Count();
    peer_->Send("marker");
    PumpUntil([&] { return peer_->Count() > before; });
    for (int i = 0; i < 20; ++i) {
      ProcessSynchronizedCalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    for (const auto& r : processor_->GetBusyListSnapshot()) ids.push_back(r.ofd_id);
    return ids;
  }

  TTempHome home_{true};
  uint16_t udp_port_;
  std::unique_ptr<TFoundationScope> foundation_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<TBrevantoProcessor> processor_;
};

TEST_F(BusyListTest, CreationBroadcastsARollCall) {
  ASSERT_TRUE(PumpUntil([&] { return !peer_->FromProcessor().empty(); }));
  EXPECT_EQ(peer_->FromProcessor()[0],
            (json{{"guid_sender", FGUID}, {"guid_receiver", kNotifyChannelGUID}, {"kkm_ofd_id", 0}, {"kkm_status", 255}}));
}

TEST_F(BusyListTest, RollCallIsAnsweredWithOwnEntriesInOrder) {
  processor_->FKKMList_Add(7, FGUID, FHostIP);
  peer_->SendPacket(kOtherGUID, 5, 1);
  ASSERT_TRUE(PumpUntil([&] { return Ids() == std::vector<uint32_t>{7, 5}; }));
  processor_->FKKMList_Add(9, FGUID, FHostIP);
  ASSERT_EQ(Ids(), (std::vector<uint32_t>{7, 5, 9}));
  Settle();
  const std::size_t before = peer_->FromProcessor().size();
  peer_->SendPacket(kOtherGUID, 0, 255);
  ASSERT_TRUE(PumpUntil([&] { return peer_->FromProcessor().size() >= before + 2; }));
  Settle();
  const auto sent = peer_->FromProcessor();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].at("kkm_ofd_id"), 7);
  EXPECT_EQ(sent[before].at("kkm_status"), 1);
  EXPECT_EQ(sent[before + 1].at("kkm_ofd_id"), 9);
  EXPECT_EQ(sent[before + 1].at("kkm_status"), 1);
}

TEST_F(BusyListTest, AnotherInstancesHoldIsEnteredAndOnlyItsHolderReleasesIt) {
  peer_->SendPacket(kOtherGUID, 5, 1);
  ASSERT_TRUE(PumpUntil([&] { return Ids() == std::vector<uint32_t>{5}; }));
  const auto entry = processor_->GetBusyListSnapshot()[0];
  EXPECT_EQ(entry.handler_guid, kOtherGUID);
  EXPECT_EQ(entry.handler_address, "127.0.0.1");
  EXPECT_TRUE(processor_->isKKMInBusyList(5));
  EXPECT_TRUE(processor_->CheckBusyList().empty());

  // A release from an instance that does not hold it changes nothing.
  peer_->SendPacket(kThirdGUID, 5, 0);
  Settle();
  EXPECT_EQ(Ids(), std::vector<uint32_t>{5});
  // A hold announced by a third instance does not take the entry over.
  peer_->SendPacket(kThirdGUID, 5, 1);
  Settle();
  EXPECT_EQ(processor_->GetBusyListSnapshot()[0].handler_guid, kOtherGUID);

  const std::size_t sent_before = peer_->FromProcessor().size();
  peer_->SendPacket(kOtherGUID, 5, 0);
  ASSERT_TRUE(PumpUntil([&] { return Ids().empty(); }));
  Settle();
  EXPECT_EQ(peer_->FromProcessor().size(), sent_before) << "removing another's entry must not be broadcast";
}

TEST_F(BusyListTest, OwnEntriesAreAnnouncedAndReleased) {
  Settle();
  const std::size_t before = peer_->FromProcessor().size();
  processor_->FKKMList_Add(0, FGUID, FHostIP);  // ignored, nothing sent
  processor_->FKKMList_Delete(42);              // not there, nothing sent
  processor_->FKKMList_Add(3, FGUID, FHostIP);
  processor_->FKKMList_Add(3, FGUID, FHostIP);  // already there: announced again
  processor_->FKKMList_Delete(3);
  ASSERT_TRUE(PumpUntil([&] { return peer_->FromProcessor().size() >= before + 3; }));
  Settle();
  const auto sent = peer_->FromProcessor();
  ASSERT_EQ(sent.size(), before + 3);
  EXPECT_EQ(sent[before].at("kkm_status"), 1);
  EXPECT_EQ(sent[before + 1].at("kkm_status"), 1);
  EXPECT_EQ(sent[before + 2].at("kkm_status"), 0);
  EXPECT_EQ(sent[before + 2].at("kkm_ofd_id"), 3);
  EXPECT_TRUE(Ids().empty());
}

// A claim is a hold datagram with "kkm_claim":true. One that comes for a
// register held and worked here is answered with the plain hold, on which
// the claimant gives way; the entry stays this instance's.
TEST_F(BusyListTest, AClaimForARegisterWorkedHereIsAnsweredWithTheHold) {
  processor_->FKKMList_Add(21, FGUID, FHostIP);
  Settle();
  const std::size_t before = peer_->FromProcessor().size();
  peer_->Send(json{{"guid_sender", kOtherGUID},
                   {"guid_receiver", kNotifyChannelGUID},
                   {"kkm_ofd_id", 21},
                   {"kkm_status", 1},
                   {"kkm_claim", true}}
                  .dump());
  ASSERT_TRUE(PumpUntil([&] { return peer_->FromProcessor().size() > before; }));
  Settle();
  const auto sent = peer_->FromProcessor();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent[before],
            (json{{"guid_sender", FGUID}, {"guid_receiver", kNotifyChannelGUID}, {"kkm_ofd_id", 21}, {"kkm_status", 1}}));
  ASSERT_EQ(Ids(), std::vector<uint32_t>{21});
  EXPECT_EQ(processor_->GetBusyListSnapshot()[0].handler_guid, FGUID);
}

TEST_F(BusyListTest, RemovingTheFirstOfThreeMovesTheLastIntoItsPlace) {
  for (uint32_t id : {11u, 12u, 13u}) processor_->FKKMList_Add(id, FGUID, FHostIP);
  processor_->FKKMList_Delete(11);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{13, 12}));
}

TEST_F(BusyListTest, ForeignOrBrokenDatagramsChangeNothing) {
  peer_->Send("not json at all");
  peer_->Send("[1,2,3]");
  peer_->Send("{\"kkm_ofd_id\":\"x\"}");
  peer_->SendPacket(kOtherGUID, 8, 1, "00000000000000000000000000000000");
  peer_->SendPacket(FGUID, 8, 1);  // our own id: an echo
  // A hold that counts, sent last: once it is in the list, every datagram
  // before it has been handled.
  peer_->SendPacket(kOtherGUID, 6, 1);
  ASSERT_TRUE(PumpUntil([&] { return !Ids().empty(); }));
  EXPECT_EQ(Ids(), std::vector<uint32_t>{6});
  const std::string log = [] {
    std::ifstream in(GetMainLogFileName(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  EXPECT_NE(log.find("TBrevantoProcessor.UDPRead exception: ["), std::string::npos);
}

// With a shared key, only sealed datagrams hold or release a register, each
// once; the processor seals its own.
class KeyedBusyListTest : public BusyListTest {
 protected:
  static void SetUpTestSuite() { setenv("BREVANTO_UDP_KEY", "shop key", 1); }
  static void TearDownTestSuite() { unsetenv("BREVANTO_UDP_KEY"); }
  static std::string Packet(const std::string& sender, uint32_t ofd_id, int status) {
    return json{{"guid_sender", sender}, {"guid_receiver", kNotifyChannelGUID}, {"kkm_ofd_id", ofd_id},
                {"kkm_status", status}}
        .dump();
  }
  TNotifySeal other_{"shop key"};
};

TEST_F(KeyedBusyListTest, OnlySealedDatagramsHoldOrReleaseEachOnce) {
  const std::string hold = other_.Seal(Packet(kOtherGUID, 8, 1));
  peer_->Send(hold);
  ASSERT_TRUE(PumpUntil([&] { return Ids() == std::vector<uint32_t>{8}; }));

  TNotifySeal stranger("guess");
  peer_->SendPacket(kOtherGUID, 8, 0);                         // no seal
  peer_->Send(stranger.Seal(Packet(kOtherGUID, 8, 0)));        // wrong key
  peer_->Send(stranger.Seal(Packet(kThirdGUID, 9, 1)));        // a stranger's hold
  Settle();
  EXPECT_EQ(Ids(), std::vector<uint32_t>{8});

  peer_->Send(other_.Seal(Packet(kOtherGUID, 8, 0)));
  ASSERT_TRUE(PumpUntil([&] { return Ids().empty(); }));
  peer_->Send(hold);  // the same hold again
  Settle();
  EXPECT_TRUE(Ids().empty());

  processor_->FKKMList_Add(10, FGUID, FHostIP);
  ASSERT_TRUE(PumpUntil([&] { return !peer_->FromProcessor().empty(); }));
  // Its own datagrams carry the seal.
  const json own = peer_->FromProcessor().back();
  EXPECT_TRUE(own.contains("mac"));
  const std::string log = [] {
    std::ifstream in(GetMainLogFileName(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  EXPECT_NE(log.find("Notification ignored (no MAC) from 127.0.0.1; 1 ignored so far"), std::string::npos) << log;
  EXPECT_NE(log.find("Notification ignored (wrong MAC) from 127.0.0.1; 2 ignored so far"), std::string::npos);
}

TEST_F(BusyListTest, ActiveCountCountsOnlyOwnEntries) {
  processor_->FKKMList_Add(1, FGUID, FHostIP);
  peer_->SendPacket(kOtherGUID, 2, 1);
  ASSERT_TRUE(PumpUntil([&] { return Ids().size() == 2; }));
  brevanto::THttpResponse r;
  processor_->GetActiveKKMCount(1, "", &r, "");
  EXPECT_NE(r.content.find("\"active_kkm_count\":    1  \r\n"), std::string::npos) << r.content;
}

}  // namespace
