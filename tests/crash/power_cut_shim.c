// Preloaded into the service by the power-cut crash test. After every
// successful fsync or fdatasync of a database file (its name holds ".db")
// under BREVANTO_POWER_DIR, it copies the file as it then is into
// BREVANTO_POWER_SHADOW, named by its path below BREVANTO_POWER_DIR with
// every '/' made '%'. A power cut leaves at least what that copy holds; the
// test puts the copies back after killing the service, which drops whatever
// was written after the last flush.
//
// The copy is taken after the flush, so it may also hold writes that other
// threads made meanwhile: a power cut may keep such writes too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t g_copy_lock = PTHREAD_MUTEX_INITIALIZER;

static void CopyFlushedFile(int fd) {
  const char* dir = getenv("BREVANTO_POWER_DIR");
  const char* shadow = getenv("BREVANTO_POWER_SHADOW");
  if (dir == NULL || shadow == NULL) return;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  const size_t dir_length = strlen(dir);
  if (strncmp(path, dir, dir_length) != 0 || path[dir_length] != '/') return;
  // A file removed since it was opened is gone whatever its last flush held.
  const char* name = strrchr(path, '/') + 1;
  if (strstr(name, ".db") == NULL || strstr(name, " (deleted)") != NULL) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;

  char target[PATH_MAX], temp[PATH_MAX + 8];
  size_t length = (size_t)snprintf(target, sizeof target, "%s/", shadow);
  for (const char* p = path + dir_length + 1; *p != '\0' && length + 1 < sizeof target; ++p) {
    target[length++] = *p == '/' ? '%' : *p;
  }
  target[length] = '\0';
  snprintf(temp, sizeof temp, "%s.part", target);

  // Read through the link: the descriptor may be open for writing only.
  const int source = open(link, O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  const int copy = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (copy < 0) {
    close(source);
    return;
  }
  static char buffer[1 << 16];  // under g_copy_lock
  int whole = 1;
  for (off_t offset = 0;;) {
    const ssize_t got = pread(source, buffer, sizeof buffer, offset);
    if (got == 0) break;
    if (got < 0 || write(copy, buffer, (size_t)got) != got) {
      whole = 0;
      break;
    }
    offset += got;
  }
  close(source);
  close(copy);
  // A copy cut short would claim less than was flushed: the last whole
  // copy stays.
  if (whole) {
    rename(temp, target);
  } else {
    unlink(temp);
  }
}

static int FlushAndCopy(const char* name, int fd) {
  // POSIX's way to turn the symbol into a function pointer.
  void* symbol = dlsym(RTLD_NEXT, name);
  int (*real)(int) = NULL;
  memcpy(&real, &symbol, sizeof real);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = real(fd);
  if (rc == 0) {
    const int saved = errno;
    pthread_mutex_lock(&g_copy_lock);
    CopyFlushedFile(fd);
    pthread_mutex_unlock(&g_copy_lock);
    errno = saved;
  }
  return rc;
}

int fdatasync(int fd) { return FlushAndCopy("fdatasync", fd); }
int fsync(int fd) { return FlushAndCopy("fsync", fd); }
