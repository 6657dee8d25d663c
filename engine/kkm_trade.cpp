// Receipts and money placements: each runs one new fiscal operation through
// SendRequest in the register's turn and turns every failure into a result
// record, so no exception leaves them.
#include <exception>
#include <string>

#include "bridge/proto_conversions.h"
#include "engine/uKKM.h"

namespace {

// A refusal raised by the checks (or any other error) as the result: a code
// already set stays with its text; otherwise the exception's help context
// as a one-byte code when positive, else rcUnknownResult.
void ExceptionToResult(TResultRecord& result, const std::exception& e) {
  if (result.ResultCode != rcOk) return;
  const int help_context = GetExceptionHelpContext(e);
  uint8_t code = rcUnknownResult;
  if (help_context > 0) code = static_cast<uint8_t>(help_context);
  result.ResultCode = code;
  result.ResultText = code < kResponseTextCount ? ResponseText[code] : "";
}

// A record for an operation that has taken in no answer yet.
TResultRecord NoAnswerYet() {
  TResultRecord result;
  result.OFDResultCode = ofdNoAnswer;
  return result;
}

}  // namespace

TResultRecord TKKMObject::TradeOperation(proto::message::TRequest& Request, const TKKMOperator& KKMOperator) {
  TResultRecord result = NoAnswerYet();
  try {
    result = RunInQueue([&]() -> TResultRecord {
      TResultRecord inner = NoAnswerYet();
      try {
        proto::message::TResponse response;
        inner = SendRequest(Request, response, KKMOperator, -1, 0);
      } catch (const std::exception& e) {
        ExceptionToResult(inner, e);
        WriteKKMLogFmt("TKKMObject.TradeOperation exception (%d / %s): [%s] %s",
                       {static_cast<int>(inner.ResultCode), inner.ResultText, GetExceptionClassName(e), e.what()});
      }
      return inner;
    });
  } catch (const std::exception& e) {
    ExceptionToResult(result, e);
    WriteKKMLogFmt("TKKMObject.TradeOperation exception (%d / %s): [%s] %s",
                   {static_cast<int>(result.ResultCode), result.ResultText, GetExceptionClassName(e), e.what()});
  }
  return result;
}

TResultRecord TKKMObject::MoneyPlacement(proto::report::TMoneyPlacementEnum OperationType, TMoneyValue OperationSum,
                                         const TKKMOperator& KKMOperator) {
  TResultRecord result = NoAnswerYet();
  try {
    result = RunInQueue([&]() { return DoMoneyPlacement(OperationType, OperationSum, KKMOperator); });
  } catch (const std::exception& e) {
    ExceptionToResult(result, e);
    WriteKKMLogFmt("TKKMObject.MoneyPlacement exception: [%s] %s", {GetExceptionClassName(e), e.what()});
  }
  return result;
}

TResultRecord TKKMObject::DoMoneyPlacement(proto::report::TMoneyPlacementEnum OperationType, TMoneyValue OperationSum,
                                           const TKKMOperator& KKMOperator) {
  TResultRecord result = NoAnswerYet();
  try {
    proto::message::TRequest request;
    request.command(proto::message::COMMAND_MONEY_PLACEMENT);
    auto& placement = request.money_placement();
    placement.operation(OperationType);
    DateTimeToProtoDateTime(placement.datetime(), ClockNow());
    placement.set_has_datetime();
    MoneyToProtoMoney(placement.sum(), OperationSum);
    placement.set_has_sum();
    placement.operator_().code(static_cast<uint32_t>(KKMOperator.ID));
    placement.operator_().name(KKMOperator.name);
    placement.set_has_operator_();
    request.set_has_money_placement();
    proto::message::TResponse response;
    result = SendRequest(request, response, KKMOperator, -1, 0);
    // Sent, or completed offline after a link failure or an unreadable
    // answer: the text is the placement as journaled.
    if (result.ResultCode == rcOk || result.ResultCode == rcConnectionError ||
        result.ResultCode == rcProtobufDeserializationError) {
      result.ResultText = ToJSONText(placement);
    }
  } catch (const std::exception& e) {
    ExceptionToResult(result, e);
  }
  return result;
}
