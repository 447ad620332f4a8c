#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace Pelorin::Core {

// An append-only array of trivially copyable records that grows through the
// C allocator's realloc. A large block then moves by remapping its pages
// instead of being copied into a fresh block of twice the size, so a long
// log touches each page of memory once, where a vector touches about twice
// its final size (fresh pages are dear: each is faulted in and zeroed).
// Growing throws std::bad_alloc and leaves the log as it was.
template <class T>
class RecordLog {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  RecordLog() = default;
  RecordLog(const RecordLog& other) { assign(other.view()); }
  RecordLog(RecordLog&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  RecordLog& operator=(const RecordLog& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  RecordLog& operator=(RecordLog&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~RecordLog() { std::free(data_); }

  void push_back(const T& record) {
    if (size_ == capacity_) grow();
    std::memcpy(static_cast<void*>(data_ + size_), &record, sizeof(T));
    ++size_;
  }

  // Replaces the contents with a copy of `records`.
  void assign(std::span<const T> records) {
    T* fresh = nullptr;
    if (!records.empty()) {
      fresh = static_cast<T*>(allocate(nullptr, records.size()));
      std::memcpy(static_cast<void*>(fresh), records.data(), records.size() * sizeof(T));
    }
    std::free(data_);
    data_ = fresh;
    size_ = records.size();
    capacity_ = records.size();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<const T> view() const noexcept { return {data_, size_}; }

 private:
  static void* allocate(void* block, std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = std::realloc(block, count * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }

  void grow() {
    constexpr std::size_t kMost = static_cast<std::size_t>(-1);
    const std::size_t wanted = capacity_ < 16 ? 16 : capacity_ > kMost / 2 ? kMost : capacity_ * 2;
    data_ = static_cast<T*>(allocate(data_, wanted));
    capacity_ = wanted;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace Pelorin::Core
