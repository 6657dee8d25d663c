// JSON form of protocol messages, plugged into the foundation's JSON layer
// through its hooks (found by argument-dependent lookup for every message).
//
// Writing: an object whose keys are the properties in field order, then the
// public arrays in field order (or the class's JsonOrder() where that differs),
// whatever the presence flags. Fields without a property (ByteEnum) never
// appear, nor do the flags. Values: numbers, enumerations as ordinals,
// true/false, texts as strings, bytes as arrays of numbers, nested messages
// as objects (an absent one as an object of empty members), arrays and
// owning lists as arrays of objects.
//
// Reading: each key present (matched ignoring ASCII case) is assigned as a
// property setter would, so the field becomes present; a nested object or
// array read from its key is marked present too, so that a message rebuilt
// from its stored JSON still encodes what it holds. A JSON null leaves the
// field as it was; a key that names no property is ignored.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "foundation/json.h"
#include "protocol/proto_base.h"

namespace proto {
namespace json_walk {

template <class K>
constexpr bool IsShown() {
  return !std::is_same_v<K, kind::TByteEnum>;
}

template <class K, class M>
void WriteFieldValue(TJSONWriter& w, const M& v) {
  if constexpr (std::is_same_v<K, kind::TBytes>) {
    w.BeginArray();
    for (unsigned char c : v) w.Unsigned(c);
    w.EndArray();
  } else if constexpr (std::is_same_v<K, kind::TMessage>) {
    JSONWrite(w, detail::Deref(v));
  } else if constexpr (std::is_same_v<K, kind::TList>) {
    w.BeginArray();
    for (const auto& item : v) JSONWrite(w, item);
    w.EndArray();
  } else {
    JSONWrite(w, v);
  }
}

// Writes the shown fields: the properties (pass 0) or the arrays (pass 1),
// or only field `Only` when it is not negative.
template <class D>
class TWriteWalker {
 public:
  TWriteWalker(TJSONWriter& w, const D& msg, int pass, int only) : FW(w), FMsg(msg), FPass(pass), FOnly(only) {}

  template <class K, class C, class M>
  void Field(int32_t n, const char* name, K, TFieldRule, M C::*mp) {
    if constexpr (IsShown<K>()) {
      if (FOnly >= 0) {
        if (n != FOnly) return;
      } else if ((FPass == 1) != std::is_same_v<K, kind::TArray>) {
        return;
      }
      FW.Key(name);
      WriteFieldValue<K>(FW, FMsg.*mp);
    }
  }

 private:
  TJSONWriter& FW;
  const D& FMsg;
  int FPass;
  int FOnly;
};

template <class D, class = void>
struct HasJsonOrder : std::false_type {};
template <class D>
struct HasJsonOrder<D, std::void_t<decltype(D::JsonOrder())>> : std::true_type {};

template <class D>
class TReadWalker {
 public:
  TReadWalker(const TJSONValue& obj, D& msg, const TJSONReadContext& ctx) : FObj(obj), FMsg(msg), FCtx(ctx) {}

  template <class K, class C, class M>
  void Field(int32_t n, const char* name, K, TFieldRule, M C::*mp) {
    if constexpr (IsShown<K>()) {
      const TJSONValue* node = FindJSONMember(FObj, name);
      if (!node || node->is_null()) return;
      M& v = FMsg.*mp;
      if constexpr (std::is_same_v<K, kind::TBytes>) {
        std::vector<uint8_t> bytes;
        JSONRead(*node, bytes, FCtx, name);
        v.assign(bytes.begin(), bytes.end());
      } else if constexpr (std::is_same_v<K, kind::TMessage>) {
        JSONRead(*node, detail::Deref(v), FCtx, name);
      } else if constexpr (std::is_same_v<K, kind::TList>) {
        std::vector<typename M::value_type> items;
        JSONRead(*node, items, FCtx, name);
        v.Clear();
        for (auto& item : items) v.Add(std::move(item));
      } else {
        // Into a copy first: a value that fails its conversion changes nothing.
        M value{};
        JSONRead(*node, value, FCtx, name);
        v = std::move(value);
      }
      FMsg.SetFieldHasValue(n, true);
    }
  }

 private:
  const TJSONValue& FObj;
  D& FMsg;
  const TJSONReadContext& FCtx;
};

}  // namespace json_walk

template <class D, std::enable_if_t<std::is_base_of_v<TAbstractProtoBufClass, D>, int> = 0>
void WriteJSONValue(TJSONWriter& w, const D& msg) {
  w.BeginObject();
  if constexpr (json_walk::HasJsonOrder<D>::value) {
    for (int n : D::JsonOrder()) {
      json_walk::TWriteWalker<D> walker(w, msg, 0, n);
      D::Fields(walker);
    }
  } else {
    for (int pass = 0; pass < 2; ++pass) {
      json_walk::TWriteWalker<D> walker(w, msg, pass, -1);
      D::Fields(walker);
    }
  }
  w.EndObject();
}

template <class D, std::enable_if_t<std::is_base_of_v<TAbstractProtoBufClass, D>, int> = 0>
void ReadJSONValue(const TJSONValue& node, D& msg, const TJSONReadContext& ctx) {
  if (node.is_null()) return;
  if (!node.is_object()) {
    throw EJSONConvertError(std::string("object expected for ") + D::kClassName + " but " + JSONKindName(node) +
                            " found");
  }
  json_walk::TReadWalker<D> walker(node, msg, ctx);
  D::Fields(walker);
}

}  // namespace proto
