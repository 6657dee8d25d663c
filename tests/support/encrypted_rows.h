// A table of random rows written into a new encrypted database file and read
// back: enough pages for a test of what every written page goes through.
//
//   WriteEncryptedRows(path, 2000);   // table t: 2,000 rows of 900 bytes
//   ExpectEncryptedRows(path, 2000);  // opened again: all of them are there
#ifndef BREVANTO_TESTS_SUPPORT_ENCRYPTED_ROWS_H_
#define BREVANTO_TESTS_SUPPORT_ENCRYPTED_ROWS_H_

#include <string>

// About one 1 KiB page per row. Fails the calling test on any error.
void WriteEncryptedRows(const std::string& path, int rows);
void ExpectEncryptedRows(const std::string& path, int rows);

#endif  // BREVANTO_TESTS_SUPPORT_ENCRYPTED_ROWS_H_
