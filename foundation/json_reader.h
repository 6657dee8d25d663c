// Parsing JSON text into a tree, and the scalar conversions that reading a
// tree into typed members needs (used by the templates of json_fields.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json_value.h"

// Deepest nesting of arrays and objects that ParseJSON accepts. Deeper text
// fails with EJSONParseError, so no reader or writer can run out of stack.
constexpr int kMaxJSONDepth = 512;

// Parses a JSON text (UTF-8) into a tree. Strings stay strings: whether a
// string is a date is decided only when it is read into a date member.
// Throws EJSONParseError on malformed text or too deep nesting.
TJSONValue ParseJSON(std::string_view text);

// Scalar conversions for a member called `name` (used in error messages).
// Each throws EJSONConvertError when the node is of the wrong kind or (with
// out_of_range()) the number does not fit.
int64_t JSONToInt64(const TJSONValue& node, std::string_view name, int64_t min, int64_t max);
uint64_t JSONToUInt64(const TJSONValue& node, std::string_view name, uint64_t max);
double JSONToDouble(const TJSONValue& node, std::string_view name);
bool JSONToBool(const TJSONValue& node, std::string_view name);
const std::string& JSONToString(const TJSONValue& node, std::string_view name);

// A value of a query string (always a text) as the JSON value it stands for
// when it is read into a number or Boolean member: a decimal number (an
// optional minus, digits, optionally a point and digits; leading zeros
// allowed) becomes a number node, "true" and "false" a Boolean node, and any
// other text stays a string node. A number beyond the range of a double
// raises an out-of-range EJSONConvertError naming the member.
TJSONValue QueryTextToJSON(const std::string& text, std::string_view name);

// EJSONConvertError for the member `name`: a value of the wrong kind.
[[noreturn]] void ThrowJSONConvertError(std::string_view name, const std::string& what);
// EJSONConvertError for the member `name` with out_of_range(): a number
// that does not fit.
[[noreturn]] void ThrowJSONRangeError(std::string_view name, const std::string& what);
// "string", "number", ... for messages.
const char* JSONKindName(const TJSONValue& node);
