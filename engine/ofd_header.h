// The operator link's frame header record. It belongs with the shared
// records of foundation/uTypes.h; until that header is in the tree the link
// declares the same record here.
#ifndef BREVANTO_ENGINE_OFD_HEADER_H_
#define BREVANTO_ENGINE_OFD_HEADER_H_

#if __has_include("foundation/uTypes.h")
#include "foundation/uTypes.h"
#else
#include <cstdint>

// Fixed header of every message on the operator link (18 bytes on the wire).
struct THeader {
  std::uint16_t AppCode = 0;
  std::uint16_t Version = 0;
  std::uint32_t Size = 0;
  std::uint32_t ID = 0;
  std::uint32_t token = 0;
  std::uint16_t ReqNum = 0;
};
#endif

#endif  // BREVANTO_ENGINE_OFD_HEADER_H_
