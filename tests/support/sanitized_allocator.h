#ifndef QUIB_TESTS_SUPPORT_SANITIZED_ALLOCATOR_H
#define QUIB_TESTS_SUPPORT_SANITIZED_ALLOCATOR_H

// QUIB_TEST_SANITIZED_ALLOCATOR is defined when a sanitizer (address or
// thread) replaces the heap: its allocator ends the process on a size it
// cannot give instead of returning null, so tests of refusals skip there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUIB_TEST_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUIB_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif

#endif
