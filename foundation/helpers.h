// Small helpers used across subsystems: MD5 in hex, tolerant comparison of
// amounts, searches in arrays, the platform list.
#ifndef BREVANTO_FOUNDATION_HELPERS_H_
#define BREVANTO_FOUNDATION_HELPERS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// MD5 of `text` (UTF-8) taken as 7-bit ASCII: every character outside ASCII
// becomes one '?' before hashing (two for a character beyond U+FFFF, which
// UTF-16 text holds as two; an invalid UTF-8 byte gives one).
// 32 upper-case hexadecimal digits.
std::string MD5Hex(const std::string& text);

// Compares A with B within eps = max(1e-12, 1e-12 * min(|A|, |B|)) and
// returns true when the outcome agrees with at least one operator: '<'
// (A below B), '=' (equal within eps), '>' (A above B). Other characters
// never agree; an empty list gives false.
bool CompareByOperator(std::initializer_list<char> operators, double A, double B);
bool CompareByOperator(const std::vector<char>& operators, double A, double B);
// -1, 0 or 1 by the tolerant comparison above.
int CompareAmounts(double A, double B);

// `c` with the letters A to Z made lower case; every other byte as it is.
// Inline: name scans call it for every character.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The value of the hexadecimal digit `c` (either letter case), or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
// Whether `a` and `b` are the same text when the letters A to Z are taken as
// a to z (names of headers, drivers, operations: never language text).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, by the same comparison.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// Index of the last element at or after `start_index` equal to `value`
// (ignoring the case of ASCII letters when not case-sensitive); -1 when none
// is or when `start_index` lies outside the array.
int IndexOfString(const std::string& value, const std::vector<std::string>& array, bool case_sensitive = true,
                  int start_index = 0);
bool StringInArray(const std::string& value, const std::vector<std::string>& array, bool case_sensitive = true,
                   int start_index = 0);
int IndexOfInt64(int64_t value, const std::vector<int64_t>& array, int start_index = 0);
bool Int64InArray(int64_t value, const std::vector<int64_t>& array);

// Gives the allocator's free memory back to the system (malloc_trim). Does
// nothing under AddressSanitizer or ThreadSanitizer, whose allocator is not
// the C library's: the library's own heaps then hold nothing to give back,
// and trimming them from several threads at once has crashed there.
void GiveFreeMemoryBack();

enum PlatformVersionInt : uint8_t { pvAndroid, pvAndroid64, pvIOS, pvMACOS, pvMSWINDOWS, pvLINUX };

// Names of the platforms in the order of PlatformVersionInt.
extern const char* const PlatformNames[6];
// The platforms this build runs on: pvLINUX.
std::vector<PlatformVersionInt> GetPlatforms();
// Their names, or {"UNKNOWN"} when the list is empty.
std::vector<std::string> GetPlatformNames();

#endif  // BREVANTO_FOUNDATION_HELPERS_H_
