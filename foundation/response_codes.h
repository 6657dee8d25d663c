// Response codes, the result record of register operations and the
// exception that carries a response code.
//
// Every operation ends in a response code: an index into ResponseText. The
// code travels as TResultRecord::ResultCode, as the HelpContext of an
// EBrevantoException raised inside an operation, and as the envelope's
// "response_code".
#ifndef BREVANTO_FOUNDATION_RESPONSE_CODES_H_
#define BREVANTO_FOUNDATION_RESPONSE_CODES_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

// Number of entries in ResponseText (codes 0 to 77). Code that turns an
// arbitrary number into a text tests it against this length first.
constexpr std::size_t kResponseTextCount = 78;

// The fixed names of the response codes, indexed by code.
extern const char* const ResponseText[kResponseTextCount];

// The operator's result codes (the result_code of its answer) that the
// service acts on, and the code an operation shows while it has no answer.
enum TOFDResultCode : uint32_t {
  ofdOk = 0,
  ofdInvalidToken = 2,
  ofdNotEnoughCash = 14,
  ofdKkmIsBlocked = 15,
  ofdSameTaxpayerAndCustomer = 17,
  ofdNoAnswer = 255,
};

// The response codes by name: the name of a code is its ResponseText entry
// in camel case. 9, 25 and 41 are never produced and have no name.
enum TResponseCode : int {
  rcOk = 0,
  rcUnknownResult = 1,
  rcInvalidFields = 2,
  rcMethodNotFound = 3,
  rcMethodExecutionException = 4,
  rcInvalidAccessCode = 5,
  rcSettingsSaveError = 6,
  rcKkmSaveError = 7,
  rcKkmReginfoRequestError = 8,
  rcKkmDeleteError = 10,
  rcAccessCodeIncorrect = 11,
  rcAccessCodeAlreadyUsed = 12,
  rcOperatorSaveError = 13,
  rcOperatorUpdateError = 14,
  rcInvalidOperatorCode = 15,
  rcOperatorDeleteError = 16,
  rcInvalidKkmCredentials = 17,
  rcKkmInOfflineModeTooLong = 18,
  rcDbError = 19,
  rcConnectionError = 20,
  rcProtobufSerializationError = 21,
  rcSaveError = 22,
  rcSendError = 23,
  rcReceiveError = 24,
  rcKkmShiftStateIsOpened = 26,
  rcKkmStatusIsReadyToUse = 27,
  rcProtobufDeserializationError = 28,
  rcOperationFailed = 29,
  rcForcedOfflineMode = 30,
  rcShiftDurationIsTooLong = 31,
  rcInvalidShiftNumber = 32,
  rcReportNotFound = 33,
  rcInvalidReportType = 34,
  rcKkmShiftStateIsNotOpened = 35,
  rcInvalidLocalDate = 36,
  rcOperationNotFound = 37,
  rcKkmAddressIsAlreadyInUse = 38,
  rcInvalidOperatorRole = 39,
  rcKkmOfdIdIsAlreadyInUse = 40,
  rcInvalidToken = 42,
  rcTransactionNotFound = 43,
  rcItemsListUndefined = 44,
  rcItemsListIsEmpty = 45,
  rcItemCommodityUndefined = 46,
  rcQuantityValueIsNegative = 47,
  rcItemDiscountUndefined = 48,
  rcItemMarkupUndefined = 49,
  rcUnknownItemType = 50,
  rcAmountsUndefined = 51,
  rcAmountsTotalIsNegative = 52,
  rcMoneyValueIsNegative = 53,
  rcTotalSumIsNegative = 54,
  rcCardSumIsGreaterThanTotal = 55,
  rcPaidSumIsNegative = 56,
  rcPaidSumIsLessThanTotal = 57,
  rcNotEnoughCash = 58,
  rcDiscountSumIsGreaterThanTotal = 59,
  rcTaxationTypeIsIncorrect = 60,
  rcInvalidKkmOfdId = 61,
  rcKkmIsBlocked = 62,
  rcDiscountSumIsNegative = 63,
  rcMarkupSumIsNegative = 64,
  rcDiscountAndMarkupAreMutuallyExclusive = 65,
  rcOperationInProgress = 66,
  rcKkmHasOfflineQueue = 67,
  rcKkmLockedDueToValuesConflict = 68,
  rcKkmIsBusyTooLong = 69,
  rcKkmIsNotInitialized = 70,
  rcKkmAccessDenied = 71,
  rcKkmInvalidBindings = 72,
  rcSourceObjectDeserializationError = 73,
  rcKkmPerOwnerLimitExceed = 74,
  rcKkmOperatorsLimitExceed = 75,
  rcKkmShiftIsNotClosed = 76,
  rcSameTaxpayerAndCustomer = 77,
};
static_assert(static_cast<std::size_t>(rcSameTaxpayerAndCustomer) + 1 == kResponseTextCount,
              "every entry of ResponseText has its name");

// True when `code` indexes ResponseText.
inline bool IsKnownResponseCode(long long code) {
  return code >= 0 && code < static_cast<long long>(kResponseTextCount);
}

// The outcome of one register operation.
struct TResultRecord {
  uint8_t ResultCode = rcOk;
  std::string ResultText;
  // Low 8 bits of the operator's result code; 255 while no answer was taken in.
  uint8_t OFDResultCode = 0;
  std::string OFDResultText;
};

// The exception of the service's own operations: a message (as a rule empty)
// and the response code in HelpContext. Exceptions of the standard library
// and of other libraries carry no code and count as HelpContext 0.
class EBrevantoException : public std::runtime_error {
 public:
  explicit EBrevantoException(int help_context, const std::string& message = std::string())
      : std::runtime_error(message), help_context_(help_context) {}

  int HelpContext() const noexcept { return help_context_; }

 private:
  int help_context_;
};

// The response code an exception carries: its HelpContext when it is an
// EBrevantoException, else 0.
int GetExceptionHelpContext(const std::exception& e) noexcept;

// The exception's message when not empty; else the name of its help context
// when that indexes ResponseText; else the empty string. Never throws.
std::string GetExceptionResultText(const std::exception& e) noexcept;

// The class name of an exception for log lines ("parse_error",
// "EBrevantoException"): the dynamic type without its namespaces.
std::string GetExceptionClassName(const std::exception& e);

#endif  // BREVANTO_FOUNDATION_RESPONSE_CODES_H_
