// QR text encoder: turns a text into a QR symbol on libqrencode.
//
// Encoding a text runs three steps, each a virtual operation so that a
// derived encoder can replace it:
//   1. ChooseMode:    which QR data mode (numeric, alphanumeric, byte) the
//                     text is stored in, given the caller's encoding option;
//   2. FilterContent: the bytes the symbol carries, given the chosen mode;
//   3. BuildSymbol:   the module matrix for those bytes.
// Encode() drives the three in that order.
#ifndef BREVANTO_SERVICE_QR_ENCODER_H_
#define BREVANTO_SERVICE_QR_ENCODER_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// QR data modes this encoder writes.
enum class TQRMode { Numeric, Alphanumeric, Byte };

// The caller's encoding option. The numbers are part of the interface:
// derived encoders compare the option by value.
enum class TQREncoding : int {
  Auto = 0,          // the narrowest mode that holds the text; UTF-8 bytes
  Numeric = 1,       // numeric mode when the text is all digits, else byte
  Alphanumeric = 2,  // alphanumeric mode when the text fits it, else byte
  Latin1 = 3,        // byte mode, the text as ISO-8859-1 ('?' for the rest)
  Utf8 = 4,          // byte mode, UTF-8 bytes
  Utf8WithBom = 5,   // byte mode, UTF-8 bytes behind a byte-order mark
  Url = 6,           // byte mode; link encoders percent-encode the text
};

// Error-correction level of a symbol.
enum class TQRErrorLevel { L, M, Q, H };

// A built symbol: Width x Width modules, row by row.
struct TQRSymbol {
  int Version = 0;  // 1..40
  int Width = 0;    // 17 + 4 * Version
  TQRMode Mode = TQRMode::Byte;  // the mode the data was stored in
  std::vector<uint8_t> Modules;  // 1 = dark, 0 = light

  bool IsDark(int X, int Y) const {
    return Modules[static_cast<size_t>(Y) * static_cast<size_t>(Width) +
                   static_cast<size_t>(X)] != 0;
  }
};

// Raised when the text cannot be stored in any symbol (too long) or the
// library fails.
class EQREncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TQRTextEncoder {
 public:
  virtual ~TQRTextEncoder() = default;

  // Mode for Content under Encoding (see TQREncoding).
  virtual TQRMode ChooseMode(const std::string& Content, TQREncoding Encoding);

  // The bytes the symbol carries for Content stored in Mode.
  virtual std::string FilterContent(const std::string& Content, TQRMode Mode,
                                    TQREncoding Encoding);

  // The smallest symbol that holds Data in Mode at Level. Data that does not
  // fit Mode (a derived chooser may have looked at other text) is stored in
  // byte mode instead.
  virtual TQRSymbol BuildSymbol(const std::string& Data, TQRMode Mode,
                                TQRErrorLevel Level);

  // ChooseMode, FilterContent, BuildSymbol.
  TQRSymbol Encode(const std::string& Content, TQREncoding Encoding,
                   TQRErrorLevel Level = TQRErrorLevel::L);

  // Whether Text fits a mode: all digits; digits, A-Z and " $%*+-./:".
  static bool IsNumeric(const std::string& Text);
  static bool IsAlphanumeric(const std::string& Text);
};

#endif  // BREVANTO_SERVICE_QR_ENCODER_H_
