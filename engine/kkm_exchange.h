// The working state of one SendRequest, shared by its stages (the checks of
// a new operation, the exchange, the answer handling and the journaling),
// which live in separate files of the register object.
#ifndef BREVANTO_ENGINE_KKM_EXCHANGE_H_
#define BREVANTO_ENGINE_KKM_EXCHANGE_H_

#include <cstdint>

#include "engine/uKKM.h"

struct TKKMObject::TExchange {
  proto::message::TRequest& Request;
  proto::message::TResponse& Response;
  const TKKMOperator& KKMOperator;
  int32_t OperationID;
  // Milliseconds from 1970-01-01 to now, local time: the "[%d]" of the
  // operation's log lines.
  int64_t tag = 0;
  TResultRecord result;
  // The offline decision: the request is completed locally, not sent.
  bool offline = false;
  // The request number the header carries.
  uint16_t req_num = 0;
  // The journal row written ahead of the exchange (0: none), the
  // register's counters before it, and as it stored them (which the
  // register holds from then on, so that nothing but the outcome's own
  // transaction can store anything else).
  int64_t journal_id = 0;
  TKKMCounters before;
  TKKMCounters ahead;

  // What a checked receipt or money placement leaves behind once it is
  // journaled; the register's own values do not change before that.
  TMoneyValue pending_cash_sum;
  TMoneyValue pending_revenue;
  TMoneyValue pending_non_nullable_sum;

  // The row written ahead could not be taken back: it stays queued under
  // this exchange's request number.
  bool ahead_kept = false;
};

// The fiscal documents: the commands that move a register's counters and
// are journaled before they are sent.
inline bool IsDocumentCommand(proto::message::TCommandTypeEnum command) {
  namespace msg = proto::message;
  return command == msg::COMMAND_TICKET || command == msg::COMMAND_CLOSE_SHIFT || command == msg::COMMAND_REPORT ||
         command == msg::COMMAND_MONEY_PLACEMENT;
}

#endif  // BREVANTO_ENGINE_KKM_EXCHANGE_H_
