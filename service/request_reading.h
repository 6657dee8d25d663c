// Small helpers shared by the register operations of the API.
#ifndef BREVANTO_SERVICE_REQUEST_READING_H_
#define BREVANTO_SERVICE_REQUEST_READING_H_

#include <cstdint>
#include <exception>
#include <string>

#include "foundation/json.h"

// The request record read from the body. A body that does not read as the
// record leaves it a fresh zero record (a partly read record would mix the
// client's values with defaults).
template <class R>
R ReadRequestRecord(const std::string& body) {
  try {
    R record{};
    FromJSONText(body, record);
    return record;
  } catch (const std::exception&) {
    return R{};
  }
}

// A register result that completed the operation: accepted by the operator,
// completed offline after a link failure, or after a refused token.
inline bool IsCompletedResult(uint8_t code) { return code == 0 || code == 20 || code == 42; }
// An operator answer (or offline completion) that carries the document.
inline bool IsAcceptedOFDResult(uint8_t code) { return code == 0 || code == 2; }

#endif  // BREVANTO_SERVICE_REQUEST_READING_H_
