#pragma once

namespace Pelorin::Core::Platform {

// Asks the allocator to keep freed blocks, large ones included, for reuse instead of
// handing them back to the system at once. For programs that free and reallocate the same
// large buffers over and over (the host trainer's tape, one per example): otherwise every
// allocation faults in fresh zeroed pages. Costs address space, never correctness.
// Returns false when the allocator refused a setting.
bool keepFreedMemoryForReuse();

}  // namespace Pelorin::Core::Platform
