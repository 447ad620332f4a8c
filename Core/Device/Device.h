#pragma once

#include <cstddef>

// The device layer: the one interface through which the system's GPU code
// allocates, copies and launches. Two backends implement it: the host backend
// (device memory is host memory, launches run on the calling thread in a fixed
// order; every test uses it) and the CUDA backend over the CUDA runtime. A
// program links exactly one of them; nothing outside Core/Device knows which.
//
// Semantics follow the CUDA runtime: calls return an Error; a failing call
// also records its error as the calling thread's last error, which
// getLastError reads and resets and peekAtLastError only reads.
namespace Pelorin::Core::Device {

// Numeric values match the CUDA runtime's codes so the CUDA backend passes
// them through unchanged.
enum class Error : int {
  Success = 0,
  InvalidValue = 1,
  MemoryAllocation = 2,
  InitializationError = 3,
  InvalidConfiguration = 9,
  NoDevice = 100,
  InvalidResourceHandle = 400,
  NotReady = 600,
  IllegalAddress = 700,
  LaunchFailure = 719,
};

// Opaque stream handle; nullptr is the default stream.
struct StreamHandle;
using Stream = StreamHandle*;

enum class CopyKind { HostToDevice, DeviceToHost, DeviceToDevice };

// "host" or "cuda".
const char* backendName();

// The runtime's text for an error code; never null.
const char* errorString(Error error);

// Reads and resets this thread's last error.
Error getLastError();
// Reads this thread's last error without resetting it.
Error peekAtLastError();

// Allocates `bytes` bytes of uninitialised device memory; 0 bytes yields null.
Error allocate(void** ptr, std::size_t bytes);
// Frees memory from allocate or allocateAsync; null is a no-op.
Error deallocate(void* ptr);
Error allocateAsync(void** ptr, std::size_t bytes, Stream stream);
Error deallocateAsync(void* ptr, Stream stream);

// Blocking copy; returns when the bytes have arrived.
Error copy(void* dst, const void* src, std::size_t bytes, CopyKind kind);
// Copy ordered on `stream`; the host memory must stay valid until the stream
// reaches it.
Error copyAsync(void* dst, const void* src, std::size_t bytes, CopyKind kind, Stream stream);

// Sets `bytes` bytes to the low byte of `value`.
Error fill(void* ptr, int value, std::size_t bytes);
Error fillAsync(void* ptr, int value, std::size_t bytes, Stream stream);

Error streamCreate(Stream* stream);
Error streamDestroy(Stream stream);
Error streamSynchronize(Stream stream);
Error deviceSynchronize();

// Typed conveniences over the calls above.
template <typename T>
Error allocateArray(T** ptr, std::size_t count) {
  void* raw = nullptr;
  const Error e = allocate(&raw, count * sizeof(T));
  *ptr = static_cast<T*>(raw);
  return e;
}

template <typename T>
Error copyToDevice(T* dst, const T* src, std::size_t count) {
  return copy(dst, src, count * sizeof(T), CopyKind::HostToDevice);
}

template <typename T>
Error copyToHost(T* dst, const T* src, std::size_t count) {
  return copy(dst, src, count * sizeof(T), CopyKind::DeviceToHost);
}

}  // namespace Pelorin::Core::Device
