#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

// Makes a FIFO at `path`.
inline void makeFifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed: " + path.string());
  }
}

// The writer of a FIFO that a reader, in this process or in a program it starts, opens
// by name. After `delay` a thread waits until a reader has the FIFO open, then opens it
// for writing, writes `content` and closes it: an empty one makes a writer that closes
// without writing, none at all one that writes zeros for as long as the reader takes
// them. Its descriptor is closed on exec, so started programs never hold the write end.
class FifoWriter {
 public:
  FifoWriter(std::filesystem::path fifo, std::optional<std::string> content,
             std::chrono::milliseconds delay)
      : fifo_(std::move(fifo)), content_(std::move(content)) {
    thread_ = std::thread([this, delay] { run(delay); });
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  // A reader that never came leaves the thread waiting for one: stop it. A reader that
  // still holds the FIFO open without reading must be gone before this.
  ~FifoWriter() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // The bytes the reader has taken into the FIFO so far.
  std::uint64_t written() const { return written_; }

 private:
  void run(std::chrono::milliseconds delay) {
    // A reader that stops early makes the next write fail with EPIPE instead of ending
    // the test with SIGPIPE; the signal stays pending on this thread and ends with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, delay, [this] { return stop_; })) return;
    int fd = -1;
    // Without a reader a non-blocking open fails with ENXIO: try again.
    while ((fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO) return;
      if (wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) return;
    }
    lock.unlock();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (content_) {
      std::size_t done = 0;
      while (done < content_->size()) {
        const ssize_t n = ::write(fd, content_->data() + done, content_->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        written_ = done;
      }
    } else {
      const std::string zeros(65536, '\0');
      for (;;) {
        const ssize_t n = ::write(fd, zeros.data(), zeros.size());
        if (n <= 0) break;
        written_ += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
  }

  const std::filesystem::path fifo_;
  const std::optional<std::string> content_;
  std::atomic<std::uint64_t> written_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace test_support
