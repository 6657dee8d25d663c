/*
 * Checks TURLEncoder, which percent-encodes a link and otherwise works as a TQRTextEncoder, and
 * the base encoder beneath it. When the text holds "://", everything up to and including the first
 * one is kept as it is and only the rest is encoded; text without it is encoded whole. The
 * subclass's mode choice looks at the encoded text, and its content filter encodes only under the
 * Url option, deferring to the base for every other option. Symbol tests compare the resulting
 * modules with what libqrencode builds directly and check finder patterns and the version against
 * the width. The base tests pin mode choice, Latin-1 and byte-order-mark filtering, and capacity
 * limits.
 */
#include "service/url_encoder.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "service/qr_encoder.h"

namespace {

// ---------------------------------------------------------------------------
// URL encoding of a link

struct EncodeCase {
  // Used both as the gtest parameter name, through the lambda below, and by PrintTo, so each name
  // must be a valid, unique identifier.
  const char* name;
  std::string in;
  std::string out;
};

// Found by argument-dependent lookup in this namespace, so a failing case is reported by its name
// instead of gtest's byte dump of the whole struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class URLEncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(URLEncodeTable, EncodesAsExpected) {
  // Each row compares the whole static encoding of in with out.
  EXPECT_EQ(TURLEncoder::URLEncode(GetParam().in), GetParam().out);
}

// OnlyFirstSeparator shows that a second "://" after the first is ordinary content, and
// ColonSlashNotSeparator shows that ":/" alone does not start the kept prefix, so that text is
// encoded whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, URLEncodeTable,
    ::testing::Values(
        EncodeCase{"SchemeKeptSpaceAsPlus", "x://a b", "x://a+b"},
        EncodeCase{"PlusStaysPlus", "x://a+b", "x://a+b"},
        EncodeCase{"PercentEscaped", "x://100%", "x://100%25"},
        EncodeCase{"LatinSmallEAcute", "x://caf\xC3\xA9", "x://caf%C3%A9"},
        EncodeCase{"Cyrillic", "\xD0\x96", "%D0%96"},
        EncodeCase{"LineFeed", "a\nb", "a%0Ab"},
        EncodeCase{"Delete", "a\x7F", "a%7F"},
        EncodeCase{"NulByte", std::string("a\0b", 3), "a%00b"},
        EncodeCase{"HighByteUpperHex", "\xFF\xAB", "%FF%AB"},
        EncodeCase{"NoSchemeColonStays", "a:b c", "a:b+c"},
        EncodeCase{"NoSchemeEncodedWhole", "a b/c d", "a+b/c+d"},
        EncodeCase{"OnlyFirstSeparator", "http://h/p?u=ftp://x y",
                   "http://h/p?u=ftp://x+y"},
        EncodeCase{"PrefixNotEncoded", "a b<c://d e", "a b<c://d+e"},
        EncodeCase{"SeparatorAtStart", "://a b", "://a+b"},
        EncodeCase{"SeparatorOnly", "://", "://"},
        EncodeCase{"SchemeOnly", "https://", "https://"},
        EncodeCase{"ColonSlashNotSeparator", "a:/b c", "a:/b+c"},
        EncodeCase{"Empty", "", ""},
        EncodeCase{"UnsafeAscii", "x://\"<>[\\]^`{|}",
                   "x://%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        EncodeCase{"ReceiptLinkUnchanged",
                   "https://check.example/c?&i=1001&f=0101&s=15.00&t=20240315T143005",
                   "https://check.example/c?&i=1001&f=0101&s=15.00&t=20240315T143005"}),
    [](const ::testing::TestParamInfo<EncodeCase>& param_info) {
      // The suffix of each test's name is taken from the case name.
      return std::string(param_info.param.name);
    });

// Every byte value outside the prefix: the 82 safe characters stay, the
// space is '+', everything else is %XX with upper-case digits.
TEST(URLEncode, EveryByteValue) {
  // Counted by groups: 13 punctuation marks, 10 digits, ":;=?@", 26 upper-case letters, '_', 26
  // lower-case letters and '~' make 82.
  const std::string kSafe =
      "!#$&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_"
      "abcdefghijklmnopqrstuvwxyz~";
  // Checks the literal itself, so a slip in the set fails here and not deep inside the sweep.
  ASSERT_EQ(kSafe.size(), 82u);
  int safeCount = 0;
  for (int b = 0; b < 256; ++b) {
    // A single byte holds no "://", so the whole input is encoded and each byte value is tested on
    // its own; values from 128 up pass through char unchanged as bit patterns.
    const std::string in(1, static_cast<char>(b));
    const std::string out = TURLEncoder::URLEncode(in);
    if (kSafe.find(static_cast<char>(b)) != std::string::npos && b != 0) {
      EXPECT_EQ(out, in) << "byte " << b;
      ++safeCount;
    } else if (b == ' ') {
      EXPECT_EQ(out, "+");
    } else {
      char expected[4];
      // "%%" prints a literal percent sign and "%02X" two upper-case hex digits: byte 10 gives
      // "%0A", as in the LineFeed case; four chars hold the three plus the terminator.
      std::snprintf(expected, sizeof expected, "%%%02X", b);
      EXPECT_EQ(out, expected) << "byte " << b;
    }
  }
  // Shows that every character of kSafe really reached the first branch, not only that none
  // failed.
  EXPECT_EQ(safeCount, 82);
}

// ---------------------------------------------------------------------------
// The two replaced operations

const std::vector<TQREncoding> kAllEncodings = {
    TQREncoding::Auto,   TQREncoding::Numeric,     TQREncoding::Alphanumeric,
    TQREncoding::Latin1, TQREncoding::Utf8,        TQREncoding::Utf8WithBom,
    TQREncoding::Url};

// Chosen so that encoding changes the mode for some texts and leaves it unchanged for others; the
// empty text and a bare '%' cover the edges.
const std::vector<std::string> kContents = {
    "http://a b", "12345", "HTTP://A B", "\xC3\x89", "x://caf\xC3\xA9 au lait",
    "", "%"};

// For every text and option, the subclass must choose exactly what the base chooses for the
// encoded text.
TEST(URLEncoderOperations, ModeChoiceLooksAtEncodedText) {
  TURLEncoder url;
  TQRTextEncoder base;
  for (const auto& content : kContents) {
    for (TQREncoding enc : kAllEncodings) {
      EXPECT_EQ(url.ChooseMode(content, enc),
                base.ChooseMode(TURLEncoder::URLEncode(content), enc))
          << content << " / " << static_cast<int>(enc);
    }
  }
  // "É" alone needs byte mode; its encoded form "%C3%89" is alphanumeric.
  EXPECT_EQ(base.ChooseMode("\xC3\x89", TQREncoding::Auto), TQRMode::Byte);
  // Worked example: encoding turns the two bytes into "%C3%89", made only of '%', digits and
  // upper-case letters, all inside the alphanumeric set.
  EXPECT_EQ(url.ChooseMode("\xC3\x89", TQREncoding::Auto),
            TQRMode::Alphanumeric);
  // The option still counts: the Url option always means byte mode.
  EXPECT_EQ(url.ChooseMode("\xC3\x89", TQREncoding::Url), TQRMode::Byte);
}

// The mode argument does not affect the Url branch: all three modes must give plain URLEncode
// output.
TEST(URLEncoderOperations, ContentFilterEncodesOnlyWithUrlOption) {
  TURLEncoder url;
  TQRTextEncoder base;
  for (const auto& content : kContents) {
    for (TQRMode mode :
         {TQRMode::Numeric, TQRMode::Alphanumeric, TQRMode::Byte}) {
      // Under the Url option the filter returns the encoded text and nothing more.
      EXPECT_EQ(url.FilterContent(content, mode, TQREncoding::Url),
                TURLEncoder::URLEncode(content));
      for (TQREncoding enc : kAllEncodings) {
        if (enc == TQREncoding::Url) continue;
        EXPECT_EQ(url.FilterContent(content, mode, enc),
                  base.FilterContent(content, mode, enc))
            << content << " / " << static_cast<int>(enc);
      }
    }
  }
  // The base filter's own work shows through: a byte-order mark, Latin-1.
  EXPECT_EQ(url.FilterContent("a b", TQRMode::Byte, TQREncoding::Utf8WithBom),
            "\xEF\xBB\xBF" "a b");
  // Latin-1 filtering turns this two-byte sequence into a single byte.
  EXPECT_EQ(url.FilterContent("\xC3\xA9", TQRMode::Byte, TQREncoding::Latin1),
            "\xE9");
}

// asBase is a base reference, so these results show that ChooseMode and FilterContent are
// dispatched to the subclass.
TEST(URLEncoderOperations, ReplacementsReachedThroughTheBase) {
  TURLEncoder url;
  TQRTextEncoder& asBase = url;
  EXPECT_EQ(asBase.FilterContent("x://a b", TQRMode::Byte, TQREncoding::Url),
            "x://a+b");
  EXPECT_EQ(asBase.ChooseMode("\xC3\x89", TQREncoding::Auto),
            TQRMode::Alphanumeric);
}

// ---------------------------------------------------------------------------
// Symbols

struct CodeDeleter {
  // Lets unique_ptr release libqrencode's result on every return path of ByteModeModules.
  void operator()(QRcode* p) const { QRcode_free(p); }
};

// The symbol libqrencode makes for Data as one byte-mode segment.
std::vector<uint8_t> ByteModeModules(const std::string& Data, int* Version) {
  // Version 0 lets libqrencode pick the smallest version; the data goes in as one 8-bit segment at
  // level L.
  std::unique_ptr<QRcode, CodeDeleter> code(QRcode_encodeData(
      static_cast<int>(Data.size()),
      reinterpret_cast<const unsigned char*>(Data.data()), 0, QR_ECLEVEL_L));
  // On failure the result is empty and *Version is left as it was, so callers start version at 0.
  if (!code) return {};
  *Version = code->version;
  std::vector<uint8_t> modules(static_cast<size_t>(code->width) *
                               static_cast<size_t>(code->width));
  // libqrencode keeps flags in the upper bits of each module byte; its lowest bit is darkness, so
  // masking gives 0 or 1, row by row.
  for (size_t i = 0; i < modules.size(); ++i) modules[i] = code->data[i] & 1;
  return modules;
}

// A finder pattern: a dark 7x7 ring, a light 5x5 ring, a dark 3x3 core.
bool HasFinder(const TQRSymbol& s, int x0, int y0) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      // Distance from the nearest edge of the 7x7 block: at x=1, y=3 it is min(1,3,5,3)=1, the
      // light ring; at the centre it is 3, dark.
      const int ring = std::min(std::min(x, y), std::min(6 - x, 6 - y));
      const bool dark = ring != 1;
      if (s.IsDark(x0 + x, y0 + y) != dark) return false;
    }
  }
  return true;
}

// ASSERT failures here return only from this helper; the calling test goes on with its later
// checks.
void ExpectWellFormed(const TQRSymbol& s) {
  ASSERT_GE(s.Version, 1);
  ASSERT_LE(s.Version, 40);
  // Version 1 gives width 21 and version 40 gives 177.
  ASSERT_EQ(s.Width, 17 + 4 * s.Version);
  ASSERT_EQ(s.Modules.size(), static_cast<size_t>(s.Width * s.Width));
  EXPECT_TRUE(HasFinder(s, 0, 0));
  // The three finders sit at the top-left, top-right and bottom-left corners; the bottom-right has
  // none.
  EXPECT_TRUE(HasFinder(s, s.Width - 7, 0));
  EXPECT_TRUE(HasFinder(s, 0, s.Width - 7));
}

TEST(URLEncoderSymbol, ReceiptLinkCarriesEncodedText) {
  // A receipt-check link whose base address holds a space and Cyrillic text.
  const std::string link =
      "https://check.example/\xD0\xA7\xD0\xB5\xD0\xBA "
      "1?&i=1001&f=010203040506&s=150.00&t=20240315T143005";
  // The space becomes '+', the non-ASCII bytes of the base address become %XX, and the query's
  // characters stay.
  const std::string encoded = TURLEncoder::URLEncode(link);
  ASSERT_EQ(encoded,
            "https://check.example/%D0%A7%D0%B5%D0%BA+1?&i=1001&f=010203040506"
            "&s=150.00&t=20240315T143005");

  TURLEncoder url;
  // Runs the whole path: a Byte mode choice under the Url option and the filter handing over the
  // encoded text.
  const TQRSymbol symbol = url.Encode(link, TQREncoding::Url);
  ExpectWellFormed(symbol);
  EXPECT_EQ(symbol.Mode, TQRMode::Byte);

  int version = 0;
  // libqrencode's symbol for the encoded text at level L must match module for module, so the
  // default level of Encode must behave as L.
  const std::vector<uint8_t> expected = ByteModeModules(encoded, &version);
  EXPECT_EQ(symbol.Version, version);
  EXPECT_EQ(symbol.Modules, expected);

  // The plain encoder stores the raw link: another symbol.
  TQRTextEncoder plain;
  // The base encoder with the same option stores the raw bytes, so the modules differ.
  EXPECT_NE(plain.Encode(link, TQREncoding::Url).Modules, symbol.Modules);
}

TEST(URLEncoderSymbol, OtherOptionsLeaveTheTextToTheBase) {
  const std::string link = "x://caf\xC3\xA9 au lait";
  TURLEncoder url;
  TQRTextEncoder plain;
  // With Utf8 both the filter and the mode choice defer to the base, so the symbols are identical.
  const TQRSymbol fromUrl = url.Encode(link, TQREncoding::Utf8);
  ExpectWellFormed(fromUrl);
  EXPECT_EQ(fromUrl.Modules, plain.Encode(link, TQREncoding::Utf8).Modules);
}

// Auto picks alphanumeric on the encoded text, but the base filter hands
// over the raw text, which alphanumeric mode cannot hold: the symbol falls
// back to byte mode instead of failing.
TEST(URLEncoderSymbol, ModeFromEncodedTextWithRawContentFallsBackToBytes) {
  // Auto picks Alphanumeric for the encoded form, but the filter, not under Url, hands over raw
  // bytes outside that set.
  TURLEncoder url;
  const std::string raw = "\xC3\x89";
  const TQRSymbol s = url.Encode(raw, TQREncoding::Auto);
  ExpectWellFormed(s);
  EXPECT_EQ(s.Mode, TQRMode::Byte);
  int version = 0;
  // The fallback yields exactly libqrencode's byte-mode symbol for the raw bytes.
  EXPECT_EQ(s.Modules, ByteModeModules(raw, &version));
}

// ---------------------------------------------------------------------------
// The base encoder

TEST(QRTextEncoder, ModeChoice) {
  TQRTextEncoder e;
  struct Case {
    std::string content;
    TQREncoding enc;
    TQRMode mode;
  };
  // A forced Numeric or Alphanumeric option falls back to Byte when the text does not fit; Latin1,
  // Utf8, Utf8WithBom and Url choose Byte even for digits; the second row covers all nine
  // non-alphanumeric characters of the alphanumeric set.
  const Case cases[] = {
      {"0123456789", TQREncoding::Auto, TQRMode::Numeric},
      {"HELLO WORLD $%*+-./:", TQREncoding::Auto, TQRMode::Alphanumeric},
      {"hello", TQREncoding::Auto, TQRMode::Byte},
      {"", TQREncoding::Auto, TQRMode::Byte},
      {"123", TQREncoding::Numeric, TQRMode::Numeric},
      {"12A", TQREncoding::Numeric, TQRMode::Byte},
      {"123", TQREncoding::Alphanumeric, TQRMode::Alphanumeric},
      {"abc", TQREncoding::Alphanumeric, TQRMode::Byte},
      {"123", TQREncoding::Latin1, TQRMode::Byte},
      {"123", TQREncoding::Utf8, TQRMode::Byte},
      {"123", TQREncoding::Utf8WithBom, TQRMode::Byte},
      {"123", TQREncoding::Url, TQRMode::Byte},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.ChooseMode(c.content, c.enc), c.mode)
        << c.content << " / " << static_cast<int>(c.enc);
  }
}

TEST(QRTextEncoder, ContentFilter) {
  TQRTextEncoder e;
  // Latin-1: U+00E9 is one byte; Cyrillic and broken UTF-8 become '?'.
  EXPECT_EQ(e.FilterContent("caf\xC3\xA9", TQRMode::Byte, TQREncoding::Latin1),
            "caf\xE9");
  // A two-byte sequence outside Latin-1 becomes a single '?', not one per byte.
  EXPECT_EQ(e.FilterContent("\xD0\x96!", TQRMode::Byte, TQREncoding::Latin1),
            "?!");
  // A lead byte cut off at the end of the text becomes '?'.
  EXPECT_EQ(e.FilterContent("a\xC3", TQRMode::Byte, TQREncoding::Latin1), "a?");
  // Each byte of this overlong form becomes its own '?', giving two.
  EXPECT_EQ(e.FilterContent("\xC0\x80", TQRMode::Byte, TQREncoding::Latin1),
            "??");
  // Longer overlong forms are as broken: none may come out as a letter or a
  // NUL the text never held.
  EXPECT_EQ(e.FilterContent("\xE0\x81\x81", TQRMode::Byte, TQREncoding::Latin1),
            "???");
  EXPECT_EQ(e.FilterContent(std::string("\xE0\x80\x80", 3), TQRMode::Byte,
                            TQREncoding::Latin1),
            "???");
  EXPECT_EQ(e.FilterContent("\xF0\x80\x81\x81", TQRMode::Byte,
                            TQREncoding::Latin1),
            "????");
  // A valid four-byte sequence outside Latin-1 becomes one '?', unlike the overlong forms above,
  // where every byte does.
  EXPECT_EQ(e.FilterContent("\xF0\x9F\x98\x80", TQRMode::Byte,
                            TQREncoding::Latin1),
            "?");
  // Utf8WithBom prepends three bytes; Utf8 below passes the text unchanged.
  EXPECT_EQ(e.FilterContent("a", TQRMode::Byte, TQREncoding::Utf8WithBom),
            "\xEF\xBB\xBF" "a");
  EXPECT_EQ(e.FilterContent("\xD0\x96", TQRMode::Byte, TQREncoding::Utf8),
            "\xD0\x96");
  EXPECT_EQ(e.FilterContent("123", TQRMode::Numeric, TQREncoding::Numeric),
            "123");
}

// Version 1 at level L holds 41 digits, 25 alphanumeric characters or 17
// bytes: the symbol's version shows which mode the data went in.
TEST(QRTextEncoder, SymbolSizeFollowsTheMode) {
  TQRTextEncoder e;
  // Forty-one digits fill version 1 exactly, so version 1 proves numeric mode.
  const TQRSymbol digits = e.Encode(std::string(41, '7'), TQREncoding::Auto);
  ExpectWellFormed(digits);
  EXPECT_EQ(digits.Mode, TQRMode::Numeric);
  EXPECT_EQ(digits.Version, 1);

  const TQRSymbol alnum = e.Encode(std::string(25, 'Q'), TQREncoding::Auto);
  EXPECT_EQ(alnum.Mode, TQRMode::Alphanumeric);
  EXPECT_EQ(alnum.Version, 1);

  // The same digits forced into byte mode need a larger version.
  const TQRSymbol asBytes = e.Encode(std::string(41, '7'), TQREncoding::Utf8);
  EXPECT_EQ(asBytes.Mode, TQRMode::Byte);
  EXPECT_GT(asBytes.Version, 1);

  // Seventeen bytes fill version 1 and the eighteenth needs version 2.
  EXPECT_EQ(e.Encode(std::string(17, 'q'), TQREncoding::Utf8).Version, 1);
  EXPECT_EQ(e.Encode(std::string(18, 'q'), TQREncoding::Utf8).Version, 2);
  // A higher error-correction level needs a larger symbol for the same text.
  EXPECT_GT(e.Encode(std::string(17, 'q'), TQREncoding::Utf8,
                     TQRErrorLevel::H).Version,
            1);
}

TEST(QRTextEncoder, EmptyTextGivesSmallestSymbol) {
  TQRTextEncoder e;
  // Empty text is not an error; it gives version 1.
  const TQRSymbol s = e.Encode("", TQREncoding::Auto);
  ExpectWellFormed(s);
  EXPECT_EQ(s.Version, 1);
}

TEST(QRTextEncoder, TooLongTextIsAnError) {
  TQRTextEncoder e;
  // Version 40 at level L holds 2953 bytes.
  EXPECT_NO_THROW(e.Encode(std::string(2953, 'x'), TQREncoding::Utf8));
  // One byte more raises EQREncodeError instead of cutting the text.
  EXPECT_THROW(e.Encode(std::string(2954, 'x'), TQREncoding::Utf8),
               EQREncodeError);
}

}  // namespace
