// The page cipher and the HMAC digest looked up once: the same bytes as
// OpenSSL's built-in objects give, for SQLCipher's pages and for any other
// caller of the two initialisations.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "foundation/cipher_algorithms.h"
#include "tests/support/encrypted_rows.h"
#include "tests/support/temp_home.h"

namespace {

using TBytes = std::vector<unsigned char>;

TBytes Hex(const std::string& hex) {
  TBytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TBytes Text(const std::string& text) { return TBytes(text.begin(), text.end()); }

TBytes Cipher(const EVP_CIPHER* cipher, const TBytes& key, const TBytes& iv, const TBytes& in, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  TBytes out(in.size() + 32);
  int n = 0;
  int tail = 0;
  // As SQLCipher does it: the cipher first, then key and IV.
  const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), enc) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

TBytes Mac(HMAC_CTX* ctx, const TBytes* key, const EVP_MD* md, const TBytes& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = HMAC_Init_ex(ctx, key != nullptr ? key->data() : nullptr,
                               key != nullptr ? static_cast<int>(key->size()) : 0, md, nullptr) == 1 &&
                  HMAC_Update(ctx, in.data(), in.size()) == 1 && HMAC_Final(ctx, out, &n) == 1;
  return ok ? TBytes(out, out + n) : TBytes();
}

class CipherAlgorithms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(brevanto::UseFetchedCipherAlgorithms()); }
};

// Published test vectors: AES-256-CBC (NIST SP 800-38A, F.2.5/F.2.6),
// HMAC-SHA1 (RFC 2202, case 2) and HMAC-SHA256 (RFC 4231, case 2), which
// passes through unchanged.
TEST_F(CipherAlgorithms, GiveThePublishedBytes) {
  const TBytes key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const TBytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const TBytes plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const TBytes sealed = Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");

  const std::size_t uses = brevanto::FetchedCipherUses();
  EXPECT_EQ(Cipher(EVP_aes_256_cbc(), key, iv, plain, 1), sealed);
  EXPECT_EQ(Cipher(EVP_aes_256_cbc(), key, iv, sealed, 0), plain);
  EXPECT_EQ(brevanto::FetchedCipherUses() - uses, 2u);

  HMAC_CTX* ctx = HMAC_CTX_new();
  const TBytes jefe = Text("Jefe");
  const TBytes what = Text("what do ya want for nothing?");
  const TBytes sha1_mac = Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Mac(ctx, &jefe, EVP_sha1(), what), sha1_mac);
  EXPECT_EQ(brevanto::FetchedCipherUses() - uses, 3u);
  EXPECT_EQ(HMAC_size(ctx), 20u);
  // Again on the same context without a key: it keeps key and digest,
  // whether the digest is named again or not.
  EXPECT_EQ(Mac(ctx, nullptr, EVP_sha1(), what), sha1_mac);
  EXPECT_EQ(Mac(ctx, nullptr, nullptr, what), sha1_mac);

  const std::size_t before_sha256 = brevanto::FetchedCipherUses();
  EXPECT_EQ(Mac(ctx, &jefe, EVP_sha256(), what),
            Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(brevanto::FetchedCipherUses(), before_sha256);
  HMAC_CTX_free(ctx);
}

// SQLCipher's own calls come here (the test program exports the two
// initialisations as the service does), and what it wrote reads back.
TEST_F(CipherAlgorithms, EncryptedPagesUseThem) {
  TTempHome home;
  const std::string path = home.path() + "/cipher-algorithms.db";
  const std::size_t uses = brevanto::FetchedCipherUses();
  WriteEncryptedRows(path, 200);
  // Some 200 pages, each encrypted and authenticated.
  EXPECT_GE(brevanto::FetchedCipherUses() - uses, 400u);
  ExpectEncryptedRows(path, 200);
}

}  // namespace
