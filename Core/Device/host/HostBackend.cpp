// The host backend: device memory is host memory and launches run on the
// calling thread. Allocations are tracked so that a copy or memset outside
// any allocation fails as it would on a device, instead of corrupting memory.

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/Kernel.h"
#include "Core/Device/host/LaunchSettings.h"
#include "Core/Device/host/PendingFaults.h"

namespace Pelorin::Core::Device {
namespace {

// Allocations are aligned to, and rounded up to a multiple of, this size; std::aligned_alloc needs
// the size to be a multiple of the alignment. For example, 300 bytes reserves 512.
constexpr std::size_t kAlignment = 256;
// Fresh allocations are filled with this byte: every float reads as NaN and
// every int as -1, so a read of uninitialised device memory shows at once.
constexpr int kUninitialisedByte = 0xFF;

// One mutex guards all shared bookkeeping: live allocations, the byte total, registered streams
// and call counts.
struct State {
  std::mutex mutex;
  // Stores the requested size, not the rounded one, so bounds checks reject access to the padding.
  std::map<std::uintptr_t, std::size_t> allocations;  // start -> size
  std::size_t bytesInUse = 0;
  std::set<Stream> streams;
  faults::CallCounts counts;
};

State& state() {
  // Built on first use, so it exists before any call from static initialisers.
  static State s;
  return s;
}

// Armed by faults::injectFault and consumed one call at a time through takeFault.
PendingFaults<faults::Op, Error, Error::Success> gFaults;

// Per thread and sticky: set by record only on failure, cleared only by getLastError.
thread_local Error tLastError = Error::Success;

// Returns e unchanged so callers can write return record(...).
Error record(Error e) {
  if (e != Error::Success) tLastError = e;
  return e;
}

// Counts the call and reports whether an injected fault fires for it.
Error takeFault(faults::Op op) {
  // The call is counted before the fault is taken, so a call that fails by injection still shows
  // in callCounts; PoolGrowth is never counted.
  State& s = state();
  std::lock_guard lock(s.mutex);
  switch (op) {
    case faults::Op::Allocate: ++s.counts.allocations; break;
    case faults::Op::Copy: ++s.counts.copies; break;
    case faults::Op::Fill: ++s.counts.fills; break;
    case faults::Op::Launch: ++s.counts.launches; break;
    case faults::Op::Synchronize: ++s.counts.synchronizations; break;
    case faults::Op::PoolGrowth: break;
  }
  return gFaults.take(op);
}

// True when [p, p + bytes) lies inside one live allocation.
bool insideAllocation(const void* p, std::size_t bytes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  // upper_bound finds the first allocation starting after addr; stepping back gives the last one
  // starting at or before it.
  auto it = s.allocations.upper_bound(addr);
  if (it == s.allocations.begin()) return false;
  --it;
  const std::uintptr_t start = it->first;
  const std::size_t size = it->second;
  // Uses subtraction, so addr + bytes never overflows. With start 0x1000 and size 100, addr 0x1010
  // passes with 84 bytes (offset 16, room 84) and fails with 85.
  return addr >= start && addr - start <= size && bytes <= size - (addr - start);
}

bool validStream(Stream stream) {
  // Null is the default stream and is always valid; any other handle must come from streamCreate
  // and not yet be destroyed.
  if (stream == nullptr) return true;
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.streams.count(stream) != 0;
}

}  // namespace

const char* backendName() { return "host"; }

// Messages follow the CUDA runtime's wording, so logs read the same under either backend.
const char* errorString(Error error) {
  switch (error) {
    case Error::Success: return "no error";
    case Error::InvalidValue: return "invalid argument";
    case Error::MemoryAllocation: return "out of memory";
    case Error::InitializationError: return "initialization error";
    case Error::InvalidConfiguration: return "invalid configuration argument";
    case Error::NoDevice: return "no CUDA-capable device is detected";
    case Error::InvalidResourceHandle: return "invalid resource handle";
    case Error::NotReady: return "device not ready";
    case Error::IllegalAddress: return "an illegal memory access was encountered";
    case Error::LaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

Error getLastError() {
  const Error e = tLastError;
  tLastError = Error::Success;
  return e;
}

// Unlike getLastError, this leaves the error in place.
Error peekAtLastError() { return tLastError; }

Error allocate(void** ptr, std::size_t bytes) {
  // Checked before the call is counted or any fault is taken; *ptr is left untouched.
  if (ptr == nullptr) return record(Error::InvalidValue);
  // An injected fault leaves *ptr as it was, because the fault is taken before *ptr is cleared.
  if (const Error f = takeFault(faults::Op::Allocate); f != Error::Success) return record(f);
  *ptr = nullptr;
  // Zero bytes: counted as an allocation, then success with a null pointer, and nothing is
  // recorded.
  if (bytes == 0) return Error::Success;
  const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  // Rounding near SIZE_MAX wraps to a value below bytes; that case is reported as out of memory.
  if (rounded < bytes) return record(Error::MemoryAllocation);
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (p == nullptr) return record(Error::MemoryAllocation);
  // The whole rounded block is filled, padding included.
  std::memset(p, kUninitialisedByte, rounded);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.allocations.emplace(reinterpret_cast<std::uintptr_t>(p), bytes);
  s.bytesInUse += bytes;
  *ptr = p;
  return Error::Success;
}

Error deallocate(void* ptr) {
  if (ptr == nullptr) return Error::Success;
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // Counted before the lookup, so a failed deallocation still counts.
    ++s.counts.deallocations;
    auto it = s.allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
    // Only exact allocation starts are accepted; an interior or unknown pointer fails and is not
    // freed.
    if (it == s.allocations.end()) return record(Error::InvalidValue);
    s.bytesInUse -= it->second;
    s.allocations.erase(it);
  }
  // Freed after the lock is released; the entry is already gone, so the address can be handed out
  // again.
  std::free(ptr);
  return Error::Success;
}

Error allocateAsync(void** ptr, std::size_t bytes, Stream stream) {
  // An unknown stream fails before allocate runs, so it is not counted as an allocation.
  if (!validStream(stream)) return record(Error::InvalidResourceHandle);
  return allocate(ptr, bytes);
}

Error deallocateAsync(void* ptr, Stream stream) {
  if (!validStream(stream)) return record(Error::InvalidResourceHandle);
  return deallocate(ptr);
}

Error copy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  // The fault is taken before the zero-byte check, so even an empty copy counts and can fail by
  // injection.
  if (const Error f = takeFault(faults::Op::Copy); f != Error::Success) return record(f);
  if (bytes == 0) return Error::Success;
  if (dst == nullptr || src == nullptr) return record(Error::InvalidValue);
  // Only sides the kind places on the device are bounds-checked; host pointers cannot be checked.
  const bool dstOnDevice = kind != CopyKind::DeviceToHost;
  const bool srcOnDevice = kind != CopyKind::HostToDevice;
  if (dstOnDevice && !insideAllocation(dst, bytes)) return record(Error::InvalidValue);
  if (srcOnDevice && !insideAllocation(src, bytes)) return record(Error::InvalidValue);
  // memmove, because a DeviceToDevice copy may overlap within one allocation.
  std::memmove(dst, src, bytes);
  // Traffic totals cover only host/device crossings; device-to-device bytes are not added.
  if (kind != CopyKind::DeviceToDevice) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    (kind == CopyKind::HostToDevice ? s.counts.bytesToDevice : s.counts.bytesToHost) += bytes;
  }
  return Error::Success;
}

Error copyAsync(void* dst, const void* src, std::size_t bytes, CopyKind kind, Stream stream) {
  if (!validStream(stream)) return record(Error::InvalidResourceHandle);
  return copy(dst, src, bytes, kind);
}

Error fill(void* ptr, int value, std::size_t bytes) {
  if (const Error f = takeFault(faults::Op::Fill); f != Error::Success) return record(f);
  if (bytes == 0) return Error::Success;
  if (ptr == nullptr || !insideAllocation(ptr, bytes)) return record(Error::InvalidValue);
  // Only the low byte is written: 0x1AB fills with 0xAB, matching cudaMemset.
  std::memset(ptr, value & 0xFF, bytes);
  return Error::Success;
}

Error fillAsync(void* ptr, int value, std::size_t bytes, Stream stream) {
  if (!validStream(stream)) return record(Error::InvalidResourceHandle);
  return fill(ptr, value, bytes);
}

Error streamCreate(Stream* stream) {
  if (stream == nullptr) return record(Error::InvalidValue);
  // The handle only needs a unique address; the host runs everything in order.
  auto* handle = reinterpret_cast<Stream>(new char);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.streams.insert(handle);
  *stream = handle;
  return Error::Success;
}

Error streamDestroy(Stream stream) {
  // The default stream cannot be destroyed.
  if (stream == nullptr) return record(Error::InvalidResourceHandle);
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Unknown or already destroyed handles fail; only a registered handle is deleted, under the
  // lock.
  if (s.streams.erase(stream) == 0) return record(Error::InvalidResourceHandle);
  delete reinterpret_cast<char*>(stream);
  return Error::Success;
}

Error streamSynchronize(Stream stream) {
  // The fault is taken before the stream check. Work has already run in order, so there is never
  // anything to wait for.
  if (const Error f = takeFault(faults::Op::Synchronize); f != Error::Success) return record(f);
  if (!validStream(stream)) return record(Error::InvalidResourceHandle);
  return Error::Success;
}

// Not counted and never faulted, unlike streamSynchronize.
Error deviceSynchronize() { return Error::Success; }

namespace detail {

// Host launches are checked before they run, so nothing is ever pending.
void stashPendingError(Error error) { record(error); }

Error recordLaunchError(Error error) { return record(error); }

// Pool growth can fail by injection but is not counted.
Error takePoolGrowthFault() { return takeFault(faults::Op::PoolGrowth); }

// The fault comes first, then the configuration, then the stream. For example, a block of 32 x 32
// x 2 is 2048 threads, over 1024, so the launch fails with InvalidConfiguration.
Error beginHostLaunch(const LaunchConfig& config) {
  if (const Error f = takeFault(faults::Op::Launch); f != Error::Success) return record(f);
  const Dim3& g = config.grid;
  const Dim3& b = config.block;
  // The limits of current devices: 1024 threads a block, z of a block <= 64,
  // grid y and z < 65536.
  const unsigned long long threads = 1ULL * b.x * b.y * b.z;
  const bool bad = g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0 ||
                   threads > 1024 || b.z > 64 || g.y > 65535 || g.z > 65535 || g.x > 0x7FFFFFFFu;
  if (bad) return record(Error::InvalidConfiguration);
  if (!validStream(config.stream)) return record(Error::InvalidResourceHandle);
  return Error::Success;
}

}  // namespace detail

namespace faults {

// Arms a fault on the nth call of op, as counted by gFaults.
void injectFault(Op op, int nth, Error error) { gFaults.arm(op, nth, error); }

void clearFaults() { gFaults.clear(); }

// Returns a copy taken under the lock, so the counters stay consistent with each other.
CallCounts callCounts() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.counts;
}

void resetCallCounts() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.counts = CallCounts{};
}

// The sum of requested sizes of live allocations, without the rounding to kAlignment.
std::size_t bytesInUse() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.bytesInUse;
}

}  // namespace faults
}  // namespace Pelorin::Core::Device
