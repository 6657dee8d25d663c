/*
 * Holds the out-of-line parts of the reader and the writer: multi-byte varints and tags, skipping
 * unknown fields, buffer growth, widening a nested message's length prefix, and handing the buffer
 * over. The reader's inline paths call ReadVarintUnchecked when ten bytes remain and
 * ReadVarintSlow otherwise. Every decoding error leaves through RaisePBInput with one of the texts
 * below.
 */
#include "protocol/proto_codec.h"

#include <algorithm>

namespace proto {

namespace pbtext {
const char* const kMalformedVarint = "Protocol buffer exception: malformed Varint";
const char* const kNegativeSize = "Protocol buffer exception: negative Size";
const char* const kEof = "Protocol buffer exception: eof encounterd";
const char* const kTruncated = "Protocol buffer exception: truncated Message";
const char* const kStringNegative = "Protocol buffer exception: readString (size < 0)";
const char* const kBytesNegative = "Protocol buffer exception: readBytes (size < 0)";
const char* const kInvalidWireType = "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType";
const char* const kMalformedTag = "Protocol buffer exception: malformed Tag";
const char* const kZeroFieldNumber = "Protocol buffer exception: invalid Tag (field number 0)";
const char* const kOverBudget = "Protocol buffer exception: message too large for its size";
}  // namespace pbtext

void RaisePBInput(const char* text) { throw EPBInputException(text); }

// At least ten bytes are available: at most ten are read.
uint64_t TProtoBufInput::ReadVarintUnchecked() {
  // No end checks here, as the caller ensured ten bytes; e.g. bytes 0x96 0x01 give 0x16 | (1 << 7)
  // = 150.
  const uint8_t* p = FPos;
  uint64_t b = *p++;
  uint64_t result = b & 0x7F;
  if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 7; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 14; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 21; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 28; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 35; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 42; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 49; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 56; if (b < 0x80) goto done;
  b = *p++; result |= (b & 0x7F) << 63; if (b < 0x80) goto done;
  RaisePBInput(pbtext::kMalformedVarint);
done:
  FPos = p;
  return result;
}

uint64_t TProtoBufInput::ReadVarintSlow() {
  uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    // Checks the end before each byte, so a varint cut off by the input's end raises kEof instead
    // of reading past FEnd.
    if (FPos >= FEnd) RaisePBInput(pbtext::kEof);
    uint64_t b = *FPos++;
    if (shift < 64) result |= (b & 0x7F) << shift;
    if (b < 0x80) return result;
  }
  RaisePBInput(pbtext::kMalformedVarint);
}

// A tag of more than one byte: at most five, the fifth holding only the top
// four bits of 32.
uint32_t TProtoBufInput::ReadTagSlow() {
  uint32_t result = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (FPos >= FEnd) RaisePBInput(pbtext::kEof);
    uint32_t b = *FPos++;
    // At shift 28 only four bits still fit in 32, so a fifth byte above 0x0F is refused; e.g. 0x80
    // 0x80 0x80 0x80 0x10.
    if (shift == 28 && b > 0x0F) RaisePBInput(pbtext::kMalformedTag);
    result |= (b & 0x7F) << shift;
    if (b < 0x80) {
      // Catches a zero spread over several bytes, such as 0x80 0x00, which the one-byte path in
      // readTag never sees.
      if ((result >> 3) == 0) RaisePBInput(pbtext::kZeroFieldNumber);
      return result;
    }
  }
  RaisePBInput(pbtext::kMalformedTag);  // not reached: the fifth byte ends the loop
}

void TProtoBufInput::skipField(uint32_t tag) {
  switch (tag & 7) {
    case WIRETYPE_VARINT:
      readRawVarint64();
      return;
    case WIRETYPE_FIXED64:
      if (BytesLeft() < 8) RaisePBInput(pbtext::kTruncated);
      FPos += 8;
      return;
    case WIRETYPE_LENGTH_DELIMITED: {
      // ReadLength has already checked the length against the bytes left, so FPos cannot pass
      // FEnd.
      size_t len = ReadLength(pbtext::kNegativeSize);
      FPos += len;
      return;
    }
    case WIRETYPE_FIXED32:
      if (BytesLeft() < 4) RaisePBInput(pbtext::kTruncated);
      FPos += 4;
      return;
    // Group wire types 3 and 4, and 6 and 7, are all refused.
    default:
      RaisePBInput(pbtext::kInvalidWireType);
  }
}

void TProtoBufOutput::Reserve(size_t capacity) {
  if (FBuf.size() >= capacity) return;
  size_t used = Size();
  // resize may move the storage, so the pointers are rebuilt, with FPos keeping its offset.
  FBuf.resize(capacity);
  FBase = &FBuf[0];
  FPos = FBase + used;
  FEnd = FBase + FBuf.size();
}

void TProtoBufOutput::Grow(size_t n) {
  size_t need = Size() + n;
  // Grows to at least double; e.g. with 200 used of 256 and n = 100: max(300, 512, 256) = 512.
  Reserve(std::max<size_t>({need, FBuf.size() * 2, 256}));
}

void TProtoBufOutput::MoveBodyForLength(size_t mark, size_t len) {
  char tmp[10];
  size_t k = 0;
  uint64_t v = len;
  while (v >= 0x80) {
    tmp[k++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  tmp[k++] = static_cast<char>(v);
  // BeginMessage reserved one byte, so k - 1 more are needed; e.g. len 300 encodes as 0xAC 0x02 (k
  // = 2), shifting the body up one byte.
  Ensure(k - 1);
  // Taken after Ensure, which may move the buffer; memmove is needed because source and target
  // overlap.
  char* body = FBase + mark + 1;
  std::memmove(body + (k - 1), body, len);
  std::memcpy(FBase + mark, tmp, k);
  FPos += k - 1;
}

std::string TProtoBufOutput::TakeString() {
  // Trims the unused capacity, so only the written bytes are handed over.
  FBuf.resize(Size());
  std::string out = std::move(FBuf);
  FBuf.clear();
  // Null pointers make Size return 0, and the next write grows a fresh buffer.
  FBase = FPos = FEnd = nullptr;
  return out;
}

}  // namespace proto
