// Unit proto.nomenclature: the article catalogue (nomenclature) that the
// operator can send: the request names the version the register holds, the
// answer is a tree of groups and articles with prices, discounts, markups,
// taxes and units of measure. The service never asks for it; an answer that
// carries it is decoded and otherwise left alone.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/proto_base.h"
#include "protocol/proto_common.h"

namespace proto {
namespace nomenclature {

using common::TDateTime;
using common::TMoney;

enum TElementTypeEnum : uint8_t {
  GROUP = 0,
  ITEM = 1,
};

enum TNomenclatureResultTypeEnum : uint8_t {
  RESULT_TYPE_OK = 0,
  RESULT_TYPE_VERSION_IS_ACTUAL = 1,
  RESULT_TYPE_NO_VERSION = 2,
};

class TNomenclatureRequest final : public TProtoMessage<TNomenclatureRequest> {
 public:
  static constexpr const char kClassName[] = "TNomenclatureRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "current_version", UInt32, Required, &TNomenclatureRequest::Fcurrent_version);
  }
  PROTO_PROPERTY(uint32_t, current_version, Fcurrent_version)

 private:
  uint32_t Fcurrent_version = 0;
};

// A tax of an article. Unlike the receipt's tax, the regime comes first. The
// two enumerations have setters but no property, so JSON never shows them.
class TTax final : public TProtoMessage<TTax> {
 public:
  static constexpr const char kClassName[] = "TTax";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "taxation_type", ByteEnum, Required, &TTax::Ftaxation_type);
    f.Field(2, "tax_type",      ByteEnum, Required, &TTax::Ftax_type);
    f.Field(3, "tax_percent",   UInt32,   Required, &TTax::Ftax_percent);
  }
  void taxation_type(uint8_t v) {
    Ftaxation_type = v;
    set_has_taxation_type();
  }
  uint8_t taxation_type() const { return Ftaxation_type; }
  PROTO_PRESENCE(taxation_type, Ftaxation_type)
  void tax_type(uint8_t v) {
    Ftax_type = v;
    set_has_tax_type();
  }
  uint8_t tax_type() const { return Ftax_type; }
  PROTO_PRESENCE(tax_type, Ftax_type)
  PROTO_PROPERTY(uint32_t, tax_percent, Ftax_percent)

 private:
  uint8_t Ftaxation_type = 0;
  uint8_t Ftax_type = 0;
  uint32_t Ftax_percent = 0;
};

// An article of the catalogue.
class TItem final : public TProtoMessage<TItem> {
 public:
  static constexpr const char kClassName[] = "TItem";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1,  "article",            String,  Optional, &TItem::Farticle);
    f.Field(2,  "barcode",            String,  Optional, &TItem::Fbarcode);
    f.Field(3,  "description",        String,  Optional, &TItem::Fdescription);
    f.Field(6,  "purchase_price",     Message, Required, &TItem::Fpurchase_price);
    f.Field(7,  "sell_price",         Message, Required, &TItem::Fsell_price);
    f.Field(8,  "discount_percent",   UInt32,  Optional, &TItem::Fdiscount_percent);
    f.Field(9,  "discount_sum",       Message, Optional, &TItem::Fdiscount_sum);
    f.Field(10, "markup_percent",     UInt32,  Optional, &TItem::Fmarkup_percent);
    f.Field(11, "markup_sum",         Message, Optional, &TItem::Fmarkup_sum);
    f.Field(12, "taxesList",          List,    Repeated, &TItem::FtaxesList);
    f.Field(13, "measure_count",      UInt32,  Optional, &TItem::Fmeasure_count);
    f.Field(14, "measure_title",      String,  Optional, &TItem::Fmeasure_title);
    f.Field(15, "measure_fractional", Bool,    Optional, &TItem::Fmeasure_fractional);
    f.Field(16, "measure_unit_code",  String,  Optional, &TItem::Fmeasure_unit_code);
  }
  PROTO_STRING(article, Farticle)
  PROTO_STRING(barcode, Fbarcode)
  PROTO_STRING(description, Fdescription)
  PROTO_NESTED(TMoney, purchase_price, Fpurchase_price)
  PROTO_NESTED(TMoney, sell_price, Fsell_price)
  PROTO_PROPERTY(uint32_t, discount_percent, Fdiscount_percent)
  PROTO_NESTED(TMoney, discount_sum, Fdiscount_sum)
  PROTO_PROPERTY(uint32_t, markup_percent, Fmarkup_percent)
  PROTO_NESTED(TMoney, markup_sum, Fmarkup_sum)
  PROTO_NESTED(TProtoBufClassList<TTax>, taxesList, FtaxesList)
  PROTO_PROPERTY(uint32_t, measure_count, Fmeasure_count)
  PROTO_STRING(measure_title, Fmeasure_title)
  PROTO_PROPERTY(bool, measure_fractional, Fmeasure_fractional)
  PROTO_STRING(measure_unit_code, Fmeasure_unit_code)

 private:
  std::string Farticle;
  std::string Fbarcode;
  std::string Fdescription;
  TMoney Fpurchase_price;
  TMoney Fsell_price;
  uint32_t Fdiscount_percent = 0;
  TMoney Fdiscount_sum;
  uint32_t Fmarkup_percent = 0;
  TMoney Fmarkup_sum;
  TProtoBufClassList<TTax> FtaxesList;
  uint32_t Fmeasure_count = 0;
  std::string Fmeasure_title;
  bool Fmeasure_fractional = false;
  std::string Fmeasure_unit_code;
};

// A node of the catalogue tree: a group, or an article with its item. The
// item's property is spelled ITEM, and so is its JSON key. A group carries
// no item, so the item is created on first use.
class TElement final : public TProtoMessage<TElement> {
 public:
  static constexpr const char kClassName[] = "TElement";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "type",            Enum,    Required, &TElement::Ftype);
    f.Field(3, "title",           String,  Required, &TElement::Ftitle);
    f.Field(4, "parent_group_id", UInt64,  Optional, &TElement::Fparent_group_id);
    f.Field(5, "id",              UInt64,  Required, &TElement::Fid);
    f.Field(6, "ITEM",            Message, Optional, &TElement::Fitem);
  }
  PROTO_ENUM(TElementTypeEnum, type, Ftype)
  PROTO_STRING(title, Ftitle)
  PROTO_PROPERTY(uint64_t, parent_group_id, Fparent_group_id)
  PROTO_PROPERTY(uint64_t, id, Fid)
  PROTO_NESTED(TItem, ITEM, Fitem)

 private:
  uint8_t Ftype = 0;
  std::string Ftitle;
  uint64_t Fparent_group_id = 0;
  uint64_t Fid = 0;
  TLazy<TItem> Fitem;
};

class TNomenclatureResponse final : public TProtoMessage<TNomenclatureResponse> {
 public:
  static constexpr const char kClassName[] = "TNomenclatureResponse";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "version",      UInt32,  Required, &TNomenclatureResponse::Fversion);
    f.Field(2, "created_time", Message, Optional, &TNomenclatureResponse::Fcreated_time);
    f.Field(3, "elementsList", List,    Repeated, &TNomenclatureResponse::FelementsList);
    f.Field(4, "result",       Enum,    Required, &TNomenclatureResponse::Fresult);
  }
  PROTO_PROPERTY(uint32_t, version, Fversion)
  PROTO_NESTED(TDateTime, created_time, Fcreated_time)
  PROTO_NESTED(TProtoBufClassList<TElement>, elementsList, FelementsList)
  PROTO_ENUM(TNomenclatureResultTypeEnum, result, Fresult)

 private:
  uint32_t Fversion = 0;
  TDateTime Fcreated_time;
  TProtoBufClassList<TElement> FelementsList;
  uint8_t Fresult = 0;
};

}  // namespace nomenclature
}  // namespace proto
