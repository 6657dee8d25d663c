// JSON form of messages: key order, hidden members, values, reading back.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "protocol/proto_report.h"
#include "protocol/proto_ticket.h"
#include "tests/unit/protocol/hex.h"

using namespace proto;
using prototest::HexOf;

namespace {

TEST(ProtoJson, KeyValuePairShowsValueWithCapitalV) {
  common::TKeyValuePair p;
  p.key("k");
  // The key is spelled Value with a capital V, and the absent optional string is still written as
  // an empty value.
  EXPECT_EQ(ToJSONText(p), R"({"key":"k","Value":""})");
  common::TKeyValuePair back;
  // Keys are matched without regard to case, so KEY and value fill key and Value. Both are then
  // marked present, as the encoded bytes show.
  FromJSONText(R"({"KEY":"a","value":"b"})", back);
  EXPECT_EQ(back.key(), "a");
  EXPECT_EQ(back.Value(), "b");
  EXPECT_EQ(HexOf(back), "0A 01 61 12 01 62");
}

TEST(ProtoJson, AbsentFieldsShowTheirMembers) {
  common::TDateTime dt;
  // A default message writes every member, nested parts included, with zero values, even though
  // none is marked present.
  EXPECT_EQ(ToJSONText(dt), R"({"date":{"year":0,"month":0,"day":0},"time":{"hour":0,"minute":0,"second":0}})");
  common::TTicketAd ad;
  ad.info().type(common::TICKET_AD_KKM);
  ad.info().version(5);
  ad.text("Hello");
  // The enumeration is written as a plain number, and members appear in field order.
  EXPECT_EQ(ToJSONText(ad), R"({"info":{"type":3,"version":5},"text":"Hello"})");
}

TEST(ProtoJson, TicketTaxHidesItsByteEnumerations) {
  ticket::TTax t;
  t.tax_type(100);
  t.taxation_type(101);
  t.percent(12000);
  t.sum().bills(1);
  t.sum().coins(2);
  // tax_type and taxation_type are byte enumerations with no JSON property, so they are left out
  // even when set. is_in_total_sum appears as false though never set.
  EXPECT_EQ(ToJSONText(t), R"({"percent":12000,"sum":{"bills":1,"coins":2},"is_in_total_sum":false})");
  report::TTax r;
  r.tax_type(100);
  // The report's tax hides its tax_type in the same way and writes an empty list as [].
  EXPECT_EQ(ToJSONText(r), R"({"percent":0,"operationsList":[]})");
}

TEST(ProtoJson, KeyOrderOfReportMessages) {
  report::TTaxOperation op;
  EXPECT_EQ(ToJSONText(op),
            R"({"operation":0,"turnover":{"bills":0,"coins":0},"turnover_without_tax":{"bills":0,"coins":0},)"
            R"("sum":{"bills":0,"coins":0}})");
  report::TTicketOperation to;
  std::string text = ToJSONText(to);
  // Only the tail of the text is checked, and the whole text is printed on failure so the actual
  // order can be seen.
  EXPECT_NE(text.find(R"("change_sum":{"bills":0,"coins":0},"paymentsList":[]})"), std::string::npos) << text;

  report::TZXReport z;
  // Key order is read back through the parsed tree's iterator, which the test expects to keep the
  // order the message writes. Repeated members carry the List suffix.
  TJSONValue tree = ParseJSON(ToJSONText(z));
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "date_time", "shift_number", "annulled_tickets", "cash_sum", "revenue", "open_shift_time",
      "close_shift_time", "checksum", "sectionsList", "operationsList", "discountsList", "markupsList",
      "total_resultList", "taxesList", "start_shift_non_nullable_sumsList", "ticket_operationsList",
      "money_placementsList", "non_nullable_sumsList"};
  EXPECT_EQ(keys, expected);
}

TEST(ProtoJson, TicketRequestKeysAndArrays) {
  ticket::TTicketRequest t;
  t.operation(common::OPERATION_SELL);
  ticket::TItem& item = t.itemsList.emplace_back();
  item.type(ticket::ITEM_TYPE_COMMODITY);
  item.commodity().name("Tea");
  TJSONValue tree = ParseJSON(ToJSONText(t));
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "operation", "date_time", "operator", "domain", "amounts", "extension_options", "offline_ticket_number",
      "printed_document_number_old", "printed_ticket", "fr_shift_number", "shift_document_number",
      "printed_document_number", "itemsList", "paymentsList", "taxesList", "ad_infosList"};
  EXPECT_EQ(keys, expected);
  // In the parsed tree, enumerations compare as numbers: OPERATION_SELL is 2 and
  // ITEM_TYPE_COMMODITY is 1.
  EXPECT_EQ(tree["operation"], 2);
  EXPECT_EQ(tree["itemsList"][0]["commodity"]["name"], "Tea");
  EXPECT_EQ(tree["itemsList"][0]["type"], 1);
}

TEST(ProtoJson, BytesAreArraysOfNumbers) {
  ticket::TTicketResponse r;
  r.ticket_number("7");
  r.qr_code(std::string("\x01\xFF", 2));
  // Bytes are written as an array with one number per byte, 0x01 as 1 and 0xFF as 255, and read
  // back into the same two bytes.
  EXPECT_EQ(ToJSONText(r), R"({"ticket_number":"7","qr_code":[1,255]})");
  ticket::TTicketResponse back;
  FromJSONText(ToJSONText(r), back);
  EXPECT_EQ(back.qr_code(), std::string("\x01\xFF", 2));
}

TEST(ProtoJson, ReadingMarksWhatItSets) {
  // A message rebuilt from its JSON encodes what the JSON held.
  common::TTicketAd ad;
  ad.info().type(common::TICKET_AD_ORG);
  ad.info().version(9);
  ad.text("x");
  // Field 1 is marked by number so that the info part is part of the encoding that HexOf(ad)
  // compares against.
  ad.SetFieldHasValue(1, true);
  const std::string text = ToJSONText(ad);
  common::TTicketAd back;
  FromJSONText(text, back);
  // Equal bytes show that reading JSON marked text, info and the members inside info.
  EXPECT_EQ(HexOf(back), HexOf(ad));
  common::TTicketAd copy;
  copy.Assign(back);
  EXPECT_EQ(copy.info().version(), 9u);

  report::TZXReport z;
  // date_time is null, and its flag 1 is expected to stay cleared. shift_number (2) and
  // sectionsList (3) are marked, and so is section_code inside the read section.
  FromJSONText(R"({"shift_number":4,"sectionsList":[{"section_code":"1","operationsList":[]}],"date_time":null})", z);
  EXPECT_EQ(z.shift_number(), 4u);
  EXPECT_TRUE(z.GetFieldHasValue(2));
  EXPECT_TRUE(z.GetFieldHasValue(3));
  EXPECT_FALSE(z.GetFieldHasValue(1));
  ASSERT_EQ(z.sectionsList.size(), 1u);
  EXPECT_EQ(z.sectionsList[0].section_code(), "1");
  EXPECT_TRUE(z.sectionsList[0].GetFieldHasValue(1));
}

TEST(ProtoJson, BadValuesRaiseAndChangeNothing) {
  common::TMoney m;
  m.bills(5);
  // A negative coins value and a string for bills both throw. The message is expected to be
  // unchanged afterwards, with bills still 5 and coins unmarked.
  EXPECT_THROW(FromJSONText(R"({"coins":-1})", m), EJSONConvertError);
  EXPECT_THROW(FromJSONText(R"({"bills":"x"})", m), EJSONConvertError);
  EXPECT_EQ(m.bills(), 5u);
  EXPECT_FALSE(m.GetFieldHasValue(2));
  common::TTicketAdInfo info;
  // 256 does not fit the byte-wide type, so it is refused rather than cut to its low byte as
  // binary loading does.
  EXPECT_THROW(FromJSONText(R"({"type":256})", info), EJSONConvertError);
}

}  // namespace
