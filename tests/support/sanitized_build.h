// Whether this test program is built with the address or thread sanitizer, which reserve
// address space of their own: tests that bound a child's memory cannot run under them.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVAT_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVAT_SANITIZED_BUILD 1
#endif
#endif
