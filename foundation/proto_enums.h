// Protocol enumerations that the API records share with the protocol
// messages. One byte each; the value is the ordinal.
#pragma once

#include <cstdint>

namespace proto {
namespace common {

enum TOperationTypeEnum : uint8_t {
  OPERATION_BUY = 0,
  OPERATION_BUY_RETURN = 1,
  OPERATION_SELL = 2,
  OPERATION_SELL_RETURN = 3,
};

enum TPaymentTypeEnum : uint8_t {
  PAYMENT_CASH = 0,
  PAYMENT_CARD = 1,
  PAYMENT_CREDIT = 2,
  PAYMENT_TARE = 3,
  PAYMENT_MOBILE = 4,
};

enum TDomainTypeEnum : uint8_t {
  DOMAIN_TRADING = 0,
  DOMAIN_SERVICES = 1,
  DOMAIN_GASOIL = 2,
  DOMAIN_HOTELS = 3,
  DOMAIN_TAXI = 4,
  DOMAIN_PARKING = 5,
};

}  // namespace common

namespace ticket {

enum TItemTypeEnum : uint8_t {
  item_type_unset = 0,
  ITEM_TYPE_COMMODITY = 1,
  ITEM_TYPE_STORNO_COMMODITY = 2,
  ITEM_TYPE_MARKUP = 3,
  ITEM_TYPE_STORNO_MARKUP = 4,
  ITEM_TYPE_DISCOUNT = 5,
  ITEM_TYPE_STORNO_DISCOUNT = 6,
};

}  // namespace ticket

namespace report {

enum TMoneyPlacementEnum : uint8_t {
  MONEY_PLACEMENT_DEPOSIT = 0,
  MONEY_PLACEMENT_WITHDRAWAL = 1,
};

enum TReportTypeEnum : uint8_t {
  REPORT_Z = 0,
  REPORT_X = 1,
  REPORT_SECTIONS = 2,
  REPORT_OPERATORS = 3,
};

}  // namespace report
}  // namespace proto
