// The JSON tree, the errors of the JSON layer and member visibilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// A parsed JSON tree. Members keep their insertion order, so a tree written
// back out (WriteJSON, json_writer.h) keeps the order it was read or built in.
using TJSONValue = nlohmann::ordered_json;

// Base of every error raised by the JSON layer.
class EJSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Malformed JSON text. The message is one of "Unexpected end of input",
// "Expected %s", "\"%s\" expected but \"%s\" found", "Unexpected token ILLEGAL"
// (or a nesting-limit message) followed by ". (Line: %d Col: %d)".
class EJSONParseError : public EJSONError {
 public:
  EJSONParseError(const std::string& message, int line, int column);
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_;
  int column_;
};

// A value that cannot be stored in its member: a value of the wrong kind (a
// string where a number is due), or a number that does not fit (out of the
// member's range, NaN or infinite, or with a fraction where an integer is
// due: out_of_range()). The message names the member: "Invalid value for
// member \"%s\": %s". As the error leaves nested records and arrays, their
// readers put their own keys and indexes in front, so that the member of a
// whole request reads like items[0].commodity.price.
class EJSONConvertError : public EJSONError {
 public:
  // A message of its own, naming no member (until a reader locates it).
  explicit EJSONConvertError(const std::string& message);
  EJSONConvertError(std::string_view member, const std::string& detail, bool out_of_range = false);

  const char* what() const noexcept override { return message_.c_str(); }
  // The member's key or path; empty when none is known.
  const std::string& member() const { return path_.empty() ? leaf_ : path_; }
  // What is wrong with the value.
  const std::string& detail() const { return detail_; }
  // A number that does not fit, rather than a value of the wrong kind.
  bool out_of_range() const { return out_of_range_; }

  // Used by the readers of records and arrays on the way out: the value
  // stands under `key`, or at `index`, of the enclosing value.
  void PrependMember(std::string_view key);
  void PrependIndex(size_t index);

 private:
  void BuildMessage();

  std::string leaf_;  // the name the value was read under where it failed
  std::string path_;  // built by the enclosing readers, outermost first
  std::string detail_;
  std::string message_;
  bool out_of_range_ = false;
};

// Visibility of a member in a field list. Records list only public members;
// a class tags its protected and published members. Private state is simply
// not listed and so never reaches JSON.
enum TMemberVisibility : uint8_t { mvPrivate, mvProtected, mvPublic, mvPublished };

// A set of visibilities: which members a conversion writes or reads.
class TMemberVisibilities {
 public:
  constexpr TMemberVisibilities() = default;
  constexpr TMemberVisibilities(std::initializer_list<TMemberVisibility> list) {
    for (TMemberVisibility v : list) bits_ = static_cast<uint8_t>(bits_ | (1u << v));
  }
  constexpr bool Contains(TMemberVisibility v) const { return (bits_ >> v) & 1u; }
  constexpr bool operator==(TMemberVisibilities o) const { return bits_ == o.bits_; }

 private:
  uint8_t bits_ = 0;
};

// What every conversion uses unless told otherwise: protected, public and
// published members.
constexpr TMemberVisibilities kDefaultVisibilities{mvProtected, mvPublic, mvPublished};
// Public members only: used where a client must not set protected state.
constexpr TMemberVisibilities kPublicVisibilities{mvPublic};

// Options of a reading pass, handed to every ReadJSONValue hook.
struct TJSONReadContext {
  TMemberVisibilities visibilities = kDefaultVisibilities;
  // The tree was built from a query string, where every value is a text: a
  // text that is a decimal number then fills a number member, and "true" or
  // "false" a Boolean member. Any other text is still of the wrong kind.
  bool query_texts = false;
};

// The member of a JSON object whose key equals `key` ignoring the case of
// ASCII letters (the first such member), or nullptr. `obj` that is no object
// gives nullptr.
const TJSONValue* FindJSONMember(const TJSONValue& obj, std::string_view key);
