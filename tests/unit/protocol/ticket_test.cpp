// Ticket messages: field numbers, byte enumerations, lists and round trips.
#include <gtest/gtest.h>

#include <type_traits>

#include "protocol/proto_ticket.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto;
using namespace proto::ticket;
using prototest::Bytes;
using prototest::Hex;
using prototest::HexOf;
using prototest::LoadError;
using prototest::SaveError;

namespace {

// TMoney writes bills as field 1 and coins as field 2.
void SetMoney(common::TMoney& m, uint64_t bills, uint32_t coins) {
  m.bills(bills);
  m.coins(coins);
}

// tax_type 100 is field 1, percent 12000 is field 3 as the varint E0 5D, sum is field 4 and
// is_in_total_sum field 5; taxation_type, field 2, is left unset.
TTax MakeTax() {
  TTax t;
  t.tax_type(100);
  t.percent(12000);
  SetMoney(t.sum(), 1, 2);
  t.SetFieldHasValue(4, true);
  t.is_in_total_sum(true);
  return t;
}

// Price and sum are fields 5 and 6 of a commodity, 4 and 5 of a storno line.
template <class C>
void FillArticle(C& c) {
  // Chosen at compile time from the class: with price as field 5 the sum is field 6, and with
  // price as 4 it is 5.
  const int price = std::is_same_v<C, TCommodity> ? 5 : 4;
  c.name("A");
  c.section_code("1");
  // 1500 encodes as the varint DC 0B.
  c.quantity(1500);
  SetMoney(c.price(), 10, 0);
  c.SetFieldHasValue(price, true);
  SetMoney(c.sum(), 15, 0);
  c.SetFieldHasValue(price + 1, true);
}

// Builds a sale with date_time, operator, domain, `items` commodity lines of 15 each with one tax,
// one card payment of 15 and a total of 15, flagging every nested field the encoder needs.
TTicketRequest MakeTicket(int items) {
  TTicketRequest t;
  t.operation(common::OPERATION_SELL);
  auto& dt = t.date_time();
  dt.date().year(2021);
  dt.date().month(3);
  dt.date().day(5);
  dt.time().hour(14);
  dt.time().minute(22);
  dt.time().second(1);
  dt.SetFieldHasValue(1, true);
  dt.SetFieldHasValue(2, true);
  t.SetFieldHasValue(2, true);
  t.operator_().code(7);
  t.operator_().name("Cashier");
  t.SetFieldHasValue(3, true);
  t.domain().type(common::DOMAIN_TRADING);
  t.SetFieldHasValue(4, true);
  for (int i = 0; i < items; ++i) {
    TItem& item = t.itemsList.emplace_back();
    item.type(ITEM_TYPE_COMMODITY);
    FillArticle(item.commodity());
    item.commodity().taxesList.push_back(MakeTax());
    // Field 7 of the commodity is its tax list and field 2 of the item is its commodity payload;
    // without these flags the line and its tax would not be written.
    item.commodity().SetFieldHasValue(7, true);
    item.SetFieldHasValue(2, true);
  }
  t.SetFieldHasValue(5, true);
  TPayment& pay = t.paymentsList.emplace_back();
  pay.type(common::PAYMENT_CARD);
  SetMoney(pay.sum(), 15, 0);
  pay.SetFieldHasValue(2, true);
  t.SetFieldHasValue(6, true);
  SetMoney(t.amounts().total(), 15, 0);
  t.amounts().SetFieldHasValue(1, true);
  t.SetFieldHasValue(8, true);
  t.fr_shift_number(3);
  t.shift_document_number(4);
  return t;
}

TEST(ProtoTicket, TaxCarriesItsRequiredFields) {
  TTax t = MakeTax();
  EXPECT_EQ(HexOf(t), "08 64 18 E0 5D 22 04 08 01 10 02 28 01");
  t.taxation_type(100);
  // Setting taxation_type adds 10 64 between fields 1 and 3, keeping field order.
  EXPECT_EQ(HexOf(t), "08 64 10 64 18 E0 5D 22 04 08 01 10 02 28 01");
  TTax d;
  // tax_type 300 (AC 02) and taxation_type 301 (AD 02) load as their low bytes, 44 and 45.
  d.LoadFromString(Bytes("08 AC 02 10 AD 02 18 0C 22 04 08 01 10 02 28 01"));
  EXPECT_EQ(d.tax_type(), 44);
  EXPECT_EQ(d.taxation_type(), 45);
  EXPECT_EQ(d.percent(), 12u);

  TTax noCoins = MakeTax();
  noCoins.sum().SetFieldHasValue(2, false);
  // The error names TMoney, the nested message whose coins flag was cleared, not the tax.
  EXPECT_EQ(SaveError(noCoins), "Saving TMoney: not all required fields have been set");
  TTax noFlag = MakeTax();
  noFlag.SetFieldHasValue(5, false);
  // is_in_total_sum is required, so clearing field 5 makes the tax unsavable.
  EXPECT_EQ(SaveError(noFlag), "Saving TTax: not all required fields have been set");
}

TEST(ProtoTicket, StornoCommodityShiftsFieldNumbers) {
  TCommodity c;
  FillArticle(c);
  TStornoCommodity s;
  FillArticle(s);
  // The values are the same, but each storno field is numbered one lower: name is tag 12 in a
  // commodity and 0A in a storno line.
  EXPECT_EQ(HexOf(c), "12 01 41 1A 01 31 20 DC 0B 2A 04 08 0A 10 00 32 04 08 0F 10 00");
  EXPECT_EQ(HexOf(s), "0A 01 41 12 01 31 18 DC 0B 22 04 08 0A 10 00 2A 04 08 0F 10 00");
}

TEST(ProtoTicket, CodeAndDocumentNumberKeepHighBits) {
  TCommodity c;
  FillArticle(c);
  // 2^33+1 needs more than 32 bits; it and the 5000000000 document number come back unchanged.
  c.code((uint64_t(1) << 33) + 1);
  TCommodity d;
  d.LoadFromString(c.SaveToString());
  EXPECT_EQ(d.code(), (uint64_t(1) << 33) + 1);

  TTicketRequest t = MakeTicket(0);
  t.printed_document_number(5000000000ull);
  TTicketRequest back;
  back.LoadFromString(t.SaveToString());
  EXPECT_EQ(back.printed_document_number(), 5000000000ull);
}

TEST(ProtoTicket, UnmarkedItemsAreNotEncoded) {
  TTicketRequest t = MakeTicket(3);
  std::string withItems = t.SaveToString();
  // Clearing field 5 drops all three items from the bytes, though itemsList keeps them; the loaded
  // copy then has neither items nor the flag.
  t.SetFieldHasValue(5, false);
  std::string without = t.SaveToString();
  EXPECT_LT(without.size(), withItems.size());
  TTicketRequest d;
  d.LoadFromString(without);
  EXPECT_TRUE(d.itemsList.empty());
  EXPECT_FALSE(d.GetFieldHasValue(5));
}

TEST(ProtoTicket, RoundTripGivesTheSameBytes) {
  TTicketRequest t = MakeTicket(3);
  t.extension_options().customer_email("a@b.c");
  t.extension_options().auxiliaryList.emplace_back().key("k");
  t.extension_options().SetFieldHasValue(3, true);
  t.SetFieldHasValue(9, true);
  t.ad_infosList.emplace_back().type(common::TICKET_AD_KKM);
  t.ad_infosList.back().version(2);
  t.SetFieldHasValue(13, true);
  std::string bytes = t.SaveToString();
  TTicketRequest d;
  d.LoadFromString(bytes);
  // Re-encoding the loaded message gives the same bytes, extension options (field 9) and ad infos
  // (field 13) included.
  EXPECT_EQ(Hex(d.SaveToString()), Hex(bytes));
  ASSERT_EQ(d.itemsList.size(), 3u);
  EXPECT_EQ(d.itemsList[2].commodity().quantity(), 1500u);
  EXPECT_EQ(d.itemsList[2].commodity().taxesList.at(0).tax_type(), 100);
  EXPECT_EQ(d.operator_().name(), "Cashier");
  EXPECT_EQ(d.extension_options().auxiliaryList.at(0).key(), "k");
  EXPECT_EQ(d.fr_shift_number(), 3u);
  // Nothing else came along.
  EXPECT_FALSE(d.itemsList[0].GetFieldHasValue(3));
  EXPECT_FALSE(d.GetFieldHasValue(16));
}

TEST(ProtoTicket, PaymentsKeepWireOrder) {
  // Two occurrences of field 6, card then cash, around the other fields.
  TTicketRequest t = MakeTicket(0);
  // Clearing the list removes MakeTicket's payment, but field 6 stays flagged, so the two new
  // payments are written in list order and load back in that order.
  t.paymentsList.clear();
  for (auto type : {common::PAYMENT_CARD, common::PAYMENT_CASH}) {
    TPayment& p = t.paymentsList.emplace_back();
    p.type(type);
    SetMoney(p.sum(), 1, 0);
    p.SetFieldHasValue(2, true);
  }
  TTicketRequest d;
  d.LoadFromString(t.SaveToString());
  ASSERT_EQ(d.paymentsList.size(), 2u);
  EXPECT_EQ(d.paymentsList[0].type(), common::PAYMENT_CARD);
  EXPECT_EQ(d.paymentsList[1].type(), common::PAYMENT_CASH);
}

TEST(ProtoTicket, ItemPayloadsExistBeforeUse) {
  TItem item;
  item.type(ITEM_TYPE_DISCOUNT);
  const TItem& view = item;
  // The payloads can be read through a const reference before anything is set, and give default
  // values.
  EXPECT_EQ(view.discount().sum().bills(), 0u);
  EXPECT_EQ(view.commodity().section_code(), "");
  // A marked payload that was never filled fails its own required check.
  item.SetFieldHasValue(6, true);
  EXPECT_EQ(SaveError(item), "Saving TModifier: not all required fields have been set");
  SetMoney(item.discount().sum(), 0, 50);
  item.discount().SetFieldHasValue(2, true);
  // ITEM_TYPE_DISCOUNT is written as 5; the discount is field 6 and holds its sum as field 2: 0
  // bills and 50 coins.
  EXPECT_EQ(HexOf(item), "08 05 32 06 12 04 08 00 10 32");
}

TEST(ProtoTicket, MissingRequiredFieldsNameTheClass) {
  // 12 02 AB CD holds only field 2, so the missing ticket_number, field 1, fails the load.
  EXPECT_EQ(LoadError<TTicketResponse>("12 02 AB CD"),
            "Loading TTicketResponse: not all required fields have been loaded");
  TTicketResponse r;
  // ticket_number "12" is field 1, and qr_code, field 2, keeps the bytes 00 01 FF.
  r.LoadFromString(Bytes("0A 02 31 32 12 03 00 01 FF"));
  EXPECT_EQ(r.ticket_number(), "12");
  EXPECT_EQ(r.qr_code(), std::string("\x00\x01\xFF", 3));
  EXPECT_EQ(SaveError(TTicketRequest()), "Saving TTicketRequest: not all required fields have been set");
  TTicketRequest t = MakeTicket(1);
  t.itemsList[0].commodity().SetFieldHasValue(3, false);
  // Clearing the commodity's field 3, section_code, makes the error name TCommodity, though the
  // save starts from the ticket.
  EXPECT_EQ(SaveError(t), "Saving TCommodity: not all required fields have been set");
  // car_number and is_order arrive, but current_fee, field 3, does not.
  EXPECT_EQ(LoadError<TTaxi>("0A 01 41 10 01"), "Loading TTaxi: not all required fields have been loaded");
}

TEST(ProtoTicket, DomainDataRoundTrips) {
  TDomain d;
  d.type(common::DOMAIN_TAXI);
  d.taxi().car_number("A123");
  d.taxi().is_order(false);
  SetMoney(d.taxi().current_fee(), 2, 0);
  d.taxi().SetFieldHasValue(3, true);
  d.SetFieldHasValue(4, true);
  // DOMAIN_TAXI is written as 4; the taxi payload, field 4 with length 0E (14), holds car_number,
  // is_order as 10 00 and current_fee as field 3.
  EXPECT_EQ(HexOf(d), "08 04 22 0E 0A 04 41 31 32 33 10 00 1A 04 08 02 10 00");
  TDomain back;
  back.LoadFromString(d.SaveToString());
  EXPECT_EQ(back.taxi().car_number(), "A123");
  EXPECT_FALSE(back.GetFieldHasValue(5));
}

}  // namespace
