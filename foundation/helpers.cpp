/*
 * Shared helpers: an MD5 digest taken over an ASCII-reduced copy of the text, tolerant comparison
 * of amounts, searches in string and integer arrays, matching that ignores ASCII case, the
 * platform list, and a call that trims the C heap. Before hashing, each non-ASCII character is
 * replaced with '?', so the digest depends on how many such characters the text holds, not on
 * their bytes.
 */
#include "foundation/helpers.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "foundation/sanitizers.h"

namespace {

// Length of the UTF-8 sequence starting at `p`, or 0 when it is not valid.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t left) {
  // Lead bytes C2 to DF open two-byte sequences, E0 to EF three-byte ones and F0 to F4 four-byte
  // ones; ASCII bytes, stray continuation bytes, C0, C1 and F5 and above give 0.
  const unsigned char c = p[0];
  std::size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text also counts as invalid.
  if (left < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The text with every non-ASCII character replaced by '?'.
std::string ToAscii(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // Example: "é" (C3 A9) becomes one '?', a four-byte emoji becomes two, and a lone 0x80 byte
    // becomes one '?' while the scan advances a single byte.
    const std::size_t len = Utf8SequenceLength(p, left);
    // A character beyond the 16-bit range counts as two characters (a
    // surrogate pair in UTF-16 text), as the digest of such text always had.
    out.append(len == 4 ? 2 : 1, '?');
    const std::size_t step = len == 0 ? 1 : len;
    p += step;
    left -= step;
  }
  return out;
}

// The amounts are compared once and the operators are read as alternatives, so {'<', '='} means A
// is at most B.
template <typename Range>
bool CompareByOperatorImpl(const Range& operators, double A, double B) {
  const int cmp = CompareAmounts(A, B);
  for (char op : operators) {
    if ((op == '<' && cmp < 0) || (op == '=' && cmp == 0) || (op == '>' && cmp > 0)) return true;
  }
  return false;
}

}  // namespace

std::string MD5Hex(const std::string& text) {
  const std::string ascii = ToAscii(text);
  // The unique_ptr frees the context even when the throw below leaves early.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ascii.data(), ascii.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high nibble comes first: a digest byte 0xA5 gives "A5", and MD5's 16 bytes give 32
    // digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

int CompareAmounts(double A, double B) {
  // Example: A = 1000000 and B = 1000000.0000001 give eps = 1e-6 and a difference of 1e-7, so the
  // result is 0; near zero the 1e-12 floor applies.
  const double eps = std::max(1e-12, 1e-12 * std::min(std::fabs(A), std::fabs(B)));
  if (std::fabs(A - B) <= eps) return 0;
  return A < B ? -1 : 1;
}

bool CompareByOperator(std::initializer_list<char> operators, double A, double B) {
  return CompareByOperatorImpl(operators, A, B);
}

bool CompareByOperator(const std::vector<char>& operators, double A, double B) {
  return CompareByOperatorImpl(operators, A, B);
}

int IndexOfString(const std::string& value, const std::vector<std::string>& array, bool case_sensitive,
                  int start_index) {
  if (start_index < 0 || static_cast<std::size_t>(start_index) >= array.size()) return -1;
  int found = -1;
  // The loop never breaks, so a later match overwrites an earlier one: searching {"a", "b", "a"}
  // for "a" gives 2.
  for (std::size_t i = static_cast<std::size_t>(start_index); i < array.size(); ++i) {
    if (case_sensitive ? array[i] == value : EqualsIgnoringAsciiCase(array[i], value)) {
      found = static_cast<int>(i);
    }
  }
  return found;
}

bool StringInArray(const std::string& value, const std::vector<std::string>& array, bool case_sensitive,
                   int start_index) {
  return IndexOfString(value, array, case_sensitive, start_index) != -1;
}

int IndexOfInt64(int64_t value, const std::vector<int64_t>& array, int start_index) {
  if (start_index < 0 || static_cast<std::size_t>(start_index) >= array.size()) return -1;
  int found = -1;
  for (std::size_t i = static_cast<std::size_t>(start_index); i < array.size(); ++i) {
    if (array[i] == value) found = static_cast<int>(i);
  }
  return found;
}

bool Int64InArray(int64_t value, const std::vector<int64_t>& array) { return IndexOfInt64(value, array, 0) != -1; }

// The array is indexed by the PlatformVersionInt value, so pvLINUX (5) reads "LINUX".
const char* const PlatformNames[6] = {"ANDROID", "ANDROID64", "IOS", "MACOS", "MSWINDOWS", "LINUX"};

std::vector<PlatformVersionInt> GetPlatforms() { return {pvLINUX}; }

std::vector<std::string> GetPlatformNames() {
  std::vector<std::string> names;
  for (PlatformVersionInt p : GetPlatforms()) names.emplace_back(PlatformNames[p]);
  if (names.empty()) names.emplace_back("UNKNOWN");
  return names;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Checking the sizes first turns the prefix check into a comparison of the whole text.
  return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

void GiveFreeMemoryBack() {
#if !BREVANTO_UNDER_ASAN && !BREVANTO_UNDER_TSAN
  // The argument 0 keeps no spare memory at the top of the heap.
  malloc_trim(0);
#endif
}
