// The JSON tree, the errors of the JSON layer and member visibilities.
#pragma once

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

// A value that cannot be stored in its member: a number out of the member's
// range, NaN or infinite or with a fraction where an integer is due, or a
// value of the wrong kind (a string where a number is due). The message names
// the member.
class EJSONConvertError : public EJSONError {
 public:
  using EJSONError::EJSONError;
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
};

// The member of a JSON object whose key equals `key` ignoring the case of
// ASCII letters (the first such member), or nullptr. `obj` that is no object
// gives nullptr.
const TJSONValue* FindJSONMember(const TJSONValue& obj, std::string_view key);
