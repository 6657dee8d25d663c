// brevanto-ofd-sim: a fake fiscal data operator for trying the service and
// for load runs. It listens on 127.0.0.1 only, answers every request with
// result 0 and logs each connection, request and answer on standard output.
//
//   brevanto-ofd-sim [port]     (default 7777; 0 picks a free port)
//
// It runs until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"

namespace {

void Usage() { std::fprintf(stderr, "usage: brevanto-ofd-sim [port]\n"); }

bool ParsePort(const char* text, unsigned& port) {
  if (*text == '\0') return false;
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return false;
  }
  port = static_cast<unsigned>(value);
  return true;
}

std::mutex out_mutex;

void Print(const std::string& line) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(out_mutex);
  std::printf("%s %s\n", stamp, line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 7777;
  if (argc > 2 || (argc == 2 && !ParsePort(argv[1], port))) {
    Usage();
    return 2;
  }

  // The signals that end the program are taken by sigwait below; block them
  // before any thread starts so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    fake_ofd::TFakeOFDServer server(static_cast<std::uint16_t>(port));
    server.SetLogger(Print);
    server.SetDefault(fake_ofd::AcceptEverything());
    Print("brevanto-ofd-sim listening on " + std::string(fake_ofd::TFakeOFDServer::kHost) + ":" +
          std::to_string(server.Port()));
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    Print("stopping");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brevanto-ofd-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
