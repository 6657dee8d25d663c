// The message base: presence flags, required marks, load semantics, the
// handling of unknown and mistyped fields, arrays, owning lists and Assign.
// A sample message with one field of every kind drives the tests.
#include <gtest/gtest.h>

#include <sstream>

#include "protocol/proto_common.h"
#include "protocol/proto_common_lists.h"
#include "tests/unit/protocol/hex.h"

using namespace proto;
using proto::common::TKeyValuePair;
using proto::common::TMoney;
using prototest::Bytes;
using prototest::Hex;
using prototest::HexOf;

namespace {

// A message with one field of each kind the base supports, numbered 1 to 12. Only field 1 is
// required, so any case that must save or load sends field 1 (the 08 xx that opens most inputs).
class TSample final : public TProtoMessage<TSample> {
 public:
  static constexpr const char kClassName[] = "TSample";
  // Each Field call gives the wire number, the name, the kind, the rule and the member. Encoded
  // bytes follow these numbers in order, with each repeated field written whole in its turn, as
  // the expected hex below shows.
  template <class F>
  static void Fields(F& f) {
    f.Field(1,  "u32",     UInt32,   Required, &TSample::Fu32);
    f.Field(2,  "i32",     Int32,    Optional, &TSample::Fi32);
    f.Field(3,  "u64",     UInt64,   Optional, &TSample::Fu64);
    f.Field(4,  "flag",    Bool,     Optional, &TSample::Fflag);
    f.Field(5,  "kind",    Enum,     Optional, &TSample::Fkind);
    // This byte enumeration has no macro property; its setter is written out below.
    f.Field(6,  "hidden",  ByteEnum, Optional, &TSample::Fhidden);
    f.Field(7,  "text",    String,   Optional, &TSample::Ftext);
    f.Field(8,  "raw",     Bytes,    Optional, &TSample::Fraw);
    f.Field(9,  "money",   Message,  Optional, &TSample::Fmoney);
    // The array is the public vector itself, with no accessor. sumsList is an owning list reached
    // through sumsList().
    f.Field(10, "pairsList", Array,  Repeated, &TSample::pairsList);
    f.Field(11, "sumsList",  List,   Repeated, &TSample::FsumsList);
    f.Field(12, "rolesList", EnumList, Repeated, &TSample::FrolesList);
  }
  // The setters these macros make mark the field present, so u32(0) is written as 08 00 although 0
  // is its default.
  PROTO_PROPERTY(uint32_t, u32, Fu32, 1)
  PROTO_PROPERTY(int32_t, i32, Fi32, 2)
  PROTO_PROPERTY(uint64_t, u64, Fu64, 3)
  PROTO_PROPERTY(bool, flag, Fflag, 4)
  PROTO_PROPERTY(uint8_t, kind, Fkind, 5)
  void hidden(uint8_t v) {
    // Does by hand what the property setters do: it stores the byte, then marks field 6 so that it
    // is encoded.
    Fhidden = v;
    SetFieldHasValue(6, true);
  }
  uint8_t hidden() const { return Fhidden; }
  PROTO_STRING(text, Ftext, 7)
  PROTO_STRING(raw, Fraw, 8)
  PROTO_NESTED(TMoney, money, Fmoney)
  TProtoBufClassList<TMoney>& sumsList() { return FsumsList; }
  std::vector<uint8_t>& rolesList() { return FrolesList; }

  // Public, so the tests fill and read it directly; each decode appends to it.
  std::vector<TKeyValuePair> pairsList;

 private:
  // Defaults of a new message. A decode overwrites only the fields it meets, which the
  // decode-twice test relies on.
  uint32_t Fu32 = 0;
  int32_t Fi32 = 0;
  uint64_t Fu64 = 0;
  bool Fflag = false;
  uint8_t Fkind = 0;
  uint8_t Fhidden = 0;
  std::string Ftext;
  std::string Fraw;
  TMoney Fmoney;
  TProtoBufClassList<TMoney> FsumsList;
  std::vector<uint8_t> FrolesList;
};

// Decodes hex text into a fresh message; any load error propagates to the caller.
TSample Decode(const std::string& hex) {
  TSample s;
  s.LoadFromString(Bytes(hex));
  return s;
}

// Returns the text of a stream error raised while saving, or "no error"; other exception types are
// not caught here.
std::string SavingError(const TAbstractProtoBufClass& m) {
  try {
    m.SaveToString();
  } catch (const EStreamError& e) {
    return e.what();
  }
  return "no error";
}

// Required-field failures arrive as EStreamError and wire-format failures as EPBInputException.
// Both become their text so that cases can compare strings.
std::string LoadingError(TAbstractProtoBufClass& m, const std::string& hex) {
  try {
    m.LoadFromString(Bytes(hex));
  } catch (const EStreamError& e) {
    return e.what();
  } catch (const EPBInputException& e) {
    return e.what();
  }
  return "no error";
}

TEST(ProtoBase, NewMessageHasNoFieldPresent) {
  TSample s;
  // Numbers up to 69 are probed, not only 1 to 12, so no flag of any kind is set by default.
  for (int n = 0; n < 70; ++n) EXPECT_FALSE(s.GetFieldHasValue(n)) << n;
  EXPECT_FALSE(s.AllRequiredFieldsValid());
  EXPECT_EQ(SavingError(s), "Saving TSample: not all required fields have been set");
  TKeyValuePair noRequired;
  // The key is written from its flag alone: tag 0A is field 1 with wire type 2, and 00 is its
  // empty length.
  noRequired.SetFieldHasValue(1, true);
  EXPECT_EQ(HexOf(noRequired), "0A 00");
}

TEST(ProtoBase, PresenceIsTheFlagNotTheValue) {
  TSample s;
  s.u32(0);
  s.flag(false);
  s.text("");
  // Each field is written because its flag is set, not because of its value: 08 00 is u32 = 0, 20
  // 00 is flag = false and 3A 00 is an empty text.
  EXPECT_EQ(HexOf(s), "08 00 20 00 3A 00");
  // Clearing the flag drops the field even though the empty text is still held.
  s.SetFieldHasValue(7, false);
  EXPECT_EQ(HexOf(s), "08 00 20 00");
  // A non-default value whose flag is cleared is not written either.
  s.u64(5);
  s.SetFieldHasValue(3, false);
  EXPECT_EQ(HexOf(s), "08 00 20 00");
}

TEST(ProtoBase, FlagsOutsideTheBitRangeAreKept) {
  TSample s;
  // Numbers far outside 1..12, and even negatives, keep their flags; the neighbour 999 stays
  // clear, so each number has its own flag.
  s.SetFieldHasValue(1000, true);
  s.SetFieldHasValue(-4, true);
  EXPECT_TRUE(s.GetFieldHasValue(1000));
  EXPECT_TRUE(s.GetFieldHasValue(-4));
  EXPECT_FALSE(s.GetFieldHasValue(999));
  s.SetFieldHasValue(1000, false);
  EXPECT_FALSE(s.GetFieldHasValue(1000));
}

TEST(ProtoBase, EveryKindEncodesAndDecodes) {
  TSample s;
  s.u32(300);
  s.i32(-1);
  s.u64((uint64_t(1) << 40) + 5);
  s.flag(true);
  s.kind(3);
  s.hidden(100);
  s.text("abc");
  s.raw(std::string("\x00\xFF", 2));
  s.money().bills(12);
  s.money().coins(50);
  s.SetFieldHasValue(9, true);
  s.pairsList.emplace_back().key("k");
  s.SetFieldHasValue(10, true);
  s.sumsList().Add().bills(1);
  s.sumsList()[0].coins(2);
  s.SetFieldHasValue(11, true);
  s.rolesList() = {1, 2};
  s.SetFieldHasValue(12, true);
  // Groups follow field order. 300 is AC 02; -1 as int32 takes ten bytes; 2^40 + 5 is 85, four
  // 80s, then 20 for bit 40. The money body 08 0C 10 32 is bills 12 and coins 50, and the roles
  // are two unpacked 60 entries.
  const std::string expected =
      "08 AC 02  10 FF FF FF FF FF FF FF FF FF 01  18 85 80 80 80 80 20  20 01  28 03  30 64"
      "  3A 03 61 62 63  42 02 00 FF  4A 04 08 0C 10 32  52 03 0A 01 6B  5A 04 08 01 10 02"
      "  60 01 60 02";
  // Hex(Bytes(...)) only normalises the spacing of the expected text.
  EXPECT_EQ(HexOf(s), Hex(Bytes(expected)));

  TSample d = Decode(expected);
  EXPECT_EQ(d.u32(), 300u);
  EXPECT_EQ(d.i32(), -1);
  EXPECT_EQ(d.u64(), (uint64_t(1) << 40) + 5);
  EXPECT_TRUE(d.flag());
  EXPECT_EQ(d.kind(), 3);
  EXPECT_EQ(d.hidden(), 100);
  EXPECT_EQ(d.text(), "abc");
  EXPECT_EQ(d.raw(), std::string("\x00\xFF", 2));
  EXPECT_EQ(d.money().bills(), 12u);
  ASSERT_EQ(d.pairsList.size(), 1u);
  EXPECT_EQ(d.pairsList[0].key(), "k");
  // Only the key was set on the pair, and its value flag stays clear after the round trip.
  EXPECT_FALSE(d.pairsList[0].GetFieldHasValue(2));
  ASSERT_EQ(d.sumsList().Count(), 1u);
  EXPECT_EQ(d.sumsList()[0].coins(), 2u);
  EXPECT_EQ(d.rolesList(), (std::vector<uint8_t>{1, 2}));
  // Every field met on the wire is marked present.
  for (int n = 1; n <= 12; ++n) EXPECT_TRUE(d.GetFieldHasValue(n)) << n;
  // Encoding what was read gives the same bytes.
  EXPECT_EQ(HexOf(d), Hex(Bytes(expected)));
}

TEST(ProtoBase, EnumerationsKeepTheLowByte) {
  // 300 -> 44, for a property enumeration and a byte enumeration alike.
  TSample d = Decode("08 01  28 AC 02  30 AC 02  60 AC 02");
  EXPECT_EQ(d.kind(), 44);
  EXPECT_EQ(d.hidden(), 44);
  EXPECT_EQ(d.rolesList(), (std::vector<uint8_t>{44}));
}

TEST(ProtoBase, BooleanReadsAnyNonZeroVarintAsTrue) {
  EXPECT_TRUE(Decode("08 01 20 02").flag());
  // 80 01 is 128: a value longer than one byte is still true, and only zero reads as false.
  EXPECT_TRUE(Decode("08 01 20 80 01").flag());
  EXPECT_FALSE(Decode("08 01 20 00").flag());
}

TEST(ProtoBase, UnknownFieldsAreSkippedAndDropped) {
  // Field 13 as varint, field 14 fixed64, field 15 length-delimited,
  // field 16 fixed32, then field 1: all but field 1 vanish.
  TSample d = Decode("68 05  71 01 02 03 04 05 06 07 08  7A 02 AA BB  85 01 01 02 03 04  08 07");
  EXPECT_EQ(d.u32(), 7u);
  EXPECT_EQ(HexOf(d), "08 07");
  TSample e;
  // Tag 6B is field 13 with wire type 3. The skipper refuses that type, so the load fails instead
  // of guessing a length.
  EXPECT_EQ(LoadingError(e, "6B 08 01"),
            "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType");
}

TEST(ProtoBase, KnownFieldWithAnotherWireTypeIsSkipped) {
  // u32 (field 1) as length-delimited, text (7) as varint, money (9) as
  // fixed32, pairsList (10) as varint, sumsList (11) as fixed64: each is
  // skipped whole and the reader stays in step for the real field 1.
  TSample d = Decode("0A 02 08 09  38 05  4D 01 02 03 04  50 01  59 01 02 03 04 05 06 07 08  08 07");
  EXPECT_EQ(d.u32(), 7u);
  EXPECT_TRUE(d.text().empty());
  // A skipped field leaves its flag clear as well as its value.
  EXPECT_FALSE(d.GetFieldHasValue(7));
  EXPECT_FALSE(d.GetFieldHasValue(9));
  EXPECT_FALSE(d.GetFieldHasValue(10));
  EXPECT_FALSE(d.GetFieldHasValue(11));
  EXPECT_TRUE(d.pairsList.empty());
  EXPECT_EQ(d.sumsList().Count(), 0u);
}

TEST(ProtoBase, PackedEnumerationListIsReadAsValues) {
  // 62 04 is field 12 packed with four bytes: 01, 02 and AC 02 (300, kept as 44). The unpacked 60
  // 05 after them appends 5.
  TSample d = Decode("08 01  62 04 01 02 AC 02  60 05");
  EXPECT_EQ(d.rolesList(), (std::vector<uint8_t>{1, 2, 44, 5}));
  EXPECT_TRUE(d.GetFieldHasValue(12));
  // Written back one occurrence per value, never packed.
  EXPECT_EQ(HexOf(d), "08 01 60 01 60 02 60 2C 60 05");
  TSample e;
  // The packed run says two bytes, but 80 starts a varint that those two bytes do not finish, so
  // the load fails with the end-of-input error.
  EXPECT_EQ(LoadingError(e, "08 01 62 02 01 80"), "Protocol buffer exception: eof encounterd");
}

TEST(ProtoBase, RepeatedFieldsKeepWireOrderAndNeedTheirFlag) {
  // Pairs a and b arrive around a sum (bills 1, coins 0); each list keeps its own arrival order.
  TSample d = Decode("08 01  52 03 0A 01 61  5A 04 08 01 10 00  52 03 0A 01 62");
  ASSERT_EQ(d.pairsList.size(), 2u);
  EXPECT_EQ(d.pairsList[0].key(), "a");
  EXPECT_EQ(d.pairsList[1].key(), "b");
  EXPECT_TRUE(d.GetFieldHasValue(10));
  EXPECT_TRUE(d.GetFieldHasValue(11));
  // Field order on the wire: all of 10, then 11.
  EXPECT_EQ(HexOf(d), "08 01 52 03 0A 01 61 52 03 0A 01 62 5A 04 08 01 10 00");
  // Without their flags the lists are not written, though their elements are still held.
  d.SetFieldHasValue(10, false);
  d.SetFieldHasValue(11, false);
  EXPECT_EQ(HexOf(d), "08 01");
  // A flag with no elements writes nothing.
  TSample e;
  e.u32(1);
  e.SetFieldHasValue(10, true);
  e.SetFieldHasValue(11, true);
  e.SetFieldHasValue(12, true);
  EXPECT_EQ(HexOf(e), "08 01");
}

TEST(ProtoBase, FailingElementFailsTheMessage) {
  // A pair without its key and a sum without coins: both kinds of list
  // raise the element's own loading error and keep no half element.
  TSample a;
  // 52 02 12 00 is a pair with only its value (field 2). The complete pair a read before it stays
  // in the vector.
  EXPECT_EQ(LoadingError(a, "08 01 52 03 0A 01 61 52 02 12 00"),
            "Loading TKeyValuePair: not all required fields have been loaded");
  EXPECT_EQ(a.pairsList.size(), 1u);
  TSample b;
  // The sum holds bills but no coins, and the owning list ends empty.
  EXPECT_EQ(LoadingError(b, "08 01 5A 02 08 01"), "Loading TMoney: not all required fields have been loaded");
  EXPECT_EQ(b.sumsList().Count(), 0u);
}

TEST(ProtoBase, NestedErrorsNameTheInnermostClass) {
  TSample s;
  s.u32(1);
  s.money().bills(1);
  s.SetFieldHasValue(9, true);
  // bills alone leaves the nested money incomplete, and the error names TMoney rather than
  // TSample.
  EXPECT_EQ(SavingError(s), "Saving TMoney: not all required fields have been set");
  // An empty element added to the marked owning list fails the same way once money itself is
  // complete.
  s.sumsList().Add();
  s.money().coins(0);
  s.SetFieldHasValue(11, true);
  EXPECT_EQ(SavingError(s), "Saving TMoney: not all required fields have been set");
  // An unmarked nested object is not encoded and not checked.
  s.SetFieldHasValue(11, false);
  // Changing the element after unmarking has no effect on the bytes: 4A 04 08 01 10 00 is money
  // with bills 1 and coins 0.
  s.sumsList()[0].bills(3);
  EXPECT_EQ(HexOf(s), "08 01 4A 04 08 01 10 00");

  TSample d;
  // On load, money with only bills fails inside TMoney, while a message with i32 but no u32 fails
  // at the TSample level.
  EXPECT_EQ(LoadingError(d, "08 01 4A 02 08 01"), "Loading TMoney: not all required fields have been loaded");
  EXPECT_EQ(LoadingError(d, "10 01"), "Loading TSample: not all required fields have been loaded");
}

TEST(ProtoBase, DecodingTwiceKeepsValuesClearsFlagsAppendsArrays) {
  // The first load sets u32, i32, text and pair a; the second sends only u32 and pair b.
  TSample d = Decode("08 01  10 05  3A 01 78  52 03 0A 01 61");
  d.LoadFromString(Bytes("08 02  52 03 0A 01 62"));
  EXPECT_EQ(d.u32(), 2u);
  EXPECT_EQ(d.i32(), 5);
  // i32 keeps 5 from the first load, but its flag is cleared, so the next encoding leaves it out;
  // the same holds for text.
  EXPECT_FALSE(d.GetFieldHasValue(2));
  EXPECT_EQ(d.text(), "x");
  EXPECT_FALSE(d.GetFieldHasValue(7));
  ASSERT_EQ(d.pairsList.size(), 2u);
  EXPECT_EQ(d.pairsList[1].key(), "b");
  // Only what the second load marked is written, together with both pairs.
  EXPECT_EQ(HexOf(d), "08 02 52 03 0A 01 61 52 03 0A 01 62");
}

// A tag that does not fit 32 bits was once cut to them and read as another
// field (here field 2, `i32`); a field number 0 was skipped. Both are
// malformed input now. Values keep their ten bytes.
TEST(ProtoBase, NoTagIsReadAsAnotherField) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  // In the first case, bytes 90 80 80 80 10 hold 16 plus bit 32. Cut to 32 bits, they would be tag
  // 10 (field 2, varint), and 07 would land in i32.
  const Case cases[] = {
      {"tag 2^32 + 16 in five bytes", "08 01  90 80 80 80 10 07", "Protocol buffer exception: malformed Tag"},
      {"tag 16 in six bytes", "08 01  90 80 80 80 80 00 07", "Protocol buffer exception: malformed Tag"},
      {"field 0 length-delimited", "08 01  02 00  10 07",
       "Protocol buffer exception: invalid Tag (field number 0)"},
      {"field 0 fixed32", "08 01  05 00 00 00 00  10 07",
       "Protocol buffer exception: invalid Tag (field number 0)"},
      {"field 0 varint in two bytes", "08 01  80 00 07  10 07",
       "Protocol buffer exception: invalid Tag (field number 0)"},
      {"ten-byte value", "08 01  10 FF FF FF FF FF FF FF FF FF 01", "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSample d;
    EXPECT_EQ(LoadingError(d, c.input), c.error);
    // Flag 2 is set only when the ten-byte value of the last case is read. That value is -1, so
    // i32 is 7 in no case.
    EXPECT_EQ(d.GetFieldHasValue(2), std::string(c.error) == "no error");
    EXPECT_NE(d.i32(), 7);
  }
}

// Every element and every payload created on first use is paid for from the
// budget before it is made; text costs nothing beyond its bytes. The budget
// that covers exactly the objects of an input decodes it, one byte less
// refuses it.
TEST(ProtoBase, BudgetPaysForEveryElementItCreates) {
  // Creates two pairs (one with an empty key, one with abc), one sum element and a packed run of
  // two roles. Field 9 is absent, so the only TMoney made is the list element.
  const std::string input = Bytes("08 01  52 02 0A 00  52 05 0A 03 61 62 63  5A 04 08 01 10 02  62 02 01 02");
  const size_t cost = 2 * sizeof(TKeyValuePair) + sizeof(TMoney);
  {
    TDecodeBudget budget(cost);
    TProtoBufInput in(input);
    in.SetBudget(&budget);
    TSample d;
    d.LoadFromBuf(in);
    // Nothing is left over: the roles and the text drew nothing from the budget.
    EXPECT_EQ(budget.Left(), 0u);
    EXPECT_EQ(d.pairsList.size(), 2u);
    EXPECT_EQ(d.sumsList().Count(), 1u);
  }
  TSample d;
  try {
    // One byte short makes the whole load fail with the size error.
    d.LoadFromString(input, TDecodeBudget(cost - 1));
    ADD_FAILURE() << "no exception";
  } catch (const EPBInputException& e) {
    EXPECT_STREQ(e.what(), "Protocol buffer exception: message too large for its size");
  }
  // Our own bytes are decoded without a budget.
  TSample own;
  own.LoadFromString(input);
  EXPECT_EQ(own.pairsList.size(), 2u);
}

TEST(ProtoBase, ZeroTagEndsTheMessage) {
  // The 00 after field 1 stops the load. The 08 02 10 05 after it is never read, so u32 stays 1
  // and i32 stays absent.
  TSample d = Decode("08 01 00 08 02 10 05");
  EXPECT_EQ(d.u32(), 1u);
  EXPECT_FALSE(d.GetFieldHasValue(2));
}

TEST(ProtoBase, AssignResetsTheTargetFirst) {
  TSample src;
  src.u32(9);
  src.text("t");
  TSample dst = Decode("08 01  10 05  52 03 0A 01 61");
  // Assign clears the target first, so the i32 and pair decoded into dst do not survive beside
  // src's fields.
  dst.Assign(src);
  EXPECT_EQ(dst.u32(), 9u);
  EXPECT_EQ(dst.text(), "t");
  EXPECT_EQ(dst.i32(), 0);
  EXPECT_FALSE(dst.GetFieldHasValue(2));
  EXPECT_TRUE(dst.pairsList.empty());
  // Both encode to the same bytes, so nothing of dst's old state is left.
  EXPECT_EQ(HexOf(dst), HexOf(src));
}

TEST(ProtoBase, AssignOfAnIncompleteSourceLeavesTheTarget) {
  TSample src;  // u32 absent
  TSample dst = Decode("08 04");
  // The missing required field makes Assign throw a stream error, and dst keeps its u32 of 4 and
  // its flag, so the check comes before any reset.
  EXPECT_THROW(dst.Assign(src), EStreamError);
  EXPECT_EQ(dst.u32(), 4u);
  EXPECT_TRUE(dst.GetFieldHasValue(1));
}

TEST(ProtoBase, StreamsCarryTheWholeMessage) {
  TSample s;
  s.u32(7);
  std::ostringstream os;
  // The two-byte prefix shows that SaveToStream appends after what the stream already holds: 68 64
  // is hd.
  os << "hd";
  s.SaveToStream(os);
  EXPECT_EQ(Hex(os.str()), "68 64 08 07");
  std::istringstream is(os.str());
  // The prefix is stepped over so that LoadFromStream starts at the message.
  is.get();
  is.get();
  TSample d;
  d.LoadFromStream(is);
  EXPECT_EQ(d.u32(), 7u);

  TSample bad;
  std::ostringstream none;
  // A message lacking u32 throws and leaves the stream empty, so nothing is written before the
  // check.
  EXPECT_THROW(bad.SaveToStream(none), EStreamError);
  EXPECT_TRUE(none.str().empty());
}

TEST(ProtoBase, FiveByteInputNeverAllocatesItsLength) {
  // A length of 2^31-1 with nothing behind it fails before any allocation.
  TSample d;
  // 3A FF FF FF 07 asks for a text of 2^31-1 bytes, and 52 for a pair of that length. With no
  // bytes behind them, both are reported as truncated.
  EXPECT_EQ(LoadingError(d, "3A FF FF FF 07"), "Protocol buffer exception: truncated Message");
  EXPECT_EQ(LoadingError(d, "52 FF FF FF 07"), "Protocol buffer exception: truncated Message");
  // 2^32-1 in five bytes is negative as a 32-bit size: text and raw bytes report size < 0, and the
  // money sub-message reports a negative size.
  EXPECT_EQ(LoadingError(d, "3A FF FF FF FF 0F"), "Protocol buffer exception: readString (size < 0)");
  EXPECT_EQ(LoadingError(d, "42 FF FF FF FF 0F"), "Protocol buffer exception: readBytes (size < 0)");
  EXPECT_EQ(LoadingError(d, "4A FF FF FF FF 0F"), "Protocol buffer exception: negative Size");
}

TEST(ProtoBase, ArrayListFunctionsOfTheListsUnit) {
  std::vector<TKeyValuePair> list;
  TProtoBufOutput out;
  list.emplace_back().key("a");
  list.emplace_back().key("b");
  // 22 is field 4 with wire type 2, written once per element.
  common::lists::WriteMessageList(out, 4, list);
  EXPECT_EQ(Hex(out.View()), "22 03 0A 01 61 22 03 0A 01 62");

  std::vector<TKeyValuePair> back;
  TProtoBufInput in(out.View());
  // ReadMessageList acts on the tag already read, so the tag is read first. A call for field 5
  // declines with false and consumes nothing, because the next call for field 4 still reads a.
  in.readTag();
  EXPECT_FALSE(common::lists::ReadMessageList(in, 5, back));
  EXPECT_TRUE(common::lists::ReadMessageList(in, 4, back));
  in.readTag();
  EXPECT_TRUE(common::lists::ReadMessageList(in, 4, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].key(), "b");
}

}  // namespace
