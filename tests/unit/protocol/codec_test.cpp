// Reader and writer of the wire format: varints, lengths and error texts.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "protocol/proto_codec.h"
#include "tests/unit/protocol/hex.h"

using namespace proto;
using prototest::Bytes;
using prototest::Hex;

namespace {

// A value together with the bytes it must encode to as field 1, tag 08 included.
struct VarintCase {
  uint64_t value;
  const char* hex;
};

TEST(ProtoCodec, VarintsCarryTheFullWidth) {
  // 128 is the first two-byte value (80 01); 2^32-1 ends in 0F; the largest uint64 takes ten bytes
  // ending in 01.
  const VarintCase cases[] = {
      {0, "08 00"},
      {1, "08 01"},
      {127, "08 7F"},
      {128, "08 80 01"},
      {300, "08 AC 02"},
      {4294967295u, "08 FF FF FF FF 0F"},
      {(uint64_t(1) << 40) + 5, "08 85 80 80 80 80 20"},
      {std::numeric_limits<uint64_t>::max(), "08 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    TProtoBufOutput out;
    out.writeUInt64(1, c.value);
    EXPECT_EQ(Hex(out.View()), c.hex) << c.value;
    TProtoBufInput in(out.View());
    // readTag returns the raw tag: 8 is field 1 with wire type 0.
    EXPECT_EQ(in.readTag(), 8u);
    EXPECT_EQ(in.readUInt64(), c.value);
    // Each value consumes exactly its own bytes.
    EXPECT_TRUE(in.AtEnd());
  }
}

TEST(ProtoCodec, NegativeInt32TakesTenBytes) {
  TProtoBufOutput out;
  // -1 is sign-extended to 64 bits before encoding, so tag 30 (field 6) is followed by nine FF
  // bytes and 01; reading it back as int32 gives -1.
  out.writeInt32(6, -1);
  EXPECT_EQ(Hex(out.View()), "30 FF FF FF FF FF FF FF FF FF 01");
  TProtoBufInput in(out.View());
  in.readTag();
  EXPECT_EQ(in.readInt32(), -1);
}

TEST(ProtoCodec, ReaderKeepsLowBitsOfWideVarints) {
  // 2^32 + 7 read as 32 bits keeps 7; any non-zero varint is True.
  const std::string bytes = Bytes("87 80 80 80 10 02");
  TProtoBufInput in(bytes);
  EXPECT_EQ(in.readUInt32(), 7u);
  EXPECT_TRUE(in.readBoolean());
}

TEST(ProtoCodec, ZeroTagEndsTheInput) {
  const std::string bytes = Bytes("08 01 00 08 02");
  TProtoBufInput in(bytes);
  EXPECT_EQ(in.readTag(), 8u);
  in.readUInt32();
  // The 00 byte reads as tag 0 and LastTag reports it, so a caller's loop can stop there; the 08
  // 02 after it stays unread.
  EXPECT_EQ(in.readTag(), 0u);
  EXPECT_EQ(in.LastTag(), 0u);
}

// A tag is a 32-bit value: five bytes at most, the fifth with no bit beyond
// the 32nd. Cutting a longer one to 32 bits would read it as another field.
// Field number 0 names no field, whatever its wire type; only the single zero
// byte is the end mark.
TEST(ProtoCodec, TagsAreRefusedBeyondThirtyTwoBitsAndForFieldZero) {
  struct Case {
    const char* name;
    const char* input;
    uint32_t tag;       // when accepted
    const char* error;  // when refused
  };
  // F8 FF FF FF 0F is the largest tag, 0xFFFFFFF8, which is field 2^29-1. 88 80 80 80 70 sets bits
  // 32 to 34 on tag 8. 80 00 is zero in two bytes, so it counts as field 0, not as the end mark.
  const Case cases[] = {
      {"one byte", "08", 8, nullptr},
      {"largest field number", "F8 FF FF FF 0F", 0xFFFFFFF8u, nullptr},
      {"padded to five bytes", "88 80 80 80 00", 8, nullptr},
      {"six bytes", "88 80 80 80 80 00", 0, "Protocol buffer exception: malformed Tag"},
      {"ten bytes", "88 80 80 80 80 80 80 80 80 00", 0, "Protocol buffer exception: malformed Tag"},
      {"bit 32 set", "88 80 80 80 10", 0, "Protocol buffer exception: malformed Tag"},
      {"bits 32-34 set", "88 80 80 80 70", 0, "Protocol buffer exception: malformed Tag"},
      {"field 0, varint in two bytes", "80 00", 0, "Protocol buffer exception: invalid Tag (field number 0)"},
      {"field 0, fixed64", "01", 0, "Protocol buffer exception: invalid Tag (field number 0)"},
      {"field 0, length-delimited", "02", 0, "Protocol buffer exception: invalid Tag (field number 0)"},
      {"field 0, fixed32", "05", 0, "Protocol buffer exception: invalid Tag (field number 0)"},
      {"field 0, wire type 7", "07", 0, "Protocol buffer exception: invalid Tag (field number 0)"},
      {"field 0, length-delimited in two bytes", "82 00", 0,
       "Protocol buffer exception: invalid Tag (field number 0)"},
      {"cut short", "88 80", 0, "Protocol buffer exception: eof encounterd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Bytes(c.input);
    TProtoBufInput in(bytes);
    // An accepted tag must use up all its bytes, padding included.
    if (c.error == nullptr) {
      EXPECT_EQ(in.readTag(), c.tag);
      EXPECT_EQ(in.LastTag(), c.tag);
      EXPECT_TRUE(in.AtEnd());
      continue;
    }
    try {
      in.readTag();
      ADD_FAILURE() << "no exception";
    } catch (const EPBInputException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Values are not tags: a varint value still takes up to ten bytes.
TEST(ProtoCodec, TenByteValuesFollowATag) {
  // FE FF ... 01 is 2^64-2, which reads as -2 when taken as int32.
  const std::string bytes = Bytes("08 FF FF FF FF FF FF FF FF FF 01  10 FE FF FF FF FF FF FF FF FF 01");
  TProtoBufInput in(bytes);
  EXPECT_EQ(in.readTag(), 8u);
  EXPECT_EQ(in.readUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(in.readTag(), 16u);
  EXPECT_EQ(in.readInt32(), -2);
  // At the end of input, readTag also returns 0.
  EXPECT_EQ(in.readTag(), 0u);
}

TEST(ProtoCodec, NestedMessageLengthIsBackPatched) {
  // A body of 200 bytes needs a two-byte length: the body moves up by one.
  TProtoBufOutput out;
  // BeginMessage writes tag 1A (field 3, wire type 2) and returns a mark that EndMessage uses to
  // fill in the length; 200 is C8 01.
  size_t mark = out.BeginMessage(3);
  std::string body(200, 'x');
  out.writeRaw(body.data(), body.size());
  out.EndMessage(mark);
  std::string bytes(out.View());
  ASSERT_EQ(bytes.size(), 203u);
  EXPECT_EQ(Hex(bytes.substr(0, 3)), "1A C8 01");
  EXPECT_EQ(bytes.substr(3), body);

  // writeMessage from a finished scratch writer gives the same bytes as the back-patched form.
  TProtoBufOutput scratch;
  scratch.writeRaw(body.data(), body.size());
  TProtoBufOutput viaScratch;
  viaScratch.writeMessage(3, scratch);
  EXPECT_EQ(viaScratch.View(), out.View());
}

// Each case runs one reader call on its own input and names the exact error text it must raise.
struct ErrorCase {
  const char* name;
  const char* input;
  std::function<void(TProtoBufInput&)> op;
  const char* text;
};

TEST(ProtoCodec, ReaderErrorTexts) {
  // 80 80 80 80 08 is 2^31, too large for a signed 32-bit size; 05 61 62 asks for five bytes and
  // has two; 03 00 promises three bytes of sub-message and gives one. Wire types 3, 4, 6 and 7
  // fail even with empty input, so that check comes before any read. Fixed64 needs eight bytes and
  // fixed32 four, and only three are given.
  const ErrorCase cases[] = {
      {"eleven-byte varint", "FF FF FF FF FF FF FF FF FF FF 01",
       [](TProtoBufInput& in) { in.readUInt64(); }, "Protocol buffer exception: malformed Varint"},
      {"varint cut short", "80 80", [](TProtoBufInput& in) { in.readUInt32(); },
       "Protocol buffer exception: eof encounterd"},
      {"empty input varint", "", [](TProtoBufInput& in) { in.readUInt32(); },
       "Protocol buffer exception: eof encounterd"},
      {"string beyond the end", "05 61 62", [](TProtoBufInput& in) { in.readString(); },
       "Protocol buffer exception: truncated Message"},
      {"string of 2^31", "80 80 80 80 08", [](TProtoBufInput& in) { in.readString(); },
       "Protocol buffer exception: readString (size < 0)"},
      {"bytes of 2^32-1", "FF FF FF FF 0F", [](TProtoBufInput& in) { in.readBytes(); },
       "Protocol buffer exception: readBytes (size < 0)"},
      {"sub-message of 2^63", "80 80 80 80 80 80 80 80 80 01",
       [](TProtoBufInput& in) { in.ReadSubProtoBufInput(); }, "Protocol buffer exception: negative Size"},
      {"sub-message beyond the end", "03 00", [](TProtoBufInput& in) { in.ReadSubProtoBufInput(); },
       "Protocol buffer exception: truncated Message"},
      {"skip wire type 3", "", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 3)); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
      {"skip wire type 4", "", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 4)); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
      {"skip wire type 6", "", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 6)); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
      {"skip wire type 7", "", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 7)); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
      {"skip fixed64 short", "01 02 03", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 1)); },
       "Protocol buffer exception: truncated Message"},
      {"skip fixed32 short", "01 02 03", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 5)); },
       "Protocol buffer exception: truncated Message"},
      {"skip length beyond the end", "04 01", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 2)); },
       "Protocol buffer exception: truncated Message"},
      {"skip negative length", "FF FF FF FF 0F", [](TProtoBufInput& in) { in.skipField(MakeTag(1, 2)); },
       "Protocol buffer exception: negative Size"},
  };
  // A case fails if its call returns normally; only EPBInputException is caught.
  for (const auto& c : cases) {
    std::string bytes = Bytes(c.input);
    TProtoBufInput in(bytes);
    try {
      c.op(in);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EPBInputException& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
    }
  }
}

TEST(ProtoCodec, SkipsEveryValidWireType) {
  // varint, fixed64, length-delimited, fixed32, then a varint field 1 = 9.
  std::string bytes = Bytes("10 96 01  19 01 02 03 04 05 06 07 08  22 02 AA BB  2D 01 02 03 04  08 09");
  TProtoBufInput in(bytes);
  // Tags 10, 19, 22 and 2D are fields 2 to 5 with wire types 0, 1, 2 and 5; skipping each one
  // leaves the reader on 08 09.
  for (int i = 0; i < 4; ++i) in.skipField(in.readTag());
  EXPECT_EQ(in.readTag(), 8u);
  EXPECT_EQ(in.readUInt32(), 9u);
  // After the last field, the end of input reads as tag 0.
  EXPECT_EQ(in.readTag(), 0u);
}

TEST(ProtoCodec, TakeStringHandsOverTheBytes) {
  TProtoBufOutput out;
  out.writeString(2, "abc");
  // TakeString moves the bytes out and leaves the writer empty, and the writer can then be written
  // again from the start.
  EXPECT_EQ(Hex(out.TakeString()), "12 03 61 62 63");
  EXPECT_EQ(out.Size(), 0u);
  out.writeBoolean(1, true);
  EXPECT_EQ(Hex(out.View()), "08 01");
}

}  // namespace
