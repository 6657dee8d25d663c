// The close of a shift that has been open for a day, made before the next
// receipt. It belongs with the shift close of the reports: until that is
// wired in here, the long shift is only logged and the receipt goes on in
// it (the result is not one that reopens the shift).
#include "engine/uKKM.h"

TResultRecord TKKMObject::CloseLongShift(const TKKMOperator& /*KKMOperator*/) {
  TResultRecord result;
  result.ResultCode = rcUnknownResult;
  result.ResultText = "shift close unavailable";
  return result;
}
