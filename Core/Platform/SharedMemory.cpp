/*
 * Wraps POSIX shared memory objects and named semaphores as move-only owners. SharedMemory::create
 * makes a new object exclusively, sizes it and maps it; open maps an existing one at its current
 * size. Each records whether it created the name. release runs from the destructor and from move
 * assignment: it unmaps or closes, and unlinks the name only for the creator. NamedSignal uses a
 * semaphore as a set-or-not event; create and open return an empty signal on failure instead of
 * throwing, set then does nothing and tryTake returns false.
 */
#include "Core/Platform/SharedMemory.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Pelorin::Core::Platform {

namespace {

// Describes the current errno, so callers take it before any later call can overwrite errno.
std::string reason() { return std::strerror(errno); }

}  // namespace

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      creator_(std::exchange(other.creator_, false)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    creator_ = std::exchange(other.creator_, false);
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

void SharedMemory::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  // Only the creator unlinks, so openers that release their views leave the name in place for
  // others.
  if (creator_ && !name_.empty()) ::shm_unlink(name_.c_str());
  data_ = nullptr;
  size_ = 0;
  creator_ = false;
  name_.clear();
}

SharedMemory SharedMemory::create(const std::string& name, std::size_t bytes) {
  // O_EXCL makes the call fail with EEXIST when the name exists, which is reported as NameTaken;
  // mode 0600 limits access to the owning user.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw Error(errno == EEXIST ? Failure::NameTaken : Failure::CannotCreate,
                "shm_open " + name + ": " + reason());
  }
  // From here the name is ours: every failure unlinks it again.
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    // Saved before close and shm_unlink, which may change errno.
    const std::string why = reason();
    ::close(fd);
    ::shm_unlink(name.c_str());
    throw Error(Failure::CannotCreate, "ftruncate " + name + ": " + why);
  }
  // The descriptor is closed after mapping; the mapping keeps the object reachable through data_.
  void* view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const std::string why = reason();
  ::close(fd);
  if (view == MAP_FAILED) {
    ::shm_unlink(name.c_str());
    throw Error(Failure::CannotMap, "mmap " + name + ": " + why);
  }
  SharedMemory memory;
  memory.name_ = name;
  memory.data_ = static_cast<std::uint8_t*>(view);
  memory.size_ = bytes;
  memory.creator_ = true;
  return memory;
}

SharedMemory SharedMemory::open(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    throw Error(errno == ENOENT ? Failure::NotFound : Failure::CannotOpen,
                "shm_open " + name + ": " + reason());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::string why = reason();
    ::close(fd);
    throw Error(Failure::CannotOpen, "fstat " + name + ": " + why);
  }
  // The size comes from the object itself, as its creator set it with ftruncate.
  const auto bytes = static_cast<std::size_t>(info.st_size);
  void* view =
      bytes == 0 ? nullptr : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const std::string why = reason();
  ::close(fd);
  // An object of size 0 (for example one not yet sized by its creator) cannot be mapped, so it is
  // reported as CannotMap.
  if (bytes == 0 || view == MAP_FAILED) {
    throw Error(Failure::CannotMap, "mmap " + name + ": " + (bytes == 0 ? "empty object" : why));
  }
  SharedMemory memory;
  memory.name_ = name;
  memory.data_ = static_cast<std::uint8_t*>(view);
  memory.size_ = bytes;
  memory.creator_ = false;
  return memory;
}

NamedSignal::NamedSignal(NamedSignal&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, nullptr)),
      creator_(std::exchange(other.creator_, false)) {}

NamedSignal& NamedSignal::operator=(NamedSignal&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, nullptr);
    creator_ = std::exchange(other.creator_, false);
  }
  return *this;
}

NamedSignal::~NamedSignal() { release(); }

void NamedSignal::release() noexcept {
  if (handle_ != nullptr) ::sem_close(static_cast<sem_t*>(handle_));
  if (creator_ && !name_.empty()) ::sem_unlink(name_.c_str());
  handle_ = nullptr;
  creator_ = false;
  name_.clear();
}

NamedSignal NamedSignal::create(const std::string& name) {
  NamedSignal signal;
  // The initial count of 0 means the signal starts unset; O_EXCL refuses a name that already
  // exists.
  sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) return signal;
  signal.name_ = name;
  signal.handle_ = sem;
  signal.creator_ = true;
  return signal;
}

NamedSignal NamedSignal::open(const std::string& name) {
  NamedSignal signal;
  sem_t* sem = ::sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return signal;
  signal.name_ = name;
  signal.handle_ = sem;
  return signal;
}

void NamedSignal::set() {
  if (handle_ == nullptr) return;
  auto* sem = static_cast<sem_t*>(handle_);
  // An event is either set or not; a semaphore would count every set.
  int value = 0;
  // Two set calls before a take leave the count at 1, so one tryTake clears it.
  if (::sem_getvalue(sem, &value) == 0 && value > 0) return;
  ::sem_post(sem);
}

bool NamedSignal::tryTake() {
  if (handle_ == nullptr) return false;
  // sem_trywait never blocks; a success takes the set, so each set is consumed by at most one
  // tryTake.
  return ::sem_trywait(static_cast<sem_t*>(handle_)) == 0;
}

}  // namespace Pelorin::Core::Platform
