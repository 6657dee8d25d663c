// Reading UTF-8 text one well-formed sequence at a time.
#ifndef BREVANTO_FOUNDATION_UTF8_H_
#define BREVANTO_FOUNDATION_UTF8_H_

#include <cstddef>
#include <string_view>

// Decodes the UTF-8 sequence that starts at s[i] (a byte of 0x80 or more).
// Returns its length (2 to 4) with the code point in *cp, or 0 when the
// bytes there are no well-formed sequence: overlong forms, encoded
// surrogates, values above U+10FFFF and cut sequences included (*cp is then
// left as it was). Inline: the JSON writer calls it for every character
// beyond ASCII.
inline std::size_t DecodeUTF8Sequence(std::string_view s, std::size_t i, unsigned* cp) {
  auto is_cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char c0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left < 2 || !is_cont(static_cast<unsigned char>(s[i + 1]))) return 0;
    *cp = ((c0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    const unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
    if (!is_cont(c1) || !is_cont(c2)) return 0;
    if (c0 == 0xE0 && c1 < 0xA0) return 0;
    if (c0 == 0xED && c1 >= 0xA0) return 0;
    *cp = ((c0 & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    const unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
    const unsigned char c3 = static_cast<unsigned char>(s[i + 3]);
    if (!is_cont(c1) || !is_cont(c2) || !is_cont(c3)) return 0;
    if (c0 == 0xF0 && c1 < 0x90) return 0;
    if (c0 == 0xF4 && c1 >= 0x90) return 0;
    *cp = ((c0 & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((c2 & 0x3Fu) << 6) | (c3 & 0x3Fu);
    return 4;
  }
  return 0;
}

#endif  // BREVANTO_FOUNDATION_UTF8_H_
