#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// g++ ships the sanitizer runtime without its interface headers; this one call is all we need.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vorne::testing {

// The bytes the process has allocated and not freed, so a test can see what a change of state holds
// on to; the sanitizer's allocator replaces glibc's and keeps its own count.
inline std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace vorne::testing
