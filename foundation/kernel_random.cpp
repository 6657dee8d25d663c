// Deprecated since OpenSSL 3.0, still supported: the only way to give the
// RAND_bytes that SQLCipher calls another source.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "foundation/kernel_random.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace brevanto {
namespace {

constexpr std::size_t kBufferBytes = 4096;

// Raised in a forked child: every buffer filled before is stale there.
std::atomic<unsigned> g_fork_generation{0};

struct TBuffer {
  unsigned char bytes[kBufferBytes];
  std::size_t left = 0;  // unused bytes, at the end of `bytes`
  unsigned generation = 0;
  std::size_t refills = 0;
};

thread_local TBuffer t_buffer;

bool FromKernel(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

int Bytes(unsigned char* out, int num) {
  if (num <= 0) return num == 0 ? 1 : 0;
  const auto size = static_cast<std::size_t>(num);
  if (size > kBufferBytes / 4) return FromKernel(out, size) ? 1 : 0;
  TBuffer& buffer = t_buffer;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (buffer.generation != generation) {
    buffer.left = 0;
    buffer.generation = generation;
  }
  if (buffer.left < size) {
    if (!FromKernel(buffer.bytes, kBufferBytes)) {
      buffer.left = 0;
      return 0;
    }
    buffer.left = kBufferBytes;
    ++buffer.refills;
  }
  unsigned char* from = buffer.bytes + (kBufferBytes - buffer.left);
  std::memcpy(out, from, size);
  // Bytes handed out are not kept where a later look at memory finds them.
  std::memset(from, 0, size);
  buffer.left -= size;
  return 1;
}

// Seeding is the kernel's business.
int Seed(const void*, int) { return 1; }
int Add(const void*, int, double) { return 1; }
int Status() { return 1; }

const RAND_METHOD kKernelMethod = {Seed, Bytes, nullptr, Add, Bytes, Status};

void ForkedChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool UseKernelRandom() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    if (::pthread_atfork(nullptr, nullptr, ForkedChild) != 0) return;
    installed = RAND_set_rand_method(&kKernelMethod) == 1;
  });
  return installed;
}

std::size_t KernelRandomRefills() { return t_buffer.refills; }

}  // namespace brevanto
