#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Pelorin::Core::Platform {

// A named shared-memory object mapped into this process (POSIX shm_open and
// mmap). Names follow POSIX rules: a leading '/', no other '/', at most 255
// bytes. The creator owns the name and unlinks it when destroyed; an opener
// only unmaps. The mapping itself stays valid for every process that still
// has it mapped. Move-only.
class SharedMemory {
 public:
  enum class Failure { NameTaken, CannotCreate, NotFound, CannotOpen, CannotMap };

  // Thrown by create and open; `failure` says which step failed.
  class Error : public std::runtime_error {
   public:
    Error(Failure failure, const std::string& message)
        : std::runtime_error(message), failure_(failure) {}
    Failure failure() const { return failure_; }

   private:
    Failure failure_;
  };

  SharedMemory() = default;
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  // Creates a new object of `bytes` zeroed bytes, readable and writable by
  // this user only; a name that exists already is never reused (NameTaken).
  static SharedMemory create(const std::string& name, std::size_t bytes);
  // Maps an existing object whole; its size is the object's real size.
  static SharedMemory open(const std::string& name);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool creator() const { return creator_; }

 private:
  void release() noexcept;

  std::string name_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool creator_ = false;
};

// A named signal that one process sets and another may wait on, with the
// behaviour of an auto-reset event: setting an already set signal changes
// nothing. Built on a POSIX named semaphore; the creator unlinks the name.
class NamedSignal {
 public:
  NamedSignal() = default;
  NamedSignal(NamedSignal&& other) noexcept;
  NamedSignal& operator=(NamedSignal&& other) noexcept;
  NamedSignal(const NamedSignal&) = delete;
  NamedSignal& operator=(const NamedSignal&) = delete;
  ~NamedSignal();

  // Both return an empty (invalid) signal on failure; create never reuses an
  // existing name.
  static NamedSignal create(const std::string& name);
  static NamedSignal open(const std::string& name);

  bool valid() const { return handle_ != nullptr; }
  void set();
  // True when the signal was set (and resets it); never blocks.
  bool tryTake();

 private:
  void release() noexcept;

  std::string name_;
  void* handle_ = nullptr;
  bool creator_ = false;
};

}  // namespace Pelorin::Core::Platform
