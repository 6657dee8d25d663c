/*
 * Formats JSON text and builds JSON trees for the streaming writer TJSONWriter, which runs in one
 * of two modes chosen at construction. In text mode each call appends to out_: frames_ holds one
 * entry per open container, so the first member or element gets no comma, after_key_ keeps a value
 * from taking a separator right after its key, and level_ is the current indentation. In tree mode
 * the same calls go through Put and PutContainer, which place values under nodes_, the stack of
 * open containers, using the pending key_. ForElements and AppendElements let an array's elements
 * be written by separate writers and joined in order.
 */
#include "foundation/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/utf8.h"

namespace {

// 1 for the bytes that cannot be copied as they are: controls, the quotation
// mark, the backslash, DEL and every byte of a multi-byte UTF-8 sequence.
struct EscapeTable {
  // Built at compile time; the test c >= 127 covers DEL and every byte of 0x80 and above, so any
  // non-ASCII byte leaves the fast copy loop.
  bool special[256];
  constexpr EscapeTable() : special() {
    for (int c = 0; c < 256; ++c) special[c] = c < 32 || c == '"' || c == '\\' || c >= 127;
  }
};
constexpr EscapeTable kEscape;

const char kHex[] = "0123456789abcdef";

void AppendUnit(std::string& out, unsigned unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                 kHex[unit & 15]};
  out.append(buf, 6);
}

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  // 24 bytes hold any 64-bit integer (at most 20 digits plus a sign), so the conversion cannot run
  // out of room.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && !kEscape.special[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\"", 2); ++i; continue;
      case '\\': out.append("\\\\", 2); ++i; continue;
      case '\b': out.append("\\b", 2); ++i; continue;
      case '\t': out.append("\\t", 2); ++i; continue;
      case '\n': out.append("\\n", 2); ++i; continue;
      case '\f': out.append("\\f", 2); ++i; continue;
      case '\r': out.append("\\r", 2); ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // other controls and DEL
      AppendUnit(out, c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t len = DecodeUTF8Sequence(s, i, &cp);
    if (len == 0) {
      AppendUnit(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendUnit(out, 0xD800 + (cp >> 10));
      AppendUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendUnit(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  if (v == 0) {  // -0 included
    out.push_back('0');
    return;
  }
  // Scientific digits: the shortest form that reads back as v when it has at
  // most 15 significant digits, otherwise v rounded to 15 digits. For a
  // normal double the two agree whenever the shortest form is that short:
  // v lies within half an ulp (relative 2^-53) of it, far less than half a
  // unit of the 15th digit. Subnormals have fewer bits, so they always take
  // the rounding path.
  char buf[40];
  // For example, 1234.5 gives "1.2345e+03": the mantissa has 6 characters, so 5 digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)));
  const size_t mantissa_chars = static_cast<size_t>(e - buf) - (buf[0] == '-' ? 1 : 0);
  // "d" or "d.ddd": digits = chars - 1 when a point is present.
  const size_t shortest_digits = mantissa_chars == 1 ? 1 : mantissa_chars - 1;
  // Near the largest double, rounding up to 15 digits gives a number above
  // it, which no reader takes back (1.79769313486232E308): the digits past
  // the 15th are dropped there instead.
  bool cut = false;
  if (shortest_digits > 15 || std::fabs(v) < std::numeric_limits<double>::min()) {
    char rounded[40];
    // A precision of 14 after the point gives 15 significant digits.
    const auto rr = std::to_chars(rounded, rounded + sizeof rounded, v, std::chars_format::scientific, 14);
    double back = 0;
    // On overflow the shortest form in buf is kept and cut to 15 digits below, so
    // 1.7976931348623157e308 is written as 1.79769313486231E308.
    if (std::from_chars(rounded, rr.ptr, back).ec == std::errc::result_out_of_range) {
      cut = true;
    } else {
      const size_t n = static_cast<size_t>(rr.ptr - rounded);
      std::memcpy(buf, rounded, n);
      r.ptr = buf + n;
      e = static_cast<const char*>(std::memchr(buf, 'e', n));
    }
  }
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  // Collect the significant digits without the point.
  char digits[20];
  size_t nd = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  if (cut && nd > 15) nd = 15;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  int exp = 0;
  // The plus sign is skipped because from_chars for integers does not accept a leading '+'.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exp);

  char res[48];
  size_t k = 0;
  if (negative) res[k++] = '-';
  // Exponent form, for example 1e20 as "1E20" and 1.5e-7 as "1.5E-7"; 1e-5 still has exp -5 and
  // stays in point form.
  if (exp >= 15 || exp < -5) {
    res[k++] = digits[0];
    if (nd > 1) {
      res[k++] = '.';
      std::memcpy(res + k, digits + 1, nd - 1);
      k += nd - 1;
    }
    res[k++] = 'E';
    const auto er = std::to_chars(res + k, res + sizeof res, exp);
    k = static_cast<size_t>(er.ptr - res);
  } else if (exp >= 0) {
    // Example: 1234.5 has exp 3, so 4 integer digits from "12345", then ".5"; 1e14 pads zeros
    // after its single digit.
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    for (size_t j = 0; j < int_digits; ++j) res[k++] = j < nd ? digits[j] : '0';
    if (nd > int_digits) {
      res[k++] = '.';
      std::memcpy(res + k, digits + int_digits, nd - int_digits);
      k += nd - int_digits;
    }
  } else {
    // Example: 0.00012 has exp -4; the loop writes three zeros after "0.", then "12".
    res[k++] = '0';
    res[k++] = '.';
    for (int j = -1; j > exp; --j) res[k++] = '0';
    std::memcpy(res + k, digits, nd);
    k += nd;
  }
  out.append(res, k);
}

std::string FormatJSONFloat(double v) {
  std::string s;
  AppendJSONFloat(s, v);
  return s;
}

std::string WriteJSON(const TJSONValue& tree, bool ident) {
  TJSONWriter::TOptions options;
  options.ident = ident;
  TJSONWriter w(options);
  w.Value(tree);
  return w.TakeText();
}

TJSONWriter::TJSONWriter(const TOptions& options) : TJSONWriter(options, false) {}

TJSONWriter::TJSONWriter(const TOptions& options, bool tree) : options_(options), tree_(tree) {}

TJSONWriter TJSONWriter::ForTree(TMemberVisibilities visibilities) {
  TOptions options;
  options.visibilities = visibilities;
  return TJSONWriter(options, true);
}

// The new writer copies the options and the indentation level, and its single frame with first set
// keeps the first element free of a comma. The buffer is cleared but keeps its capacity.
TJSONWriter TJSONWriter::ForElements(const TJSONWriter& array, std::string buffer) {
  TJSONWriter elements(array.options_, false);
  elements.out_ = std::move(buffer);
  elements.out_.clear();
  elements.level_ = array.level_;
  elements.frames_.push_back(Frame{true, true});
  return elements;
}

void TJSONWriter::AppendElements(const TJSONWriter& elements) {
  // A piece in which nothing was written adds neither a comma nor text. This writer must have a
  // container open, since frames_.back() is read.
  if (elements.frames_.empty() || elements.frames_.back().first) return;
  Frame& f = frames_.back();
  if (!f.first) {
    out_.push_back(',');
    if (options_.ident) out_.push_back('\n');
  }
  f.first = false;
  out_.append(elements.out_);
}

void TJSONWriter::BeforeScalar(bool integer) {
  if (after_key_) {
    after_key_ = false;
  } else if (!frames_.empty()) {
    Frame& f = frames_.back();
    if (!f.first) {
      out_.push_back(',');
      if (options_.ident) out_.push_back('\n');
    }
    f.first = false;
  }
  // Integers get their own indentation even after a key: at level 2, "\"x\":" is followed by two
  // spaces and then 1.
  if (integer && options_.ident) Indent();
}

void TJSONWriter::BeforeContainer() {
  if (after_key_) {
    after_key_ = false;
    // After a key, the indentation and LF come first; Open then indents again before the bracket.
    if (options_.ident) {
      Indent();
      out_.push_back('\n');
    }
  } else if (!frames_.empty()) {
    Frame& f = frames_.back();
    if (!f.first) {
      out_.push_back(',');
      if (options_.ident) out_.push_back('\n');
    }
    f.first = false;
  }
}

void TJSONWriter::Open(char bracket, bool is_array) {
  if (tree_) {
    nodes_.push_back(PutContainer(is_array ? TJSONValue::array() : TJSONValue::object()));
    // A frame is pushed in tree mode too, because Close pops frames_ in both modes.
    frames_.push_back(Frame{true, is_array});
    return;
  }
  BeforeContainer();
  if (options_.ident) {
    Indent();
    out_.push_back(bracket);
    out_.push_back('\n');
    level_ += 2;
  } else {
    out_.push_back(bracket);
  }
  frames_.push_back(Frame{true, is_array});
}

void TJSONWriter::Close(char bracket) {
  frames_.pop_back();
  if (tree_) {
    nodes_.pop_back();
    return;
  }
  if (options_.ident) {
    // Lowering the level first puts the closing bracket at the level its opening bracket was
    // written at.
    level_ -= 2;
    Indent();
    out_.append("\r\n", 2);
    Indent();
  }
  out_.push_back(bracket);
}

void TJSONWriter::BeginObject() { Open('{', false); }
void TJSONWriter::EndObject() { Close('}'); }
void TJSONWriter::BeginArray() { Open('[', true); }
void TJSONWriter::EndArray() { Close(']'); }

void TJSONWriter::Key(std::string_view key) {
  if (tree_) {
    // Kept until the next value is placed; PutContainer stores that value under it.
    key_.assign(key.data(), key.size());
    return;
  }
  Frame& f = frames_.back();
  if (!f.first) {
    out_.push_back(',');
    if (options_.ident) out_.push_back('\n');
  }
  f.first = false;
  if (options_.ident) Indent();
  AppendJSONString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void TJSONWriter::Null() {
  if (tree_) return Put(TJSONValue());
  BeforeScalar(false);
  out_.append("null", 4);
}

void TJSONWriter::Bool(bool v) {
  if (tree_) return Put(TJSONValue(v));
  BeforeScalar(false);
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void TJSONWriter::Integer(int64_t v) {
  if (tree_) return Put(TJSONValue(v));
  BeforeScalar(true);
  AppendInt(out_, v);
}

void TJSONWriter::Unsigned(uint64_t v) {
  if (tree_) return Put(TJSONValue(v));
  BeforeScalar(true);
  AppendInt(out_, v);
}

void TJSONWriter::Float(double v) {
  // A tree cannot hold NaN or an infinity as a number, so such a value becomes a null node, as in
  // the text form.
  if (tree_) return Put(std::isfinite(v) ? TJSONValue(v) : TJSONValue());
  if (!options_.whole_floats_as_integers) {
    BeforeScalar(false);
    AppendJSONFloat(out_, v);
    return;
  }
  std::string formatted;
  AppendJSONFloat(formatted, v);
  // A JSON reader takes digits with no point and no exponent for an integer.
  bool whole = !formatted.empty() && formatted != "null";
  for (size_t i = 0; whole && i < formatted.size(); ++i) {
    const char c = formatted[i];
    whole = (c >= '0' && c <= '9') || (c == '-' && i == 0);
  }
  BeforeScalar(whole);
  out_.append(formatted);
}

void TJSONWriter::String(std::string_view v) {
  if (tree_) return Put(TJSONValue(std::string(v)));
  BeforeScalar(false);
  AppendJSONString(out_, v);
}

void TJSONWriter::DateTime(TDateTime v) {
  std::string s;
  s.reserve(24);
  // Written through String, so tree mode stores the date-time as a string node.
  AppendISODateTime(s, options_.universal_time ? LocalToUTC(v) : v);
  if (options_.universal_time) s.push_back('Z');
  String(s);
}

void TJSONWriter::Value(const TJSONValue& tree) {
  if (tree_) return Put(tree);
  switch (tree.type()) {
    case TJSONValue::value_t::object:
      BeginObject();
      for (const auto& item : tree.items()) {
        Key(item.key());
        Value(item.value());
      }
      EndObject();
      break;
    case TJSONValue::value_t::array:
      BeginArray();
      for (const auto& element : tree) Value(element);
      EndArray();
      break;
    case TJSONValue::value_t::string:
      String(tree.get_ref<const std::string&>());
      break;
    case TJSONValue::value_t::boolean:
      Bool(tree.get<bool>());
      break;
    case TJSONValue::value_t::number_integer:
      Integer(tree.get<int64_t>());
      break;
    case TJSONValue::value_t::number_unsigned:
      Unsigned(tree.get<uint64_t>());
      break;
    case TJSONValue::value_t::number_float:
      Float(tree.get<double>());
      break;
    // Binary data has no JSON form of its own, so each byte is written as an unsigned element of
    // an array.
    case TJSONValue::value_t::binary:
      BeginArray();
      for (uint8_t b : tree.get_binary()) Unsigned(b);
      EndArray();
      break;
    case TJSONValue::value_t::null:
    case TJSONValue::value_t::discarded:
    default:
      Null();
      break;
  }
}

void TJSONWriter::Put(TJSONValue v) { PutContainer(std::move(v)); }

// Returns where the value went, so that Open can push that container onto nodes_. With nothing
// open, the value replaces root_. In an object, a key that is already present has its value
// overwritten.
TJSONValue* TJSONWriter::PutContainer(TJSONValue v) {
  if (nodes_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  TJSONValue* top = nodes_.back();
  if (top->is_array()) {
    top->push_back(std::move(v));
    return &top->back();
  }
  TJSONValue& slot = (*top)[key_];
  slot = std::move(v);
  return &slot;
}
