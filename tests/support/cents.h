// Amounts in tests, written as whole hundredths: Cents(1250) is 12.50.
#pragma once

#include <cstdint>

#include "foundation/money.h"

inline TMoneyValue Cents(int64_t hundredths) { return TMoneyValue::FromHundredths(hundredths); }
