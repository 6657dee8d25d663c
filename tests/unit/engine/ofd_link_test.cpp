// The operator link against the fake operator server over real TCP on
// 127.0.0.1, and the frame codec it stands on.
#include "engine/ofd_link.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/environment_setting.h"
#include "tests/support/fake_ofd_server.h"

namespace {

using fake_ofd::TBehaviour;
using fake_ofd::TFakeOFDServer;
using ofd::TBytes;
using testing::ElementsAre;
using testing::HasSubstr;

// Time-outs meant to expire, and time-outs that only a hung peer reaches
// (generous, so that a loaded machine does not turn an answer into a
// time-out).
constexpr std::chrono::milliseconds kShort{300};
// Every exchange in these tests uses this as its connect time-out. It is also the read time-out
// wherever a test expects an answer rather than a time-out.
constexpr std::chrono::milliseconds kPatient{10000};

// Size is left zero here. BuildFrame fills it in from the payload length, as the frame tests below
// show.
THeader RequestHeader(std::uint32_t id = 1001, std::uint32_t token = 0xA1B2C3D4,
                      std::uint16_t req_num = 7) {
  THeader h{};
  h.AppCode = ofd::kAppCode;
  h.Version = ofd::kVersion;
  h.ID = id;
  h.token = token;
  h.ReqNum = req_num;
  return h;
}

// The dynamic type's name, which logs that name exceptions by class show.
std::string DynamicTypeName(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence the std::free deleter. On failure, with a
  // non-zero status, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 ? std::string(name.get()) : std::string(typeid(e).name());
}

// Takes the header by value, so BuildFrame writes the computed Size into this copy and not into
// the caller's header.
TBytes Frame(THeader header, const TBytes& payload) {
  return ofd::BuildFrame(header, payload.data(), payload.size());
}

// ------------------------------------------------------------ header codec ---

TEST(OfdHeader, EncodesEachFieldLittleEndianAtItsOffset) {
  THeader h{};
  h.AppCode = 0x81A2;
  h.Version = 0x00CA;
  h.Size = 0x11223344;
  h.ID = 0x55667788;
  h.token = 0x99AABBCC;
  h.ReqNum = 0xDDEE;
  // The header is 18 bytes: AppCode at 0, Version at 2, Size at 4, ID at 8, token at 12 and ReqNum
  // at 16, each least significant byte first. For example, Size 0x11223344 becomes 44 33 22 11.
  const auto bytes = ofd::EncodeHeader(h);
  EXPECT_THAT(bytes, ElementsAre(0xA2, 0x81, 0xCA, 0x00, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66,
                                 0x55, 0xCC, 0xBB, 0xAA, 0x99, 0xEE, 0xDD));
}

TEST(OfdHeader, DecodeGivesBackEveryField) {
  // The cases are all zeros, a typical request, every field at its maximum (to catch truncation),
  // and small distinct values (so two fields swapped by the codec would not decode back
  // unchanged).
  const std::vector<THeader> cases = {
      THeader{},
      RequestHeader(),
      THeader{0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF},
      THeader{1, 2, 18, 4, 5, 65535},
  };
  for (const THeader& h : cases) {
    const auto bytes = ofd::EncodeHeader(h);
    const THeader back = ofd::DecodeHeader(bytes.data());
    EXPECT_EQ(back.AppCode, h.AppCode);
    EXPECT_EQ(back.Version, h.Version);
    EXPECT_EQ(back.Size, h.Size);
    EXPECT_EQ(back.ID, h.ID);
    EXPECT_EQ(back.token, h.token);
    EXPECT_EQ(back.ReqNum, h.ReqNum);
  }
}

TEST(OfdFrame, BuilderSetsSizeToTheWholeFrameAndWritesTheHeaderInFront) {
  ofd::TFrameBuilder builder;
  // The builder starts with kHeaderSize bytes reserved for the header. Payload bytes appended
  // after them land at offsets 18 and up, and Finish later overwrites the reserved bytes.
  ASSERT_EQ(builder.Payload().size(), ofd::kHeaderSize);
  builder.Payload().push_back(0x08);
  builder.Payload().push_back(0x01);
  THeader h = RequestHeader();
  // Finish takes the header by reference and sets its Size to the whole frame length: here 18
  // header bytes plus 2 payload bytes make 20.
  const TBytes frame = builder.Finish(h);
  EXPECT_EQ(h.Size, 20u);
  ASSERT_EQ(frame.size(), 20u);
  const THeader written = ofd::DecodeHeader(frame.data());
  EXPECT_EQ(written.Size, 20u);
  EXPECT_EQ(written.ID, 1001u);
  EXPECT_EQ(written.token, 0xA1B2C3D4u);
  EXPECT_EQ(written.ReqNum, 7);
  EXPECT_EQ(frame[18], 0x08);
  EXPECT_EQ(frame[19], 0x01);
}

TEST(OfdFrame, EmptyPayloadGivesAnEighteenByteFrame) {
  THeader h = RequestHeader();
  // A null payload pointer with a zero length is accepted and yields a header-only frame.
  const TBytes frame = ofd::BuildFrame(h, nullptr, 0);
  EXPECT_EQ(frame.size(), 18u);
  EXPECT_EQ(h.Size, 18u);
}

TEST(OfdFrame, AnswerSizeOutsideHeaderToSixteenMiBIsAFrameError) {
  struct Case {
    std::uint32_t size;
    bool ok;
    std::size_t payload;
  };
  // Accepted sizes run from 18 up to kMaxFrameSize, and the payload length is Size - 18; for
  // example, 19 gives 1. Sizes below the header length, one past the maximum, and the largest
  // 32-bit value must each throw a frame error whose message contains the offending size.
  const Case cases[] = {
      {0, false, 0},
      {17, false, 0},
      {18, true, 0},
      {19, true, 1},
      {ofd::kMaxFrameSize, true, ofd::kMaxFrameSize - 18},
      {ofd::kMaxFrameSize + 1, false, 0},
      {0xFFFFFFFFu, false, 0},
  };
  for (const Case& c : cases) {
    THeader h{};
    h.Size = c.size;
    if (c.ok) {
      EXPECT_EQ(ofd::AnswerPayloadSize(h), c.payload) << c.size;
    } else {
      try {
        ofd::AnswerPayloadSize(h);
        ADD_FAILURE() << "Size " << c.size << " accepted";
      } catch (const ofd::ELinkError& e) {
        EXPECT_EQ(e.ClassName(), ofd::kClassFrameError);
        EXPECT_THAT(e.what(), HasSubstr(std::to_string(c.size)));
      }
    }
  }
}

TEST(OfdFrame, ParseTakesExactlySizeMinusEighteenPayloadBytes) {
  THeader h = RequestHeader();
  // Three payload bytes make Size 21. Parsing reads exactly Size - 18 bytes and ignores anything
  // after them.
  TBytes frame = Frame(h, {1, 2, 3});
  frame.push_back(99);  // past the frame: not part of the answer
  const ofd::TAnswerFrame answer = ofd::ParseAnswerFrame(frame.data(), frame.size());
  EXPECT_EQ(answer.header.Size, 21u);
  EXPECT_THAT(answer.payload, ElementsAre(1, 2, 3));
}

TEST(OfdFrame, ParseOfATruncatedFrameIsAClosedLink) {
  const TBytes frame = Frame(RequestHeader(), {1, 2, 3});
  // The full frame is 21 bytes. Lengths 0 and 17 cut into the header, and 18 and 20 cut into the
  // payload. Every such short buffer must be reported as a closed link, not as a frame error.
  for (std::size_t n : {std::size_t{0}, std::size_t{17}, std::size_t{18}, std::size_t{20}}) {
    try {
      ofd::ParseAnswerFrame(frame.data(), n);
      ADD_FAILURE() << n << " bytes accepted";
    } catch (const ofd::ELinkError& e) {
      EXPECT_EQ(e.ClassName(), ofd::kClassClosed) << n;
    }
  }
}

TEST(OfdCommandNames, NamedValuesAndUnknown) {
  // Values 0 to 8 and 127 have names. Anything in the gap from 9 to 126, or above 127, falls back
  // to UNKNOWN_COMMAND_TYPE.
  const std::pair<unsigned, std::string> cases[] = {
      {0, "COMMAND_SYSTEM"},      {1, "COMMAND_TICKET"},        {2, "COMMAND_CLOSE_SHIFT"},
      {3, "COMMAND_REPORT"},      {4, "COMMAND_NOMENCLATURE"},  {5, "COMMAND_INFO"},
      {6, "COMMAND_MONEY_PLACEMENT"}, {7, "COMMAND_CANCEL_TICKET"}, {8, "COMMAND_AUTH"},
      {127, "COMMAND_RESERVED"},  {9, "UNKNOWN_COMMAND_TYPE"},  {128, "UNKNOWN_COMMAND_TYPE"},
      {255, "UNKNOWN_COMMAND_TYPE"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(CommandTypeToString(value), name) << value;
}

// ---------------------------------------------------------------- settings ---

// Each test starts with the link's settings unset and leaves them as found.
class OfdSettingsEnv : public testing::Test {
 private:
  brevanto::test::TEnvironmentSetting host_{"BREVANTO_OFD_HOST", nullptr};
  brevanto::test::TEnvironmentSetting port_{"BREVANTO_OFD_PORT", nullptr};
};

TEST_F(OfdSettingsEnv, DefaultsWhenUnset) {
  // With both variables unset, the host, port and both time-outs come from the link's built-in
  // defaults.
  const ofd::TLinkSettings s = ofd::TLinkSettings::FromEnvironment();
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 7777);
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(4000));
  EXPECT_EQ(s.read_timeout, std::chrono::milliseconds(8000));
}

TEST_F(OfdSettingsEnv, HostAndPortFromEnvironment) {
  ::setenv("BREVANTO_OFD_HOST", "127.0.0.2", 1);
  ::setenv("BREVANTO_OFD_PORT", "65535", 1);
  const ofd::TLinkSettings s = ofd::TLinkSettings::FromEnvironment();
  EXPECT_EQ(s.host, "127.0.0.2");
  EXPECT_EQ(s.port, 65535);
}

TEST_F(OfdSettingsEnv, PortThatIsNotAPortNumberIsASettingsError) {
  // Zero and values above 65535 are out of range. A sign, a leading space or trailing characters
  // mean the text is not all digits, and the 20-digit value checks that an overflowing number is
  // rejected rather than wrapped.
  for (const char* bad : {"0", "65536", "-1", "+80", " 80", "80x", "99999999999999999999"}) {
    ::setenv("BREVANTO_OFD_PORT", bad, 1);
    try {
      ofd::TLinkSettings::FromEnvironment();
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const ofd::ELinkError& e) {
      EXPECT_EQ(e.ClassName(), ofd::kClassSettings) << bad;
    }
  }
}

// ---------------------------------------------------------------- exchange ---

// Records the link's steps and answer headers in the order they happen.
struct TTrace {
  std::vector<std::string> events;
  // The callbacks capture this, so the TTrace must outlive any exchange it observes.
  ofd::TLinkObserver Observer() {
    ofd::TLinkObserver o;
    // This table is indexed by TLinkStep's underlying value, so it must list the steps in the
    // enum's order and cover every one of them.
    o.on_step = [this](ofd::TLinkStep s) {
      static const char* names[] = {"connecting", "sending", "reading header", "reading data",
                                    "closed"};
      events.push_back(names[static_cast<int>(s)]);
    };
    o.on_answer_header = [this](const THeader& h) {
      events.push_back("header token " + std::to_string(h.token));
    };
    return o;
  }
};

class OfdExchange : public testing::Test {
 protected:
  // The connect time-out is always kPatient; only the read time-out varies per test. A null trace
  // passes an observer with no callbacks set.
  ofd::TAnswerFrame Exchange(const TBytes& frame, TTrace* trace = nullptr,
                             std::chrono::milliseconds read_timeout = kPatient) {
    return ofd::ExchangeFrame(server_.LinkSettings(kPatient, read_timeout), frame,
                              trace ? trace->Observer() : ofd::TLinkObserver{});
  }

  // Runs an exchange that must fail and gives the failure's class name.
  std::string FailureClass(const TBytes& frame, TTrace* trace = nullptr,
                           std::chrono::milliseconds read_timeout = kPatient) {
    try {
      Exchange(frame, trace, read_timeout);
    } catch (const ofd::ELinkError& e) {
      // Besides returning the class name, this checks that the message is non-empty and that the
      // thrown object's actual type is ofd:: followed by ClassName(), so the name reports the real
      // subclass.
      EXPECT_STRNE(e.what(), "");
      EXPECT_EQ(DynamicTypeName(e), "ofd::" + e.ClassName());
      return e.ClassName();
    }
    ADD_FAILURE() << "exchange succeeded";
    // When nothing was thrown, the test is already marked failed, and the empty string cannot
    // match any expected class.
    return {};
  }

  // Behaviours pushed onto this server are consumed one per incoming connection, in push order.
  TFakeOFDServer server_;
};

TEST_F(OfdExchange, SendsTheFrameAndReturnsTheAnswer) {
  server_.Push(TBehaviour::Answer({0x08, 0x01, 0x12, 0x02, 0x08, 0x00}));
  TTrace trace;
  const ofd::TAnswerFrame answer = Exchange(Frame(RequestHeader(), {0x08, 0x05}), &trace);

  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].complete);
  EXPECT_EQ(requests[0].header.AppCode, 33186);
  EXPECT_EQ(requests[0].header.Version, 202);
  // The request Size is 20: 18 header bytes plus the two payload bytes. The answer's 24 is
  // likewise 18 plus its six bytes.
  EXPECT_EQ(requests[0].header.Size, 20u);
  EXPECT_EQ(requests[0].header.ID, 1001u);
  EXPECT_EQ(requests[0].header.token, 0xA1B2C3D4u);
  EXPECT_EQ(requests[0].header.ReqNum, 7);
  EXPECT_THAT(requests[0].payload, ElementsAre(0x08, 0x05));

  EXPECT_EQ(answer.header.Size, 24u);
  EXPECT_EQ(answer.header.token, 0xA1B2C3D4u);
  EXPECT_THAT(answer.payload, ElementsAre(0x08, 0x01, 0x12, 0x02, 0x08, 0x00));
  // The answer header, with its token, is reported between reading the header and reading the
  // data. That order lets a caller pick up the token even when the body later fails.
  EXPECT_THAT(trace.events,
              ElementsAre("connecting", "sending", "reading header",
                          "header token " + std::to_string(0xA1B2C3D4u), "reading data", "closed"));
}

TEST_F(OfdExchange, AnswerOfExactlyEighteenBytesHasAnEmptyPayload) {
  server_.Push(TBehaviour::Answer({}));
  const ofd::TAnswerFrame answer = Exchange(Frame(RequestHeader(), {0x08, 0x05}));
  EXPECT_EQ(answer.header.Size, 18u);
  EXPECT_TRUE(answer.payload.empty());
}

TEST_F(OfdExchange, NewTokenIsReportedBeforeTheBodyIsRead) {
  // The header announces a body that never comes: the new token must still
  // reach the caller, and the exchange then fails.
  server_.Push(TBehaviour::CloseAfterHeader().WithToken(424242));
  TTrace trace;
  // The expected trace ends at "reading data" with no "closed" step, because the exchange fails
  // while reading the body.
  EXPECT_EQ(FailureClass(Frame(RequestHeader(), {1}), &trace), ofd::kClassClosed);
  EXPECT_THAT(trace.events, ElementsAre("connecting", "sending", "reading header",
                                        "header token 424242", "reading data"));
}

TEST_F(OfdExchange, GarbagePayloadIsHandedUpAsBytes) {
  server_.Push(TBehaviour::Garbage());
  const ofd::TAnswerFrame answer = Exchange(Frame(RequestHeader(), {1}));
  // The link does not interpret payload bytes, so whatever the server sends comes back exactly as
  // sent.
  EXPECT_EQ(answer.payload, TBehaviour::Garbage().payload);
}

TEST_F(OfdExchange, LargeAnswerArrivesWhole) {
  TBytes big(3 * 1024 * 1024 + 17);
  // Multiplying the index by 31 spreads distinct byte values across the buffer, so a dropped,
  // repeated or reordered chunk would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  server_.Push(TBehaviour::Answer(big));
  const ofd::TAnswerFrame answer = Exchange(Frame(RequestHeader(), {1}));
  // The frame is bigger than any single read, so the answer comes in over many reads. Size must
  // still equal the payload length plus 18.
  EXPECT_EQ(answer.header.Size, big.size() + 18);
  EXPECT_TRUE(answer.payload == big);
}

// Every read arriving within the read time-out is not enough: the whole
// answer must, or an operator that trickles bytes holds the register as long
// as it likes. An answer that arrives whole in time is taken.
TEST_F(OfdExchange, TheWholeAnswerSharesOneReadTimeOut) {
  // 18 header bytes and 12 payload bytes, each 40 ms apart: every read
  // waits well under 300 ms, the answer as a whole more than 1 s.
  server_.Push(TBehaviour::Answer(TBytes(12, 7)).Trickling(std::chrono::milliseconds(40)));
  EXPECT_EQ(FailureClass(Frame(RequestHeader(), {1}), nullptr, kShort), ofd::kClassReadTimeout);

  // Two payload bytes at 1 ms apart finish well inside ten seconds, so trickling alone is not
  // treated as a failure.
  server_.Push(TBehaviour::Answer(TBytes(2, 7)).Trickling(std::chrono::milliseconds(1)));
  EXPECT_EQ(Exchange(Frame(RequestHeader(), {1}), nullptr, kPatient).payload, TBytes(2, 7));
}

TEST_F(OfdExchange, EachServerMisbehaviourIsALinkFailure) {
  struct Case {
    const char* name;
    TBehaviour behaviour;
    // A null expected class lets a peer that drops the connection at once show up as either a
    // closed link or a socket error, as checked further down.
    const char* expected;  // nullptr: any link failure class
    // True only when a well-formed header arrived before the failure. The size cases expect false,
    // so an out-of-range Size is rejected before the header ever reaches the observer.
    bool header_reported;
  };
  const Case cases[] = {
      {"closed at once", TBehaviour::CloseAtOnce(), nullptr, false},
      {"closed without answer", TBehaviour::CloseWithoutAnswer(), ofd::kClassClosed, false},
      {"closed after header", TBehaviour::CloseAfterHeader(), ofd::kClassClosed, true},
      {"stalled", TBehaviour::Stall(), ofd::kClassReadTimeout, false},
      {"size 17", TBehaviour::Answer({}).WithSize(17), ofd::kClassFrameError, false},
      {"size 0", TBehaviour::Answer({}).WithSize(0), ofd::kClassFrameError, false},
      {"size 16 MiB + 1", TBehaviour::Answer({}).WithSize(ofd::kMaxFrameSize + 1),
       ofd::kClassFrameError, false},
      {"size 4 GiB", TBehaviour::Answer({}).WithSize(0xFFFFFFFFu), ofd::kClassFrameError, false},
      {"body shorter than size", TBehaviour::Answer({1, 2}).WithSize(30), ofd::kClassClosed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Push(c.behaviour);
    TTrace trace;
    // Only stalling cases get the short read time-out, so they fail in 300 ms instead of waiting
    // the full ten seconds.
    const bool stalls = c.behaviour.kind == TBehaviour::TKind::kStall;
    const std::string cls =
        FailureClass(Frame(RequestHeader(), {1, 2, 3}), &trace, stalls ? kShort : kPatient);
    if (c.expected != nullptr) {
      EXPECT_EQ(cls, c.expected);
    } else {
      EXPECT_THAT(cls, testing::AnyOf(ofd::kClassClosed, ofd::kClassSocketError));
    }
    const bool reported = std::any_of(trace.events.begin(), trace.events.end(), [](auto& e) {
      // rfind from position 0 is a prefix test: it matches the observer's "header token N" events
      // whatever the token is.
      return e.rfind("header token", 0) == 0;
    });
    EXPECT_EQ(reported, c.header_reported);
  }
}

TEST_F(OfdExchange, ObserverExceptionPassesThrough) {
  server_.Push(TBehaviour::Answer({1, 2}));
  ofd::TLinkObserver observer;
  // An exception thrown from an observer callback reaches the caller unchanged, as
  // std::logic_error, and is not wrapped in ELinkError.
  observer.on_answer_header = [](const THeader&) { throw std::logic_error("stop here"); };
  EXPECT_THROW(ofd::ExchangeFrame(server_.LinkSettings(kPatient, kPatient),
                                  Frame(RequestHeader(), {1}), observer),
               std::logic_error);
}

TEST(OfdExchangeConnect, RefusedWhenNothingListens) {
  // Take a free port, then close it again so that nothing listens there.
  std::uint16_t port = 0;
  {
    TFakeOFDServer probe;
    // The probe server binds a port; destroying it at the end of this block frees that port, so
    // the connect attempt below finds no listener.
    port = probe.Port();
  }
  ofd::TLinkSettings settings;
  settings.port = port;
  settings.connect_timeout = kPatient;
  settings.read_timeout = kPatient;
  try {
    ofd::ExchangeFrame(settings, Frame(RequestHeader(), {1}));
    FAIL() << "connected to a closed port";
  } catch (const ofd::ELinkError& e) {
    EXPECT_EQ(e.ClassName(), ofd::kClassConnectError);
    EXPECT_THAT(e.what(), HasSubstr("refused"));
  }
}

TEST(OfdExchangeConnect, ConnectTimesOutWhenTheListenerTakesNoMore) {
  // A listener with a full accept queue that never accepts: further
  // connection attempts get no answer at all.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Binding to port 0 lets the kernel choose the port. getsockname then writes the chosen port
  // back into addr, which the connects below and the settings reuse.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  // A backlog of 0 together with four non-blocking connects fills the accept queue. Nothing ever
  // calls accept on this socket.
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(c);
  }
  // The pause gives the filler handshakes time to reach the queue before the link makes its own
  // attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ofd::TLinkSettings settings;
  settings.port = ntohs(addr.sin_port);
  settings.connect_timeout = kShort;
  settings.read_timeout = kShort;
  std::string cls;
  try {
    ofd::ExchangeFrame(settings, Frame(RequestHeader(), {1}));
  } catch (const ofd::ELinkError& e) {
    cls = e.ClassName();
  }
  for (int c : fillers) ::close(c);
  ::close(fd);
  // Whether the kernel drops the attempt (time-out) or completes it into a
  // queue nobody serves (read time-out), the link fails and does not hang.
  EXPECT_THAT(cls, testing::AnyOf(ofd::kClassConnectTimeout, ofd::kClassReadTimeout));
}

// ------------------------------------------------------------ fake server ---

TEST(FakeOfdServer, QueuedBehavioursFirstThenTheDefault) {
  TFakeOFDServer server;
  // The two pushed behaviours answer the first two connections in order. Every later connection
  // gets the default, which is why four exchanges produce four connections and four recorded
  // requests.
  server.SetDefault(TBehaviour::Answer({9}));
  server.Push(TBehaviour::Answer({1}));
  server.Push(TBehaviour::Answer({2}).WithToken(5));
  const auto settings = server.LinkSettings(kPatient, kPatient);
  const TBytes frame = Frame(RequestHeader(), {0});
  EXPECT_THAT(ofd::ExchangeFrame(settings, frame).payload, ElementsAre(1));
  const ofd::TAnswerFrame second = ofd::ExchangeFrame(settings, frame);
  EXPECT_THAT(second.payload, ElementsAre(2));
  EXPECT_EQ(second.header.token, 5u);
  EXPECT_THAT(ofd::ExchangeFrame(settings, frame).payload, ElementsAre(9));
  EXPECT_THAT(ofd::ExchangeFrame(settings, frame).payload, ElementsAre(9));
  EXPECT_EQ(server.ConnectionCount(), 4u);
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(FakeOfdServer, RespondBuildsTheAnswerFromTheRequest) {
  TFakeOFDServer server;
  server.SetDefault(TBehaviour::Respond([](const fake_ofd::TRecordedRequest& r) {
    // The answer payload is derived from the recorded request. at(0) throws if the request carried
    // no payload.
    return TBytes{static_cast<std::uint8_t>(r.header.ReqNum), r.payload.at(0)};
  }));
  const ofd::TAnswerFrame answer = ofd::ExchangeFrame(server.LinkSettings(kPatient, kPatient),
                                                      Frame(RequestHeader(1, 2, 42), {77}));
  EXPECT_THAT(answer.payload, ElementsAre(42, 77));
  // The answer header carries the request's ID and ReqNum back to the client.
  EXPECT_EQ(answer.header.ReqNum, 42);
  EXPECT_EQ(answer.header.ID, 1u);
}

TEST(FakeOfdServer, DelayedAnswerWithinTheReadTimeOutArrives) {
  TFakeOFDServer server;
  server.Push(TBehaviour::Answer({5}).WithDelay(std::chrono::milliseconds(100)));
  // The first answer's 100 ms delay fits inside a ten-second read time-out. The second's 2000 ms
  // delay exceeds the 300 ms read time-out used for it.
  server.Push(TBehaviour::Answer({6}).WithDelay(std::chrono::milliseconds(2000)));
  const TBytes frame = Frame(RequestHeader(), {1});
  EXPECT_THAT(ofd::ExchangeFrame(server.LinkSettings(kPatient, kPatient), frame)
                  .payload,
              ElementsAre(5));
  try {
    ofd::ExchangeFrame(server.LinkSettings(kPatient, kShort), frame);
    ADD_FAILURE() << "answer after the read time-out accepted";
  } catch (const ofd::ELinkError& e) {
    EXPECT_EQ(e.ClassName(), ofd::kClassReadTimeout);
  }
}

TEST(FakeOfdServer, AStalledConnectionDoesNotHoldUpTheNext) {
  TFakeOFDServer server;
  server.Push(TBehaviour::Stall());
  server.SetDefault(TBehaviour::Answer({3}));
  const TBytes frame = Frame(RequestHeader(), {1});
  // The stalled exchange runs on its own thread with a one-second read time-out. Waiting until its
  // request is recorded guarantees the second exchange starts while the first is still stalled, so
  // the two connections must be served at the same time.
  auto stalled = std::async(std::launch::async, [&] {
    try {
      ofd::ExchangeFrame(server.LinkSettings(kPatient, std::chrono::seconds(1)), frame);
    } catch (const ofd::ELinkError& e) {
      return e.ClassName();
    }
    return std::string("no failure");
  });
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
  EXPECT_THAT(ofd::ExchangeFrame(server.LinkSettings(kPatient, kPatient), frame).payload,
              ElementsAre(3));
  EXPECT_EQ(stalled.get(), ofd::kClassReadTimeout);
}

TEST(FakeOfdServer, ShutdownEndsAStalledConnection) {
  auto server = std::make_unique<TFakeOFDServer>();
  server->SetDefault(TBehaviour::Stall());
  // The 30-second read time-out is far longer than the 10-second wait below, so the client can
  // only finish in time because the server closes the connection.
  const auto settings = server->LinkSettings(kPatient, std::chrono::seconds(30));
  auto client = std::async(std::launch::async, [&] {
    try {
      ofd::ExchangeFrame(settings, Frame(RequestHeader(), {1}));
    } catch (const ofd::ELinkError& e) {
      return e.ClassName();
    }
    return std::string("no failure");
  });
  ASSERT_TRUE(server->WaitForRequests(1, std::chrono::seconds(5)));
  // Destroying the server must close its open connections, so the client sees a closed link
  // instead of waiting out its read time-out.
  server.reset();  // must not wait for the client's 30 s read time-out
  ASSERT_EQ(client.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(client.get(), ofd::kClassClosed);
}

TEST(FakeOfdServer, RecordsARequestWithAnOutOfRangeSizeAsIncomplete) {
  TFakeOFDServer server;
  THeader h = RequestHeader();
  h.Size = 5;
  // This sends only the 18 header bytes, with a Size of 5, which is below the header length. The
  // server must still record the request, marked incomplete and with the header as sent, while the
  // client's exchange fails.
  const auto bytes = ofd::EncodeHeader(h);
  const TBytes frame(bytes.begin(), bytes.end());
  EXPECT_THROW(ofd::ExchangeFrame(server.LinkSettings(kPatient, kPatient), frame),
               ofd::ELinkError);
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
  EXPECT_FALSE(server.Requests()[0].complete);
  EXPECT_EQ(server.Requests()[0].header.Size, 5u);
}

}  // namespace
