// Keys of the encrypted database files.
//
// A database file is encrypted as a whole with SQLCipher (AES-256, page
// codec). Its password is 32 upper-case hex digits derived from the file
// name and a secret prefix (see DBPasswordForFile). SQLCipher turns a
// password into the page key with PBKDF2-HMAC-SHA1 over the 16-byte salt that
// opens the file, 64000 rounds: about 40 ms, far too slow for connections
// that are made per task. So the key is derived here once per password and
// salt and handed to SQLCipher in its raw form together with the salt
// (x'<64 hex key><32 hex salt>'). The page key is exactly the one the
// passphrase would give, so the file stays readable with the password alone,
// for instance by the sqlcipher shell with PRAGMA key = '<password>'.
#ifndef BREVANTO_FOUNDATION_DB_KEY_H_
#define BREVANTO_FOUNDATION_DB_KEY_H_

#include <string>

// Name of the environment setting that holds the secret six-character
// prefix of the password derivation; unset, the built-in default applies.
inline constexpr const char* kDBKeyPrefixVariable = "BREVANTO_DB_KEY_PREFIX";

// The prefix in force: the setting's value, or the built-in default.
std::string DBKeyPrefix();

// The text that the password is the MD5 digest of: the prefix followed by
// the middle of the file name (the last path component without its first 5
// and last 3 characters; empty for names of 8 characters or fewer).
std::string DBPasswordSource(const std::string& database_path);

// The password of a database file: MD5Hex of DBPasswordSource.
std::string DBPasswordForFile(const std::string& database_path);

// The raw key text for sqlite3_key: x'<key><salt>' for the file at
// `database_path` and `password`. The salt is read from the file; a file
// that does not exist yet (or holds fewer than 16 bytes) gets a fresh random
// salt, remembered for that path so that every connection of this process
// keys the new file alike until SQLCipher has written it; `new_salt`, when
// given, tells whether it was such a salt. PBKDF2 runs once per (password,
// salt) in the life of the process. Thread-safe.
// Throws std::runtime_error when no random salt can be drawn.
std::string DBRawKeyForFile(const std::string& database_path, const std::string& password,
                            bool* new_salt = nullptr);

// Number of PBKDF2 derivations run so far (benchmarks and tests check that
// opening a connection does not derive again).
unsigned long DBKeyDerivationCount();

#endif  // BREVANTO_FOUNDATION_DB_KEY_H_
