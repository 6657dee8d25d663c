// Where the process's cryptographic random bytes come from.
//
// Every page an encrypted database writes gets a fresh random IV from
// OpenSSL's RAND_bytes. OpenSSL's own generator costs several microseconds
// a call (a lock, a fork check that is a system call, a DRBG step), about a
// quarter of what writing an encrypted page costs, and it is paid while the
// file's write lock is held. UseKernelRandom makes RAND_bytes hand out bytes
// of the kernel's generator (getrandom), fetched a few kilobytes at a time
// into a buffer of the calling thread: one system call per 256 IVs.
//
// A forked child never hands out bytes its parent had fetched: a fork makes
// every buffer stale. Requests larger than a quarter of the buffer are
// filled by the kernel directly.
#ifndef BREVANTO_FOUNDATION_KERNEL_RANDOM_H_
#define BREVANTO_FOUNDATION_KERNEL_RANDOM_H_

#include <cstddef>

namespace brevanto {

// Installs the kernel's generator as OpenSSL's; false when OpenSSL refuses
// (its own generator then stays in use). Idempotent, thread-safe.
bool UseKernelRandom();

// How often the calling thread's buffer was filled from the kernel (tests).
std::size_t KernelRandomRefills();

}  // namespace brevanto

#endif  // BREVANTO_FOUNDATION_KERNEL_RANDOM_H_
