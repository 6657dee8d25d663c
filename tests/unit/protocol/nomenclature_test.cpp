// Nomenclature messages: the catalogue answer as a tree of groups and
// articles.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "protocol/proto_nomenclature.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto::nomenclature;
using namespace prototest;

namespace {

// Element of type 0 with title G and id 1 (field 5). It has no parent group (field 4) and no item
// (field 6), as CatalogueTree checks.
const char* const kGroup = "08 00 1A 01 47 28 01";
// The exact bytes of the article built in BuiltArticleEncodes, so that builder and this loading
// text must agree.
const char* const kItem =
    "0A 02 41 31 32 04 08 0A 10 00 3A 04 08 0C 10 32 62 06 08 65 10 64 18 0C 78 01 82 01 03 37 39 36";
// The item is field 6 (tag 32) with length 0x20, which is 32, the byte length of kItem. The 11
// bytes before it give type 1, title X, parent group 1 and id 2.
const std::string kArticle = std::string("08 01 1A 01 58 20 01 28 02 32 20 ") + kItem;

TEST(ProtoNomenclature, RequestBytes) {
  TNomenclatureRequest r;
  r.current_version(0);
  // A zero version is still written once set. A default request has no version, and saving it
  // fails.
  EXPECT_EQ(HexOf(r), "08 00");
  EXPECT_EQ(SaveError(TNomenclatureRequest()), SavingText("TNomenclatureRequest"));
}

TEST(ProtoNomenclature, VersionIsActual) {
  TNomenclatureResponse r;
  r.LoadFromString(Bytes("08 05 20 01"));
  // With VERSION_IS_ACTUAL only fields 1 and 4 come, and the element list is empty. Field 4 is
  // required, since the input without it fails.
  EXPECT_EQ(r.result(), RESULT_TYPE_VERSION_IS_ACTUAL);
  EXPECT_EQ(r.version(), 5u);
  EXPECT_TRUE(r.GetFieldHasValue(1) && r.GetFieldHasValue(4));
  EXPECT_FALSE(r.GetFieldHasValue(2) || r.GetFieldHasValue(3));
  EXPECT_TRUE(r.elementsList().Empty());
  EXPECT_EQ(LoadError<TNomenclatureResponse>("08 05"), LoadingText("TNomenclatureResponse"));
}

TEST(ProtoNomenclature, CatalogueTree) {
  // The input chains a creation time (field 2, 17 bytes: 2 + 7 + 2 + 6), the group and the article
  // as two field-3 elements, and result 0. The article's length 0x2B is 43, its 11 bytes of head
  // plus the 32 of kItem.
  const std::string input = std::string("08 07 12 11 0A 07 08 E5 0F 10 03 18 05 12 06 08 0E 10 16 18 01 1A 07 ") +
                            kGroup + " 1A 2B " + kArticle + " 20 00";
  TNomenclatureResponse r;
  r.LoadFromString(Bytes(input));
  EXPECT_EQ(r.created_time().date().year(), 2021u);
  ASSERT_EQ(r.elementsList().Count(), 2u);

  const TElement& group = r.elementsList()[0];
  EXPECT_EQ(group.type(), GROUP);
  EXPECT_EQ(group.title(), "G");
  EXPECT_FALSE(group.GetFieldHasValue(6));
  EXPECT_FALSE(group.GetFieldHasValue(4));
  // The group has no item, yet ITEM() answers one whose fields read as empty and zero.
  EXPECT_EQ(group.ITEM().article(), "");
  EXPECT_EQ(group.ITEM().sell_price().bills(), 0u);

  const TElement& article = r.elementsList()[1];
  EXPECT_EQ(article.type(), ITEM);
  EXPECT_EQ(article.parent_group_id(), 1u);
  EXPECT_EQ(article.id(), 2u);
  const TItem& item = article.ITEM();
  EXPECT_EQ(item.article(), "A1");
  EXPECT_EQ(item.sell_price().coins(), 50u);
  ASSERT_EQ(item.taxesList().Count(), 1u);
  EXPECT_EQ(item.taxesList()[0].taxation_type(), 101);
  EXPECT_EQ(item.taxesList()[0].tax_type(), 100);
  EXPECT_EQ(item.taxesList()[0].tax_percent(), 12u);
  EXPECT_TRUE(item.measure_fractional());
  EXPECT_EQ(item.measure_unit_code(), "796");

  // Loading then saving gives back the exact input, so field order and every flag survive.
  EXPECT_EQ(HexOf(r), Hex(Bytes(input)));
}

TEST(ProtoNomenclature, BuiltArticleEncodes) {
  TItem item;
  item.article("A1");
  item.purchase_price().bills(10);
  item.purchase_price().coins(0);
  item.sell_price().bills(12);
  item.sell_price().coins(50);
  // Flags 6 and 7 mark the purchase and sell prices and flag 12 marks the taxes list; filling the
  // prices does not mark them in the item.
  item.SetFieldHasValue(6, true);
  item.SetFieldHasValue(7, true);
  TTax& tax = item.taxesList().Add();
  tax.taxation_type(101);
  tax.tax_type(100);
  tax.tax_percent(12);
  item.SetFieldHasValue(12, true);
  item.measure_fractional(true);
  item.measure_unit_code("796");
  EXPECT_EQ(HexOf(item), kItem);

  TElement e;
  e.type(ITEM);
  e.title("X");
  e.parent_group_id(1);
  e.id(2);
  // The whole item is copied with its flags, and field 6 of the element is then marked so that the
  // item is encoded.
  e.ITEM().Assign(item);
  e.SetFieldHasValue(6, true);
  EXPECT_EQ(HexOf(e), Hex(Bytes(kArticle)));
}

TEST(ProtoNomenclature, RawValuesAndWideIds) {
  TElement e;
  // AC 02 is 300 as a varint, and the type keeps only its low byte, 44, which is written back as
  // 2C. The ten-byte parent id is 2^64 − 1 and survives whole.
  e.LoadFromString(Bytes("08 AC 02 1A 00 20 FF FF FF FF FF FF FF FF FF 01 28 00"));
  EXPECT_EQ(e.type(), 44);
  EXPECT_EQ(e.parent_group_id(), UINT64_MAX);
  EXPECT_EQ(HexOf(e), "08 2C 1A 00 20 FF FF FF FF FF FF FF FF FF 01 28 00");
  TNomenclatureResponse r;
  // The result also keeps only its low byte: AC 02 reads as 44.
  r.LoadFromString(Bytes("08 01 20 AC 02"));
  EXPECT_EQ(r.result(), 44);
}

TEST(ProtoNomenclature, RequiredFieldsNameTheInnermostMessage) {
  struct Case {
    const char* hex;
    const char* cls;
  } cases[] = {
      {"08 01 1A 04 08 00 1A 00 20 00", "TElement"},                          // element without id
      {"08 01 1A 08 08 01 1A 00 28 01 32 00 20 00", "TItem"},                 // article without prices
      {"08 01 1A 0E 08 01 1A 00 28 01 32 06 32 00 3A 02 08 01 20 00", "TMoney"},
      {"08 01 1A 16 08 01 1A 00 28 01 32 0E 32 02 08 01 3A 02 08 01 62 02 08 65 20 00", "TMoney"},
  };
  // Each case leaves out a required field at a deeper level: the element's id, the item's prices,
  // then money values lacking their coins. The error names the class where the field is missing.
  for (const Case& c : cases) EXPECT_EQ(LoadError<TNomenclatureResponse>(c.hex), LoadingText(c.cls)) << c.hex;
  // A tax with taxation_type and tax_type but no tax_percent fails, and the error names TTax.
  EXPECT_EQ(LoadError<TItem>("32 04 08 01 10 00 3A 04 08 01 10 00 62 04 08 65 10 64"), LoadingText("TTax"));

  // An element that fails is not kept.
  TNomenclatureResponse r;
  EXPECT_EQ(LoadError(r, std::string("08 01 1A 07 ") + kGroup + " 1A 04 08 00 1A 00 20 00"), LoadingText("TElement"));
  // The group decoded before the failing element stays in the list; only the failing element is
  // dropped.
  EXPECT_EQ(r.elementsList().Count(), 1u);
}

TEST(ProtoNomenclature, JsonShowsItemUnderItsOwnSpelling) {
  TElement e;
  e.LoadFromString(Bytes(kArticle));
  const std::string text = ToJSONText(e);
  // The item appears under the key ITEM, spelled as its accessor, and barcode and description,
  // never loaded, are written as empty strings.
  EXPECT_EQ(text.substr(0, text.find("\"purchase_price\"")),
            R"({"type":1,"title":"X","parent_group_id":1,"id":2,"ITEM":{"article":"A1","barcode":"","description":"",)");
  // The taxes show their percent only: the two enumerations have no property.
  EXPECT_NE(text.find(R"("taxesList":[{"tax_percent":12}],"measure_count":0,)"), std::string::npos) << text;
}

}  // namespace
