#include "foundation/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace brevanto {

namespace {

bool Query(int dirfd, const char* path, int flags, TFileIdentity* identity) {
  struct statx st {};
  // STATX_INO and STATX_NLINK only: see the header for why the times are
  // never part of the question.
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_NLINK, &st) == 0) {
    identity->device = makedev(st.stx_dev_major, st.stx_dev_minor);
    identity->inode = static_cast<ino_t>(st.stx_ino);
    identity->links = static_cast<nlink_t>(st.stx_nlink);
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR || errno == EBADF) return false;
  // A sandbox that refuses statx itself (older container filters answer
  // EPERM) still allows the plain stat: the answer matters more than what
  // asking costs.
  struct stat plain {};
  if (::fstatat(dirfd, path, &plain, flags) != 0) return false;
  identity->device = plain.st_dev;
  identity->inode = plain.st_ino;
  identity->links = plain.st_nlink;
  return true;
}

}  // namespace

bool GetFileIdentity(int fd, TFileIdentity* identity) { return Query(fd, "", AT_EMPTY_PATH, identity); }

bool GetPathIdentity(const char* path, TFileIdentity* identity) { return Query(AT_FDCWD, path, 0, identity); }

}  // namespace brevanto
