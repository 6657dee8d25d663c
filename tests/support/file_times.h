// Whether code that writes a file leaves the kernel stamping the file's
// writes with its coarse clock. A kernel with fine-grained file times gives
// a write a fresh time of its own (and marks the inode for writing) only
// after someone has read the file's times; reading them is all it takes, so
// these checks read them only before and after the code under test.
#ifndef BREVANTO_TESTS_SUPPORT_FILE_TIMES_H_
#define BREVANTO_TESTS_SUPPORT_FILE_TIMES_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace brevanto::test {

inline bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Reads the file's modification time, as any stat would.
inline struct timespec LookAtTimes(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

inline struct timespec RealNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Whether, after the file's times were read, `write` gets a time later than
// the clock read just before it: always with fine-grained times, almost
// never with the coarse clock alone.
inline bool StampedAfter(const std::string& path, const std::function<void()>& write) {
  LookAtTimes(path);
  const struct timespec before = RealNow();
  write();
  return Later(LookAtTimes(path), before);
}

// Whether this kernel and file system give fine-grained times to writes
// that follow a look at the file's times (else nothing here can be seen).
inline bool FineTimesOnDemand(const std::string& folder) {
  const std::string path = folder + "/fine_times_probe";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool fine = true;
  for (int i = 0; i < 5 && fine; ++i) {
    fine = StampedAfter(path, [fd] { (void)!::write(fd, "x", 1); });
  }
  ::close(fd);
  ::unlink(path.c_str());
  return fine;
}

// Whether `write`, run twice in a row after a look at the file's times,
// leaves the second run stamped by the coarse clock: it is, unless the code
// read the file's times itself in between. The first run takes the look's
// fine-grained time. A tick of the coarse clock, or a fine-grained time
// given to any other file of the machine meanwhile, can move the time
// anyway: repeated tries tell that apart from code that reads the times on
// every run, which never keeps them.
inline bool SecondWriteKeepsCoarseTimes(const std::string& path, const std::function<void()>& write) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    LookAtTimes(path);
    write();
    const struct timespec between = RealNow();
    write();
    if (!Later(LookAtTimes(path), between)) return true;
  }
  return false;
}

}  // namespace brevanto::test

#endif  // BREVANTO_TESTS_SUPPORT_FILE_TIMES_H_
