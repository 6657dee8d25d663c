// The JSON writer: our own compact and indented text layouts, and a tree
// builder with the same calls.
//
// Compact: no white space at all: {"a":1,"b":[1,2]}.
//
// Indented (level starts at 0 and grows by 2 per nesting):
//   - an object or array opens with the indentation, its bracket and LF;
//   - a member is the indentation, the quoted key and a colon; when its value
//     is an object or array, the indentation and LF follow first and the
//     nested value opens as above at the same level;
//   - an integer (enumerations included) is preceded by the indentation;
//     every other scalar (string, float, Boolean, null, date) follows at once;
//   - members and elements are separated by "," LF;
//   - a closing bracket is preceded by indentation, CR LF, indentation.
//   So {"http_port":8080,"x":1} becomes
//   "{\n  \"http_port\":  8080,\n  \"x\":  1\r\n}".
//
// Strings (keys and values): \b \t \n \f \r \" \\ short escapes; other
// characters 0..31, DEL and every non-ASCII character as \u with four
// lower-case hex digits of its UTF-16 code units (UTF-8 is decoded; code
// points above U+FFFF become a surrogate pair; an invalid UTF-8 byte becomes
// \ufffd); the slash is not escaped; a NUL is written as \u0000.
//
// Floats: at most 15 significant digits, shortest form, point as separator,
// exponent form "1E20" / "1.5E-7" when the integer part has more than 15
// digits or the value is below 1e-5; NaN and infinities (which JSON cannot
// carry) are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/json_value.h"

// Appends the quoted, escaped form of `s`.
void AppendJSONString(std::string& out, std::string_view s);
// Appends a float in the 15-digit form above.
void AppendJSONFloat(std::string& out, double v);
std::string FormatJSONFloat(double v);

// Writes a tree in our layouts. Integer nodes are integers (indented as
// such), float nodes floats, even when a float holds a whole number.
std::string WriteJSON(const TJSONValue& tree, bool ident = false);

// A streaming writer. Calls must form one well-formed value: a Key before
// each member value of an object, matching Begin/End calls. In text mode it
// appends to its own buffer; in tree mode it builds a TJSONValue (floats stay
// float nodes, date-times become strings).
//
// Custom types plug in through ADL (see json_fields.h): they are handed a
// TJSONWriter and call these methods.
class TJSONWriter {
 public:
  struct TOptions {
    bool ident = false;           // indented layout (text mode)
    bool universal_time = false;  // date-times converted to UTC, "Z" appended
    TMemberVisibilities visibilities = kDefaultVisibilities;
    // Lays a float that is written as a whole number ("100", "-5", "0") out
    // as an integer, as it would be once the text had been read back and
    // written again: an answer written at once keeps the bytes of one that
    // went through a tree.
    bool whole_floats_as_integers = false;
  };

  // Text mode.
  explicit TJSONWriter(const TOptions& options);
  TJSONWriter() : TJSONWriter(TOptions{}) {}
  // Tree mode.
  static TJSONWriter ForTree(TMemberVisibilities visibilities = kDefaultVisibilities);

  bool Visible(TMemberVisibility v) const { return options_.visibilities.Contains(v); }
  const TOptions& Options() const { return options_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Integer(int64_t v);
  void Unsigned(uint64_t v);
  void Float(double v);
  void String(std::string_view v);
  void DateTime(TDateTime v);
  // A whole tree: in text mode written in the writer's layout, in tree mode
  // copied in.
  void Value(const TJSONValue& tree);

  // The text written so far (text mode).
  const std::string& Text() const { return out_; }
  std::string TakeText() { return std::move(out_); }
  // The tree built (tree mode).
  TJSONValue TakeTree() { return std::move(root_); }

  // Reserves room for text of about `n` bytes.
  void Reserve(size_t n) { out_.reserve(n); }

  // Elements of an array written apart and joined later, in order, into
  // the array `array` has open (text mode; no key pending): a writer that
  // writes elements as `array` would at that place, the first without a
  // separator, into `buffer` (emptied; its room is kept, so a buffer can
  // serve piece after piece). AppendElements adds what such a writer wrote
  // to this writer's open array, with the separator an element written
  // here would get; nothing when it wrote none. So an array's elements
  // written in pieces and appended in order give the bytes of one writer.
  static TJSONWriter ForElements(const TJSONWriter& array, std::string buffer = std::string());
  void AppendElements(const TJSONWriter& elements);

 private:
  struct Frame {
    bool first = true;
    bool is_array = false;
  };

  TJSONWriter(const TOptions& options, bool tree);

  // Separator and indentation before a scalar; `integer` selects the
  // indentation rule of integers.
  void BeforeScalar(bool integer);
  void BeforeContainer();
  void Indent() { out_.append(static_cast<size_t>(level_), ' '); }
  void Open(char bracket, bool is_array);
  void Close(char bracket);

  // Tree mode: puts `v` where the next value goes (the root, the end of the
  // open array, or the open object's current key); PutContainer also
  // returns where it went.
  void Put(TJSONValue v);
  TJSONValue* PutContainer(TJSONValue v);

  TOptions options_;
  bool tree_ = false;
  bool after_key_ = false;
  int level_ = 0;
  std::string out_;
  std::vector<Frame> frames_;
  // Tree mode: the open containers, innermost last, and the pending key.
  TJSONValue root_;
  std::vector<TJSONValue*> nodes_;
  std::string key_;
};
