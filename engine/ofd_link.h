// Operator link: the 18-byte frame header, the frame builder and one
// request/answer exchange over a fresh TCP connection.
//
// A frame is the header immediately followed by the payload (an encoded
// request or answer envelope). The header is little-endian, unpadded, and is
// encoded and decoded field by field so that the host's struct layout and
// byte order never leak onto the wire.
//
// Every failure of the exchange (connect refused or timed out, the peer
// closing early, a read time-out, an answer whose Size is out of range) is
// raised as ELinkError, whose ClassName() and what() fill the register's
// "OFD Connection error: [%s] %s" text.
#ifndef BREVANTO_ENGINE_OFD_LINK_H_
#define BREVANTO_ENGINE_OFD_LINK_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/uTypes.h"

namespace ofd {

using TBytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderSize = 18;
// Values a request header carries; an answer's are read but not checked.
constexpr std::uint16_t kAppCode = 33186;  // 0x81A2
constexpr std::uint16_t kVersion = 202;    // 0xCA
// Largest answer frame (header included) the link accepts. A Size above it,
// or below the header's own length, is a link failure and nothing is
// allocated for it. Real answers are far smaller: the largest, a close-shift
// Z report, is some tens of bytes per section and operation type, a few
// kilobytes for a shop. The cap leaves room for any of them; what an answer
// up to the cap may cost when it is decoded is bounded by its decoding
// budget (proto::TDecodeBudget::ForInput), not by the cap.
constexpr std::uint32_t kMaxFrameSize = 16u * 1024u * 1024u;

// The settings' defaults: the operator's server and the link's time-outs.
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr std::uint16_t kDefaultPort = 7777;
constexpr std::chrono::milliseconds kDefaultConnectTimeout{4000};
constexpr std::chrono::milliseconds kDefaultReadTimeout{8000};

// A failure of the link. Each kind of failure is its own class (below), so
// the dynamic type names it wherever exceptions are logged by class;
// ClassName() gives the same name without RTTI, what() says what happened.
class ELinkError : public std::runtime_error {
 public:
  ELinkError(std::string class_name, const std::string& message);
  const std::string& ClassName() const noexcept { return class_name_; }

 private:
  std::string class_name_;
};

// Names of the kinds of link failure, as ClassName() gives them.
extern const char* const kClassSettings;        // bad host or port setting
extern const char* const kClassConnectError;    // refused, unreachable, ...
extern const char* const kClassConnectTimeout;  // no connection in time
extern const char* const kClassSocketError;     // other error on the socket
extern const char* const kClassClosed;          // peer closed before the frame ended
extern const char* const kClassReadTimeout;     // no data within the read time-out
extern const char* const kClassWriteTimeout;    // request not taken within the read time-out
extern const char* const kClassFrameError;      // answer Size out of range

class ELinkSettingsError final : public ELinkError {
 public:
  explicit ELinkSettingsError(const std::string& message) : ELinkError(kClassSettings, message) {}
};
class ELinkConnectError final : public ELinkError {
 public:
  explicit ELinkConnectError(const std::string& message)
      : ELinkError(kClassConnectError, message) {}
};
class ELinkConnectTimeout final : public ELinkError {
 public:
  explicit ELinkConnectTimeout(const std::string& message)
      : ELinkError(kClassConnectTimeout, message) {}
};
class ELinkSocketError final : public ELinkError {
 public:
  explicit ELinkSocketError(const std::string& message) : ELinkError(kClassSocketError, message) {}
};
class ELinkClosed final : public ELinkError {
 public:
  explicit ELinkClosed(const std::string& message) : ELinkError(kClassClosed, message) {}
};
class ELinkReadTimeout final : public ELinkError {
 public:
  explicit ELinkReadTimeout(const std::string& message) : ELinkError(kClassReadTimeout, message) {}
};
class ELinkWriteTimeout final : public ELinkError {
 public:
  explicit ELinkWriteTimeout(const std::string& message)
      : ELinkError(kClassWriteTimeout, message) {}
};
class ELinkFrameError final : public ELinkError {
 public:
  explicit ELinkFrameError(const std::string& message) : ELinkError(kClassFrameError, message) {}
};

// Header codec. `out` and `in` point to kHeaderSize bytes.
void EncodeHeader(const THeader& header, std::uint8_t* out) noexcept;
std::array<std::uint8_t, kHeaderSize> EncodeHeader(const THeader& header) noexcept;
THeader DecodeHeader(const std::uint8_t* in) noexcept;

// Length of the payload that follows an answer header: Size - 18. Throws
// ELinkError (kClassFrameError) when Size is below 18 or above kMaxFrameSize.
std::size_t AnswerPayloadSize(const THeader& header);

// Builds one request frame: the buffer starts with 18 placeholder bytes, the
// caller appends the encoded payload to Payload(), and Finish() sets the
// header's Size to the whole frame's length and writes the header in front.
class TFrameBuilder {
 public:
  TFrameBuilder();
  // The frame so far; append payload bytes to it, never touch the first 18.
  TBytes& Payload() noexcept { return frame_; }
  // Sets header.Size, writes the header and hands the frame over. Throws
  // ELinkError (kClassFrameError) when the frame does not fit a 32-bit Size.
  TBytes Finish(THeader& header);

 private:
  TBytes frame_;
};

// Builds a frame from a header and a ready payload (header.Size is set).
TBytes BuildFrame(THeader& header, const std::uint8_t* payload, std::size_t size);

// An answer frame as read from the link.
struct TAnswerFrame {
  THeader header{};
  TBytes payload;
};

// Reads one answer frame from memory as the link reads it from the socket:
// the header, the Size checks, then exactly Size - 18 payload bytes (bytes
// after them are ignored). Throws ELinkError (kClassClosed) when fewer bytes
// are there, and (kClassFrameError) for a Size out of range.
TAnswerFrame ParseAnswerFrame(const std::uint8_t* data, std::size_t size);

// Where the operator's server is and how long the link waits.
struct TLinkSettings {
  std::string host = kDefaultHost;
  std::uint16_t port = kDefaultPort;
  // Longest wait for the connection to be made.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Longest wait, counted from the connection, for the request to be taken
  // by the peer and the whole answer to arrive.
  std::chrono::milliseconds read_timeout = kDefaultReadTimeout;

  // Defaults overridden by BREVANTO_OFD_HOST and BREVANTO_OFD_PORT. Throws
  // ELinkError (kClassSettings) for a port that is not a number in 1..65535.
  static TLinkSettings FromEnvironment();
};

// The moments of an exchange, for the caller's log.
enum class TLinkStep { kConnecting, kSending, kReadingHeader, kReadingData, kClosed };

struct TLinkObserver {
  // Called as each step begins (kClosed once the connection is closed after
  // a complete answer).
  std::function<void(TLinkStep)> on_step;
  // Called with the answer's header before its payload is read, so the
  // caller can take over a new token even if the payload never arrives.
  // Called only for a header whose Size is in range.
  std::function<void(const THeader&)> on_answer_header;
};

// One exchange on the calling thread: connects to settings.host:port, writes
// the whole frame, reads the 18-byte answer header, reports it, reads
// exactly Size - 18 payload bytes and closes. Throws ELinkError on any
// failure; an exception from an observer callback passes through unchanged
// (the connection is closed either way).
TAnswerFrame ExchangeFrame(const TLinkSettings& settings, const TBytes& frame,
                           const TLinkObserver& observer = {});

// Makes sure a peer that goes away cannot end the process with SIGPIPE
// (the process ignores the signal). Safe to call any number of times.
void IgnoreSigPipe() noexcept;

}  // namespace ofd

// Name of an envelope command value for the log; "UNKNOWN_COMMAND_TYPE" for
// a value without a name.
const char* CommandTypeToString(unsigned command) noexcept;

#endif  // BREVANTO_ENGINE_OFD_LINK_H_
