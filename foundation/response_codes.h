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

// Response codes that several subsystems treat specially.
enum TResponseCode : int {
  rcOk = 0,
  rcUnknownResult = 1,
  rcInvalidFields = 2,
  rcMethodNotFound = 3,
  rcMethodExecutionException = 4,
  rcDbError = 19,
  rcConnectionError = 20,
  rcInvalidToken = 42,
  rcMoneyValueIsNegative = 53,
  rcKkmIsBusyTooLong = 69,
};

// True when `code` indexes ResponseText.
inline bool IsKnownResponseCode(long long code) {
  return code >= 0 && code < static_cast<long long>(kResponseTextCount);
}

// The outcome of one register operation.
struct TResultRecord {
  uint8_t ResultCode = 0;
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
