/*
 * Turns JSON text into a tree and tree nodes into C++ scalars, with error texts of its own.
 * ParseJSON runs a bracket-depth scan over the raw text, then the nlohmann parser, and rewrites
 * the library's parse and range exceptions into EJSONParseError with a line and column. The
 * JSONTo* converters check a node's kind and range and throw EJSONConvertError. As that error
 * unwinds through the field readers of json_fields.h, PrependMember and PrependIndex grow its
 * member path from the leaf outwards and rebuild the message each time. QueryTextToJSON gives
 * query-string texts the number or Boolean form they spell.
 */
#include "foundation/json_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "foundation/helpers.h"
#include "foundation/json_writer.h"

EJSONParseError::EJSONParseError(const std::string& message, int line, int column)
    : EJSONError(fmt::format("{}. (Line: {} Col: {})", message, line, column)),
      line_(line),
      column_(column) {}

// With no member name the message is the bare detail until a reader prepends a key.
EJSONConvertError::EJSONConvertError(const std::string& message) : EJSONError(message), detail_(message) {
  BuildMessage();
}

EJSONConvertError::EJSONConvertError(std::string_view member, const std::string& detail, bool out_of_range)
    : EJSONError(detail), leaf_(member), detail_(detail), out_of_range_(out_of_range) {
  BuildMessage();
}

// Worked path for items[0].commodity.price: the reader of "price" sets "price", the reader of
// "commodity" makes "commodity.price", ReadElements makes "[0].commodity.price", and the reader of
// "items" sees a leading '[' and joins without a dot, giving "items[0].commodity.price".
void EJSONConvertError::PrependMember(std::string_view key) {
  // The first reader to see the error is the one of the member that failed:
  // its key replaces the name the value was read under.
  if (path_.empty()) {
    path_ = std::string(key);
  } else if (path_.front() == '[') {
    path_.insert(0, key);
  } else {
    path_.insert(0, std::string(key) + ".");
  }
  BuildMessage();
}

void EJSONConvertError::PrependIndex(size_t index) {
  // A dot follows the index only when a key comes next: "price" becomes "[2].price", but "[1]"
  // becomes "[0][1]" and an empty path just "[0]".
  path_.insert(0, "[" + std::to_string(index) + "]" + (path_.empty() || path_.front() == '[' ? "" : "."));
  BuildMessage();
}

void EJSONConvertError::BuildMessage() {
  // Recomputed after every path change so the message always names the current path; an empty path
  // leaves the detail alone.
  const std::string& where = member();
  message_ = where.empty() ? detail_ : fmt::format("Invalid value for member \"{}\": {}", where, detail_);
}

namespace {

// Rejects text nested deeper than kMaxJSONDepth before the parser sees it.
// Brackets inside strings do not count.
void CheckDepth(std::string_view text) {
  int depth = 0;
  int line = 1;
  size_t line_start = 0;
  const size_t n = text.size();
  // Runs before parsing, so over-deep text is refused without the parser ever recursing into it;
  // line and column are one-based.
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      // Skips a string body; a backslash skips the next character, so an escaped quote does not
      // end the string and brackets inside it are not counted.
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) {
        throw EJSONParseError(fmt::format("Nesting deeper than {} levels", kMaxJSONDepth), line,
                              static_cast<int>(i - line_start + 1));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
}

// Strips a token the library quoted in single quotes ("'}'" gives "}") or a trailing " literal"
// ("number literal" gives "number").
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  if (s.size() > 8 && s.compare(s.size() - 8, 8, " literal") == 0) return s.substr(0, s.size() - 8);
  return s;
}

// Turns the parser's message into one of our four forms.
[[noreturn]] void RethrowParseError(const nlohmann::detail::parse_error& e) {
  const std::string what = e.what();
  int line = 1;
  // Line and column come from " at line L, column C" in the library's text; without that phrase
  // the line stays 1 and the column is the byte offset.
  int column = static_cast<int>(e.byte);
  const size_t at = what.find(" at line ");
  if (at != std::string::npos) {
    std::sscanf(what.c_str() + at, " at line %d, column %d", &line, &column);
  }
  const size_t dash = what.find(" - ");
  const std::string detail = dash == std::string::npos ? what : what.substr(dash + 3);
  // Fallback for every detail the branches below do not recognise.
  std::string message = "Unexpected token ILLEGAL";
  if (detail.find("unexpected end of input") != std::string::npos) {
    message = "Unexpected end of input";
  } else if (detail.rfind("unexpected ", 0) == 0) {
    const size_t semi = detail.find("; expected ");
    // 11 is the length of both "unexpected " and "; expected ", so the found token is the text
    // between them.
    const std::string found = Unquote(detail.substr(11, semi == std::string::npos ? std::string::npos : semi - 11));
    if (semi != std::string::npos) {
      const std::string expected = detail.substr(semi + 11);
      // A single quoted character, e.g. expected "'}'" with found "','" gives "}" expected but ","
      // found.
      if (expected.size() == 3 && expected.front() == '\'' && expected.back() == '\'') {
        message = fmt::format("\"{}\" expected but \"{}\" found", expected.substr(1, 1), found);
      } else if (expected == "'[', '{', or a literal") {
        message = "Expected value";
      } else {
        message = "Expected " + Unquote(expected);
      }
    }
  }
  throw EJSONParseError(message, line, column);
}

}  // namespace

const TJSONValue* FindJSONMember(const TJSONValue& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const TJSONValue::object_t&>();
  // Linear scan; the first key equal to `key` ignoring ASCII case wins, so of "ID" and "id" the
  // one met first in the object's iteration order is used. A non-object yields nullptr, which
  // readers treat as an absent key.
  for (const auto& m : members) {
    if (EqualsIgnoringAsciiCase(m.first, key)) return &m.second;
  }
  return nullptr;
}

TJSONValue ParseJSON(std::string_view text) {
  CheckDepth(text);
  try {
    return TJSONValue::parse(text.begin(), text.end());
  } catch (const nlohmann::detail::parse_error& e) {
    RethrowParseError(e);
  } catch (const nlohmann::detail::out_of_range& e) {
    // A number literal beyond the range of a double (1E999) is bad input
    // like any syntax error; the library names the literal but not where it
    // stands, so find it for the position.
    const std::string what = e.what();
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    const std::string literal =
        open != std::string::npos && close > open ? what.substr(open + 1, close - open - 1) : std::string();
    const size_t at = literal.empty() ? std::string_view::npos : text.find(literal);
    int line = 1;
    size_t line_start = 0;
    for (size_t i = 0; at != std::string_view::npos && i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const int column = at == std::string_view::npos ? 0 : static_cast<int>(at - line_start + 1);
    throw EJSONParseError("Number out of range", line, column);
  }
}

void ThrowJSONConvertError(std::string_view name, const std::string& what) { throw EJSONConvertError(name, what); }

void ThrowJSONRangeError(std::string_view name, const std::string& what) {
  // The flag marks the error as out of range rather than as a wrong kind.
  throw EJSONConvertError(name, what, true);
}

const char* JSONKindName(const TJSONValue& node) {
  switch (node.type()) {
    case TJSONValue::value_t::null: return "null";
    case TJSONValue::value_t::object: return "object";
    case TJSONValue::value_t::array: return "array";
    case TJSONValue::value_t::string: return "string";
    case TJSONValue::value_t::boolean: return "Boolean";
    // Signed and unsigned storage both report as "integer", so messages do not depend on how the
    // parser stored a number.
    case TJSONValue::value_t::number_integer:
    case TJSONValue::value_t::number_unsigned: return "integer";
    case TJSONValue::value_t::number_float: return "float";
    default: return "value";
  }
}

namespace {

[[noreturn]] void ThrowKind(const TJSONValue& node, std::string_view name, const char* expected) {
  ThrowJSONConvertError(name, fmt::format("{} expected but {} found", expected, JSONKindName(node)));
}

[[noreturn]] void ThrowRange(std::string_view name, const std::string& value) {
  ThrowJSONRangeError(name, fmt::format("{} is out of range", value));
}

// A float that must be a whole number within [min, max] (as doubles).
double CheckWholeFloat(const TJSONValue& node, std::string_view name, double min, double max_exclusive) {
  // Checks run in this order, so NaN reports "not a finite number" and 2.5 "is not an integer"
  // before any range test.
  const double d = node.get<double>();
  if (!std::isfinite(d)) ThrowJSONRangeError(name, "not a finite number");
  if (std::trunc(d) != d) ThrowJSONRangeError(name, FormatJSONFloat(d) + " is not an integer");
  if (d < min || d >= max_exclusive) ThrowRange(name, FormatJSONFloat(d));
  return d;
}

}  // namespace

int64_t JSONToInt64(const TJSONValue& node, std::string_view name, int64_t min, int64_t max) {
  switch (node.type()) {
    case TJSONValue::value_t::number_integer: {
      const int64_t v = node.get<int64_t>();
      if (v < min || v > max) ThrowRange(name, std::to_string(v));
      return v;
    }
    case TJSONValue::value_t::number_unsigned: {
      const uint64_t v = node.get<uint64_t>();
      // A negative `max` admits no unsigned node at all.
      if (max < 0 || v > static_cast<uint64_t>(max)) ThrowRange(name, std::to_string(v));
      return static_cast<int64_t>(v);
    }
    case TJSONValue::value_t::number_float: {
      // [min, max] as doubles: max + 1 is a power of two for every width, so
      // it is exact, while max itself may round up.
      const double upper = static_cast<double>(max / 2 + 1) * 2.0;
      const double d = CheckWholeFloat(node, name, static_cast<double>(min), upper);
      const int64_t v = static_cast<int64_t>(d);
      if (v < min || v > max) ThrowRange(name, FormatJSONFloat(d));
      return v;
    }
    default:
      ThrowKind(node, name, "number");
  }
}

uint64_t JSONToUInt64(const TJSONValue& node, std::string_view name, uint64_t max) {
  switch (node.type()) {
    case TJSONValue::value_t::number_integer: {
      const int64_t v = node.get<int64_t>();
      // A negative integer is refused before the cast, so -1 cannot wrap to 2^64 - 1.
      if (v < 0 || static_cast<uint64_t>(v) > max) ThrowRange(name, std::to_string(v));
      return static_cast<uint64_t>(v);
    }
    case TJSONValue::value_t::number_unsigned: {
      const uint64_t v = node.get<uint64_t>();
      if (v > max) ThrowRange(name, std::to_string(v));
      return v;
    }
    case TJSONValue::value_t::number_float: {
      // For uint64 the bound is 2^63 * 2, exactly 2^64.
      const double upper = static_cast<double>(max / 2 + 1) * 2.0;
      const double d = CheckWholeFloat(node, name, 0.0, upper);
      const uint64_t v = static_cast<uint64_t>(d);
      if (v > max) ThrowRange(name, FormatJSONFloat(d));
      return v;
    }
    default:
      ThrowKind(node, name, "number");
  }
}

double JSONToDouble(const TJSONValue& node, std::string_view name) {
  if (!node.is_number()) ThrowKind(node, name, "number");
  // Integer nodes convert too; 64-bit integers beyond 2^53 may lose precision as doubles.
  const double d = node.get<double>();
  if (!std::isfinite(d)) ThrowJSONRangeError(name, "not a finite number");
  return d;
}

bool JSONToBool(const TJSONValue& node, std::string_view name) {
  if (!node.is_boolean()) ThrowKind(node, name, "Boolean");
  return node.get<bool>();
}

// The reference points into `node` and lives only as long as it.
const std::string& JSONToString(const TJSONValue& node, std::string_view name) {
  if (!node.is_string()) ThrowKind(node, name, "string");
  return node.get_ref<const std::string&>();
}

TJSONValue QueryTextToJSON(const std::string& text, std::string_view name) {
  // Only exact lowercase spellings count; "True" stays a text.
  if (text == "true") return TJSONValue(true);
  if (text == "false") return TJSONValue(false);
  // Decimal: an optional minus, digits, and optionally a point and digits.
  // Exponents, a plus sign and blanks are not what a client means by a
  // number in a query, and stay texts.
  const size_t n = text.size();
  size_t i = 0;
  const bool negative = i < n && text[i] == '-';
  if (negative) ++i;
  const size_t whole_begin = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t whole_end = i;
  // Examples that stay texts: "-", ".5", "5.", "+5", "1e3", " 7". "-12.50" passes and becomes a
  // number.
  if (whole_end == whole_begin) return TJSONValue(text);
  if (i < n && text[i] == '.') {
    const size_t fraction_begin = ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == fraction_begin) return TJSONValue(text);
  }
  if (i != n) return TJSONValue(text);
  // Leading zeros are decimal all the same ("007" is 7), but not JSON.
  size_t first = whole_begin;
  while (first + 1 < whole_end && text[first] == '0') ++first;
  const std::string number = (negative ? "-" : "") + text.substr(first);
  try {
    return TJSONValue::parse(number);
  } catch (const nlohmann::detail::exception&) {
    // Only a number beyond the range of a double gets here.
    ThrowRange(name, text);
  }
}
