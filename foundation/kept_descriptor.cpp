#include "foundation/kept_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/file_identity.h"

namespace brevanto {
namespace {

std::mutex g_mutex;
// (device, inode) -> descriptor; never closed.
std::map<std::pair<dev_t, ino_t>, int> g_kept;

}  // namespace

int KeptFileDescriptor(const std::string& path) {
  // The identity is asked of the path, not of a descriptor opened to learn
  // it: a descriptor opened for a file already kept could not be closed.
  TFileIdentity identity;
  if (!GetPathIdentity(path.c_str(), &identity)) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto key = std::make_pair(identity.device, identity.inode);
  const auto found = g_kept.find(key);
  if (found != g_kept.end()) return found->second;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Kept under the identity its path had: should the file have been
  // replaced meanwhile, a later call opens the new one beside it.
  g_kept.emplace(key, fd);
  return fd;
}

}  // namespace brevanto
