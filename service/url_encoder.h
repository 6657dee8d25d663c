// QR text encoder for links: percent-encodes a link before it becomes the
// content of a QR symbol.
#ifndef BREVANTO_SERVICE_URL_ENCODER_H_
#define BREVANTO_SERVICE_URL_ENCODER_H_

#include <string>

#include "service/qr_encoder.h"

class TURLEncoder : public TQRTextEncoder {
 public:
  // The mode the base encoder chooses for the URL-encoded Content.
  TQRMode ChooseMode(const std::string& Content, TQREncoding Encoding) override;

  // With the Url option (6) the URL-encoded Content; with any other option
  // what the base encoder makes of Content.
  std::string FilterContent(const std::string& Content, TQRMode Mode,
                            TQREncoding Encoding) override;

  // Percent-encodes a link. Everything up to and including the colon of the
  // first "://" (the scheme) is kept as it is; in the rest, taken as UTF-8
  // bytes, the 82 safe characters
  //   ! # $ & ' ( ) * + , - . / 0-9 : ; = ? @ A-Z _ a-z ~
  // are kept, a space becomes "+" and every other byte "%XX" (upper-case
  // hex). A text without "://" is encoded whole.
  static std::string URLEncode(const std::string& Text);
};

#endif  // BREVANTO_SERVICE_URL_ENCODER_H_
