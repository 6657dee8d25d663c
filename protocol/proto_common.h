// Unit proto.common: the small messages the other units are built from
// (date, time, date-time, money, receipt advertisements, key-value pairs, the
// cash-desk operator) and the enumerations shared with the API records.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/proto_enums.h"
#include "protocol/proto_base.h"

namespace proto {
namespace common {

// Who a receipt advertisement comes from.
enum TTicketAdTypeEnum : uint8_t {
  // These values are the ordinals kept in TTicketAdInfo's one-byte type field and written in JSON,
  // so renumbering one changes both the stored and the JSON form.
  TICKET_AD_OFD = 0,
  TICKET_AD_ORG = 1,
  TICKET_AD_POS = 2,
  TICKET_AD_KKM = 3,
  TICKET_AD_INFO = 4,
};

// A role of the authentication answer. The service only decodes role lists
// and never interprets a role, so the values carry no names.
enum TUserRoleEnum : uint8_t {};

class TDate final : public TProtoMessage<TDate> {
 public:
  // The JSON reader puts this name in its error when the value given for this message is not an
  // object.
  static constexpr const char kClassName[] = "TDate";
  template <class F>
  static constexpr void Fields(F& f) {
    // Each entry gives the field number, which forms the wire tag, then the JSON key, the kind and
    // the rule. The JSON writer emits keys in this order, so the object reads year, month, day.
    f.Field(1, "year",  UInt32, Required, &TDate::Fyear);
    f.Field(2, "month", UInt32, Required, &TDate::Fmonth);
    f.Field(3, "day",   UInt32, Required, &TDate::Fday);
  }
  PROTO_PROPERTY(uint32_t, year, Fyear)
  PROTO_PROPERTY(uint32_t, month, Fmonth)
  PROTO_PROPERTY(uint32_t, day, Fday)

 private:
  uint32_t Fyear = 0;
  uint32_t Fmonth = 0;
  uint32_t Fday = 0;
};

class TTime final : public TProtoMessage<TTime> {
 public:
  static constexpr const char kClassName[] = "TTime";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "hour",   UInt32, Required, &TTime::Fhour);
    f.Field(2, "minute", UInt32, Required, &TTime::Fminute);
    // Only the second is optional. JSON still writes it, as 0 when it was never set, because the
    // writer ignores presence flags.
    f.Field(3, "second", UInt32, Optional, &TTime::Fsecond);
  }
  PROTO_PROPERTY(uint32_t, hour, Fhour)
  PROTO_PROPERTY(uint32_t, minute, Fminute)
  PROTO_PROPERTY(uint32_t, second, Fsecond)

 private:
  uint32_t Fhour = 0;
  uint32_t Fminute = 0;
  uint32_t Fsecond = 0;
};

class TDateTime final : public TProtoMessage<TDateTime> {
 public:
  static constexpr const char kClassName[] = "TDateTime";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "date", Message, Required, &TDateTime::Fdate);
    f.Field(2, "time", Message, Required, &TDateTime::Ftime);
  }
  // Both parts are held by value, so they always exist. JSON therefore always writes them as
  // objects, even when they were never filled.
  PROTO_NESTED(TDate, date, Fdate)
  PROTO_NESTED(TTime, time, Ftime)

 private:
  TDate Fdate;
  TTime Ftime;
};

// A non-negative amount: whole currency units and hundredths.
class TMoney final : public TProtoMessage<TMoney> {
 public:
  static constexpr const char kClassName[] = "TMoney";
  template <class F>
  static constexpr void Fields(F& f) {
    // An amount of 12.50 is bills 12 and coins 50. Nothing here carries coins of 100 or more over
    // into bills.
    f.Field(1, "bills", UInt64, Required, &TMoney::Fbills);
    f.Field(2, "coins", UInt32, Required, &TMoney::Fcoins);
  }
  PROTO_PROPERTY(uint64_t, bills, Fbills)
  PROTO_PROPERTY(uint32_t, coins, Fcoins)

 private:
  uint64_t Fbills = 0;
  uint32_t Fcoins = 0;
};

class TTicketAdInfo final : public TProtoMessage<TTicketAdInfo> {
 public:
  static constexpr const char kClassName[] = "TTicketAdInfo";
  template <class F>
  static constexpr void Fields(F& f) {
    // Enum fields are written to JSON as their ordinal. For example, TICKET_AD_POS appears as 2.
    f.Field(1, "type",    Enum,   Required, &TTicketAdInfo::Ftype);
    f.Field(2, "version", UInt64, Required, &TTicketAdInfo::Fversion);
  }
  // The accessor reads the single stored byte back as TTicketAdTypeEnum, and its setter stores the
  // value into that byte.
  PROTO_ENUM(TTicketAdTypeEnum, type, Ftype)
  PROTO_PROPERTY(uint64_t, version, Fversion)

 private:
  uint8_t Ftype = 0;
  uint64_t Fversion = 0;
};

class TTicketAd final : public TProtoMessage<TTicketAd> {
 public:
  static constexpr const char kClassName[] = "TTicketAd";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "info", Message, Required, &TTicketAd::Finfo);
    f.Field(2, "text", String,  Required, &TTicketAd::Ftext);
  }
  PROTO_NESTED(TTicketAdInfo, info, Finfo)
  PROTO_STRING(text, Ftext)

 private:
  TTicketAdInfo Finfo;
  std::string Ftext;
};

class TKeyValuePair final : public TProtoMessage<TKeyValuePair> {
 public:
  static constexpr const char kClassName[] = "TKeyValuePair";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "key",   String, Required, &TKeyValuePair::Fkey);
    // The key and the accessor are both spelled Value, and that is the JSON key written. Reading
    // also accepts "value", because keys are matched ignoring ASCII case.
    f.Field(2, "Value", String, Optional, &TKeyValuePair::Fvalue);
  }
  PROTO_STRING(key, Fkey)
  PROTO_STRING(Value, Fvalue)

 private:
  std::string Fkey;
  std::string Fvalue;
};

// The cash-desk operator who performs an operation.
class TOperator final : public TProtoMessage<TOperator> {
 public:
  static constexpr const char kClassName[] = "TOperator";
  template <class F>
  static constexpr void Fields(F& f) {
    // The code is required and the name is optional. JSON writes both whatever their presence
    // flags say.
    f.Field(1, "code", UInt32, Required, &TOperator::Fcode);
    f.Field(2, "name", String, Optional, &TOperator::Fname);
  }
  PROTO_PROPERTY(uint32_t, code, Fcode)
  PROTO_STRING(name, Fname)

 private:
  uint32_t Fcode = 0;
  std::string Fname;
};

}  // namespace common
}  // namespace proto
