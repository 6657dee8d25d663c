// Request and response envelopes.
#include <gtest/gtest.h>

#include "protocol/proto_message.h"
#include "tests/support/wire_bytes.h"
#include "tests/unit/protocol/hex.h"
#include "tests/unit/protocol/msg_errors.h"

using namespace proto;
using namespace proto::message;
using prototest::Bytes;
using prototest::Hex;
using prototest::HexOf;
using prototest::LoadError;
using prototest::SaveError;

namespace {

// Fills both required members of a sum, each setter marking its own field.
void SetMoney(common::TMoney& m, uint64_t bills, uint32_t coins) {
  m.bills(bills);
  m.coins(coins);
}

// The date and time parts are marked by number after filling them, since filling their members
// leaves the outer flags cleared.
void SetDateTime(common::TDateTime& dt) {
  dt.date().year(2021);
  dt.date().month(3);
  dt.date().day(5);
  dt.time().hour(14);
  dt.time().minute(22);
  dt.time().second(1);
  dt.SetFieldHasValue(1, true);
  dt.SetFieldHasValue(2, true);
}

// Builds a sell receipt with two commodity items and a service part. Every nested part that holds
// values is also marked by number in its parent (items 5, amounts 8, the ticket 2, the service 6),
// or it would be left out of the bytes.
TRequest MakeReceiptRequest() {
  TRequest r;
  r.command(COMMAND_TICKET);
  ticket::TTicketRequest& t = r.ticket();
  t.operation(common::OPERATION_SELL);
  SetDateTime(t.date_time());
  t.SetFieldHasValue(2, true);
  t.operator_().code(1);
  t.SetFieldHasValue(3, true);
  t.SetFieldHasValue(4, true);
  for (int i = 0; i < 2; ++i) {
    ticket::TItem& item = t.itemsList.emplace_back();
    item.type(ticket::ITEM_TYPE_COMMODITY);
    item.commodity().section_code("1");
    item.commodity().quantity(1000);
    SetMoney(item.commodity().price(), 5, 0);
    SetMoney(item.commodity().sum(), 5, 0);
    item.commodity().SetFieldHasValue(5, true);
    item.commodity().SetFieldHasValue(6, true);
    item.SetFieldHasValue(2, true);
  }
  t.SetFieldHasValue(5, true);
  SetMoney(t.amounts().total(), 10, 0);
  t.amounts().SetFieldHasValue(1, true);
  t.SetFieldHasValue(8, true);
  // Field 2 is the ticket payload and field 6 is the service payload; without these flags the
  // filled parts would not be sent.
  r.SetFieldHasValue(2, true);
  SetDateTime(r.service().offline_period().begin_time());
  SetDateTime(r.service().offline_period().end_time());
  r.service().offline_period().SetFieldHasValue(1, true);
  r.service().offline_period().SetFieldHasValue(2, true);
  r.service().SetFieldHasValue(4, true);
  r.service().reg_info().org().inn("123456789012");
  r.service().reg_info().SetFieldHasValue(2, true);
  r.service().SetFieldHasValue(12, true);
  r.SetFieldHasValue(6, true);
  return r;
}

TEST(ProtoMessage, ResponseWithOnlyCommandAndResult) {
  TResponse r;
  r.LoadFromString(Bytes("08 01 12 02 08 00"));
  EXPECT_EQ(r.command(), COMMAND_TICKET);
  EXPECT_EQ(r.result().result_code(), 0u);
  EXPECT_EQ(r.result().result_text(), "");
  EXPECT_FALSE(r.result().GetFieldHasValue(2));
  // Fields 3 to 7 are the payloads. None was in the input, so none is flagged.
  for (int n = 3; n <= 7; ++n) EXPECT_FALSE(r.GetFieldHasValue(n)) << n;
  // Every payload exists and reads as empty.
  EXPECT_EQ(r.ticket().ticket_number(), "");
  EXPECT_EQ(r.report().zx_report().shift_number(), 0u);
  EXPECT_TRUE(r.service().ticket_adsList.empty());
  EXPECT_EQ(r.auth().operator_code(), 0u);
  EXPECT_EQ(r.nomenclature().version(), 0u);
}

TEST(ProtoMessage, ResponseSkipsFieldEight) {
  TResponse r;
  // 42 02 08 01 is field 8 with a two-byte body. The loader passes over it without keeping it, so
  // it is neither flagged nor written again.
  r.LoadFromString(Bytes("08 06 12 05 08 01 12 01 78 42 02 08 01"));
  EXPECT_EQ(r.command(), COMMAND_MONEY_PLACEMENT);
  EXPECT_EQ(r.result().result_code(), 1u);
  EXPECT_EQ(r.result().result_text(), "x");
  EXPECT_FALSE(r.GetFieldHasValue(8));
  EXPECT_EQ(HexOf(r), "08 06 12 05 08 01 12 01 78");
}

TEST(ProtoMessage, UnmarkedPayloadIsNotSent) {
  TRequest r;
  r.command(COMMAND_TICKET);
  r.ticket().operation(common::OPERATION_SELL);
  r.ticket().fr_shift_number(3);
  // The ticket payload holds values, but flag 2 is unset, so only the command is encoded.
  EXPECT_EQ(HexOf(r), "08 01");
  TRequest none;
  // A request with nothing set lacks its required command, and saving throws an EStreamError
  // naming TRequest.
  EXPECT_THROW(none.SaveToString(), EStreamError);
  try {
    none.SaveToString();
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Saving TRequest: not all required fields have been set");
  }
}

TEST(ProtoMessage, InfoRequestCarriesTheFreshServicePayload) {
  TRequest r;
  r.command(COMMAND_INFO);
  r.SetFieldHasValue(6, true);
  // The service payload is written although nothing was set in it, and its two-byte body comes
  // from the freshly built service part itself.
  EXPECT_EQ(HexOf(r), "08 05 32 02 38 01");
}

TEST(ProtoMessage, ReceiptRequestRoundTrip) {
  TRequest r = MakeReceiptRequest();
  std::string bytes = r.SaveToString();
  TRequest d;
  d.LoadFromString(bytes);
  // Comparing hex text rather than raw bytes gives a readable message on failure.
  EXPECT_EQ(Hex(d.SaveToString()), Hex(bytes));
  EXPECT_EQ(d.command(), COMMAND_TICKET);
  ASSERT_EQ(d.ticket().itemsList.size(), 2u);
  EXPECT_EQ(d.service().reg_info().org().inn(), "123456789012");
  // The decoded service reports reg_info as present, because field 12 was marked before saving.
  EXPECT_TRUE(d.service().get_reg_info());
  // Field 3 was never flagged in the built request and stays unflagged after the round trip.
  EXPECT_FALSE(d.GetFieldHasValue(3));

  // The journal's copy: Assign gives the same bytes.
  TRequest copy;
  copy.Assign(d);
  EXPECT_EQ(Hex(copy.SaveToString()), Hex(bytes));

  // A payload marked present that lacks its own field names its class.
  r.ticket().amounts().SetFieldHasValue(1, false);
  try {
    r.SaveToString();
    ADD_FAILURE() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Saving TAmounts: not all required fields have been set");
  }
}

TEST(ProtoMessage, CommandKeepsItsLowByte) {
  TResponse r;
  // 80 01 is 128 as a varint and reads back as 128. 85 02 is 5 + 2 × 128 = 261, and only its low
  // byte, 5, is kept.
  r.LoadFromString(Bytes("08 80 01 12 02 08 00"));
  EXPECT_EQ(static_cast<int>(r.command()), 128);
  r.LoadFromString(Bytes("08 85 02 12 02 08 00"));
  EXPECT_EQ(static_cast<int>(r.command()), 5);
  TRequest q;
  // 0x17F keeps its low byte 0x7F, which fits in one varint byte. 128 needs two bytes, 80 01.
  q.command(0x17F);
  EXPECT_EQ(HexOf(q), "08 7F");
  q.command(128);
  EXPECT_EQ(HexOf(q), "08 80 01");
}

TEST(ProtoMessage, MissingRequiredFields) {
  // The four inputs are a command without a result, a result without a command, a result without
  // its result_code, and an empty ticket payload missing its own required field. Each error names
  // the innermost message that fails.
  EXPECT_EQ(LoadError<TResponse>("08 01"), "Loading TResponse: not all required fields have been loaded");
  EXPECT_EQ(LoadError<TResponse>("12 02 08 00"), "Loading TResponse: not all required fields have been loaded");
  EXPECT_EQ(LoadError<TResponse>("08 01 12 02 12 00"), "Loading TResult: not all required fields have been loaded");
  EXPECT_EQ(LoadError<TResponse>("08 01 12 02 08 00 1A 00"),
            "Loading TTicketResponse: not all required fields have been loaded");
}

TEST(ProtoMessage, AnswerPayloadsDecodeIntoTheHeldObjects) {
  TResponse r;
  // held is taken before loading, and decoding is expected to fill that same object, so a
  // reference to a payload stays valid across LoadFromString.
  ticket::TTicketResponse& held = r.ticket();
  r.LoadFromString(Bytes("08 01 12 02 08 00 1A 05 0A 03 31 32 33"));
  EXPECT_TRUE(r.GetFieldHasValue(3));
  EXPECT_EQ(&held, &r.ticket());
  EXPECT_EQ(held.ticket_number(), "123");
}

// ---- Decoding an operator's answer is bounded by its size --------------------

using wire_bytes::Field;
using wire_bytes::Repeat;
using wire_bytes::Varint;

// A valid answer head (command 1, result 0) followed by `payload`.
std::string AnswerWith(const std::string& payload) { return Bytes("08 01 12 02 08 00") + payload; }

void Fill(common::TMoney& m, uint64_t bills, uint32_t coins) {
  m.bills(bills);
  m.coins(coins);
}

// A close-shift answer as large as a real shop's: many sections with every
// operation type, and totals.
TResponse LargeZReportAnswer(int sections) {
  TResponse r;
  r.command(COMMAND_CLOSE_SHIFT);
  r.result().result_code(0);
  r.SetFieldHasValue(2, true);
  report::TReportResponse& rep = r.report();
  rep.report(report::REPORT_Z);
  report::TZXReport& z = rep.zx_report();
  SetDateTime(z.date_time());
  z.shift_number(1234);
  for (int i = 0; i < sections; ++i) {
    report::TSection& s = z.sectionsList.emplace_back();
    s.section_code(std::to_string(i + 1));
    // The four operation types 0 to 3 are cast to the enumeration, and count and sum vary with the
    // section index so that sections differ.
    for (uint8_t op = 0; op < 4; ++op) {
      report::TOperation& o = s.operationsList.emplace_back();
      o.operation(static_cast<common::TOperationTypeEnum>(op));
      o.count(100 + static_cast<uint32_t>(i));
      Fill(o.sum(), 150000 + static_cast<uint64_t>(i), 50);
      // Field 3 is the operation's sum, which Fill does not mark in the operation.
      o.SetFieldHasValue(3, true);
    }
    s.SetFieldHasValue(2, true);
  }
  z.SetFieldHasValue(3, true);
  Fill(z.cash_sum(), 9000000, 0);
  Fill(z.revenue().sum(), 9000000, 0);
  z.revenue().SetFieldHasValue(1, true);
  z.revenue().is_negative(false);
  // Fields 1, 13 and 14 are marked along with field 3 above, so the parts filled here are encoded.
  for (int n : {1, 13, 14}) z.SetFieldHasValue(n, true);
  rep.SetFieldHasValue(2, true);
  r.SetFieldHasValue(4, true);
  return r;
}

// Answers made of elements as small as the wire allows, each of which is a
// whole message object in memory: once they took about thirty times their
// size. With the budget of the link they are refused, whatever list and
// nesting they use.
TEST(ProtoMessage, AnswerOfMinimalElementsIsRefused) {
  // 2u << 20 is 2,097,152. Every case passes it to Repeat, so each payload holds a long run of
  // minimal elements.
  constexpr size_t kSize = 2u << 20;
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"auxiliary pairs with an empty key",
       Field(0x32, Repeat(Bytes("F2 01 02 0A 00"), kSize))},
      {"report sections with an empty code",
       Field(0x22, Field(0x12, Repeat(Bytes("1A 02 0A 00"), kSize)))},
      {"operations of one section",
       Field(0x22, Field(0x12, Field(0x1A, Bytes("0A 00") + Repeat(Field(0x12, Bytes("08 00 10 00 1A 04 08 00 10 00")), kSize))))},
      {"ticket advertisements",
       Field(0x32, Repeat(Field(0x0A, Bytes("0A 04 08 00 10 00 12 00")), kSize))},
      {"nomenclature elements with an item",
       Field(0x2A, Repeat(Field(0x1A, Bytes("08 00 1A 00 28 00 32 0C 32 04 08 00 10 00 3A 04 08 00 10 00")), kSize))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = AnswerWith(c.payload);
    TResponse r;
    try {
      // The budget comes from the input's length. A decode whose objects outgrow it throws
      // EPBInputException, and ADD_FAILURE flags a case that decodes in full.
      r.LoadFromString(bytes, TDecodeBudget::ForInput(bytes.size()));
      ADD_FAILURE() << "decoded";
    } catch (const EPBInputException& e) {
      // Every case, whatever its list or nesting, is expected to fail with this same text.
      EXPECT_STREQ(e.what(), "Protocol buffer exception: message too large for its size");
    }
  }
}

// Real answers pass the same budget with room to spare: a Z report of two
// thousand sections, and a receipt answer whose QR code takes a megabyte
// (text costs only its bytes).
TEST(ProtoMessage, LargeRealAnswersFitTheBudget) {
  // Two thousand sections of four operations each make an answer of realistic shape. It must
  // decode within the budget for its own size and re-encode to identical bytes.
  const std::string z = LargeZReportAnswer(2000).SaveToString();
  TResponse r;
  r.LoadFromString(z, TDecodeBudget::ForInput(z.size()));
  EXPECT_EQ(r.report().zx_report().sectionsList.size(), 2000u);
  EXPECT_EQ(r.SaveToString(), z);

  // The ticket payload holds the number "42" in field 1 and a qr_code of 1 MiB of 'q' in field 2.
  // Text costs only its length, so it fits the budget of its own input.
  const std::string qr = AnswerWith(Field(0x1A, Field(0x0A, "42") + Field(0x12, std::string(1u << 20, 'q'))));
  TResponse t;
  t.LoadFromString(qr, TDecodeBudget::ForInput(qr.size()));
  EXPECT_EQ(t.ticket().qr_code().size(), 1u << 20);
}

}  // namespace
