// Named presence: has_X() / set_has_X() and kFieldNumber take a field's
// number from the message's field list. Each accessor must reach the flag of
// its own field and no other, also among several members of the same type,
// and the bytes must be those of the flag set by number.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/proto_message.h"
#include "tests/unit/protocol/hex.h"

using namespace proto;

namespace {

// The field numbers whose flag is set, 1 to 63.
template <class M>
std::vector<int32_t> PresentFields(const M& msg) {
  std::vector<int32_t> present;
  for (int32_t n = 1; n < 64; ++n) {
    if (msg.GetFieldHasValue(n)) present.push_back(n);
  }
  return present;
}

template <class M>
struct TPresenceCase {
  const char* name;
  int32_t number;
  std::function<void(M&, bool)> set;
  std::function<bool(const M&)> has;
};

#define PRESENCE_CASE(M, X, N) \
  TPresenceCase<M> { #X, N, [](M& m, bool v) { m.set_has_##X(v); }, [](const M& m) { return m.has_##X(); } }

template <class M>
void CheckEachAccessorReachesItsOwnFlag(const std::vector<TPresenceCase<M>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M msg;
    c.set(msg, true);
    EXPECT_EQ(PresentFields(msg), std::vector<int32_t>{c.number});
    EXPECT_TRUE(c.has(msg));
    c.set(msg, false);
    EXPECT_TRUE(PresentFields(msg).empty());
    EXPECT_FALSE(c.has(msg));
    // The reading side sees a flag set by number.
    msg.SetFieldHasValue(c.number, true);
    EXPECT_TRUE(c.has(msg));
  }
}

}  // namespace

TEST(ProtoPresenceNames, TicketRequestFields) {
  using T = ticket::TTicketRequest;
  CheckEachAccessorReachesItsOwnFlag<T>({
      PRESENCE_CASE(T, operation, 1),
      PRESENCE_CASE(T, date_time, 2),
      PRESENCE_CASE(T, operator_, 3),
      PRESENCE_CASE(T, domain, 4),
      PRESENCE_CASE(T, itemsList, 5),
      PRESENCE_CASE(T, paymentsList, 6),
      PRESENCE_CASE(T, taxesList, 7),
      PRESENCE_CASE(T, amounts, 8),
      PRESENCE_CASE(T, extension_options, 9),
      PRESENCE_CASE(T, offline_ticket_number, 10),
      PRESENCE_CASE(T, printed_document_number_old, 11),
      PRESENCE_CASE(T, printed_ticket, 12),
      PRESENCE_CASE(T, ad_infosList, 13),
      PRESENCE_CASE(T, fr_shift_number, 14),
      PRESENCE_CASE(T, shift_document_number, 15),
      PRESENCE_CASE(T, printed_document_number, 16),
  });
}

// Members of one type (three sums, two modifiers; four lists of operations)
// are told apart by the member, not by the type.
TEST(ProtoPresenceNames, MembersOfTheSameTypeAreToldApart) {
  using A = ticket::TAmounts;
  CheckEachAccessorReachesItsOwnFlag<A>({
      PRESENCE_CASE(A, total, 1),
      PRESENCE_CASE(A, taken, 2),
      PRESENCE_CASE(A, change, 3),
      PRESENCE_CASE(A, markup, 4),
      PRESENCE_CASE(A, discount, 5),
  });
  using R = report::TZXReport;
  CheckEachAccessorReachesItsOwnFlag<R>({
      PRESENCE_CASE(R, operationsList, 4),
      PRESENCE_CASE(R, discountsList, 5),
      PRESENCE_CASE(R, markupsList, 6),
      PRESENCE_CASE(R, total_resultList, 7),
      PRESENCE_CASE(R, open_shift_time, 16),
      PRESENCE_CASE(R, close_shift_time, 17),
  });
  static_assert(R::kFieldNumber<&R::markupsList> == 6);
  static_assert(R::kFieldNumber<&R::non_nullable_sumsList> == 15);
}

// Setters written by hand (a byte enumeration without a property, the
// envelope's command) mark their field through the named accessor.
TEST(ProtoPresenceNames, HandWrittenSettersMarkTheirField) {
  ticket::TTax tax;
  tax.taxation_type(101);
  EXPECT_EQ(PresentFields(tax), std::vector<int32_t>{2});
  EXPECT_TRUE(tax.has_taxation_type());

  message::TResponse response;
  response.command(message::COMMAND_TICKET);
  EXPECT_EQ(PresentFields(response), std::vector<int32_t>{1});
  EXPECT_TRUE(response.has_command());
}

// A flag set by name encodes exactly as the same flag set by number.
TEST(ProtoPresenceNames, SameBytesAsTheFlagByNumber) {
  auto fill = [](ticket::TAmounts& amounts) {
    amounts.total().bills(12);
    amounts.total().coins(30);
    amounts.change().bills(1);
    amounts.change().coins(0);
  };
  ticket::TAmounts by_name;
  fill(by_name);
  by_name.set_has_total();
  by_name.set_has_change();
  ticket::TAmounts by_number;
  fill(by_number);
  by_number.SetFieldHasValue(1, true);
  by_number.SetFieldHasValue(3, true);
  EXPECT_EQ(prototest::Hex(by_name.SaveToString()), prototest::Hex(by_number.SaveToString()));
  EXPECT_EQ(prototest::Hex(by_name.SaveToString()), "0A 04 08 0C 10 1E 1A 04 08 01 10 00");
}
