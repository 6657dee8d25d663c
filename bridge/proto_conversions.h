// Conversions between the protocol's date-time and money messages and the
// values the service computes with (local date-times, money in whole
// hundredths). Every date and amount that enters or leaves a protocol
// message goes through these; every field they set is marked present.
#pragma once

#include "foundation/datetime.h"
#include "foundation/money.h"
#include "protocol/proto_common.h"

// Fills the six fields of `message` from `value`, milliseconds dropped. The
// date-time 0 (never set) gives six zero fields, present all the same.
void DateTimeToProtoDateTime(proto::common::TDateTime& message, TDateTime value);

// The date-time of the message's fields, 0 when year, month or day is 0.
// Presence flags are not consulted. An impossible date or time (month 13,
// hour 24) raises std::invalid_argument.
TDateTime ProtoDateTimeToDateTime(const proto::common::TDateTime& message);

// Fills bills and coins from a non-negative amount. Coins are the fraction's
// hundredths, truncated when `TruncateCoins` (tax sums) and otherwise rounded
// half to even; a result of 100 coins is carried into the bills. Truncation
// first adds a millionth of a hundredth, so an amount whose nearest double
// lies just below its cents (12.34) keeps them. A negative amount, NaN, an
// infinity or an amount of 2^64 or more raises EBrevantoException with
// rcMoneyValueIsNegative and leaves the message untouched.
void DoubleToProtoMoney(proto::common::TMoney& message, bool TruncateCoins, double value);

// bills + coins / 100, negated when `Negate`. Presence flags are not
// consulted.
double ProtoMoneyToDouble(const proto::common::TMoney& message, bool Negate);

// Fills bills and coins from a non-negative amount, exactly: bills are the
// whole units, coins the hundredths below them. A negative amount raises
// EBrevantoException with rcMoneyValueIsNegative and leaves the
// message untouched.
void MoneyToProtoMoney(proto::common::TMoney& message, TMoneyValue value);

// bills * 100 + coins hundredths, exactly (coins of 100 or more, which only
// another program could send, count as the hundredths they are). Presence
// flags are not consulted. An amount beyond the money range raises
// EBrevantoException with rcInvalidFields.
TMoneyValue ProtoMoneyToMoney(const proto::common::TMoney& message);
