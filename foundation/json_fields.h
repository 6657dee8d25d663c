// Field lists: how records and classes reach JSON and come back.
//
// A type lists its fields once, in JSON order, and one generic walker writes
// and reads them:
//
//   struct TKKMOperator {
//     int32_t ID = 0;
//     std::string name;
//     ...
//     BREVANTO_JSON_FIELDS {
//       v("ID", s.ID);
//       v("name", s.name);
//       v("role", s.role);
//     }
//   };
//
// Inside the block, `s` is the object (const when writing) and `v` the
// visitor. An entry is v("key", member) or v("key", member, visibility);
// the visibility defaults to mvPublic, a class tags its protected and
// published members (mvProtected, mvPublished); a conversion handles only the
// members whose visibility is in its set. v.Tracked("key", member, flag) is an
// entry that also sets `flag` (a bool that is not itself in JSON) to true when
// a read finds the key, for callers that must tell an absent member from an
// empty one.
//
// A derived type lists its own fields first, then calls its base:
//     BREVANTO_JSON_FIELDS { v("ofd_id", s.ofd_id); Base::JsonFields(s, v); }
//
// Member types handled: bool; char (a one-character string); every integer
// width; enumerations (their ordinal); float and double; std::string;
// TDateTime; TJSONValue (a subtree embedded as is, null when none);
// std::vector (empty -> []); std::array (in index order; extra JSON elements
// are ignored on reading); std::unique_ptr and raw pointers (none -> null);
// nested types with a field list.
//
// Writing, by member type: integers as numbers, floats in the 15-digit form,
// date-times as "yyyy-mm-ddThh:nn:ss.zzz" local time.
//
// Reading: a member is assigned only when its key is present; keys are
// matched ignoring ASCII case; unknown keys are ignored. Integers are range
// checked (out of range, NaN, infinite or fractional values raise
// an out-of-range EJSONConvertError naming the member). A date member takes an ISO 8601
// string (datetime.h) or a number of days within years 1..9999 (other
// numbers raise EJSONConvertError); null or a string that is no date leaves
// it unchanged. A JSON null leaves any scalar member unchanged, and
// empties a pointer or TJSONValue member. A value of the wrong kind (a string
// for a number) raises EJSONConvertError, whose member is the path from the
// record read (items[0].commodity.price). With TJSONReadContext::query_texts
// a text is read into a number or Boolean member by QueryTextToJSON.
//
// Custom types (those with their own field tables, such as the protocol
// messages) plug in by declaring, in their own namespace, either or both of
//     void WriteJSONValue(TJSONWriter& w, const T& value);
//     void ReadJSONValue(const TJSONValue& node, T& value, const TJSONReadContext& ctx);
// These hooks are found by argument-dependent lookup and take precedence over
// a field list. Inside them, JSONWrite(w, x) and JSONRead(node, x, ctx, name)
// convert any member by the rules above, and JSONWriteMembers /
// JSONReadMembers handle the field list of a type inside an object.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/json_reader.h"
#include "foundation/json_value.h"
#include "foundation/json_writer.h"

// Declares the field list of a type; the braces that follow are its body.
#define BREVANTO_JSON_FIELDS                                                         \
  template <class JsonVisitor>                                                       \
  void Walk(JsonVisitor& visitor) {                                                  \
    JsonFields(*this, visitor);                                                      \
  }                                                                                  \
  template <class JsonVisitor>                                                       \
  void Walk(JsonVisitor& visitor) const {                                            \
    JsonFields(*this, visitor);                                                      \
  }                                                                                  \
  template <class JsonSelf, class JsonVisitor>                                       \
  static void JsonFields([[maybe_unused]] JsonSelf& s, [[maybe_unused]] JsonVisitor& v)

namespace json_detail {

// Poison pills: unqualified calls in this namespace find only ADL hooks.
void WriteJSONValue() = delete;
void ReadJSONValue() = delete;

template <class T, class = void>
struct HasWriteHook : std::false_type {};
template <class T>
struct HasWriteHook<T, std::void_t<decltype(WriteJSONValue(std::declval<TJSONWriter&>(),
                                                           std::declval<const T&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasReadHook : std::false_type {};
template <class T>
struct HasReadHook<T, std::void_t<decltype(ReadJSONValue(std::declval<const TJSONValue&>(),
                                                         std::declval<T&>(),
                                                         std::declval<const TJSONReadContext&>()))>>
    : std::true_type {};

struct ProbeVisitor {
  template <class M>
  void operator()(const char*, M&&, TMemberVisibility = mvPublic) {}
  template <class M>
  void Tracked(const char*, M&&, bool&, TMemberVisibility = mvPublic) {}
};

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(std::declval<T&>().Walk(std::declval<ProbeVisitor&>()))>>
    : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
inline constexpr bool kDependentFalse = false;

}  // namespace json_detail

// Writes one value of any supported type.
template <class T>
void JSONWrite(TJSONWriter& w, const T& x);

// Reads one value of any supported type; `name` names the member in errors.
template <class T>
void JSONRead(const TJSONValue& node, T& x, const TJSONReadContext& ctx, std::string_view name);

// Visitor that writes the listed fields as members of an open object, except
// those that `hook(w, key)` takes over: for them it writes the member itself,
// key included, or leaves it out, and returns true. Lets a caller write a
// record with a member replaced or left out in one pass, without a tree.
template <class Hook>
class TFieldWriterWithHook {
 public:
  TFieldWriterWithHook(TJSONWriter& w, Hook hook) : w_(w), hook_(std::move(hook)) {}
  template <class M>
  void operator()(const char* key, const M& member, TMemberVisibility vis = mvPublic) {
    if (!w_.Visible(vis) || hook_(w_, key)) return;
    w_.Key(key);
    JSONWrite(w_, member);
  }
  template <class M>
  void Tracked(const char* key, const M& member, const bool&, TMemberVisibility vis = mvPublic) {
    (*this)(key, member, vis);
  }

 private:
  TJSONWriter& w_;
  Hook hook_;
};

namespace json_detail {

struct NoFieldHook {
  bool operator()(TJSONWriter&, const char*) const { return false; }
};

// Visitor that writes every listed field as a member of an open object.
class FieldWriter : public TFieldWriterWithHook<NoFieldHook> {
 public:
  explicit FieldWriter(TJSONWriter& w) : TFieldWriterWithHook<NoFieldHook>(w, NoFieldHook{}) {}
};

// Visitor that assigns the listed fields from the members of a JSON object.
class FieldReader {
 public:
  FieldReader(const TJSONValue& obj, const TJSONReadContext& ctx) : obj_(obj), ctx_(ctx) {}
  template <class M>
  void operator()(const char* key, M& member, TMemberVisibility vis = mvPublic) {
    if (!ctx_.visibilities.Contains(vis)) return;
    if (const TJSONValue* node = FindJSONMember(obj_, key)) Read(*node, member, key);
  }
  template <class M>
  void Tracked(const char* key, M& member, bool& present, TMemberVisibility vis = mvPublic) {
    if (!ctx_.visibilities.Contains(vis)) return;
    if (const TJSONValue* node = FindJSONMember(obj_, key)) {
      present = true;
      Read(*node, member, key);
    }
  }

 private:
  template <class M>
  void Read(const TJSONValue& node, M& member, const char* key) {
    try {
      JSONRead(node, member, ctx_, key);
    } catch (EJSONConvertError& e) {
      e.PrependMember(key);
      throw;
    }
  }

  const TJSONValue& obj_;
  const TJSONReadContext& ctx_;
};

template <class I>
I ReadInteger(const TJSONValue& node, std::string_view name) {
  using L = std::numeric_limits<I>;
  if constexpr (std::is_signed_v<I>) {
    return static_cast<I>(JSONToInt64(node, name, L::min(), L::max()));
  } else {
    return static_cast<I>(JSONToUInt64(node, name, L::max()));
  }
}

// Members that a number or Boolean node fills (a char is read from a string).
template <class T>
inline constexpr bool kIsNumberOrBool =
    std::is_same_v<T, bool> || std::is_enum_v<T> || std::is_floating_point_v<T> ||
    (std::is_integral_v<T> && !std::is_same_v<T, char>);

template <class T>
void ReadNumberOrBool(const TJSONValue& node, T& x, std::string_view name) {
  if constexpr (std::is_same_v<T, bool>) {
    x = JSONToBool(node, name);
  } else if constexpr (std::is_enum_v<T>) {
    x = static_cast<T>(ReadInteger<std::underlying_type_t<T>>(node, name));
  } else if constexpr (std::is_integral_v<T>) {
    x = ReadInteger<T>(node, name);
  } else {
    const double d = JSONToDouble(node, name);
    if constexpr (std::is_same_v<T, float>) {
      if (std::fabs(d) > std::numeric_limits<float>::max()) {
        ThrowJSONRangeError(name, FormatJSONFloat(d) + " is out of range");
      }
    }
    x = static_cast<T>(d);
  }
}

// Reads the elements of an array node into `elements` (already sized),
// naming the index of an element that fails.
template <class E>
void ReadElements(const TJSONValue& node, E* elements, size_t count, const TJSONReadContext& ctx,
                  std::string_view name) {
  for (size_t i = 0; i < count; ++i) {
    try {
      JSONRead(node[i], elements[i], ctx, name);
    } catch (EJSONConvertError& e) {
      e.PrependIndex(i);
      throw;
    }
  }
}

}  // namespace json_detail

template <class T>
void JSONWrite(TJSONWriter& w, const T& x) {
  using namespace json_detail;
  if constexpr (HasWriteHook<T>::value) {
    WriteJSONValue(w, x);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(x);
  } else if constexpr (std::is_same_v<T, char>) {
    w.String(std::string_view(&x, 1));
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      w.Integer(static_cast<int64_t>(x));
    } else {
      w.Unsigned(static_cast<uint64_t>(x));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Integer(static_cast<int64_t>(x));
    } else {
      w.Unsigned(static_cast<uint64_t>(x));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(x);
  } else if constexpr (std::is_same_v<T, TDateTime>) {
    w.DateTime(x);
  } else if constexpr (std::is_same_v<T, TJSONValue>) {
    w.Value(x);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : x) JSONWrite(w, e);
    w.EndArray();
  } else if constexpr (IsUniquePtr<T>::value) {
    if (x) {
      JSONWrite(w, *x);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (x) {
      JSONWrite(w, *x);
    } else {
      w.Null();
    }
  } else if constexpr (HasFields<T>::value) {
    w.BeginObject();
    FieldWriter fw(w);
    x.Walk(fw);
    w.EndObject();
  } else {
    static_assert(kDependentFalse<T>, "type has no JSON form: give it a field list or hooks");
  }
}

template <class T>
void JSONRead(const TJSONValue& node, T& x, const TJSONReadContext& ctx, std::string_view name) {
  using namespace json_detail;
  if constexpr (HasReadHook<T>::value) {
    ReadJSONValue(node, x, ctx);
  } else if constexpr (IsUniquePtr<T>::value) {
    if (node.is_null()) {
      x.reset();
      return;
    }
    if (!x) x = std::make_unique<typename T::element_type>();
    JSONRead(node, *x, ctx, name);
  } else if constexpr (std::is_pointer_v<T>) {
    // A borrowed object: filled when there is one, never created here.
    if (x && !node.is_null()) JSONRead(node, *x, ctx, name);
  } else if constexpr (std::is_same_v<T, TJSONValue>) {
    x = node;
  } else if constexpr (std::is_same_v<T, TDateTime>) {
    if (node.is_string()) {
      TDateTime parsed;
      if (TryParseISO8601(node.get_ref<const std::string&>(), &parsed)) {
        // A zone may carry a date at the ends of the calendar beyond them.
        if (parsed.value <= kMinDateTimeBound || parsed.value >= kMaxDateTimeBound) {
          ThrowJSONRangeError(name, "'" + node.get_ref<const std::string&>() + "' is out of range");
        }
        x = parsed;
      }
    } else if (node.is_number()) {
      // A day count outside years 1..9999 could not be written back. It is
      // checked as every reader takes it, rounded to the millisecond: a count
      // just inside a bound can round onto it.
      const double days = JSONToDouble(node, name);
      const double to_ms = std::round(days * kMSecsPerDay) / kMSecsPerDay;
      if (to_ms <= kMinDateTimeBound || to_ms >= kMaxDateTimeBound) {
        ThrowJSONRangeError(name, FormatJSONFloat(days) + " is out of range");
      }
      x = TDateTime(days);
    } else if (!node.is_null()) {
      ThrowJSONConvertError(name, std::string("date expected but ") + JSONKindName(node) + " found");
    }
  } else {
    if (node.is_null()) return;  // null leaves a scalar or record as it was
    if constexpr (kIsNumberOrBool<T>) {
      if (ctx.query_texts && node.is_string()) {
        ReadNumberOrBool(QueryTextToJSON(node.get_ref<const std::string&>(), name), x, name);
      } else {
        ReadNumberOrBool(node, x, name);
      }
    } else if constexpr (std::is_same_v<T, char>) {
      const std::string& s = JSONToString(node, name);
      x = s.empty() ? '\0' : s[0];
    } else if constexpr (std::is_same_v<T, std::string>) {
      x = JSONToString(node, name);
    } else if constexpr (IsVector<T>::value) {
      if (!node.is_array()) ThrowJSONConvertError(name, std::string("array expected but ") + JSONKindName(node) + " found");
      T result;
      result.resize(node.size());
      ReadElements(node, result.data(), result.size(), ctx, name);
      x = std::move(result);
    } else if constexpr (IsStdArray<T>::value) {
      if (!node.is_array()) ThrowJSONConvertError(name, std::string("array expected but ") + JSONKindName(node) + " found");
      // Elements beyond the fixed size are ignored; missing ones stay.
      ReadElements(node, x.data(), std::min(node.size(), x.size()), ctx, name);
    } else if constexpr (HasFields<T>::value) {
      if (!node.is_object()) ThrowJSONConvertError(name, std::string("object expected but ") + JSONKindName(node) + " found");
      FieldReader fr(node, ctx);
      x.Walk(fr);
    } else {
      static_assert(kDependentFalse<T>, "type has no JSON form: give it a field list or hooks");
    }
  }
}

// The listed members of `x` as members of the object that `w` has open
// (for hooks and classes that write the surrounding object themselves).
template <class T>
void JSONWriteMembers(TJSONWriter& w, const T& x) {
  json_detail::FieldWriter fw(w);
  x.Walk(fw);
}

// Assigns the listed members of `x` from the JSON object `obj`.
template <class T>
void JSONReadMembers(const TJSONValue& obj, T& x, const TJSONReadContext& ctx) {
  json_detail::FieldReader fr(obj, ctx);
  x.Walk(fr);
}

// ---- Conversions of whole records and objects --------------------------------

// The object as JSON text: compact unless `ident`; date-times in UTC with a
// "Z" when `universal_time`.
template <class T>
std::string ToJSONText(const T& x, bool ident = false, bool universal_time = false,
                       TMemberVisibilities visibilities = kDefaultVisibilities) {
  TJSONWriter::TOptions options;
  options.ident = ident;
  options.universal_time = universal_time;
  options.visibilities = visibilities;
  TJSONWriter w(options);
  w.Reserve(256);
  JSONWrite(w, x);
  return w.TakeText();
}

// The object as a JSON tree (floats stay float nodes, date-times strings).
template <class T>
TJSONValue ToJSONTree(const T& x, TMemberVisibilities visibilities = kDefaultVisibilities) {
  TJSONWriter w = TJSONWriter::ForTree(visibilities);
  JSONWrite(w, x);
  return w.TakeTree();
}

// Fills the members of `x` present in a JSON object tree. A tree that is no
// object raises EJSONConvertError.
template <class T>
void FromJSONTree(const TJSONValue& tree, T& x, const TJSONReadContext& ctx) {
  if (!tree.is_object()) {
    throw EJSONConvertError(std::string("JSON object expected but ") + JSONKindName(tree) + " found");
  }
  JSONRead(tree, x, ctx, "");
}

template <class T>
void FromJSONTree(const TJSONValue& tree, T& x, TMemberVisibilities visibilities = kDefaultVisibilities) {
  TJSONReadContext ctx;
  ctx.visibilities = visibilities;
  FromJSONTree(tree, x, ctx);
}

// Parses `text` and fills the members of `x` present in it. Raises
// EJSONParseError for malformed text, EJSONConvertError for bad values.
template <class T>
void FromJSONText(std::string_view text, T& x, const TJSONReadContext& ctx) {
  FromJSONTree(ParseJSON(text), x, ctx);
}

template <class T>
void FromJSONText(std::string_view text, T& x, TMemberVisibilities visibilities = kDefaultVisibilities) {
  FromJSONTree(ParseJSON(text), x, visibilities);
}

// A new record read from text (members absent from the text keep their
// defaults).
template <class T>
T RecordFromJSONText(std::string_view text, TMemberVisibilities visibilities = kDefaultVisibilities) {
  T x{};
  FromJSONText(text, x, visibilities);
  return x;
}

// The four JSON operations of a class with a field list, each a direct
// forward to the conversions above with the arguments unchanged.
// Non-virtual: an object is always converted through its own class.
#define BREVANTO_JSON_OPERATIONS                                                                         \
  std::string AsJSON(bool Ident = false, bool UniversalTime = false,                                    \
                     TMemberVisibilities Visibilities = kDefaultVisibilities) const {                   \
    return ToJSONText(*this, Ident, UniversalTime, Visibilities);                                       \
  }                                                                                                     \
  TJSONValue AsJSONObject(TMemberVisibilities Visibilities = kDefaultVisibilities) const {              \
    return ToJSONTree(*this, Visibilities);                                                             \
  }                                                                                                     \
  void AssignFromJSON(std::string_view Text, TMemberVisibilities Visibilities = kDefaultVisibilities) { \
    FromJSONText(Text, *this, Visibilities);                                                            \
  }                                                                                                     \
  /* Exact forms for texts, which a JSON tree would also accept. */                                     \
  void AssignFromJSON(const char* Text, TMemberVisibilities Visibilities = kDefaultVisibilities) {      \
    FromJSONText(std::string_view(Text), *this, Visibilities);                                          \
  }                                                                                                     \
  void AssignFromJSON(const std::string& Text, TMemberVisibilities Visibilities = kDefaultVisibilities) { \
    FromJSONText(std::string_view(Text), *this, Visibilities);                                          \
  }                                                                                                     \
  void AssignFromJSON(const TJSONValue& Object, TMemberVisibilities Visibilities = kDefaultVisibilities) { \
    FromJSONTree(Object, *this, Visibilities);                                                          \
  }
