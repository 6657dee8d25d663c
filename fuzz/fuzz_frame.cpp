// Answer frames as the operator link reads them: header decode, the Size
// checks, the payload extraction and the decoding of the payload as an answer
// envelope (within the link's decoding budget) must never crash, over-read or
// allocate for a Size they reject, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "engine/ofd_link.h"
#include "protocol/proto_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ofd::TAnswerFrame answer = ofd::ParseAnswerFrame(data, size);
    // What was accepted is consistent with its header.
    if (answer.header.Size < ofd::kHeaderSize || answer.header.Size > ofd::kMaxFrameSize ||
        answer.payload.size() != answer.header.Size - ofd::kHeaderSize) {
      std::abort();
    }
    // Re-encoding the header gives back the bytes it came from.
    const auto bytes = ofd::EncodeHeader(answer.header);
    for (std::size_t i = 0; i < ofd::kHeaderSize; ++i) {
      if (bytes[i] != data[i]) std::abort();
    }
    // The register decodes the payload within the budget of its size and
    // goes on with whatever was read when decoding fails.
    proto::message::TResponse response;
    try {
      response.LoadFromString(
          std::string_view(reinterpret_cast<const char*>(answer.payload.data()), answer.payload.size()),
          proto::TDecodeBudget::ForInput(answer.payload.size()));
    } catch (const std::exception&) {
    }
  } catch (const ofd::ELinkError&) {
    // A rejected frame is a link failure, nothing more.
  }
  return 0;
}
