// What the service asks the kernel about files it keeps writing (its logs,
// the database and its write-ahead log): their identity and link count,
// never their times.
//
// Where the kernel keeps fine-grained file times, a process that reads a
// file's times makes the kernel give the file's next write a fresh time of
// its own, which marks the file's inode for writing. A later flush of that
// file, or of any file whose inode lies in the same block of the inode
// table, then has to write that block as well: on a file system without a
// journal that is one more disk write, waited for, in every receipt's flush.
// Without the question the kernel stamps writes with its coarse clock, which
// moves the times a few hundred times a second at most.
#ifndef BREVANTO_FOUNDATION_FILE_IDENTITY_H_
#define BREVANTO_FOUNDATION_FILE_IDENTITY_H_

#include <sys/types.h>

namespace brevanto {

struct TFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;  // 0 once the file is removed while still open
};

// Of an open file. False (errno set) when the kernel cannot tell.
bool GetFileIdentity(int fd, TFileIdentity* identity);
// Of the file at `path`, following links as stat(2) does.
bool GetPathIdentity(const char* path, TFileIdentity* identity);

}  // namespace brevanto

#endif  // BREVANTO_FOUNDATION_FILE_IDENTITY_H_
