// The checks of a new fiscal operation, before anything is sent: the clock,
// the offline limit, the shift's opening and duration, the validation and
// completion of a receipt, the drawer-cash check of a money placement, and
// the offline decision.
//
// Refusals of bad input leave as EBrevantoException with an empty message and
// the response code as its help context; the clock, offline-limit and
// drawer-cash refusals are returned in the result record. Nothing of what
// is computed here reaches the register's counters: the pending values wait
// in the exchange until the operation is journaled.
#include <cstdlib>

#include "bridge/proto_conversions.h"
#include "engine/kkm_exchange.h"
#include "foundation/helpers.h"

using proto::message::TCommandTypeEnum;
namespace msg = proto::message;

namespace {

constexpr int64_t kOfflineLimitSeconds = 72 * 3600;
constexpr int64_t kShiftLimitHours = 24;

// Whole seconds between two instants, whichever comes first.
int64_t WholeSecondsBetween(TDateTime a, TDateTime b) {
  return std::llabs(DateTimeToMSecs(a) - DateTimeToMSecs(b)) / 1000;
}

[[noreturn]] void Refuse(int code) { throw EBrevantoException(code); }

TMoneyValue Money(const proto::common::TMoney& money) { return ProtoMoneyToMoney(money); }

}  // namespace

bool TKKMObject::DoOpenShift() {
  WriteKKMLogFmt("Method [DoOpenShift] for kkm_ofd_id = %d", {ofd_id});
  ResetIdleTime(0);
  if (shift_state != ssOpened || shift_open_date.value == 0) shift_open_date = ClockNow();
  shift_close_date = TDateTime();
  shift_state = ssOpened;
  return true;
}

bool TKKMObject::CheckNewOperation(TExchange& x) {
  const TCommandTypeEnum command = x.Request.command();
  const TDateTime now = ClockNow();

  // 1. A clock behind the register's own journal would date documents out
  // of order.
  if (!IsCorrectInternalDateTime()) {
    x.result.ResultCode = rcInvalidLocalDate;
    x.result.ResultText = ResponseText[rcInvalidLocalDate];
    WriteKKMLogFmt("[%d] IsCorrectInternalDateTime: [%d] %s", {x.tag, x.result.ResultCode, x.result.ResultText});
    return false;
  }

  // 2. Documents may not be made offline for 72 hours or more.
  if (is_offline && offline_start_date.value > 0 && IsDocumentCommand(command) &&
      WholeSecondsBetween(now, offline_start_date) >= kOfflineLimitSeconds) {
    x.result.ResultCode = rcKkmInOfflineModeTooLong;
    x.result.ResultText = ResponseText[rcKkmInOfflineModeTooLong];
    WriteKKMLogFmt("[%d] OfflineQueueDurationCheck: [%d] %s (more than 72 hours)",
                   {x.tag, x.result.ResultCode, x.result.ResultText});
    return false;
  }

  // 3. A receipt or money placement opens the shift.
  if (command == msg::COMMAND_TICKET || command == msg::COMMAND_MONEY_PLACEMENT) DoOpenShift();

  // 4. A shift open for a day is closed before the next receipt.
  if (shift_state == ssOpened && shift_open_date.value > 0 &&
      WholeSecondsBetween(now, shift_open_date) / 3600 >= kShiftLimitHours) {
    WriteKKMLogFmt("[%d] ShiftDurationCheck: more than 24 hours", {x.tag});
    if (command == msg::COMMAND_TICKET) {
      const TResultRecord close = CloseLongShift(x.KKMOperator);
      // The shift is closed when the operator took the close and also when
      // it was completed locally (offline register, failed link, rejected
      // token or unreadable answer): the receipt then belongs to a new one.
      const uint8_t code = close.ResultCode;
      if (code == rcOk || code == rcConnectionError || code == rcProtobufDeserializationError ||
          code == rcInvalidToken) {
        DoOpenShift();
      }
    }
  }

  // 5. By command.
  switch (command) {
    case msg::COMMAND_TICKET: CheckTicket(x); break;
    case msg::COMMAND_MONEY_PLACEMENT:
      if (!CheckMoneyPlacement(x)) return false;
      break;
    case msg::COMMAND_SYSTEM:
    case msg::COMMAND_CLOSE_SHIFT:
    case msg::COMMAND_REPORT:
    case msg::COMMAND_INFO: break;
    default: WriteKKMLogFmt("[%d] Unhandled command: %d", {x.tag, static_cast<unsigned>(command)}); break;
  }

  // 8. The offline decision.
  x.offline = command != msg::COMMAND_SYSTEM && command != msg::COMMAND_INFO && is_offline;
  return true;
}

void TKKMObject::CheckTicket(TExchange& x) {
  auto& ticket = x.Request.ticket();
  auto& amounts = ticket.amounts();

  // 1. A taxpayer cannot sell to itself. Without registration information
  // there is no taxpayer number to compare with, and nothing is refused.
  if (ticket.has_extension_options() && ticket.extension_options().has_customer_iin_or_bin() && reg_info &&
      ticket.extension_options().customer_iin_or_bin() == reg_info->org().inn()) {
    Refuse(rcSameTaxpayerAndCustomer);
  }

  // 2. Date and numbers come from the register.
  DateTimeToProtoDateTime(ticket.date_time(), ClockNow());
  ticket.set_has_date_time();
  ticket.fr_shift_number(static_cast<uint32_t>(fr_shift_number));
  ticket.shift_document_number(static_cast<uint32_t>(shift_document_number));

  // Every amount below is whole hundredths and every comparison exact: a
  // tolerance would only hide errors that whole hundredths cannot make.
  const TMoneyValue zero;

  // 3. Ticket-level modifiers.
  TMoneyValue discount_total = amounts.has_discount() ? Money(amounts.discount().sum()) : zero;
  TMoneyValue markup_total = amounts.has_markup() ? Money(amounts.markup().sum()) : zero;
  if (discount_total < zero) Refuse(rcDiscountSumIsNegative);
  if (markup_total < zero) Refuse(rcMarkupSumIsNegative);
  if (discount_total > zero && markup_total > zero) Refuse(rcDiscountAndMarkupAreMutuallyExclusive);

  // 4. Items: a commodity may carry discounts or markups after it, not both.
  TMoneyValue items_sum;
  TMoneyValue item_discount;
  TMoneyValue item_markup;
  for (const auto& item : ticket.itemsList) {
    switch (item.type()) {
      case proto::ticket::ITEM_TYPE_COMMODITY:
        items_sum += Money(item.commodity().sum());
        item_discount = zero;
        item_markup = zero;
        break;
      case proto::ticket::ITEM_TYPE_MARKUP: {
        const TMoneyValue sum = Money(item.markup().sum());
        item_markup += sum;
        markup_total += sum;
        break;
      }
      case proto::ticket::ITEM_TYPE_DISCOUNT: {
        const TMoneyValue sum = Money(item.discount().sum());
        item_discount += sum;
        discount_total += sum;
        break;
      }
      default: break;
    }
    if (item_discount > zero && item_markup > zero) Refuse(rcDiscountAndMarkupAreMutuallyExclusive);
  }

  // 5. A discount may not swallow the whole receipt.
  if (items_sum > zero && discount_total >= items_sum) Refuse(rcDiscountSumIsGreaterThanTotal);

  // 6. Total (a negative one is refused by the conversion with
  // rcMoneyValueIsNegative).
  const TMoneyValue total = items_sum - discount_total + markup_total;
  MoneyToProtoMoney(amounts.total(), total);
  amounts.set_has_total();
  ticket.set_has_amounts();

  // 7. Payments.
  TMoneyValue cash_paid;
  TMoneyValue non_cash_paid;
  for (const auto& payment : ticket.paymentsList) {
    switch (payment.type()) {
      case proto::common::PAYMENT_CASH: cash_paid += Money(payment.sum()); break;
      case proto::common::PAYMENT_CARD:
      case proto::common::PAYMENT_CREDIT:
      case proto::common::PAYMENT_TARE:
      case proto::common::PAYMENT_MOBILE: non_cash_paid += Money(payment.sum()); break;
      default: break;
    }
  }
  if (non_cash_paid > total) Refuse(rcCardSumIsGreaterThanTotal);

  // 8. Cash taken counts as cash paid.
  if (amounts.has_taken()) {
    const TMoneyValue taken = Money(amounts.taken());
    if (taken > cash_paid) cash_paid = taken;
  }
  const TMoneyValue paid = cash_paid + non_cash_paid;
  if (paid < zero) Refuse(rcPaidSumIsNegative);
  if (paid < total) Refuse(rcPaidSumIsLessThanTotal);

  // 9. Change, and the cash that stays in the drawer. It goes on the first
  // cash line; further cash lines become 0, so the cash is counted once.
  const TMoneyValue change = paid >= total ? paid - total : zero;
  const TMoneyValue cash_kept = cash_paid - change;
  bool first_cash = true;
  for (auto& payment : ticket.paymentsList) {
    if (payment.type() != proto::common::PAYMENT_CASH) continue;
    MoneyToProtoMoney(payment.sum(), first_cash ? cash_kept : zero);
    payment.set_has_sum();
    first_cash = false;
  }

  // 10. Taken and change, present only when positive.
  MoneyToProtoMoney(amounts.taken(), cash_paid > zero ? cash_paid : zero);
  amounts.set_has_taken(cash_paid > zero);
  MoneyToProtoMoney(amounts.change(), change > zero ? change : zero);
  amounts.set_has_change(change > zero);

  // 11. What the receipt leaves in the drawer and in the revenue.
  const uint8_t operation = static_cast<uint8_t>(ticket.operation());
  switch (operation) {
    case proto::common::OPERATION_BUY:
      if (cash_sum < cash_kept) Refuse(rcNotEnoughCash);
      x.pending_cash_sum = cash_sum - cash_kept;
      x.pending_revenue = revenue - total;
      break;
    case proto::common::OPERATION_BUY_RETURN:
    case proto::common::OPERATION_SELL:
      x.pending_cash_sum = cash_sum + cash_kept;
      x.pending_revenue = revenue + total;
      break;
    case proto::common::OPERATION_SELL_RETURN:
      if (cash_sum < cash_kept) Refuse(rcNotEnoughCash);
      x.pending_cash_sum = cash_sum - cash_kept;
      x.pending_revenue = revenue - items_sum;
      break;
    default:
      // No register sum belongs to an unknown operation.
      Refuse(rcInvalidFields);
  }
  x.pending_non_nullable_sum = non_nullable_sums[operation] + total;
}

bool TKKMObject::CheckMoneyPlacement(TExchange& x) {
  auto& placement = x.Request.money_placement();
  const auto operation = placement.operation();
  if (operation != proto::report::MONEY_PLACEMENT_DEPOSIT && operation != proto::report::MONEY_PLACEMENT_WITHDRAWAL) {
    Refuse(rcInvalidFields);
  }
  const TMoneyValue sum = Money(placement.sum());
  if (operation == proto::report::MONEY_PLACEMENT_WITHDRAWAL && sum > cash_sum) {
    x.result.ResultCode = rcNotEnoughCash;
    x.result.ResultText = ResponseText[rcNotEnoughCash];
    x.result.OFDResultCode = ofdNotEnoughCash;
    x.result.OFDResultText = "Protocol error: Not enough cash";
    x.Response.result().result_code(ofdNotEnoughCash);
    x.Response.result().result_text(x.result.OFDResultText);
    x.Response.set_has_result();
    WriteKKMLogFmt("[%d] %s", {x.tag, x.result.OFDResultText});
    return false;
  }
  DateTimeToProtoDateTime(placement.datetime(), ClockNow());
  placement.set_has_datetime();
  placement.fr_shift_number(static_cast<uint32_t>(fr_shift_number));
  placement.printed_document_number(static_cast<uint64_t>(shift_document_number));
  x.pending_cash_sum = operation == proto::report::MONEY_PLACEMENT_DEPOSIT ? cash_sum + sum : cash_sum - sum;
  return true;
}
