// libFuzzer target for the protocol codec: arbitrary bytes go to the request
// and response envelope decoders. Whatever decodes is encoded again, decoded
// from those bytes and encoded once more: the second encoding must equal the
// first (unknown fields, zero tags and packed role lists settle after one
// pass). Errors of the input are exceptions and are fine; a crash, leak,
// hang or a re-encoding that fails or differs is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "protocol/proto_message.h"

namespace {

template <class M>
void RoundTrip(std::string_view input) {
  M msg;
  try {
    msg.LoadFromString(input);
  } catch (const proto::EPBInputException&) {
    return;
  } catch (const proto::EStreamError&) {
    return;
  }
  // A message that decoded has every required field it needs.
  const std::string first = msg.SaveToString();
  M again;
  again.LoadFromString(first);
  if (again.SaveToString() != first) std::abort();
  M copy;
  copy.Assign(again);
  try {
    (void)ToJSONText(copy);
  } catch (const std::exception&) {
    // The JSON writer may refuse text that is not UTF-8; that is its call.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<proto::message::TRequest>(input);
  RoundTrip<proto::message::TResponse>(input);
  return 0;
}
