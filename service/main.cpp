// The program's main block: start the processor, then serve the calls that
// other threads hand to the main thread until the processor is no longer
// started (only a failed start ends the loop).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

int main() {
  // A client that closes its connection early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  {
    TFoundationScope foundation;
    WriteMainLog("Starting service...");
    // An exception while the processor is created is not handled: the
    // process ends with a failure status and without the closing line.
    Processor = std::make_unique<TBrevantoProcessor>();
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
