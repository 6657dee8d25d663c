// Registration-information and tax-binding messages.
#include <gtest/gtest.h>

#include "protocol/proto_bind_taxation.h"
#include "protocol/proto_reginfo.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto::reginfo;
using namespace proto::bind_taxation;
using namespace prototest;

namespace {

// An empty message encodes to no bytes, and loading an empty string leaves the flags of all six
// organisation fields and all five register fields cleared.
TEST(ProtoRegInfo, EmptyMessagesAreValid) {
  EXPECT_EQ(HexOf(TKkmRegInfo()), "");
  EXPECT_EQ(HexOf(TPosRegInfo()), "");
  EXPECT_EQ(HexOf(TOrgRegInfo()), "");
  TOrgRegInfo org;
  org.LoadFromString("");
  for (int n = 1; n <= 6; ++n) EXPECT_FALSE(org.GetFieldHasValue(n)) << n;
  TKkmRegInfo kkm;
  kkm.LoadFromString("");
  for (int n = 1; n <= 5; ++n) EXPECT_FALSE(kkm.GetFieldHasValue(n)) << n;
}

TEST(ProtoRegInfo, KkmFieldsRoundTrip) {
  TKkmRegInfo kkm;
  kkm.point_of_payment_number("1");
  kkm.terminal_number("");
  kkm.fns_kkm_id("F9");
  kkm.serial_number("S");
  kkm.kkm_id("K");
  // The five string fields are numbered 1 to 5, and each tag byte is the field number times eight
  // plus wire type 2, so field 5 gives 0x2A; the empty terminal_number still writes its tag and a
  // zero length, 12 00, because setting it flagged it.
  const char* expected = "0A 01 31 12 00 1A 02 46 39 22 01 53 2A 01 4B";
  EXPECT_EQ(HexOf(kkm), expected);
  TKkmRegInfo back;
  back.LoadFromString(Bytes(expected));
  EXPECT_EQ(back.fns_kkm_id(), "F9");
  EXPECT_TRUE(back.GetFieldHasValue(2));  // present though empty
  EXPECT_EQ(HexOf(back), expected);
}

TEST(ProtoRegInfo, OrgWithInnOnlyCopiesExactly) {
  TOrgRegInfo org;
  org.inn("7701");
  // inn is field 3, written as tag 1A, length 04 and the four ASCII digits.
  EXPECT_EQ(HexOf(org), "1A 04 37 37 30 31");

  // The target's former values and flags do not survive the copy.
  TOrgRegInfo target;
  target.title("Old title");
  target.tenantId(7);
  target.Assign(org);
  EXPECT_EQ(target.inn(), "7701");
  EXPECT_TRUE(target.GetFieldHasValue(3));
  for (int n : {1, 2, 4, 5, 6}) EXPECT_FALSE(target.GetFieldHasValue(n)) << n;
  EXPECT_EQ(target.title(), "");
  EXPECT_EQ(target.tenantId(), 0);
  EXPECT_EQ(HexOf(target), "1A 04 37 37 30 31");
}

// tenantId is field 6 as a varint (tag 30); a negative value is sign-extended to 64 bits, so -1
// takes ten bytes (nine FF and a final 01), and loading narrows it back to the same int32.
TEST(ProtoRegInfo, TenantIdIsSigned) {
  struct Case {
    int32_t value;
    const char* hex;
  } cases[] = {
      {-1, "30 FF FF FF FF FF FF FF FF FF 01"},
      {1, "30 01"},
      {INT32_MIN, "30 80 80 80 80 F8 FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    TOrgRegInfo org;
    org.tenantId(c.value);
    EXPECT_EQ(HexOf(org), c.hex) << c.value;
    TOrgRegInfo back;
    back.LoadFromString(Bytes(c.hex));
    EXPECT_EQ(back.tenantId(), c.value);
  }
  TOrgRegInfo org;
  // taxation_type is field 4 and unsigned, so 4000000000 (0xEE6B2800) takes five varint bytes with
  // no sign extension, 80 D0 AC F3 0E; okved follows as field 5, tag 2A.
  org.taxation_type(4000000000u);
  org.okved("47.11");
  EXPECT_EQ(HexOf(org), "20 80 D0 AC F3 0E 2A 05 34 37 2E 31 31");
}

TEST(ProtoBindTaxation, TwoTaxesInInputOrder) {
  TBindedTaxation t;
  // The second tax type arrives as 300: its low byte is kept.
  t.LoadFromString(Bytes("08 65 12 04 08 64 10 0C 12 05 08 AC 02 10 14"));
  EXPECT_EQ(t.taxation_type(), 101u);
  EXPECT_TRUE(t.GetFieldHasValue(2));
  ASSERT_EQ(t.taxesList().Count(), 2u);
  EXPECT_EQ(t.taxesList()[0].tax_type(), 100);
  EXPECT_EQ(t.taxesList()[0].percent(), 12u);
  EXPECT_EQ(t.taxesList()[1].tax_type(), 44);
  EXPECT_EQ(t.taxesList()[1].percent(), 20u);
  // The re-encoded second element is one byte shorter, 08 2C instead of 08 AC 02, so its length
  // prefix drops from 05 to 04.
  EXPECT_EQ(HexOf(t), "08 65 12 04 08 64 10 0C 12 04 08 2C 10 14");
}

TEST(ProtoBindTaxation, TaxesWrittenOnlyWhenMarked) {
  TBindedTaxation t;
  t.taxation_type(100);
  // Adding an element does not flag field 2, and until that flag is set the list is left out of
  // the encoding; once it is set, the zero percent is still written as 10 00.
  TBindedTax& tax = t.taxesList().Add();
  tax.tax_type(100);
  tax.percent(0);
  EXPECT_EQ(HexOf(t), "08 64");
  t.SetFieldHasValue(2, true);
  EXPECT_EQ(HexOf(t), "08 64 12 04 08 64 10 00");
}

TEST(ProtoBindTaxation, RequiredFieldsNameTheirMessage) {
  struct Case {
    const char* hex;
    const char* cls;
  } cases[] = {
      {"08 65 12 02 08 64", "TBindedTax"},    // a tax without percent
      {"08 65 12 02 10 0C", "TBindedTax"},    // a tax without its type
      {"12 04 08 64 10 0C", "TBindedTaxation"},
  };
  // Each case lacks one required field: the first two lack a field inside a field 2 element, so
  // the error names the element class, and the third lacks the outer taxation_type.
  for (const Case& c : cases) EXPECT_EQ(LoadError<TBindedTaxation>(c.hex), LoadingText(c.cls)) << c.hex;

  // A failing element is not kept.
  TBindedTaxation t;
  // The first element loads whole and is appended; the second, 08 64, lacks its percent, so
  // loading stops with the error and only the first stays in the list.
  EXPECT_EQ(LoadError(t, "08 65 12 04 08 64 10 0C 12 02 08 64"), LoadingText("TBindedTax"));
  EXPECT_EQ(t.taxesList().Count(), 1u);

  TBindedTaxation missing;
  // Saving checks list elements too: an element with only tax_type fails with its own class named,
  // and a default message fails for its unset taxation_type.
  missing.taxesList().Add().tax_type(1);
  missing.taxation_type(1);
  missing.SetFieldHasValue(2, true);
  EXPECT_EQ(SaveError(missing), SavingText("TBindedTax"));
  EXPECT_EQ(SaveError(TBindedTaxation()), SavingText("TBindedTaxation"));
}

}  // namespace
