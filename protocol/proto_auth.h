// Unit proto.auth: the operator's login at the fiscal data operator and its
// answer with the outcome, the operator's code and name and roles. The
// service's own operators are local and never use it; an answer that carries
// it is decoded and otherwise left alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/proto_base.h"
#include "protocol/proto_common.h"

namespace proto {
namespace auth {

using common::TUserRoleEnum;

enum TResultTypeEnum : uint8_t {
  RESULT_TYPE_OK = 0,
  RESULT_TYPE_INVALID_LOGIN_PASSWORD = 1,
};

class TAuthRequest final : public TProtoMessage<TAuthRequest> {
 public:
  static constexpr const char kClassName[] = "TAuthRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "login",    String, Required, &TAuthRequest::Flogin);
    f.Field(2, "password", String, Required, &TAuthRequest::Fpassword);
  }
  PROTO_STRING(login, Flogin)
  PROTO_STRING(password, Fpassword)

 private:
  std::string Flogin;
  std::string Fpassword;
};

// The roles are one byte each (TUserRoleEnum), written one occurrence per
// role; a packed occurrence from the peer is read as its values.
class TAuthResponse final : public TProtoMessage<TAuthResponse> {
 public:
  static constexpr const char kClassName[] = "TAuthResponse";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "result",        Enum,     Required, &TAuthResponse::Fresult);
    f.Field(2, "operator_code", UInt32,   Optional, &TAuthResponse::Foperator_code);
    f.Field(3, "operator_name", String,   Optional, &TAuthResponse::Foperator_name);
    f.Field(4, "rolesList",     EnumList, Repeated, &TAuthResponse::FrolesList);
  }
  PROTO_ENUM(TResultTypeEnum, result, Fresult)
  PROTO_PROPERTY(uint32_t, operator_code, Foperator_code)
  PROTO_STRING(operator_name, Foperator_name)
  PROTO_NESTED(std::vector<uint8_t>, rolesList, FrolesList)

 private:
  uint8_t Fresult = 0;
  uint32_t Foperator_code = 0;
  std::string Foperator_name;
  std::vector<uint8_t> FrolesList;
};

}  // namespace auth
}  // namespace proto
