#ifndef TESTS_SUPPORT_SANITIZERS_H
#define TESTS_SUPPORT_SANITIZERS_H

// Which sanitizer the test program is built with: gcc says it with
// __SANITIZE_*__, clang only through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define TRK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRK_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TRK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRK_TEST_TSAN 1
#endif
#endif

#endif
