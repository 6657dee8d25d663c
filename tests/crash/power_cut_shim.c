// Preloaded into the service by the power-cut crash test. After every
// successful fsync or fdatasync of a database file (its name holds ".db")
// under BREVANTO_POWER_DIR, it copies the file as it then is into
// BREVANTO_POWER_SHADOW, named by its path below BREVANTO_POWER_DIR with
// every '/' made '%'. A power cut leaves at least what that copy holds; the
// test puts the copies back after killing the service, which drops whatever
// was written after the last flush.
//
// Positioned writes (the database engine's only way of writing its files)
// wait while a flush and its copy are under way, so the copy holds exactly
// what was written before the flush began: what the flush made durable.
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

// Held shared by every positioned write, alone by a flush and its copy.
// Writer-preferring, so that a stream of writes cannot hold a flush off.
static pthread_rwlock_t g_write_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

static void* RealFunction(const char* name) { return dlsym(RTLD_NEXT, name); }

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
  static char buffer[1 << 16];  // under g_write_lock, held alone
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
  void* symbol = RealFunction(name);
  int (*real)(int) = NULL;
  memcpy(&real, &symbol, sizeof real);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  pthread_rwlock_wrlock(&g_write_lock);
  const int rc = real(fd);
  if (rc == 0) {
    const int saved = errno;
    CopyFlushedFile(fd);
    errno = saved;
  }
  pthread_rwlock_unlock(&g_write_lock);
  return rc;
}

typedef ssize_t (*PositionedWriteFunction)(int, const void*, size_t, off_t);

// `real_cache` keeps the function found for `name`: looked up on every
// write, it would slow the service down more than the copies do.
static ssize_t PositionedWrite(const char* name, _Atomic(PositionedWriteFunction) * real_cache, int fd,
                               const void* data, size_t size, off_t offset) {
  PositionedWriteFunction real = *real_cache;
  if (real == NULL) {
    void* symbol = RealFunction(name);
    memcpy(&real, &symbol, sizeof real);
    *real_cache = real;
  }
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  pthread_rwlock_rdlock(&g_write_lock);
  const ssize_t rc = real(fd, data, size, offset);
  const int saved = errno;
  pthread_rwlock_unlock(&g_write_lock);
  errno = saved;
  return rc;
}

int fdatasync(int fd) { return FlushAndCopy("fdatasync", fd); }
int fsync(int fd) { return FlushAndCopy("fsync", fd); }
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static _Atomic(PositionedWriteFunction) real;
  return PositionedWrite("pwrite", &real, fd, data, size, offset);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static _Atomic(PositionedWriteFunction) real;
  return PositionedWrite("pwrite64", &real, fd, data, size, offset);
}
