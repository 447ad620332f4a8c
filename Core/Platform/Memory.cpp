#include "Core/Platform/Memory.h"

#include <malloc.h>

namespace Pelorin::Core::Platform {

bool keepFreedMemoryForReuse() {
  // glibc caps its mmap threshold at 32 MiB, below the size of a tape, so large blocks
  // are kept off separate mappings altogether and the heap top is not trimmed.
  const bool heapOnly = mallopt(M_MMAP_MAX, 0) == 1;
  const bool kept = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
  return heapOnly && kept;
}

}  // namespace Pelorin::Core::Platform
