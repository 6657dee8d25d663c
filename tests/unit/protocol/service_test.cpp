// Service messages: the request the register sends with every document and
// the answer that brings its registration information back.
#include <gtest/gtest.h>

#include "protocol/proto_service.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto::service;
using proto::common::TKeyValuePair;
using proto::reginfo::TKkmRegInfo;
using proto::reginfo::TOrgRegInfo;
using namespace prototest;

namespace {

// The 17 bytes of a date_time that Fill produces: a 7-byte date part (tag 0A) and a 6-byte time
// part (tag 12), with 2021 as E5 0F.
const char* const kDateTime = "0A 07 08 E5 0F 10 03 18 05 12 06 08 0E 10 16 18 01";

// Fills 2021-03-05 14:22:01 and flags both parts, as the enclosing messages need before they write
// them.
void Fill(proto::common::TDateTime& dt) {
  dt.date().year(2021);
  dt.date().month(3);
  dt.date().day(5);
  dt.time().hour(14);
  dt.time().minute(22);
  dt.time().second(1);
  dt.SetFieldHasValue(1, true);
  dt.SetFieldHasValue(2, true);
}

// The register's stored registration information as the operator sent it.
TRegInfo StoredRegInfo() {
  TRegInfo r;
  // Field 1 holds the register part with fns_kkm_id "F1" as its field 3, field 2 the point-of-sale
  // part with title "P", and field 3 the organisation part with inn "123" as its field 3.
  r.LoadFromString(Bytes("0A 04 1A 02 46 31 12 03 0A 01 50 1A 05 1A 03 31 32 33"));
  return r;
}

TEST(ProtoService, NewRequestAsksForRegInfo) {
  TServiceRequest r;
  // The constructor presets get_reg_info to true and flags it, so a fresh request encodes as field
  // 7 = 1, tag 38.
  EXPECT_TRUE(r.get_reg_info());
  EXPECT_TRUE(r.GetFieldHasValue(7));
  EXPECT_EQ(HexOf(r), "38 01");

  TServiceRequest back;
  back.LoadFromString(Bytes("38 01"));
  EXPECT_TRUE(back.get_reg_info());

  r.SetFieldHasValue(7, false);
  // get_reg_info is required: with its flag cleared, the request cannot be saved.
  EXPECT_EQ(SaveError(r), SavingText("TServiceRequest"));
  // Decoding clears the preset flag like any other: the field must arrive.
  EXPECT_EQ(LoadError<TServiceRequest>(""), LoadingText("TServiceRequest"));
  // A false value, 38 00, meets the requirement, because only presence is checked.
  EXPECT_EQ(LoadError<TServiceRequest>("38 00"), "no error");
}

// What the register's exchange attaches: the offline period and the kkm and
// org parts of its stored registration information, copied.
TEST(ProtoService, RequestAsTheRegisterSendsIt) {
  TRegInfo stored = StoredRegInfo();
  TServiceRequest r;
  // The request's reg_info is a message of its own: it takes only the kkm and org parts, as its
  // fields 1 and 2, where TRegInfo numbers org as field 3, and the pos part stays behind.
  r.reg_info().kkm().Assign(stored.kkm());
  r.reg_info().SetFieldHasValue(1, true);
  r.reg_info().org().Assign(stored.org());
  r.reg_info().SetFieldHasValue(2, true);
  r.SetFieldHasValue(12, true);
  Fill(r.offline_period().begin_time());
  Fill(r.offline_period().end_time());
  r.offline_period().SetFieldHasValue(1, true);
  r.offline_period().SetFieldHasValue(2, true);
  r.SetFieldHasValue(4, true);

  // offline_period is field 4 (22) with length 26, which is 38: two tagged, length-prefixed
  // date_times of 17 bytes each. Then come get_reg_info (38 01) and reg_info as field 12 (62), in
  // field-number order.
  const std::string expected = std::string("22 26 0A 11 ") + kDateTime + " 12 11 " + kDateTime +
                               " 38 01 62 0D 0A 04 1A 02 46 31 12 05 1A 03 31 32 33";
  EXPECT_EQ(HexOf(r), expected);

  TServiceRequest back;
  back.LoadFromString(Bytes(expected));
  EXPECT_EQ(back.reg_info().kkm().fns_kkm_id(), "F1");
  EXPECT_EQ(back.reg_info().org().inn(), "123");
  // Only inn was in the stored organisation part, so its field 1 stays unflagged after the copy
  // and the round trip.
  EXPECT_FALSE(back.reg_info().org().GetFieldHasValue(1));
  EXPECT_EQ(back.offline_period().end_time().time().minute(), 22u);
  EXPECT_EQ(HexOf(back), expected);
}

TEST(ProtoService, ListsWrittenOnlyWhenMarked) {
  TServiceRequest r;
  // Filling an element does not flag the list: until field 60 is flagged, only 38 01 is written.
  TKeyValuePair& p = r.auxiliaryList().Add();
  p.key("k");
  p.Value("v");
  EXPECT_EQ(HexOf(r), "38 01");
  r.SetFieldHasValue(60, true);
  // Field 60 with wire type 2 gives the tag 482, the two-byte varint E2 03; the element holds key
  // as field 1 and Value as field 2.
  EXPECT_EQ(HexOf(r), "38 01 E2 03 06 0A 01 6B 12 01 76");

  // A marked list without elements writes nothing.
  TServiceRequest empty;
  // The flag on field 6 stays set while the list is empty, so the element added afterwards is
  // written, ahead of field 7 because its number is lower; TICKET_AD_KKM goes on the wire as 3.
  empty.SetFieldHasValue(6, true);
  EXPECT_EQ(HexOf(empty), "38 01");
  proto::common::TTicketAdInfo& info = empty.ticket_ad_infosList().Add();
  info.type(proto::common::TICKET_AD_KKM);
  info.version(9);
  EXPECT_EQ(HexOf(empty), "32 04 08 03 10 09 38 01");
}

TEST(ProtoService, ScalarKindsOfTheRequest) {
  TServiceRequest r;
  r.marker((uint64_t(1) << 40) + 5);
  r.get_binded_taxation(false);
  r.nomenclature_version(0);
  r.software_information_old(std::string("\x00\xFF", 2));
  r.security_stats().geo_position().latitude(-5);
  r.security_stats().geo_position().longitude(37);
  r.security_stats().SetFieldHasValue(1, true);
  r.SetFieldHasValue(3, true);
  // latitude -5 is sign-extended into ten varint bytes. get_binded_taxation (field 5, 28 00) and
  // nomenclature_version (field 8, 40 00) are written even at false and zero because setting them
  // flagged them. marker 2^40+5 takes six varint bytes, 85 80 80 80 80 20, and
  // software_information_old is raw bytes, 00 and FF kept as they are.
  const char* expected =
      "1A 0F 0A 0D 08 FB FF FF FF FF FF FF FF FF 01 10 25 28 00 38 01 40 00 "
      "48 85 80 80 80 80 20 52 02 00 FF";
  EXPECT_EQ(HexOf(r), expected);
  TServiceRequest back;
  back.LoadFromString(Bytes(expected));
  EXPECT_EQ(back.marker(), (uint64_t(1) << 40) + 5);
  EXPECT_EQ(back.security_stats().geo_position().latitude(), -5);
  EXPECT_EQ(back.software_information_old(), std::string("\x00\xFF", 2));
  // Loaded fields are flagged by arriving, whatever their value, so the false and zero fields come
  // back flagged and re-encode the same.
  EXPECT_TRUE(back.GetFieldHasValue(5) && back.GetFieldHasValue(8));
  EXPECT_EQ(HexOf(back), expected);
}

TEST(ProtoService, SoftwareInformationRoundTrip) {
  TServiceRequest r;
  TSoftwareInformation& sw = r.software_information();
  TModuleInformation& m = sw.module_infosList().Add();
  m.name("core");
  m.version("1.0");
  m.device_info().model("X");
  // device_info and extended_info need their own flags, 4 and 5, in the module, besides the module
  // list's flag 1 in the software part.
  m.SetFieldHasValue(4, true);
  m.extended_infoList().Add().key("a");
  m.SetFieldHasValue(5, true);
  m.build_arch("x64");
  sw.SetFieldHasValue(1, true);
  sw.os_family("linux");
  sw.partner_id(3);
  r.SetFieldHasValue(11, true);
  // software_information is field 11 (5A). Inside a module, name, version, device_info,
  // extended_info and build_arch are fields 1, 2, 4, 5 and 6, and the software part's os_family
  // and partner_id are fields 3 and 7.
  const char* expected =
      "38 01 5A 25 0A 1A 0A 04 63 6F 72 65 12 03 31 2E 30 22 03 12 01 58 2A 03 0A 01 61 32 03 78 36 34 "
      "1A 05 6C 69 6E 75 78 38 03";
  EXPECT_EQ(HexOf(r), expected);
  TServiceRequest back;
  back.LoadFromString(Bytes(expected));
  ASSERT_EQ(back.software_information().module_infosList().Count(), 1u);
  const TModuleInformation& bm = back.software_information().module_infosList()[0];
  EXPECT_EQ(bm.device_info().model(), "X");
  ASSERT_EQ(bm.extended_infoList().Count(), 1u);
  EXPECT_EQ(bm.extended_infoList()[0].key(), "a");
  EXPECT_EQ(HexOf(back), expected);
}

// Each block flags a nested message whose own required field is missing; saving stops with an
// error naming the deepest class that lacks it, not the request.
TEST(ProtoService, RequiredFieldsNameTheInnermostMessage) {
  {
    TServiceRequest r;
    r.comm_quality().avg_ping(5);
    r.SetFieldHasValue(1, true);
    EXPECT_EQ(SaveError(r), SavingText("TCommQuality"));
  }
  {
    TServiceRequest r;
    Fill(r.offline_period().begin_time());
    r.offline_period().SetFieldHasValue(1, true);
    r.SetFieldHasValue(4, true);
    // With end_time unflagged, the period itself fails; once end_time is in but its date has field
    // 2 cleared, the error moves down to TDate.
    EXPECT_EQ(SaveError(r), SavingText("TOfflinePeriod"));
    Fill(r.offline_period().end_time());
    r.offline_period().SetFieldHasValue(2, true);
    r.offline_period().end_time().date().SetFieldHasValue(2, false);
    EXPECT_EQ(SaveError(r), SavingText("TDate"));
  }
  {
    TServiceRequest r;
    r.software_information().module_infosList().Add().name("only a name");
    r.software_information().SetFieldHasValue(1, true);
    r.SetFieldHasValue(11, true);
    EXPECT_EQ(SaveError(r), SavingText("TModuleInformation"));
  }
  {
    TServiceRequest r;
    r.security_stats().geo_position().latitude(1);
    r.security_stats().SetFieldHasValue(1, true);
    r.SetFieldHasValue(3, true);
    EXPECT_EQ(SaveError(r), SavingText("TGeoPosition"));
  }
  // Each response case carries one nested element that lacks a required field: last_document_info
  // with only its field 2, a tax without percent, an empty binded_taxation without taxation_type,
  // an ad without info, an ad whose info has only its type, and an auxiliary pair (field 30, tag
  // F2 01) without key.
  struct Case {
    const char* hex;
    const char* cls;
  } responses[] = {
      {"22 02 10 01", "TLastDocumentInfo"},
      {"1A 06 08 65 12 02 08 64", "TBindedTax"},
      {"1A 00", "TBindedTaxation"},
      {"0A 02 12 00", "TTicketAd"},
      {"0A 06 0A 02 08 01 12 00", "TTicketAdInfo"},
      {"F2 01 02 12 00", "TKeyValuePair"},
  };
  for (const Case& c : responses) EXPECT_EQ(LoadError<TServiceResponse>(c.hex), LoadingText(c.cls)) << c.hex;
  // In a request, comm_quality with only its field 2, and a module with nothing but an empty name,
  // fail the same way.
  EXPECT_EQ(LoadError<TServiceRequest>("38 01 0A 02 10 01"), LoadingText("TCommQuality"));
  EXPECT_EQ(LoadError<TServiceRequest>("38 01 5A 04 0A 02 0A 00"), LoadingText("TModuleInformation"));
}

TEST(ProtoService, EmptyResponseIsValid) {
  TServiceResponse r;
  r.LoadFromString("");
  // A response has no required fields, so an empty input loads and leaves every listed flag
  // cleared.
  for (int n : {1, 2, 3, 4, 30}) EXPECT_FALSE(r.GetFieldHasValue(n)) << n;
  EXPECT_EQ(HexOf(TServiceResponse()), "");
}

// Fields 30 and 1 in that order: both decode, the ads keep their order, and
// encoding writes them back in field-number order.
TEST(ProtoService, ResponseKeepsAdOrder) {
  // Field 30 (tag F2 01) holds the pair with key "k"; each field 1 ad holds its info (type and
  // version) as field 1 and its text as field 2.
  const char* input =
      "F2 01 03 0A 01 6B "
      "0A 0A 0A 04 08 02 10 05 12 02 68 69 "
      "0A 0A 0A 04 08 01 10 06 12 02 79 6F";
  TServiceResponse r;
  r.LoadFromString(Bytes(input));
  ASSERT_EQ(r.ticket_adsList.size(), 2u);
  EXPECT_EQ(r.ticket_adsList[0].text(), "hi");
  EXPECT_EQ(r.ticket_adsList[1].text(), "yo");
  EXPECT_EQ(r.ticket_adsList[1].info().version(), 6u);
  ASSERT_EQ(r.auxiliaryList().Count(), 1u);
  EXPECT_EQ(r.auxiliaryList()[0].key(), "k");
  EXPECT_TRUE(r.GetFieldHasValue(1) && r.GetFieldHasValue(30));
  // Encoding writes field 1's ads before field 30, although field 30 arrived first.
  EXPECT_EQ(HexOf(r),
            "0A 0A 0A 04 08 02 10 05 12 02 68 69 "
            "0A 0A 0A 04 08 01 10 06 12 02 79 6F "
            "F2 01 03 0A 01 6B");

  // Decoding again appends to the array and the list.
  r.LoadFromString(Bytes(input));
  // Nothing already held is cleared first: each list gains a second copy of what arrived, so two
  // ads become four and one pair becomes two.
  EXPECT_EQ(r.ticket_adsList.size(), 4u);
  EXPECT_EQ(r.auxiliaryList().Count(), 2u);
}

TEST(ProtoService, ResponseWithRegInfoAndLastDocument) {
  // reg_info is field 2 with length 12 (18), the same bytes as StoredRegInfo. binded_taxation is
  // field 3 with taxation_type 100 and one tax of 12 percent. last_document_info is field 4 with
  // fr_shift_number 7 and printed_document_number 80 80 80 01, which is 1 shifted left by 21.
  const char* input =
      "12 12 0A 04 1A 02 46 31 12 03 0A 01 50 1A 05 1A 03 31 32 33 "
      "1A 08 08 64 12 04 08 64 10 0C "
      "22 07 08 07 10 80 80 80 01";
  TServiceResponse r;
  r.LoadFromString(Bytes(input));
  EXPECT_TRUE(r.GetFieldHasValue(2));
  EXPECT_EQ(r.reg_info().kkm().fns_kkm_id(), "F1");
  EXPECT_EQ(r.reg_info().pos().title(), "P");
  EXPECT_EQ(r.reg_info().org().inn(), "123");
  EXPECT_EQ(r.binded_taxation().taxesList().Count(), 1u);
  EXPECT_EQ(r.last_document_info().fr_shift_number(), 7u);
  EXPECT_EQ(r.last_document_info().printed_document_number(), uint64_t(1) << 21);

  // The register keeps its own copy of what arrived.
  TRegInfo copy;
  copy.Assign(r.reg_info());
  // The copy encodes as just the inner 18 bytes of field 2.
  EXPECT_EQ(HexOf(copy), "0A 04 1A 02 46 31 12 03 0A 01 50 1A 05 1A 03 31 32 33");
  EXPECT_EQ(HexOf(r), input);
}

// Unknown fields of every skippable wire type, and a known field arriving
// with the wrong wire type, are passed over without losing step.
TEST(ProtoService, UnknownAndMistypedFieldsAreSkipped) {
  const char* input =
      "28 05 "                          // field 5, varint
      "31 01 02 03 04 05 06 07 08 "     // field 6, 64-bit
      "3D 01 02 03 04 "                 // field 7, 32-bit
      "42 02 AA BB "                    // field 8, length-delimited
      "10 05 "                          // reg_info as a varint
      "22 02 08 07";
  TServiceResponse r;
  r.LoadFromString(Bytes(input));
  // reg_info arrived as a varint instead of a length-delimited message, so it was skipped and
  // stays unflagged; of the known fields, only the last one is kept.
  EXPECT_FALSE(r.GetFieldHasValue(2));
  EXPECT_TRUE(r.GetFieldHasValue(4));
  EXPECT_EQ(r.last_document_info().fr_shift_number(), 7u);
  EXPECT_EQ(HexOf(r), "22 02 08 07");

  // Tag 43 is field 8 with wire type 3, which the skipping code does not accept, so loading fails
  // with an exception text instead of skipping.
  EXPECT_EQ(LoadError<TServiceResponse>("43 22 02 08 07"),
            "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType");
  // A list field as a varint: skipped, nothing appended.
  TServiceRequest q;
  // E0 03 is field 60 with wire type 0; the varint 05 is skipped, and get_reg_info still loads.
  q.LoadFromString(Bytes("E0 03 05 38 01"));
  EXPECT_EQ(q.auxiliaryList().Count(), 0u);
  EXPECT_FALSE(q.GetFieldHasValue(60));
}

TEST(ProtoService, TruncatedInputFails) {
  // The reg_info length says 5 bytes, but only 4 follow.
  EXPECT_EQ(LoadError<TServiceResponse>("12 05 0A 04 1A 02"), "Protocol buffer exception: truncated Message");
  TServiceResponse r;
  // The ad's text declares 2 bytes and only one follows; loading fails, and the half-read ad is
  // not appended.
  EXPECT_NE(LoadError(r, "0A 0A 0A 04 08 02 10 05 12 02 68"), "no error");
  EXPECT_TRUE(r.ticket_adsList.empty());
}

// Assign replaces the target's contents: nomenclature_version 4 is dropped and reads 0, and the
// old list element "old" is discarded rather than kept beside "x".
TEST(ProtoService, AssignCopiesEverythingAndOnlyThat) {
  TServiceRequest src;
  src.marker(9);
  src.auxiliaryList().Add().key("x");
  src.SetFieldHasValue(60, true);
  TServiceRequest dst;
  dst.nomenclature_version(4);
  dst.auxiliaryList().Add().key("old");
  dst.SetFieldHasValue(60, true);
  dst.Assign(src);
  EXPECT_FALSE(dst.GetFieldHasValue(5));
  EXPECT_EQ(dst.nomenclature_version(), 0u);
  ASSERT_EQ(dst.auxiliaryList().Count(), 1u);
  EXPECT_EQ(dst.auxiliaryList()[0].key(), "x");
  EXPECT_EQ(HexOf(dst), HexOf(src));
}

}  // namespace
