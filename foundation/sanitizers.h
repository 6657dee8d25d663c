#pragma once

// Whether this code is built under AddressSanitizer or ThreadSanitizer, whose
// allocators replace the C library's. GCC says so with macros of its own,
// Clang only through __has_feature; both give 0 or 1 here.
#if defined(__SANITIZE_ADDRESS__)
#define BREVANTO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANTO_UNDER_ASAN 1
#endif
#endif
#ifndef BREVANTO_UNDER_ASAN
#define BREVANTO_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define BREVANTO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BREVANTO_UNDER_TSAN 1
#endif
#endif
#ifndef BREVANTO_UNDER_TSAN
#define BREVANTO_UNDER_TSAN 0
#endif
