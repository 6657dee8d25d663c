/*
 * Turns a text into a QR module matrix with libqrencode. Encode runs ChooseMode to pick the data
 * mode, then FilterContent to produce the bytes for that mode, then BuildSymbol, which feeds those
 * bytes to the library as one segment and copies each module's dark bit. The anonymous helpers map
 * the enums to library constants, check whether data fits a mode, and convert UTF-8 to ISO-8859-1.
 * The two deleters let unique_ptr free the library's input and code objects on every throw path.
 */
#include "service/qr_encoder.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Frees the library input when BuildSymbol throws after creating it.
struct QRinputDeleter {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct QRcodeDeleter {
  void operator()(QRcode* p) const { QRcode_free(p); }
};

// Byte, and any value the switch does not list, maps to QR_MODE_8.
QRencodeMode LibraryMode(TQRMode Mode) {
  switch (Mode) {
    case TQRMode::Numeric: return QR_MODE_NUM;
    case TQRMode::Alphanumeric: return QR_MODE_AN;
    case TQRMode::Byte: break;
  }
  return QR_MODE_8;
}

QRecLevel LibraryLevel(TQRErrorLevel Level) {
  switch (Level) {
    case TQRErrorLevel::L: return QR_ECLEVEL_L;
    case TQRErrorLevel::M: return QR_ECLEVEL_M;
    case TQRErrorLevel::Q: return QR_ECLEVEL_Q;
    case TQRErrorLevel::H: return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_L;
}

// An empty text fits neither narrow mode, because IsNumeric and IsAlphanumeric return false on it,
// so BuildSymbol stores it as Byte.
bool FitsMode(const std::string& Data, TQRMode Mode) {
  switch (Mode) {
    case TQRMode::Numeric: return TQRTextEncoder::IsNumeric(Data);
    case TQRMode::Alphanumeric: return TQRTextEncoder::IsAlphanumeric(Data);
    case TQRMode::Byte: break;
  }
  return true;
}

// UTF-8 text as ISO-8859-1 bytes. A code point above U+00FF, and every byte
// of a malformed sequence, becomes '?', so the result never holds bytes that
// a reader would show as some other character.
std::string ToLatin1(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  size_t i = 0;
  const size_t n = Text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(Text[i]);
    if (b < 0x80) {
      Out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte sets the sequence length. A stray continuation byte (0x80-0xBF) or a byte of
    // 0xF8 or above leaves len at 0, and the byte becomes '?'.
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    }
    // A sequence cut off by the end of the text fails here.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(Text[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
      } else {
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is 'é'.
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    // An overlong form (a code point written in more bytes than it needs)
    // would pass a character, even a NUL, through a filter that never saw it.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by len (2..4) and is only read when ok holds, so len is never 0 here. C0
    // 80 decodes to 0, below 0x80, and is refused.
    if (ok && cp < kLeast[len]) ok = false;
    if (!ok) {
      Out += '?';
      ++i;
      continue;
    }
    // A valid code point above U+00FF, such as E2 82 AC (U+20AC), consumes its full length and
    // becomes a single '?'.
    Out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return Out;
}

}  // namespace

bool TQRTextEncoder::IsNumeric(const std::string& Text) {
  if (Text.empty()) return false;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool TQRTextEncoder::IsAlphanumeric(const std::string& Text) {
  if (Text.empty()) return false;
  for (char c : Text) {
    // The NUL check is needed because strchr also matches the terminator. Lowercase letters fail,
    // so "Hello" is stored in Byte mode.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                    (c != '\0' && std::strchr(" $%*+-./:", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

TQRMode TQRTextEncoder::ChooseMode(const std::string& Content,
                                   TQREncoding Encoding) {
  // Under Auto, "0123" becomes Numeric, "HELLO 123" becomes Alphanumeric and "Hello" becomes Byte.
  switch (Encoding) {
    case TQREncoding::Auto:
      if (IsNumeric(Content)) return TQRMode::Numeric;
      if (IsAlphanumeric(Content)) return TQRMode::Alphanumeric;
      return TQRMode::Byte;
    case TQREncoding::Numeric:
      return IsNumeric(Content) ? TQRMode::Numeric : TQRMode::Byte;
    case TQREncoding::Alphanumeric:
      return IsAlphanumeric(Content) ? TQRMode::Alphanumeric : TQRMode::Byte;
    case TQREncoding::Latin1:
    case TQREncoding::Utf8:
    case TQREncoding::Utf8WithBom:
    case TQREncoding::Url:
      break;
  }
  return TQRMode::Byte;
}

std::string TQRTextEncoder::FilterContent(const std::string& Content,
                                          TQRMode Mode, TQREncoding Encoding) {
  // Numeric and alphanumeric modes hold ASCII only: the text is stored as is.
  if (Mode != TQRMode::Byte) return Content;
  // Only Latin1, which converts the text, and Utf8WithBom, which prefixes EF BB BF, change the
  // bytes. Every other option passes the content through unchanged.
  switch (Encoding) {
    case TQREncoding::Latin1:
      return ToLatin1(Content);
    case TQREncoding::Utf8WithBom:
      return "\xEF\xBB\xBF" + Content;
    case TQREncoding::Auto:
    case TQREncoding::Numeric:
    case TQREncoding::Alphanumeric:
    case TQREncoding::Utf8:
    case TQREncoding::Url:
      break;
  }
  return Content;
}

TQRSymbol TQRTextEncoder::BuildSymbol(const std::string& Data, TQRMode Mode,
                                      TQRErrorLevel Level) {
  // The fit is checked again because an overriding ChooseMode may pick a mode the data does not
  // fit.
  if (!FitsMode(Data, Mode)) Mode = TQRMode::Byte;

  // Version 0 asks the library for the smallest version that holds the data.
  std::unique_ptr<QRinput, QRinputDeleter> input(
      QRinput_new2(0, LibraryLevel(Level)));
  // A null input from QRinput_new2 is reported as lack of memory.
  if (!input) throw EQREncodeError("QR encoder: out of memory");
  // An empty text gives a symbol with no data segment at all.
  if (!Data.empty() &&
      QRinput_append(input.get(), LibraryMode(Mode),
                     static_cast<int>(Data.size()),
                     reinterpret_cast<const unsigned char*>(Data.data())) != 0) {
    throw EQREncodeError("QR encoder: the text cannot be stored in the mode");
  }

  // Cleared so that an ERANGE left over from earlier is not taken as the library's "input too
  // large" report.
  errno = 0;
  std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeInput(input.get()));
  if (!code) {
    if (errno == ERANGE) {
      throw EQREncodeError("QR encoder: the text is too long for a QR symbol");
    }
    throw EQREncodeError("QR encoder: the symbol could not be built");
  }

  TQRSymbol Symbol;
  Symbol.Version = code->version;
  Symbol.Width = code->width;
  Symbol.Mode = Mode;
  // Width squared modules: version 1 is 21 wide, giving 441.
  const size_t count =
      static_cast<size_t>(code->width) * static_cast<size_t>(code->width);
  Symbol.Modules.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // The library keeps other flags in the upper bits of each module byte; bit 0 alone means dark.
    Symbol.Modules[i] = code->data[i] & 1;
  }
  return Symbol;
}

TQRSymbol TQRTextEncoder::Encode(const std::string& Content,
                                 TQREncoding Encoding, TQRErrorLevel Level) {
  // FilterContent depends on the chosen mode, so this order is required.
  const TQRMode Mode = ChooseMode(Content, Encoding);
  const std::string Data = FilterContent(Content, Mode, Encoding);
  return BuildSymbol(Data, Mode, Level);
}
