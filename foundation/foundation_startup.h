// What the foundation does when the process starts and ends, around the
// program's main block.
//
// FoundationStartup, on the main thread (it names the calling thread the main
// thread): the database layer's log path; then the log queue and its writer
// thread, ConfigFileName, FGUID, LoadSettings and FHostIP.
// FoundationShutdown undoes it in the opposite order, serving hand-offs while
// it waits for the writer thread, and finally stops the hand-off service (see
// synchronize.h): later hand-offs run on their callers' threads.
#ifndef BREVANTO_FOUNDATION_FOUNDATION_STARTUP_H_
#define BREVANTO_FOUNDATION_FOUNDATION_STARTUP_H_

#include <string>

void FoundationStartup();
void FoundationShutdown();

// Start-up and shut-down for the scope of one object (main, tests).
class TFoundationScope {
 public:
  TFoundationScope() { FoundationStartup(); }
  ~TFoundationScope() {
    try {
      FoundationShutdown();
    } catch (...) {
      // Nothing is left to report to at this point.
    }
  }
  TFoundationScope(const TFoundationScope&) = delete;
  TFoundationScope& operator=(const TFoundationScope&) = delete;
};

// A new instance id: the MD5 (upper-case hex) of the local time in
// milliseconds since 1970-01-01 followed by a random number below
// 1410065407 drawn from std::random_device.
std::string MakeInstanceGUID();

// The host's address: BREVANTO_HOST_IP when set, else the first
// non-loopback IPv4 address of an interface that is up, else 127.0.0.1.
std::string GetHostIP();

#endif  // BREVANTO_FOUNDATION_FOUNDATION_STARTUP_H_
