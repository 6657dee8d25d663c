// Hex helpers for byte-exact protocol tests.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace prototest {

// "0A 07 08" -> bytes; spaces are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Digits give 0 to 9, and letters, in either case, give 10 onward.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
    // Each byte takes two digits: the first waits in hi until the second arrives, so a trailing
    // single digit produces no byte.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// bytes -> "0A 07 08"
inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    // A space goes before every byte but the first, so the text has no leading or trailing space.
    if (!out.empty()) out.push_back(' ');
    // buf holds two hex digits plus the terminator; %02X writes 7 as 07, in upper case.
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

template <class M>
std::string HexOf(const M& msg) {
  return Hex(msg.SaveToString());
}

}  // namespace prototest
