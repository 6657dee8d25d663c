// HMAC_Init_ex is deprecated since OpenSSL 3.0, and it is what SQLCipher
// calls: its definition here must match OpenSSL's declaration.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "foundation/cipher_algorithms.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brevanto {
namespace {

using TCipherInit = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*,
                            int);
using THmacInit = int (*)(HMAC_CTX*, const void*, int, const EVP_MD*, ENGINE*);

// OpenSSL's own definitions, behind the ones below.
struct TNext {
  TCipherInit cipher_init = nullptr;
  THmacInit hmac_init = nullptr;
};

const TNext& Next() {
  static const TNext next = [] {
    TNext n;
    n.cipher_init = reinterpret_cast<TCipherInit>(::dlsym(RTLD_NEXT, "EVP_CipherInit_ex"));
    n.hmac_init = reinterpret_cast<THmacInit>(::dlsym(RTLD_NEXT, "HMAC_Init_ex"));
    if (n.cipher_init == nullptr || n.hmac_init == nullptr) {
      // Only a process without OpenSSL's shared library gets here; it could
      // encrypt nothing at all.
      std::fprintf(stderr, "OpenSSL's cipher initialisation was not found: %s\n", ::dlerror());
      std::abort();
    }
    return n;
  }();
  return next;
}

// A built-in object and the implementation looked up for it; both null until
// UseFetchedCipherAlgorithms has looked it up. Written once, before the
// pointer to the looked-up one is published.
struct TSubstitute {
  const void* builtin = nullptr;
  std::atomic<const void*> fetched{nullptr};
};

TSubstitute g_cipher;
TSubstitute g_digest;

thread_local std::size_t t_uses = 0;

template <class T>
const T* Substituted(const TSubstitute& substitute, const T* given) {
  const void* fetched = substitute.fetched.load(std::memory_order_acquire);
  if (fetched == nullptr || given != substitute.builtin) return given;
  ++t_uses;
  return static_cast<const T*>(fetched);
}

}  // namespace

bool UseFetchedCipherAlgorithms() {
  static std::once_flag once;
  static bool used = false;
  std::call_once(once, [] {
    Next();
    // Never freed: contexts initialised with them may live as long as the
    // process (an HMAC context keeps its digest without a reference).
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (cipher == nullptr || digest == nullptr) {
      EVP_CIPHER_free(cipher);
      EVP_MD_free(digest);
      return;
    }
    g_cipher.builtin = EVP_aes_256_cbc();
    g_digest.builtin = EVP_sha1();
    g_cipher.fetched.store(cipher, std::memory_order_release);
    g_digest.fetched.store(digest, std::memory_order_release);
    used = true;
  });
  return used;
}

std::size_t FetchedCipherUses() { return t_uses; }

}  // namespace brevanto

// Defined in the executable, these come before OpenSSL's in every library's
// look-up (the build exports them), SQLCipher's included.
int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                      const unsigned char* iv, int enc) {
  const EVP_CIPHER* given = impl == nullptr ? brevanto::Substituted(brevanto::g_cipher, cipher) : cipher;
  return brevanto::Next().cipher_init(ctx, given, impl, key, iv, enc);
}

int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
  // Without a key the context keeps its key and must keep its digest: a
  // context set up before the look-up goes on with the built-in object.
  const bool keeps_digest = key == nullptr && md != nullptr && HMAC_CTX_get_md(ctx) == md;
  const EVP_MD* given = impl == nullptr && !keeps_digest ? brevanto::Substituted(brevanto::g_digest, md) : md;
  return brevanto::Next().hmac_init(ctx, key, len, given, impl);
}
