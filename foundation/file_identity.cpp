#include "foundation/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace brevanto {

namespace {

bool Query(int dirfd, const char* path, int flags, TFileIdentity* identity) {
  struct statx st {};
  // STATX_INO and STATX_NLINK only: see the header for why the times are
  // never part of the question.
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_NLINK, &st) != 0) return false;
  identity->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  identity->inode = static_cast<ino_t>(st.stx_ino);
  identity->links = static_cast<nlink_t>(st.stx_nlink);
  return true;
}

}  // namespace

bool GetFileIdentity(int fd, TFileIdentity* identity) { return Query(fd, "", AT_EMPTY_PATH, identity); }

bool GetPathIdentity(const char* path, TFileIdentity* identity) { return Query(AT_FDCWD, path, 0, identity); }

}  // namespace brevanto
