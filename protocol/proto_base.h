// Message base of the operator protocol.
//
// How to declare a message
// ------------------------
//   class TMoney final : public proto::TProtoMessage<TMoney> {
//    public:
//     static constexpr const char kClassName[] = "TMoney";  // named in errors
//     // The field list: one line per field, in field-number order, laid out
//     // like the message's table (number, name, kind, rule, member).
//     template <class F> static constexpr void Fields(F& f) {
//       f.Field(1, "bills", UInt64, Required, &TMoney::Fbills);
//       f.Field(2, "coins", UInt32, Required, &TMoney::Fcoins);
//     }
//     PROTO_PROPERTY(uint64_t, bills, Fbills)  // bills(), bills(v), has_bills()
//     ...
//    private:
//     friend class proto::TProtoMessage<TMoney>;
//     uint64_t Fbills = 0;
//     uint32_t Fcoins = 0;
//   };
//
// Encoding, decoding, the required-field marks and the JSON walk all run over
// Fields(); nothing else lists the fields. A field's number is written there
// only: the property macros below and kFieldNumber<&D::Member> take it from
// the list at compile time (which is why Fields() is constexpr), and code
// outside the class marks or tests a field's presence through the named
// has_X() / set_has_X() of PROTO_PRESENCE. The name is the JSON key (the
// property's name, so `Value` or `ITEM` where the property is spelled so).
// Kinds and their members:
//   UInt32 uint32_t | Int32 int32_t | UInt64 uint64_t | Bool bool
//   Enum      uint8_t, shown in JSON (a property)
//   ByteEnum  uint8_t without a property: never shown in JSON
//   String, Bytes  std::string
//   Message   a message object held by value, or in a TLazy<T> when it is
//             seldom present (either way it exists for its users)
//   Array     std::vector<T>, a public array: shown after the properties
//   List      TProtoBufClassList<T>, an owning list behind a property
//   EnumList  std::vector<uint8_t>, a repeated enumeration
// Rules: Required, Optional, Repeated. A class whose JSON key order is not
// "properties in field order, then arrays" also declares, after Fields(),
//   static constexpr std::array<int32_t, N> JsonOrder();  // field numbers, in
//   key order, each as kFieldNumber<&TSelf::Fmember>
// (Members that take a number from the list come after Fields(): the
// compiler reads the bodies of a class in order.)
//
// Presence and required marks are bits by field number; a field is encoded
// only when its presence bit is set, whatever its value. Loading clears the
// presence bits first and keeps values and array elements (decoding twice
// appends to arrays); Assign copies through the encoded form into a fresh
// object, so the target keeps nothing of its former state.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/proto_codec.h"

namespace proto {

// ---- Field kinds and rules (tags for the field lists) ----------------------
namespace kind {
struct TUInt32 {};
struct TInt32 {};
struct TUInt64 {};
struct TBool {};
struct TEnum {};
struct TByteEnum {};
struct TString {};
struct TBytes {};
struct TMessage {};
struct TArray {};
struct TList {};
struct TEnumList {};
}  // namespace kind

enum class TFieldRule : uint8_t { Optional = 0, Required = 1, Repeated = 2 };

// ---- TAbstractProtoBufClass ------------------------------------------------

// Presence flag (fsHasValue) and required mark (fsRequired) per field number.
// Numbers 0..63 (every field of the protocol) are bits; any other number a
// caller uses gets an entry in a side table.
class TAbstractProtoBufClass {
 public:
  virtual ~TAbstractProtoBufClass() = default;

  virtual const char* ClassName() const = 0;

  bool GetFieldHasValue(int32_t Tag) const {
    if (IsBit(Tag)) return (FHasValue >> Tag) & 1u;
    return OtherHasValue(Tag);
  }
  void SetFieldHasValue(int32_t Tag, bool Value) {
    if (IsBit(Tag)) {
      if (Value)
        FHasValue |= uint64_t(1) << Tag;
      else
        FHasValue &= ~(uint64_t(1) << Tag);
      return;
    }
    SetOtherState(Tag, Value);
  }
  bool AllRequiredFieldsValid() const {
    if ((FRequired & ~FHasValue) != 0) return false;
    return !FOther || OtherRequiredValid();
  }

  // Decodes one message from the reader / encodes it into the writer.
  virtual void LoadFromBuf(TProtoBufInput& ProtoBuf) = 0;
  virtual void SaveToBuf(TProtoBufOutput& ProtoBuf) const = 0;

  // The bytes from the stream's position to its end, as one message.
  void LoadFromStream(std::istream& Stream);
  // Encodes the whole message first: when encoding fails, nothing reaches
  // the stream.
  void SaveToStream(std::ostream& Stream) const;

  void LoadFromString(std::string_view bytes) {
    TProtoBufInput in(bytes);
    LoadFromBuf(in);
  }
  // The same for bytes from outside: the objects that decoding creates may
  // take no more memory than the budget (TDecodeBudget::ForInput of the
  // input's size); past it the input is refused with EPBInputException.
  void LoadFromString(std::string_view bytes, TDecodeBudget budget) {
    TProtoBufInput in(bytes);
    in.SetBudget(&budget);
    LoadFromBuf(in);
  }
  std::string SaveToString() const;

 protected:
  TAbstractProtoBufClass() = default;
  TAbstractProtoBufClass(TAbstractProtoBufClass&&) noexcept = default;
  TAbstractProtoBufClass& operator=(TAbstractProtoBufClass&&) noexcept = default;

  void AddRequiredField(int32_t n);
  void MarkFieldLoaded(int32_t n) { SetFieldHasValue(n, true); }
  // Removes every presence flag, keeping the required marks.
  void ResetLoadState() {
    FHasValue = 0;
    if (FOther) ResetOtherLoadState();
  }
  void SetRequiredBits(uint64_t mask) { FRequired |= mask; }

  [[noreturn]] void RaiseSaving() const;
  [[noreturn]] void RaiseLoading() const;

  // Fast checks for the field walkers.
  bool HasBit(int32_t n) const { return (FHasValue >> n) & 1u; }
  void SetBit(int32_t n) { FHasValue |= uint64_t(1) << n; }

 private:
  static bool IsBit(int32_t n) { return n >= 0 && n < 64; }
  bool OtherHasValue(int32_t n) const;
  bool OtherRequiredValid() const;
  void SetOtherState(int32_t n, bool value);
  void ResetOtherLoadState();

  struct TOtherState {
    int32_t Field;
    bool Required;
    bool HasValue;
  };
  // The state of field `n` beyond the bit range, added (neither required
  // nor present) when it has none yet.
  TOtherState& OtherState(int32_t n);

  uint64_t FHasValue = 0;
  uint64_t FRequired = 0;
  std::unique_ptr<std::vector<TOtherState>> FOther;  // rarely used
};

// ---- Owning list of messages -----------------------------------------------

template <class T>
class TProtoBufClassList {
 public:
  using value_type = T;

  T& Add() { return FItems.emplace_back(); }
  T& Add(T&& item) { return FItems.emplace_back(std::move(item)); }
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  T& operator[](size_t i) { return FItems[i]; }
  const T& operator[](size_t i) const { return FItems[i]; }
  void Delete(size_t i) { FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i)); }
  void Clear() { FItems.clear(); }
  auto begin() { return FItems.begin(); }
  auto end() { return FItems.end(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // Reads one element when the tag read last is this field with wire type 2;
  // the element is added only once it decoded.
  bool AddFromBuf(TProtoBufInput& ProtoBuf, int32_t FieldNum);
  // Writes every element as one occurrence of the field.
  void SaveToBuf(TProtoBufOutput& ProtoBuf, int32_t FieldNumForItems) const;

 private:
  std::vector<T> FItems;
};

// ---- Owned nested message created on first use --------------------------------

// Holds a nested message that is seldom present (the payloads of an item or
// an envelope). To its users it behaves like an object that exists from the
// owner's construction: reading an untouched one gives an empty message, and
// the first mutable access creates it. It keeps a large owner (an item with
// six possible payloads) small and cheap to construct.
template <class T>
class TLazy {
 public:
  TLazy() = default;
  TLazy(TLazy&&) noexcept = default;
  TLazy& operator=(TLazy&&) noexcept = default;

  T& Get() {
    if (!FPtr) FPtr = std::make_unique<T>();
    return *FPtr;
  }
  const T& Get() const { return FPtr ? *FPtr : Empty(); }
  bool Exists() const { return FPtr != nullptr; }

 private:
  static const T& Empty() {
    static const T empty;
    return empty;
  }
  std::unique_ptr<T> FPtr;
};

namespace detail {
template <class T>
T& Deref(T& v) {
  return v;
}
template <class T>
const T& Deref(const T& v) {
  return v;
}
template <class T>
T& Deref(TLazy<T>& v) {
  return v.Get();
}
template <class T>
const T& Deref(const TLazy<T>& v) {
  return v.Get();
}

// The nested message to decode into; a payload created on first use is paid
// for from the reader's budget when this creates it.
template <class T>
T& DerefForLoad(TProtoBufInput&, T& v) {
  return v;
}
template <class T>
T& DerefForLoad(TProtoBufInput& in, TLazy<T>& v) {
  if (!v.Exists()) in.Spend(sizeof(T));
  return v.Get();
}
}  // namespace detail

// ---- The walkers ------------------------------------------------------------

template <class D>
class TProtoMessage;

namespace detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<TProtoBufClassList<T>> : std::true_type {};

// Wire type that a field of the kind arrives with.
template <class K>
constexpr uint32_t WireTypeOf() {
  if constexpr (std::is_same_v<K, kind::TString> || std::is_same_v<K, kind::TBytes> ||
                std::is_same_v<K, kind::TMessage> || std::is_same_v<K, kind::TArray> ||
                std::is_same_v<K, kind::TList>)
    return WIRETYPE_LENGTH_DELIMITED;
  else
    return WIRETYPE_VARINT;
}

// Collects the required marks of a field list.
struct TRequiredCollector {
  uint64_t Mask = 0;
  template <class K, class C, class M>
  void Field(int32_t n, const char*, K, TFieldRule rule, M C::*) {
    if (rule == TFieldRule::Required) Mask |= uint64_t(1) << n;
  }
};

// Finds the number that a field list gives one member.
template <class D, class M>
struct TFieldNumberFinder {
  M D::*Member;
  int32_t Number = 0;
  template <class K, class C, class T>
  constexpr void Field(int32_t n, const char*, K, TFieldRule, T C::*mp) {
    if constexpr (std::is_same_v<C, D> && std::is_same_v<T, M>) {
      if (mp == Member) Number = n;
    }
  }
};

// Not constexpr: reaching it at compile time fails the build, for a member
// that the field list does not name.
inline int32_t MemberIsNotInTheFieldList() { return 0; }

template <class D>
uint64_t RequiredMask() {
  TRequiredCollector c;
  D::Fields(c);
  return c.Mask;
}

// Reads one element of a repeated message field and appends it; an element
// that fails to decode is removed again and fails the message. The element's
// object is paid for from the reader's budget before it is made.
template <class T>
void DecodeElement(TProtoBufInput& in, std::vector<T>& list) {
  TProtoBufInput sub = in.ReadSubProtoBufInput();
  in.Spend(sizeof(T));
  T& item = list.emplace_back();
  try {
    item.LoadImpl(sub);
  } catch (...) {
    // The half-read element leaves the list; the error goes on.
    list.pop_back();
    throw;
  }
}

template <class T>
void EncodeNested(TProtoBufOutput& out, int32_t n, const T& msg) {
  size_t mark = out.BeginMessage(n);
  msg.SaveImpl(out);
  out.EndMessage(mark);
}

}  // namespace detail

// Encodes the present fields of one message, in field-number order.
template <class D>
class TEncodeWalker {
 public:
  TEncodeWalker(const D& msg, TProtoBufOutput& out) : FMsg(msg), FOut(out) {}

  template <class K, class C, class M>
  void Field(int32_t n, const char*, K, TFieldRule, M C::*mp) {
    if (!FMsg.HasBit(n)) return;
    const M& v = FMsg.*mp;
    if constexpr (std::is_same_v<K, kind::TUInt32>) {
      static_assert(std::is_same_v<M, uint32_t>);
      FOut.writeUInt32(n, v);
    } else if constexpr (std::is_same_v<K, kind::TInt32>) {
      static_assert(std::is_same_v<M, int32_t>);
      FOut.writeInt32(n, v);
    } else if constexpr (std::is_same_v<K, kind::TUInt64>) {
      static_assert(std::is_same_v<M, uint64_t>);
      FOut.writeUInt64(n, v);
    } else if constexpr (std::is_same_v<K, kind::TBool>) {
      static_assert(std::is_same_v<M, bool>);
      FOut.writeBoolean(n, v);
    } else if constexpr (std::is_same_v<K, kind::TEnum> || std::is_same_v<K, kind::TByteEnum>) {
      static_assert(std::is_same_v<M, uint8_t>);
      FOut.writeUInt32(n, v);
    } else if constexpr (std::is_same_v<K, kind::TString> || std::is_same_v<K, kind::TBytes>) {
      static_assert(std::is_same_v<M, std::string>);
      FOut.writeString(n, v);
    } else if constexpr (std::is_same_v<K, kind::TMessage>) {
      detail::EncodeNested(FOut, n, detail::Deref(v));
    } else if constexpr (std::is_same_v<K, kind::TArray>) {
      for (const auto& item : v) detail::EncodeNested(FOut, n, item);
    } else if constexpr (std::is_same_v<K, kind::TList>) {
      static_assert(detail::IsList<M>::value);
      v.SaveToBuf(FOut, n);
    } else if constexpr (std::is_same_v<K, kind::TEnumList>) {
      static_assert(std::is_same_v<M, std::vector<uint8_t>>);
      for (uint8_t e : v) FOut.writeUInt32(n, e);
    }
  }

 private:
  const D& FMsg;
  TProtoBufOutput& FOut;
};

// Decodes the field whose tag has just been read, when the list defines it
// with a matching wire type. A known field that arrives with another wire
// type is left unhandled, so the base skips it like an unknown field and the
// reader stays in step. (A packed occurrence of a repeated enumeration is
// the one other wire type read as values.)
template <class D>
class TDecodeWalker {
 public:
  TDecodeWalker(D& msg, TProtoBufInput& in, int32_t num, uint32_t wt)
      : FMsg(msg), FIn(in), FNum(num), FWire(wt) {}

  bool Handled = false;

  template <class K, class C, class M>
  void Field(int32_t n, const char*, K, TFieldRule, M C::*mp) {
    if (n != FNum) return;
    M& v = FMsg.*mp;
    if constexpr (std::is_same_v<K, kind::TEnumList>) {
      if (FWire == WIRETYPE_VARINT) {
        v.push_back(static_cast<uint8_t>(FIn.readRawVarint64()));
      } else if (FWire == WIRETYPE_LENGTH_DELIMITED) {
        TProtoBufInput sub = FIn.ReadSubProtoBufInput();
        while (!sub.AtEnd()) v.push_back(static_cast<uint8_t>(sub.readRawVarint64()));
      } else {
        return;
      }
      Handled = true;
      return;
    }
    if (FWire != detail::WireTypeOf<K>()) return;
    Handled = true;
    if constexpr (std::is_same_v<K, kind::TUInt32>) {
      v = FIn.readUInt32();
    } else if constexpr (std::is_same_v<K, kind::TInt32>) {
      v = FIn.readInt32();
    } else if constexpr (std::is_same_v<K, kind::TUInt64>) {
      v = FIn.readUInt64();
    } else if constexpr (std::is_same_v<K, kind::TBool>) {
      v = FIn.readBoolean();
    } else if constexpr (std::is_same_v<K, kind::TEnum> || std::is_same_v<K, kind::TByteEnum>) {
      v = static_cast<uint8_t>(FIn.readRawVarint64());  // the low byte, no range check
    } else if constexpr (std::is_same_v<K, kind::TString>) {
      FIn.readString(v);
    } else if constexpr (std::is_same_v<K, kind::TBytes>) {
      FIn.readBytes(v);
    } else if constexpr (std::is_same_v<K, kind::TMessage>) {
      TProtoBufInput sub = FIn.ReadSubProtoBufInput();
      detail::DerefForLoad(FIn, v).LoadImpl(sub);
    } else if constexpr (std::is_same_v<K, kind::TArray>) {
      detail::DecodeElement(FIn, v);
    } else if constexpr (std::is_same_v<K, kind::TList>) {
      v.AddFromBuf(FIn, n);
    }
  }

 private:
  D& FMsg;
  TProtoBufInput& FIn;
  int32_t FNum;
  uint32_t FWire;
};

// ---- TProtoMessage: the base every message class derives from ---------------

template <class D>
class TProtoMessage : public TAbstractProtoBufClass {
 public:
  // The words of the field lists, found unqualified inside a message class.
  static constexpr kind::TUInt32 UInt32{};
  static constexpr kind::TInt32 Int32{};
  static constexpr kind::TUInt64 UInt64{};
  static constexpr kind::TBool Bool{};
  static constexpr kind::TEnum Enum{};
  static constexpr kind::TByteEnum ByteEnum{};
  static constexpr kind::TString String{};
  static constexpr kind::TBytes Bytes{};
  static constexpr kind::TMessage Message{};
  static constexpr kind::TArray Array{};
  static constexpr kind::TList List{};
  static constexpr kind::TEnumList EnumList{};
  static constexpr TFieldRule Optional = TFieldRule::Optional;
  static constexpr TFieldRule Required = TFieldRule::Required;
  static constexpr TFieldRule Repeated = TFieldRule::Repeated;

  // The number that the field list gives `member`; a member the list does
  // not name fails the build.
  template <class M>
  static constexpr int32_t FieldNumberOf(M D::*member) {
    detail::TFieldNumberFinder<D, M> finder{member};
    D::Fields(finder);
    return finder.Number != 0 ? finder.Number : detail::MemberIsNotInTheFieldList();
  }
  // The same as a compile-time constant: kFieldNumber<&TSelf::Fcode>.
  template <auto member>
  static constexpr int32_t kFieldNumber = FieldNumberOf(member);

  const char* ClassName() const override { return D::kClassName; }

  void LoadFromBuf(TProtoBufInput& ProtoBuf) final { LoadImpl(ProtoBuf); }
  void SaveToBuf(TProtoBufOutput& ProtoBuf) const final { SaveImpl(ProtoBuf); }

  // Deep copy through the encoded form. The source's required check applies
  // (a failing copy leaves this object unchanged); the target is reset first,
  // so no value, flag or element of its former state survives.
  void Assign(const D& source) {
    TProtoBufOutput out;
    source.SaveImpl(out);
    D fresh;
    TProtoBufInput in(out.View());
    fresh.LoadImpl(in);
    static_cast<D&>(*this) = std::move(fresh);
  }

  // Non-virtual forms, used for nested messages.
  void LoadImpl(TProtoBufInput& in) {
    ResetLoadState();
    D& self = static_cast<D&>(*this);
    for (uint32_t tag = in.readTag(); tag != 0; tag = in.readTag()) {
      int32_t num = static_cast<int32_t>(tag >> 3);
      TDecodeWalker<D> walker(self, in, num, tag & 7);
      D::Fields(walker);
      if (walker.Handled)
        MarkFieldLoaded(num);
      else
        in.skipField(tag);
    }
    if (!AllRequiredFieldsValid()) RaiseLoading();
  }
  void SaveImpl(TProtoBufOutput& out) const {
    if (!AllRequiredFieldsValid()) RaiseSaving();
    TEncodeWalker<D> walker(static_cast<const D&>(*this), out);
    D::Fields(walker);
  }

 protected:
  using TSelf = D;

  TProtoMessage() { SetRequiredBits(detail::RequiredMask<D>()); }
  TProtoMessage(TProtoMessage&&) noexcept = default;
  TProtoMessage& operator=(TProtoMessage&&) noexcept = default;

 private:
  template <class>
  friend class TEncodeWalker;
  template <class>
  friend class TDecodeWalker;
};

// ---- TProtoBufClassList members ---------------------------------------------

template <class T>
bool TProtoBufClassList<T>::AddFromBuf(TProtoBufInput& ProtoBuf, int32_t FieldNum) {
  if (ProtoBuf.LastTag() != MakeTag(FieldNum, WIRETYPE_LENGTH_DELIMITED)) return false;
  detail::DecodeElement(ProtoBuf, FItems);
  return true;
}

template <class T>
void TProtoBufClassList<T>::SaveToBuf(TProtoBufOutput& ProtoBuf, int32_t FieldNumForItems) const {
  for (const T& item : FItems) detail::EncodeNested(ProtoBuf, FieldNumForItems, item);
}

}  // namespace proto

// ---- Property helpers for message classes -----------------------------------
// A property reads its member; its setter stores the value and marks the
// field present. The number comes from the class's field list; the forms
// with a trailing number are for a class whose Fields() is not constexpr.
#define PROTO_PROPERTY(...) \
  PROTO_DETAIL_PICK4(__VA_ARGS__, PROTO_DETAIL_PROPERTY_N, PROTO_DETAIL_PROPERTY, )(__VA_ARGS__)
#define PROTO_STRING(...) \
  PROTO_DETAIL_PICK3(__VA_ARGS__, PROTO_DETAIL_STRING_N, PROTO_DETAIL_STRING, )(__VA_ARGS__)
// An enumeration kept as the raw byte received.
#define PROTO_ENUM(...) \
  PROTO_DETAIL_PICK4(__VA_ARGS__, PROTO_DETAIL_ENUM_N, PROTO_DETAIL_ENUM, )(__VA_ARGS__)
// An owned nested message: read-only; the caller marks the field present
// (set_has_Name()).
#define PROTO_NESTED(Type, Name, Member)                              \
  Type& Name() { return ::proto::detail::Deref(Member); }             \
  const Type& Name() const { return ::proto::detail::Deref(Member); } \
  PROTO_PRESENCE(Name, Member)

// The presence flag of the field that the list gives `Member`, by name:
// has_Name() and set_has_Name(bool). Templates only so that a class whose
// Fields() is not constexpr may still declare its properties with these
// macros, as long as it does not call them.
#define PROTO_PRESENCE(Name, Member)                               \
  template <class S = TSelf>                                       \
  bool has_##Name() const {                                        \
    return GetFieldHasValue(S::template kFieldNumber<&S::Member>); \
  }                                                                \
  template <class S = TSelf>                                       \
  void set_has_##Name(bool value = true) {                         \
    SetFieldHasValue(S::template kFieldNumber<&S::Member>, value); \
  }

#define PROTO_DETAIL_PICK3(_1, _2, _3, NAME, ...) NAME
#define PROTO_DETAIL_PICK4(_1, _2, _3, _4, NAME, ...) NAME

#define PROTO_DETAIL_PROPERTY(Type, Name, Member)         \
  Type Name() const { return Member; }                    \
  void Name(Type v) {                                     \
    Member = v;                                           \
    SetFieldHasValue(kFieldNumber<&TSelf::Member>, true); \
  }                                                       \
  PROTO_PRESENCE(Name, Member)
#define PROTO_DETAIL_STRING(Name, Member)                 \
  const std::string& Name() const { return Member; }      \
  void Name(std::string v) {                              \
    Member = std::move(v);                                \
    SetFieldHasValue(kFieldNumber<&TSelf::Member>, true); \
  }                                                       \
  PROTO_PRESENCE(Name, Member)
#define PROTO_DETAIL_ENUM(EnumType, Name, Member)                     \
  EnumType Name() const { return static_cast<EnumType>(Member); }     \
  void Name(EnumType v) {                                             \
    Member = static_cast<uint8_t>(v);                                 \
    SetFieldHasValue(kFieldNumber<&TSelf::Member>, true);             \
  }                                                                   \
  PROTO_PRESENCE(Name, Member)

#define PROTO_DETAIL_PROPERTY_N(Type, Name, Member, N) \
  Type Name() const { return Member; }                 \
  void Name(Type v) {                                  \
    Member = v;                                        \
    SetFieldHasValue(N, true);                         \
  }
#define PROTO_DETAIL_STRING_N(Name, Member, N)        \
  const std::string& Name() const { return Member; }  \
  void Name(std::string v) {                          \
    Member = std::move(v);                            \
    SetFieldHasValue(N, true);                        \
  }
#define PROTO_DETAIL_ENUM_N(EnumType, Name, Member, N)                 \
  EnumType Name() const { return static_cast<EnumType>(Member); }      \
  void Name(EnumType v) {                                              \
    Member = static_cast<uint8_t>(v);                                  \
    SetFieldHasValue(N, true);                                         \
  }

// The JSON form of every message comes with the base.
#include "protocol/proto_json.h"
