#pragma once

#include <malloc.h>

// A started program's peak memory (ru_maxrss) includes the test's own resident
// memory at the fork, which the child keeps until it execs. Memory the test
// freed but its allocator still holds would then count as the program's:
// AddressSanitizer's quarantine alone keeps up to 256 MiB of freed blocks
// resident, so under it the test's churn, not the program, set the peak.
// Giving that memory back before each start makes a program's peak mean the
// same in every build.
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace test_support {

inline void shedFreedMemory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

}  // namespace test_support
