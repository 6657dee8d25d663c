/*
 * Pins the JSON form of the shared records: member names and their order, enumerations written as
 * plain ordinals, money as decimals, and round trips through RecordFromJSONText. Integer members
 * refuse values that do not fit with EJSONConvertError, while malformed text raises
 * EJSONParseError. TStored shows how a TSimpleDBClass descendant lists its members with
 * visibilities and ends with the base's ID, so the base's AsJSON, ClassName and AssignFromJSON act
 * on the whole derived object. Request records accept partial bodies, keep defaults for absent
 * members and skip unknown ones.
 */
#include <gtest/gtest.h>

#include "foundation/uTypes.h"
#include "tests/unit/foundation/tz_guard.h"

namespace {

TEST(SharedRecords, OperatorMembersInOrderRoleAsNumber) {
  // lrAdministrator goes out as 1 and comes back as the same enumerator, so enumerations travel as
  // plain numbers.
  TKKMOperator op{3, "Administrator", "7391", lrAdministrator};
  EXPECT_EQ(ToJSONText(op), R"({"ID":3,"name":"Administrator","access_pin":"7391","role":1})");
  const TKKMOperator back = RecordFromJSONText<TKKMOperator>(ToJSONText(op));
  EXPECT_EQ(back.ID, 3);
  EXPECT_EQ(back.name, "Administrator");
  EXPECT_EQ(back.access_pin, "7391");
  EXPECT_EQ(back.role, lrAdministrator);
}

TEST(SharedRecords, EmptyOperatorIsAllZero) {
  // The shared empty operator has zero ID and role and empty strings, which is how an unset
  // operator reads in any record embedding one.
  EXPECT_EQ(ToJSONText(emptyKKMOperator), R"({"ID":0,"name":"","access_pin":"","role":0})");
}

// Records write these enumerations as their ordinals, so moving an enumerator changes the numbers
// sent and stored; these pin a few positions.
TEST(SharedRecords, EnumerationOrdinals) {
  EXPECT_EQ(lrCashier, 3);
  EXPECT_EQ(ssOpened, 1);
  EXPECT_EQ(lsValuesConflict, 1);
  EXPECT_EQ(erMethodException, 2);
  EXPECT_EQ(ptBluetooth, 3);
}

TEST(SharedRecords, NonNullableSumIsFourNumbers) {
  // The sum array has one slot per operation and is written as a bare array of four numbers, not
  // as an object.
  TSimpleNonNullableSum sums{};
  EXPECT_EQ(ToJSONText(sums), "[0,0,0,0]");
  // 15050 hundredths is 150.50, written as 150.5 in the third slot, which is the slot
  // OPERATION_SELL indexes.
  sums[proto::common::OPERATION_SELL] = TMoneyValue::FromHundredths(15050);
  EXPECT_EQ(ToJSONText(sums), "[0,0,150.5,0]");
}

TEST(SharedRecords, NotifyPacketAndBusyRecord) {
  // 4294967295 and 255 are the largest 32-bit and 8-bit unsigned values, so the top of each range
  // survives the round trip.
  TNotifyPacket p{"A1", "B2", 4294967295u, 255};
  const std::string text = ToJSONText(p);
  EXPECT_EQ(text, R"({"guid_sender":"A1","guid_receiver":"B2","kkm_ofd_id":4294967295,"kkm_status":255})");
  const TNotifyPacket back = RecordFromJSONText<TNotifyPacket>(text);
  EXPECT_EQ(back.kkm_ofd_id, 4294967295u);
  EXPECT_EQ(back.kkm_status, 255);
  // A register id that does not fit is refused, never wrapped.
  EXPECT_THROW(RecordFromJSONText<TNotifyPacket>(R"({"kkm_ofd_id":4294967301})"), EJSONConvertError);
  // 256 is one past the largest status byte.
  EXPECT_THROW(RecordFromJSONText<TNotifyPacket>(R"({"kkm_status":256})"), EJSONConvertError);

  TKKMBusyRecord r{5, "G", "10.0.0.1"};
  EXPECT_EQ(ToJSONText(r), R"({"ofd_id":5,"handler_guid":"G","handler_address":"10.0.0.1"})");
}

TEST(SharedRecords, CertificatePrinterAndHeader) {
  EXPECT_EQ(ToJSONText(TVATCertificate{}), R"({"series":"","number":"","is_printable":false})");
  EXPECT_EQ(ToJSONText(TPrinterEntity{2, "P", ptVCL}), R"({"ID":2,"name":"P","type":2})");
  THeader h{};
  h.AppCode = 0x81A2;
  h.ReqNum = 7;
  // 0x81A2 is 8·4096 + 1·256 + 162 = 33186; header members go out in declaration order, unset ones
  // as 0.
  EXPECT_EQ(ToJSONText(h), R"({"AppCode":33186,"Version":0,"Size":0,"ID":0,"token":0,"ReqNum":7})");
}

// A stored class the way the register object is built.
class TStored : public TSimpleDBClass {
  BREVANTO_DB_CLASS(TStored)
 public:
  uint32_t ofd_id = 0;
  uint16_t req_num = 0;
  bool is_offline = false;
  TSimpleNonNullableSum non_nullable_sums{};
  TVATCertificate vat_certificate;
  // An unset TJSONValue is written as null.
  TJSONValue custom_data;
  std::vector<int64_t> bindings;

  // The order of the v calls is the order of the JSON members, and the base call comes last so ID
  // ends the object; mvProtected members are still written but skipped when assigning with
  // kPublicVisibilities.
  BREVANTO_JSON_FIELDS {
    v("req_num", s.req_num, mvProtected);
    v("is_offline", s.is_offline, mvProtected);
    v("non_nullable_sums", s.non_nullable_sums, mvProtected);
    v("ofd_id", s.ofd_id);
    v("vat_certificate", s.vat_certificate);
    v("custom_data", s.custom_data);
    v("bindings", s.bindings);
    TSimpleDBClass::JsonFields(s, v);
  }

 private:
  [[maybe_unused]] int Fstate = 0;  // private state never reaches JSON
};

// With no derived members, the base writes only its ID.
TEST(SimpleDBClass, BareObjectIsJustID) {
  TSimpleDBClass o;
  EXPECT_EQ(o.AsJSON(), R"({"ID":0})");
  EXPECT_STREQ(o.ClassName(), "TSimpleDBClass");
}

TEST(SimpleDBClass, DerivedMembersFirstThenIDThroughTheBase) {
  TStored s;
  s.ID = 12;
  s.ofd_id = 5;
  s.is_offline = true;
  const std::string expected =
      R"({"req_num":0,"is_offline":true,"non_nullable_sums":[0,0,0,0],"ofd_id":5,)"
      R"("vat_certificate":{"series":"","number":"","is_printable":false},"custom_data":null,)"
      R"("bindings":[],"ID":12})";
  // Through a base reference, AsJSON, ToJSONText and ClassName still reach the derived members and
  // name, so all of them follow the dynamic type.
  const TSimpleDBClass& base = s;
  EXPECT_EQ(base.AsJSON(), expected);
  EXPECT_EQ(ToJSONText(s), expected);
  EXPECT_EQ(ToJSONText(base), expected);
  EXPECT_STREQ(base.ClassName(), "TStored");
  // The patterns the stored rows are searched with.
  EXPECT_NE(expected.find(R"("ofd_id":5,)"), std::string::npos);
  EXPECT_NE(expected.find(R"("is_offline":true)"), std::string::npos);
  s.ofd_id = 15;
  // After the change to 15 the same pattern no longer matches, so a search finds only the current
  // value.
  EXPECT_EQ(s.AsJSON().find(R"("ofd_id":5,)"), std::string::npos);
  // Writing the object form with the flag gives exactly the text AsJSON gives with that flag.
  EXPECT_EQ(WriteJSON(base.AsJSONObject(), true), base.AsJSON(true));
}

TEST(SimpleDBClass, AssignFromJSONHonoursVisibilities) {
  TStored s;
  TSimpleDBClass& base = s;
  // The upper-case IS_OFFLINE key is matched ignoring case once protected members are allowed, as
  // the second assignment shows.
  const char* body = R"({"req_num":9,"IS_OFFLINE":true,"ofd_id":7,"custom_data":{"a":[1]},"bindings":[3,-4],"ID":2})";
  // kPublicVisibilities skips the mvProtected members, so req_num and is_offline keep their
  // defaults while the other members are assigned.
  base.AssignFromJSON(body, kPublicVisibilities);
  EXPECT_EQ(s.req_num, 0);  // protected: a client cannot set it
  EXPECT_FALSE(s.is_offline);
  EXPECT_EQ(s.ofd_id, 7u);
  EXPECT_EQ(s.ID, 2);
  EXPECT_EQ(WriteJSON(s.custom_data), R"({"a":[1]})");
  EXPECT_EQ(s.bindings, (std::vector<int64_t>{3, -4}));
  // The parsed-value overload with default visibilities sets the protected members too.
  base.AssignFromJSON(ParseJSON(body));
  EXPECT_EQ(s.req_num, 9);
  EXPECT_TRUE(s.is_offline);
  // An array parses but cannot become an object, so it is a convert error; an unclosed brace fails
  // in the parser; 65536 is one past a 16-bit req_num.
  EXPECT_THROW(base.AssignFromJSON("[]"), EJSONConvertError);
  EXPECT_THROW(base.AssignFromJSON("{"), EJSONParseError);
  EXPECT_THROW(base.AssignFromJSON(R"({"req_num":65536})"), EJSONConvertError);
}

TEST(Requests, TicketBodyWithOnlyARegister) {
  const auto r = RecordFromJSONText<TSimpleTicketRequest>(R"({"kkm_ofd_id":5})");
  EXPECT_EQ(r.kkm_ofd_id, 5u);
  // items_present tells an absent items member from an empty array, which the empty vector alone
  // cannot.
  EXPECT_FALSE(r.items_present);
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.payments.empty());
  // Absent members keep their defaults: the operation reads as OPERATION_BUY and the date as the
  // zero value.
  EXPECT_EQ(r.operation, proto::common::OPERATION_BUY);
  EXPECT_EQ(r.date_time.value, 0);
  const auto empty = RecordFromJSONText<TSimpleTicketRequest>(R"({"kkm_ofd_id":5,"items":[]})");
  EXPECT_TRUE(empty.items_present);
  EXPECT_TRUE(empty.items.empty());
}

TEST(Requests, FullTicketBody) {
  // Date strings without a zone are read and formatted in the process zone, so the zone is fixed
  // for the test.
  TZGuard tz("XYZ-3");
  const char* body = R"({
    "kkm_ofd_id": 100, "pin": "12:30:00", "is_printable": true, "image_width": 576,
    "operation": 2, "date_time": "2021-03-05T14:22:01",
    "operator": {"ID": 3, "name": "Ann", "role": 3},
    "domain": {"type": 1},
    "items": [{"type": 1,
      "commodity": {"name": "Tea", "section_code": "1", "quantity": 2, "price": 150.5, "sum": 301,
                    "taxes": [{"taxation_type": 100, "percent": 12000, "sum": 32.25, "is_in_total_sum": true}],
                    "barcode": "4600000000000", "measure_unit_code": "796",
                    "auxiliary": [{"key": "k", "value": "2021-03-05"}]},
      "discount": {"name": "d", "sum": 1.5}}],
    "payments": [{"type": 1, "sum": 299.5}],
    "taxes": [{"taxation_type": 100, "percent": 12000, "sum": 32.09}],
    "amounts": {"total": 299.5, "taken": 300, "change": 0.5, "markup": {"sum": 0}},
    "customer_iin_or_bin": "123456789012",
    "extra_member": {"ignored": true}
  })";
  // extra_member is not a field of the record and is skipped rather than refused.
  const auto r = RecordFromJSONText<TSimpleTicketRequest>(body);
  EXPECT_EQ(r.kkm_ofd_id, 100u);
  EXPECT_EQ(r.pin, "12:30:00");
  EXPECT_TRUE(r.is_printable);
  EXPECT_EQ(r.image_width, 576u);
  // operation 2 maps to OPERATION_SELL, role 3 to lrCashier, domain type 1 to DOMAIN_SERVICES and
  // payment type 1 to PAYMENT_CARD.
  EXPECT_EQ(r.operation, proto::common::OPERATION_SELL);
  // The formatter always adds milliseconds, so the seconds-only input comes back ending in .000.
  EXPECT_EQ(FormatISODateTime(r.date_time), "2021-03-05T14:22:01.000");
  EXPECT_EQ(r.operator_.name, "Ann");
  EXPECT_EQ(r.operator_.role, lrCashier);
  EXPECT_EQ(r.domain.type, proto::common::DOMAIN_SERVICES);
  ASSERT_EQ(r.items.size(), 1u);
  const TSimpleItem& item = r.items[0];
  EXPECT_EQ(item.type, proto::ticket::ITEM_TYPE_COMMODITY);
  EXPECT_EQ(item.commodity.price, 150.5);
  ASSERT_EQ(item.commodity.taxes.size(), 1u);
  EXPECT_EQ(item.commodity.taxes[0].percent, 12000u);
  EXPECT_TRUE(item.commodity.taxes[0].is_in_total_sum);
  ASSERT_EQ(item.commodity.auxiliary.size(), 1u);
  EXPECT_EQ(item.commodity.auxiliary[0].value, "2021-03-05");
  EXPECT_EQ(item.discount.sum, 1.5);
  ASSERT_EQ(r.payments.size(), 1u);
  EXPECT_EQ(r.payments[0].type, proto::common::PAYMENT_CARD);
  EXPECT_EQ(r.amounts.change, 0.5);
  EXPECT_EQ(r.customer_iin_or_bin, "123456789012");

  // Written back and read again, nothing changes.
  const std::string text = ToJSONText(r);
  EXPECT_EQ(ToJSONText(RecordFromJSONText<TSimpleTicketRequest>(text)), text);
  // access_pin was absent from the body yet is written as an empty string, so every member goes
  // out whether or not it came in.
  EXPECT_NE(text.find(R"("operator":{"ID":3,"name":"Ann","access_pin":"","role":3})"), std::string::npos);
}

TEST(Requests, TicketDateForms) {
  TZGuard tz("XYZ-3");
  // Puts a raw JSON value as the only member of a ticket body and returns its date, formatted.
  auto date_of = [](const std::string& value) {
    return FormatISODateTime(
        RecordFromJSONText<TSimpleTicketRequest>(R"({"date_time":)" + value + "}").date_time);
  };
  EXPECT_EQ(date_of(R"("2021-03-05T14:22:01")"), "2021-03-05T14:22:01.000");
  // A space in place of T is not read as a date and leaves the zero value, formatting as
  // 1899-12-30 midnight; no error is raised.
  EXPECT_EQ(date_of(R"("2021-03-05 14:22:01")"), "1899-12-30T00:00:00.000");
  // A number counts days from that same zero: 44260 days is 2021-03-05, and the .25 fraction is a
  // quarter day, 06:00.
  EXPECT_EQ(date_of("44260.25"), "2021-03-05T06:00:00.000");
}

TEST(Requests, MoneyPlacementReportAndReprint) {
  const auto m = RecordFromJSONText<TSimpleMoneyPlacementRequest>(
      R"({"kkm_ofd_id":1,"pin":"p","operation":1,"sum":1000.25})");
  // operation 1 maps to MONEY_PLACEMENT_WITHDRAWAL.
  EXPECT_EQ(m.operation, proto::report::MONEY_PLACEMENT_WITHDRAWAL);
  EXPECT_EQ(m.sum, 1000.25);
  // report_type 3 maps to REPORT_OPERATORS; 300 below does not fit and is refused rather than
  // narrowed.
  const auto rep = RecordFromJSONText<TSimpleReportRequest>(R"({"report_type":3,"image_width":0})");
  EXPECT_EQ(rep.report_type, proto::report::REPORT_OPERATORS);
  EXPECT_THROW(RecordFromJSONText<TSimpleReportRequest>(R"({"report_type":300})"), EJSONConvertError);
  const auto re = RecordFromJSONText<TSimpleReprintRequest>(
      R"({"fr_shift_number":-1,"shift_document_number":7,"is_original":true})");
  // The shift number is signed, so -1 is kept as it is.
  EXPECT_EQ(re.fr_shift_number, -1);
  EXPECT_EQ(re.shift_document_number, 7);
  EXPECT_TRUE(re.is_original);
  EXPECT_EQ(RecordFromJSONText<TTransactionRequest>(R"({"transaction_id":42})").transaction_id, 42);
}

TEST(Requests, TransactionListPeriodsAndCommands) {
  const auto r = RecordFromJSONText<TTransactionListRequest>(
      R"({"period_start":"2021-03-05","period_end":"2021-03-06T23:59:59",)"
      R"("command_type_list":[1,2,128],"shift_number":4,"fiscal_id":"F1"})");
  // A date-only string reads as midnight of that day.
  EXPECT_EQ(FormatISODateTime(r.period_start), "2021-03-05T00:00:00.000");
  EXPECT_EQ(FormatISODateTime(r.period_end), "2021-03-06T23:59:59.000");
  // 128 fits the byte elements; 256 below does not and is refused.
  EXPECT_EQ(r.command_type_list, (std::vector<uint8_t>{1, 2, 128}));
  EXPECT_EQ(r.shift_number, 4);
  EXPECT_EQ(r.fiscal_id, "F1");
  EXPECT_THROW(RecordFromJSONText<TTransactionListRequest>(R"({"command_type_list":[256]})"),
               EJSONConvertError);
}

TEST(Requests, MalformedBodyRaisesTheParserError) {
  // A body cut off after a comma fails in the parser, not in conversion.
  EXPECT_THROW(RecordFromJSONText<TSimpleTicketRequest>(R"({"kkm_ofd_id":5,)"), EJSONParseError);
}

}  // namespace
