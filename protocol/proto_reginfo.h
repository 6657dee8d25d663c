// Unit proto.reginfo: the registration data that the operator keeps for a
// cash register, its point of sale and its organisation. No field is
// required, so every combination of present fields is valid; the service
// only decodes these and copies them along (the register's stored copy, the
// part it reports back with every service payload).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/proto_base.h"

namespace proto {
namespace reginfo {

class TKkmRegInfo final : public TProtoMessage<TKkmRegInfo> {
 public:
  static constexpr const char kClassName[] = "TKkmRegInfo";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "point_of_payment_number", String, Optional, &TKkmRegInfo::Fpoint_of_payment_number);
    f.Field(2, "terminal_number",         String, Optional, &TKkmRegInfo::Fterminal_number);
    f.Field(3, "fns_kkm_id",              String, Optional, &TKkmRegInfo::Ffns_kkm_id);
    f.Field(4, "serial_number",           String, Optional, &TKkmRegInfo::Fserial_number);
    f.Field(5, "kkm_id",                  String, Optional, &TKkmRegInfo::Fkkm_id);
  }
  PROTO_STRING(point_of_payment_number, Fpoint_of_payment_number)
  PROTO_STRING(terminal_number, Fterminal_number)
  PROTO_STRING(fns_kkm_id, Ffns_kkm_id)
  PROTO_STRING(serial_number, Fserial_number)
  PROTO_STRING(kkm_id, Fkkm_id)

 private:
  std::string Fpoint_of_payment_number;
  std::string Fterminal_number;
  std::string Ffns_kkm_id;
  std::string Fserial_number;
  std::string Fkkm_id;
};

class TPosRegInfo final : public TProtoMessage<TPosRegInfo> {
 public:
  static constexpr const char kClassName[] = "TPosRegInfo";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "title",   String, Optional, &TPosRegInfo::Ftitle);
    f.Field(2, "address", String, Optional, &TPosRegInfo::Faddress);
  }
  PROTO_STRING(title, Ftitle)
  PROTO_STRING(address, Faddress)

 private:
  std::string Ftitle;
  std::string Faddress;
};

class TOrgRegInfo final : public TProtoMessage<TOrgRegInfo> {
 public:
  static constexpr const char kClassName[] = "TOrgRegInfo";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "title",         String, Optional, &TOrgRegInfo::Ftitle);
    f.Field(2, "address",       String, Optional, &TOrgRegInfo::Faddress);
    f.Field(3, "inn",           String, Optional, &TOrgRegInfo::Finn);
    f.Field(4, "taxation_type", UInt32, Optional, &TOrgRegInfo::Ftaxation_type);
    f.Field(5, "okved",         String, Optional, &TOrgRegInfo::Fokved);
    f.Field(6, "tenantId",      Int32,  Optional, &TOrgRegInfo::FtenantId);
  }
  PROTO_STRING(title, Ftitle)
  PROTO_STRING(address, Faddress)
  PROTO_STRING(inn, Finn)
  PROTO_PROPERTY(uint32_t, taxation_type, Ftaxation_type)
  PROTO_STRING(okved, Fokved)
  PROTO_PROPERTY(int32_t, tenantId, FtenantId)

 private:
  std::string Ftitle;
  std::string Faddress;
  std::string Finn;
  uint32_t Ftaxation_type = 0;
  std::string Fokved;
  int32_t FtenantId = 0;
};

}  // namespace reginfo
}  // namespace proto
