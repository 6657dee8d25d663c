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
// Each throws EJSONConvertError when the node is of the wrong kind or the
// number does not fit.
int64_t JSONToInt64(const TJSONValue& node, std::string_view name, int64_t min, int64_t max);
uint64_t JSONToUInt64(const TJSONValue& node, std::string_view name, uint64_t max);
double JSONToDouble(const TJSONValue& node, std::string_view name);
bool JSONToBool(const TJSONValue& node, std::string_view name);
const std::string& JSONToString(const TJSONValue& node, std::string_view name);

[[noreturn]] void ThrowJSONConvertError(std::string_view name, const std::string& what);
// "string", "number", ... for messages.
const char* JSONKindName(const TJSONValue& node);
