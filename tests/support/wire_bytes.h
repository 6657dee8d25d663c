// Protocol Buffers wire bytes written by hand, for tests and benchmarks that
// need answers no message class would encode (hostile or malformed ones).
#ifndef BREVANTO_TESTS_SUPPORT_WIRE_BYTES_H_
#define BREVANTO_TESTS_SUPPORT_WIRE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace wire_bytes {

inline std::string Varint(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s.push_back(static_cast<char>(v | 0x80));
  s.push_back(static_cast<char>(v));
  return s;
}

// A length-delimited field: tag, length, body.
inline std::string Field(uint32_t tag, const std::string& body) {
  return Varint(tag) + Varint(body.size()) + body;
}

// `element` repeated to about `size` bytes.
inline std::string Repeat(const std::string& element, size_t size) {
  std::string s;
  s.reserve(size);
  while (s.size() + element.size() <= size) s += element;
  return s;
}

}  // namespace wire_bytes

#endif  // BREVANTO_TESTS_SUPPORT_WIRE_BYTES_H_
