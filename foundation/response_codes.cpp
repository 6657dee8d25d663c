/*
 * Maps response codes to their texts and derives, from any caught std::exception, the code, text
 * and class name an answer reports. ResponseText is indexed by the code itself, so a code's text
 * is found by position alone. GetExceptionResultText prefers the exception's own message and falls
 * back to the table through GetExceptionHelpContext, which reads a code only from an
 * EBrevantoException. GetExceptionClassName turns the runtime type into a short readable name.
 */
#include "foundation/response_codes.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

// An entry's position is its code: entry 53 is "money_value_is_negative", the code ClientMoney
// raises for a negative amount. Removing or reordering an entry would give every later code
// another code's text, which is why the reserved slots keep their places; a new code goes at the
// end.
const char* const ResponseText[kResponseTextCount] = {
    "ok",                                          // 0
    "unknown_result",                              // 1
    "invalid_fields",                              // 2
    "method_not_found",                            // 3
    "method_execution_exception",                  // 4
    "invalid_access_code",                         // 5
    "settings_save_error",                         // 6
    "kkm_save_error",                              // 7
    "kkm_reginfo_request_error",                   // 8
    "reserved_9",                                  // 9: never produced
    "kkm_delete_error",                            // 10
    "access_code_incorrect",                       // 11
    "access_code_already_used",                    // 12
    "operator_save_error",                         // 13
    "operator_update_error",                       // 14
    "invalid_operator_code",                       // 15
    "operator_delete_error",                       // 16
    "invalid_kkm_credentials",                     // 17
    "kkm_in_offline_mode_too_long",                // 18
    "db_error",                                    // 19
    "connection_error",                            // 20
    "protobuf_serialization_error",                // 21
    "save_error",                                  // 22
    "send_error",                                  // 23
    "receive_error",                               // 24
    "reserved_25",                                 // 25: never produced
    "kkm_shift_state_is_opened",                   // 26
    "kkm_status_is_ready_to_use",                  // 27
    "protobuf_deserialization_error",              // 28
    "operation_failed",                            // 29
    "forced_offline_mode",                         // 30
    "shift_duration_is_too_long",                  // 31
    "invalid_shift_number",                        // 32
    "report_not_found",                            // 33
    "invalid_report_type",                         // 34
    "kkm_shift_state_is_not_opened",               // 35
    "invalid_local_date",                          // 36
    "operation_not_found",                         // 37
    "kkm_address_is_already_in_use",               // 38
    "invalid_operator_role",                       // 39
    "kkm_ofd_id_is_already_in_use",                // 40
    "reserved_41",                                 // 41: never produced
    "invalid_token",                               // 42
    "transaction_not_found",                       // 43
    "items_list_undefined",                        // 44
    "items_list_is_empty",                         // 45
    "item_commodity_undefined",                    // 46
    "quantity_value_is_negative",                  // 47
    "item_discount_undefined",                     // 48
    "item_markup_undefined",                       // 49
    "unknown_item_type",                           // 50
    "amounts_undefined",                           // 51
    "amounts_total_is_negative",                   // 52
    "money_value_is_negative",                     // 53
    "total_sum_is_negative",                       // 54
    "card_sum_is_greater_than_total",              // 55
    "paid_sum_is_negative",                        // 56
    "paid_sum_is_less_than_total",                 // 57
    "not_enough_cash",                             // 58
    "discount_sum_is_greater_than_total",          // 59
    "taxation_type_is_incorrect",                  // 60
    "invalid_kkm_ofd_id",                          // 61
    "kkm_is_blocked",                              // 62
    "discount_sum_is_negative",                    // 63
    "markup_sum_is_negative",                      // 64
    "discount_and_markup_are_mutually_exclusive",  // 65
    "operation_in_progress",                       // 66
    "kkm_has_offline_queue",                       // 67
    "kkm_locked_due_to_values_conflict",           // 68
    "kkm_is_busy_too_long",                        // 69
    "kkm_is_not_initialized",                      // 70
    "kkm_access_denied",                           // 71
    "kkm_invalid_bindings",                        // 72
    "source_object_deserialization_error",         // 73
    "kkm_per_owner_limit_exceed",                  // 74
    "kkm_operators_limit_exceed",                  // 75
    "kkm_shift_is_not_closed",                     // 76
    "same_taxpayer_and_customer",                  // 77
};

int GetExceptionHelpContext(const std::exception& e) noexcept {
  // dynamic_cast on a pointer yields null rather than throwing for a foreign type, so any other
  // exception (std::bad_alloc, std::runtime_error) reads as code 0 here.
  if (const auto* own = dynamic_cast<const EBrevantoException*>(&e)) return own->HelpContext();
  return 0;
}

std::string GetExceptionResultText(const std::exception& e) noexcept {
  try {
    const char* message = e.what();
    // A non-empty message always wins over the code: an EBrevantoException built with its own
    // text, such as "money amount out of range" with rcInvalidFields, answers with that text, not
    // "invalid_fields".
    if (message != nullptr && *message != '\0') return message;
    const int code = GetExceptionHelpContext(e);
    // The code is checked before it is used as an index, so a code outside the table never reads
    // past it.
    if (IsKnownResponseCode(code)) return ResponseText[code];
  } catch (...) {
    // Only an allocation failure can land here; an empty text is the answer.
  }
  // Reached for a null or empty message whose code is not known, and after a failed string
  // allocation; callers get an empty text, never an exception.
  return std::string();
}

std::string GetExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so the unique_ptr frees it with std::free on every
  // path, including a throw while the name is built.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // A non-zero status means demangling failed; the mangled name is then used as it stands.
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop the namespaces of a plain class name; keep template names whole.
  if (name.find('<') == std::string::npos) {
    // rfind takes the last separator, so "a::b::EFoo" becomes "EFoo"; template names are skipped
    // because a "::" inside their arguments would cut the name in the middle.
    const auto pos = name.rfind("::");
    if (pos != std::string::npos) name.erase(0, pos + 2);
  }
  return name;
}
