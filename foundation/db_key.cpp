#include "foundation/db_key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/kept_descriptor.h"
#include "foundation/uUtils.h"

namespace {

// Shipped default of the secret prefix; installations that set
// BREVANTO_DB_KEY_PREFIX must keep setting it, or their files will not open.
constexpr const char* kDefaultKeyPrefix = "Kx7Brv";

// SQLCipher 3 defaults for a passphrase: PBKDF2-HMAC-SHA1, 64000 rounds,
// 32-byte AES key, 16-byte salt at the start of the file.
constexpr int kKdfRounds = 64000;
constexpr size_t kKeyBytes = 32;
constexpr size_t kSaltBytes = 16;

std::mutex g_key_mutex;
// (password, salt) -> raw key text. Derived keys are kept for the life of
// the process; there is one database file per service.
std::map<std::pair<std::string, std::string>, std::string> g_keys;
// Path -> salt chosen here for a file that had no salt yet.
std::map<std::string, std::string> g_new_file_salts;
std::atomic<unsigned long> g_derivations{0};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The first 16 bytes of the file, or an empty string when the file is
// missing or shorter (SQLCipher has not written its first page yet). Read
// through the kept descriptor: the file is read while connections of this
// process hold their locks on it.
std::string ReadSalt(const std::string& path) {
  const int fd = brevanto::KeptFileDescriptor(path);
  if (fd < 0) return std::string();
  std::string salt(kSaltBytes, '\0');
  size_t got = 0;
  while (got < kSaltBytes) {
    const ssize_t n = ::pread(fd, &salt[got], kSaltBytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == kSaltBytes ? salt : std::string();
}

// Splits UTF-8 text into characters (code points); a malformed byte counts
// as one character, so slicing never cuts inside a sequence.
std::vector<std::string> Utf8Characters(const std::string& text) {
  std::vector<std::string> chars;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    chars.push_back(text.substr(i, len));
    i += len;
  }
  return chars;
}

}  // namespace

std::string DBKeyPrefix() {
  const char* value = std::getenv(kDBKeyPrefixVariable);
  if (value != nullptr && *value != '\0') return value;
  return kDefaultKeyPrefix;
}

std::string DBPasswordSource(const std::string& database_path) {
  std::string name = database_path;
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // The service names its file <5-letter prefix><middle>.db; the middle is
  // what makes each file's password its own.
  std::vector<std::string> chars = Utf8Characters(name);
  std::string middle;
  for (size_t i = 5; i + 3 < chars.size(); ++i) middle += chars[i];
  return DBKeyPrefix() + middle;
}

std::string DBPasswordForFile(const std::string& database_path) {
  return MD5Hex(DBPasswordSource(database_path));
}

std::string DBRawKeyForFile(const std::string& database_path, const std::string& password, bool* new_salt) {
  std::string salt = ReadSalt(database_path);
  if (new_salt != nullptr) *new_salt = salt.empty();
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (salt.empty()) {
    auto known = g_new_file_salts.find(database_path);
    if (known != g_new_file_salts.end()) {
      salt = known->second;
    } else {
      salt.assign(kSaltBytes, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt[0]), static_cast<int>(kSaltBytes)) != 1) {
        throw std::runtime_error("Cannot draw a random salt for the database key");
      }
      g_new_file_salts.emplace(database_path, salt);
    }
  }
  auto id = std::make_pair(password, salt);
  auto found = g_keys.find(id);
  if (found != g_keys.end()) return found->second;

  unsigned char key[kKeyBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kKdfRounds, EVP_sha1(), static_cast<int>(kKeyBytes), key) != 1) {
    throw std::runtime_error("Database key derivation failed");
  }
  ++g_derivations;
  std::string raw = "x'" + Hex(std::string(reinterpret_cast<char*>(key), kKeyBytes)) + Hex(salt) + "'";
  OPENSSL_cleanse(key, sizeof(key));
  g_keys.emplace(std::move(id), raw);
  return raw;
}

unsigned long DBKeyDerivationCount() { return g_derivations.load(); }
