// How often a text occurs in another (log lines in tests), overlaps counted.
#pragma once

#include <cstddef>
#include <string>

inline std::size_t CountOccurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}
