// The cipher and digest objects behind every encrypted page.
//
// SQLCipher encrypts and authenticates each page with OpenSSL, naming the
// algorithms by OpenSSL's built-in objects (EVP_aes_256_cbc, EVP_sha1). Since
// OpenSSL 3.0 such an object holds no implementation: every initialisation
// looks the implementation up again in the provider store, under a lock that
// every thread of the process shares. Per page that is one look-up for the
// cipher and two for the HMAC's digest, about as much work as encrypting the
// page, and the threads reading a journal listing's slices queue on the lock.
//
// UseFetchedCipherAlgorithms looks both up once. From then on the
// initialisations SQLCipher makes (EVP_CipherInit_ex, HMAC_Init_ex, which the
// executable defines in front of OpenSSL's) are given the looked-up
// implementations in place of the built-in objects: the same implementations
// the look-up would find, so every byte written and read is the same. Any
// other call passes to OpenSSL unchanged.
#ifndef BREVANTO_FOUNDATION_CIPHER_ALGORITHMS_H_
#define BREVANTO_FOUNDATION_CIPHER_ALGORITHMS_H_

#include <cstddef>

namespace brevanto {

// Looks the page cipher and the HMAC digest up; false when OpenSSL cannot
// (initialisations then stay as they are). Idempotent, thread-safe.
bool UseFetchedCipherAlgorithms();

// How many initialisations on the calling thread were given a looked-up
// implementation (tests).
std::size_t FetchedCipherUses();

}  // namespace brevanto

#endif  // BREVANTO_FOUNDATION_CIPHER_ALGORITHMS_H_
