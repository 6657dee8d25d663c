// Unit proto.common.lists: reading and writing of a repeated message field
// that a message holds in a public array (std::vector of owned elements).
// The message walkers use the same code for every array field; these are the
// forms to call by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/proto_base.h"

namespace proto {
namespace common {
namespace lists {

// Reads one element when the tag read last is this field with wire type 2,
// and appends it once it decoded; a failing element raises and leaves the
// array as it was. Answers False (consuming nothing) for any other tag.
template <class T>
bool ReadMessageList(TProtoBufInput& ProtoBuf, int32_t FieldNumber, std::vector<T>& List) {
  if (ProtoBuf.LastTag() != MakeTag(FieldNumber, WIRETYPE_LENGTH_DELIMITED)) return false;
  detail::DecodeElement(ProtoBuf, List);
  return true;
}

// Writes every element, in order, as one occurrence of the field.
template <class T>
void WriteMessageList(TProtoBufOutput& ProtoBuf, int32_t FieldNumber, const std::vector<T>& List) {
  for (const T& item : List) detail::EncodeNested(ProtoBuf, FieldNumber, item);
}

}  // namespace lists
}  // namespace common
}  // namespace proto
