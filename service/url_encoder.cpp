/*
 * Percent-encodes links and plugs that encoding into the QR text encoder. ChooseMode and
 * FilterContent both run URLEncode. URLEncode looks each byte up in a table of safe characters
 * that is built once, on first use.
 */
#include "service/url_encoder.h"

#include <array>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

struct SafeTable {
  std::array<bool, 256> Safe{};
  SafeTable() {
    for (int c = '0'; c <= '9'; ++c) Safe[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) Safe[static_cast<size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) Safe[static_cast<size_t>(c)] = true;
    for (const char* p = "!#$&'()*+,-./:;=?@_~"; *p != '\0'; ++p) {
      Safe[static_cast<unsigned char>(*p)] = true;
    }
  }
};

// Function-local static: the table is built on the first call, and since C++11 that construction
// is thread-safe.
const SafeTable& Table() {
  static const SafeTable table;
  return table;
}

}  // namespace

std::string TURLEncoder::URLEncode(const std::string& Text) {
  // The prefix ends with the colon of the first "://"; the rest starts with
  // the two slashes. Later "://" pass through: ':' and '/' are safe anyway.
  const size_t sep = Text.find("://");
  const size_t restStart = sep == std::string::npos ? 0 : sep + 1;

  const auto& safe = Table().Safe;
  std::string Out;
  // Worst case: every byte of the rest becomes three characters.
  Out.reserve(restStart + 3 * (Text.size() - restStart));
  Out.append(Text, 0, restStart);
  for (size_t i = restStart; i < Text.size(); ++i) {
    const auto b = static_cast<unsigned char>(Text[i]);
    if (safe[b]) {
      Out += static_cast<char>(b);
    } else if (b == ' ') {
      Out += '+';
    } else {
      // The high nibble comes first, then the low: byte 0xE9 gives '%', 'E', '9'.
      Out += '%';
      Out += kHexDigits[b >> 4];
      Out += kHexDigits[b & 0x0F];
    }
  }
  return Out;
}

TQRMode TURLEncoder::ChooseMode(const std::string& Content,
                                TQREncoding Encoding) {
  // The mode is judged on the encoded text, which can be up to three times longer than Content.
  return TQRTextEncoder::ChooseMode(URLEncode(Content), Encoding);
}

std::string TURLEncoder::FilterContent(const std::string& Content, TQRMode Mode,
                                       TQREncoding Encoding) {
  if (Encoding == TQREncoding::Url) return URLEncode(Content);
  return TQRTextEncoder::FilterContent(Content, Mode, Encoding);
}
