// Wire codec of the operator protocol: the reader (TProtoBufInput) and the
// writer (TProtoBufOutput) of the Protocol Buffers binary format, and the two
// exception classes that message code raises.
//
// Only what the message classes need is here: varints (no zigzag, no fixed
// widths), length-delimited values and skipping of fields that a message does
// not know. The error texts are part of the system's observable behaviour
// (they reach logs and API answers) and are kept verbatim, typo included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace proto {

// Raised by the reader on malformed input.
class EPBInputException : public std::runtime_error {
 public:
  explicit EPBInputException(const std::string& msg) : std::runtime_error(msg) {}
};

// Raised by the message base when a required field is missing on save or load.
class EStreamError : public std::runtime_error {
 public:
  explicit EStreamError(const std::string& msg) : std::runtime_error(msg) {}
};

// Wire types of the binary format.
enum TWireType : uint32_t {
  WIRETYPE_VARINT = 0,
  WIRETYPE_FIXED64 = 1,
  WIRETYPE_LENGTH_DELIMITED = 2,
  WIRETYPE_START_GROUP = 3,
  WIRETYPE_END_GROUP = 4,
  WIRETYPE_FIXED32 = 5,
};

constexpr uint32_t MakeTag(int32_t fieldNumber, uint32_t wireType) {
  return (static_cast<uint32_t>(fieldNumber) << 3) | wireType;
}

namespace pbtext {
extern const char* const kMalformedVarint;   // "...: malformed Varint"
extern const char* const kNegativeSize;      // "...: negative Size"
extern const char* const kEof;               // "...: eof encounterd"
extern const char* const kTruncated;         // "...: truncated Message"
extern const char* const kStringNegative;    // "...: readString (size < 0)"
extern const char* const kBytesNegative;     // "...: readBytes (size < 0)"
extern const char* const kInvalidWireType;   // "...: TProtoBufInput.skipField: invalidWireType"
extern const char* const kMalformedTag;      // "...: malformed Tag"
extern const char* const kZeroFieldNumber;   // "...: invalid Tag (field number 0)"
extern const char* const kOverBudget;        // "...: message too large for its size"
}  // namespace pbtext

[[noreturn]] void RaisePBInput(const char* text);

// Memory that one decoding may spend on the objects it creates beyond the
// input's own bytes: list elements and payloads created on first use. A text
// or byte value costs no more than its bytes on the wire, but an element of
// a repeated field that is a few bytes long (a tag, a length, one empty
// required text) becomes a whole message object of about a hundred bytes; a
// large input made of such elements would take tens of times its size. The
// budget refuses the input instead, as soon as the objects made so far
// exceed it.
class TDecodeBudget {
 public:
  explicit TDecodeBudget(size_t bytes) : FLeft(bytes) {}

  // The budget for an input of `inputSize` bytes that comes from outside
  // (an operator's answer): as many bytes of objects as the input has, plus
  // a fixed allowance that holds every real answer (a few kilobytes, with
  // about ten bytes of objects per byte; a Z report of thousands of sections
  // still fits). The arrays that hold the elements may reserve up to twice
  // what is spent, so a 16 MiB answer, the largest the link takes, is
  // refused after 20 MiB of objects and under 50 MB of memory.
  static TDecodeBudget ForInput(size_t inputSize) {
    return TDecodeBudget(kAllowance + kPerInputByte * inputSize);
  }
  static constexpr size_t kAllowance = size_t(4) << 20;
  static constexpr size_t kPerInputByte = 1;

  void Spend(size_t bytes) {
    if (bytes > FLeft) RaisePBInput(pbtext::kOverBudget);
    FLeft -= bytes;
  }
  size_t Left() const { return FLeft; }

 private:
  size_t FLeft;
};

// Reader over a byte range that it does not own. Sub-readers for nested
// messages are views into the same bytes, so no copy is made per level.
//
// Every length read from the input is checked against the bytes left before
// anything is allocated or copied: a length above 2^31-1 is "negative" (the
// format's lengths are signed 32-bit), one beyond the end is a truncated
// message. A short input therefore never makes the reader allocate more than
// it holds.
class TProtoBufInput {
 public:
  TProtoBufInput() = default;
  TProtoBufInput(const void* data, size_t size)
      : FPos(static_cast<const uint8_t*>(data)), FEnd(FPos + size) {}
  explicit TProtoBufInput(std::string_view bytes) : TProtoBufInput(bytes.data(), bytes.size()) {}
  // The reader does not own its bytes: a temporary string would dangle.
  explicit TProtoBufInput(std::string&&) = delete;

  // Next tag, or 0 at the end of the input (a zero byte also ends the
  // input: whatever follows it is ignored). The tag is kept as LastTag().
  //
  // A tag is a 32-bit value, so at most five bytes: a longer one, or a fifth
  // byte with bits beyond the 32nd, is refused rather than cut to 32 bits,
  // which would read one field number as another. Field number 0 with any
  // wire type (or a zero in more than one byte) names no field and is
  // refused too; only the single zero byte is the end mark.
  uint32_t readTag() {
    if (FPos >= FEnd) {
      FLastTag = 0;
      return 0;
    }
    if (*FPos < 0x80) {
      FLastTag = *FPos++;
      if (FLastTag - 1u < 7u) RaisePBInput(pbtext::kZeroFieldNumber);
      return FLastTag;
    }
    FLastTag = ReadTagSlow();
    return FLastTag;
  }
  uint32_t LastTag() const { return FLastTag; }

  // Drops the value of a field whose tag has just been read.
  void skipField(uint32_t tag);

  uint32_t readUInt32() { return static_cast<uint32_t>(readRawVarint64()); }
  int32_t readInt32() { return static_cast<int32_t>(static_cast<uint32_t>(readRawVarint64())); }
  uint64_t readUInt64() { return readRawVarint64(); }
  int64_t readInt64() { return static_cast<int64_t>(readRawVarint64()); }
  int32_t readEnum() { return readInt32(); }
  bool readBoolean() { return readRawVarint64() != 0; }
  std::string readString() {
    std::string s;
    readString(s);
    return s;
  }
  std::string readBytes() {
    std::string s;
    readBytes(s);
    return s;
  }
  // Into an existing string, reusing its storage.
  void readString(std::string& out) { ReadLengthDelimited(out, pbtext::kStringNegative); }
  void readBytes(std::string& out) { ReadLengthDelimited(out, pbtext::kBytesNegative); }

  // Reads a varint length and returns a reader over that many following
  // bytes. The sub-reader spends from this reader's budget.
  TProtoBufInput ReadSubProtoBufInput() {
    size_t len = ReadLength(pbtext::kNegativeSize);
    TProtoBufInput sub(FPos, len);
    sub.FBudget = FBudget;
    FPos += len;
    return sub;
  }

  // The budget that this reader and its sub-readers spend from while a
  // message is decoded; the caller keeps it alive meanwhile. Without one
  // (the default) decoding is not limited: the bytes are our own.
  void SetBudget(TDecodeBudget* budget) { FBudget = budget; }
  // Accounts for an object of `bytes` about to be created; raises
  // kOverBudget when the budget cannot cover it.
  void Spend(size_t bytes) {
    if (FBudget) FBudget->Spend(bytes);
  }

  uint64_t readRawVarint64() {
    // Fast path: a one-byte varint, or ten bytes available so no bound checks.
    if (FPos < FEnd && *FPos < 0x80) return *FPos++;
    if (FEnd - FPos >= 10) return ReadVarintUnchecked();
    return ReadVarintSlow();
  }

  size_t BytesLeft() const { return static_cast<size_t>(FEnd - FPos); }
  bool AtEnd() const { return FPos >= FEnd; }

 private:
  uint64_t ReadVarintUnchecked();
  uint64_t ReadVarintSlow();
  uint32_t ReadTagSlow();
  // Reads a length and checks it against the bytes left.
  size_t ReadLength(const char* negativeText) {
    uint64_t len = readRawVarint64();
    if (len > 0x7FFFFFFFu) RaisePBInput(negativeText);
    if (len > BytesLeft()) RaisePBInput(pbtext::kTruncated);
    return static_cast<size_t>(len);
  }
  void ReadLengthDelimited(std::string& out, const char* negativeText) {
    size_t len = ReadLength(negativeText);
    out.assign(reinterpret_cast<const char*>(FPos), len);
    FPos += len;
  }

  const uint8_t* FPos = nullptr;
  const uint8_t* FEnd = nullptr;
  TDecodeBudget* FBudget = nullptr;
  uint32_t FLastTag = 0;
};

// Growable writer. It writes into its own buffer with one capacity check per
// value. Nested messages are written in place: BeginMessage reserves one byte
// for the length, EndMessage fills it in and, only when the body turned out
// to need a longer length, moves the body up. The bytes are the same as
// writing the nested message into a scratch writer and copying it.
class TProtoBufOutput {
 public:
  TProtoBufOutput() = default;
  explicit TProtoBufOutput(size_t capacity) { Reserve(capacity); }
  TProtoBufOutput(const TProtoBufOutput&) = delete;
  TProtoBufOutput& operator=(const TProtoBufOutput&) = delete;

  void writeTag(int32_t fieldNumber, uint32_t wireType) { writeRawVarint32(MakeTag(fieldNumber, wireType)); }
  void writeUInt32(int32_t n, uint32_t v) {
    writeTag(n, WIRETYPE_VARINT);
    writeRawVarint32(v);
  }
  // A negative value is sign-extended and takes ten bytes.
  void writeInt32(int32_t n, int32_t v) {
    writeTag(n, WIRETYPE_VARINT);
    writeRawVarint64(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  void writeUInt64(int32_t n, uint64_t v) {
    writeTag(n, WIRETYPE_VARINT);
    writeRawVarint64(v);
  }
  void writeInt64(int32_t n, int64_t v) { writeUInt64(n, static_cast<uint64_t>(v)); }
  void writeBoolean(int32_t n, bool v) {
    writeTag(n, WIRETYPE_VARINT);
    Ensure(1);
    *FPos++ = v ? 1 : 0;
  }
  void writeString(int32_t n, std::string_view s) {
    writeTag(n, WIRETYPE_LENGTH_DELIMITED);
    writeRawVarint32(static_cast<uint32_t>(s.size()));
    writeRaw(s.data(), s.size());
  }
  void writeBytes(int32_t n, std::string_view b) { writeString(n, b); }
  // Tag with wire type 2, the scratch writer's byte count, then its bytes.
  void writeMessage(int32_t n, const TProtoBufOutput& scratch) { writeString(n, scratch.View()); }

  // In-place nested message: returns a mark to pass to EndMessage.
  size_t BeginMessage(int32_t n) {
    writeTag(n, WIRETYPE_LENGTH_DELIMITED);
    Ensure(1);
    size_t mark = Size();
    ++FPos;
    return mark;
  }
  void EndMessage(size_t mark) {
    size_t len = Size() - mark - 1;
    if (len < 0x80) {
      FBuf[mark] = static_cast<char>(len);
      return;
    }
    MoveBodyForLength(mark, len);
  }

  void writeRawVarint32(uint32_t v) {
    Ensure(5);
    while (v >= 0x80) {
      *FPos++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *FPos++ = static_cast<char>(v);
  }
  void writeRawVarint64(uint64_t v) {
    Ensure(10);
    while (v >= 0x80) {
      *FPos++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *FPos++ = static_cast<char>(v);
  }
  void writeRaw(const void* data, size_t size) {
    if (size == 0) return;
    Ensure(size);
    std::memcpy(FPos, data, size);
    FPos += size;
  }

  size_t Size() const { return FBase ? static_cast<size_t>(FPos - FBase) : 0; }
  size_t Capacity() const { return FBuf.size(); }
  std::string_view View() const { return std::string_view(FBase, Size()); }
  // Empties the writer for reuse; the capacity stays.
  void Clear() { FPos = FBase; }
  void Reserve(size_t capacity);
  // Hands over the bytes written; the writer is left empty.
  std::string TakeString();

 private:
  void Ensure(size_t n) {
    if (static_cast<size_t>(FEnd - FPos) < n) Grow(n);
  }
  void Grow(size_t n);
  void MoveBodyForLength(size_t mark, size_t len);

  // FBuf's characters [0, capacity) are the buffer; FBase/FPos/FEnd point
  // into it so that the hot path works on raw pointers.
  std::string FBuf;
  char* FBase = nullptr;
  char* FPos = nullptr;
  char* FEnd = nullptr;
};

}  // namespace proto
