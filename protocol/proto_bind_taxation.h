// Unit proto.bind_taxation: the taxation regime that the operator binds to a
// register, with its taxes. The service never asks for it and only decodes
// it when an answer carries it; it is never shown as JSON.
#pragma once

#include <cstdint>

#include "protocol/proto_base.h"

namespace proto {
namespace bind_taxation {

// One tax of the bound regime. The tax type is an enumeration without names
// (the receipts' tax type): a setter, no property, so JSON never shows it.
class TBindedTax final : public TProtoMessage<TBindedTax> {
 public:
  static constexpr const char kClassName[] = "TBindedTax";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "tax_type", ByteEnum, Required, &TBindedTax::Ftax_type);
    f.Field(2, "percent",  UInt32,   Required, &TBindedTax::Fpercent);
  }
  void tax_type(uint8_t v) {
    Ftax_type = v;
    set_has_tax_type();
  }
  uint8_t tax_type() const { return Ftax_type; }
  PROTO_PRESENCE(tax_type, Ftax_type)
  PROTO_PROPERTY(uint32_t, percent, Fpercent)

 private:
  uint8_t Ftax_type = 0;
  uint32_t Fpercent = 0;
};

class TBindedTaxation final : public TProtoMessage<TBindedTaxation> {
 public:
  static constexpr const char kClassName[] = "TBindedTaxation";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "taxation_type", UInt32, Required, &TBindedTaxation::Ftaxation_type);
    f.Field(2, "taxesList",     List,   Repeated, &TBindedTaxation::FtaxesList);
  }
  PROTO_PROPERTY(uint32_t, taxation_type, Ftaxation_type)
  PROTO_NESTED(TProtoBufClassList<TBindedTax>, taxesList, FtaxesList)

 private:
  uint32_t Ftaxation_type = 0;
  TProtoBufClassList<TBindedTax> FtaxesList;
};

}  // namespace bind_taxation
}  // namespace proto
