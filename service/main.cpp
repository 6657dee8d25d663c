// The program's main block: start the processor, then serve the calls that
// other threads hand to the main thread until the processor is no longer
// started (only a failed start ends the loop).
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

int main() {
  // A client that closes its connection early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file grown to the size limit a service manager may set: the
  // write fails, as on a full disk, and the operation is answered so.
  std::signal(SIGXFSZ, SIG_IGN);
  // Blocks of a megabyte or more (a long journal listing's answer) come
  // from the system and go back to it when freed. Left to itself, the
  // allocator raises that bound to the size of the first such block freed,
  // and later ones are carved from a worker thread's heap, where the space
  // stays with the process after they are freed: malloc_trim does not give
  // back the top of a thread's heap. Fixed bounds also fix the trim bound,
  // so a heap keeps at most 2 MiB unused at its top.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  {
    TFoundationScope foundation;
    WriteMainLog("Starting service...");
    // An exception while the processor is created (a setting that cannot be
    // read) ends the process with a failure status and without the closing
    // line; it is logged rather than left to end the process as an abort.
    try {
      Processor = std::make_unique<TBrevantoProcessor>();
    } catch (const std::exception& e) {
      WriteMainLogFmt("<Processor.Create> ERROR [%s] : %s", {GetExceptionClassName(e), e.what()}, ltError);
      return 1;
    }
    try {
      Processor->Start();
      WriteMainLogFmt("Service started. Listening ports: %d [http]", {Processor->GetHttpPort()});
    } catch (const std::exception& e) {
      WriteMainLogFmt("<Processor.Start> ERROR [%s] : %s", {GetExceptionClassName(e), e.what()}, ltError);
      Processor.reset();
    }
    // Nothing clears FStarted once set, so the loop sleeps until a call is
    // handed over instead of waking every millisecond to look.
    while (Processor && Processor->IsStarted()) {
      WaitAndProcessSynchronized();
    }
    Processor.reset();
    std::cout << "Brevanto service stoped." << std::endl;
    std::string line;
    std::getline(std::cin, line);
  }
  return 0;
}
