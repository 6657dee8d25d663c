#include "foundation/foundation_startup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "foundation/cipher_algorithms.h"
#include "foundation/datetime.h"
#include "foundation/helpers.h"
#include "foundation/kernel_random.h"
#include "foundation/log_queue.h"
#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/synchronize.h"
#include "foundation/uDBUtils.h"

namespace {

std::string WorkingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(&buf[0], buf.size()) == nullptr) return ".";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

std::string MakeInstanceGUID() {
  std::random_device device;
  std::uniform_int_distribution<long long> draw(0, 1410065406);
  return MD5Hex(std::to_string(LocalMillisSince1970()) + std::to_string(draw(device)));
}

std::string GetHostIP() {
  const char* env = std::getenv("BREVANTO_HOST_IP");
  if (env != nullptr && *env != '\0') return env;
  std::string found;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* addr = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) != nullptr) {
        found = text;
        break;
      }
    }
    ::freeifaddrs(list);
  }
  return found.empty() ? "127.0.0.1" : found;
}

void FoundationStartup() {
  SetMainThread();
  StartSynchronizedCalls();
  // Before any database is opened: see kernel_random.h and
  // cipher_algorithms.h.
  brevanto::UseKernelRandom();
  brevanto::UseFetchedCipherAlgorithms();
  // Database layer: its "DataBase" log path (this also makes the
  // application folder for the first time).
  DBUtilsStartup();
  // Utilities.
  StartLogWriter();
  ConfigFileName = WorkingDirectory() + "/Brevanto.conf";
  if (FGUID.empty()) FGUID = MakeInstanceGUID();
  // The outbound HTTP request verifies certificates inside libcurl: there is
  // no validator object to create.
  LoadSettings();
  // After the settings, so that a folder that cannot be closed is logged.
  RestrictAppFolderAccess();
  FHostIP = GetHostIP();
}

void FoundationShutdown() {
  // Utilities, in the opposite order.
  StopLogWriter();
  ConfigFileName.clear();
  FGUID.clear();
  FHostIP.clear();
  // Database layer: its idle file handles are closed and its log path is
  // cleared.
  DBUtilsShutdown();
  StopSynchronizedCalls();
}
