// Test helper: which sanitizer the code is built with. GCC says so with a
// macro of its own per sanitizer; clang answers through __has_feature.
//   OT_ADDRESS_SANITIZER  AddressSanitizer
//   OT_THREAD_SANITIZER   ThreadSanitizer
//   OT_SANITIZED          either of them: every step runs several times
//                         slower, so a figure of time tells of the checker
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define OT_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define OT_THREAD_SANITIZER 1
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(OT_ADDRESS_SANITIZER)
#define OT_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(OT_THREAD_SANITIZER)
#define OT_THREAD_SANITIZER 1
#endif
#endif

#if defined(OT_ADDRESS_SANITIZER) || defined(OT_THREAD_SANITIZER)
#define OT_SANITIZED 1
#endif
