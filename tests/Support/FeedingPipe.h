#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

// A pipe whose writer is connected before anyone opens it, named as a shell names
// `<(command)`: "/dev/fd/N". A thread writes `content` and closes the write end. The read
// end is inherited by programs the test starts; the write end is not, so they see the end
// of the stream once the content is written.
class FeedingPipe {
 public:
  explicit FeedingPipe(std::string content) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_ = fds[0];
    ::fcntl(read_, F_SETFD, 0);
    writer_ = std::thread([fd = fds[1], content = std::move(content)] {
      std::size_t done = 0;
      while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  FeedingPipe(const FeedingPipe&) = delete;
  FeedingPipe& operator=(const FeedingPipe&) = delete;
  ~FeedingPipe() {
    // A reader that stopped early left the writer blocked: drain what is left.
    char sink[65536];
    while (::read(read_, sink, sizeof sink) > 0) {
    }
    writer_.join();
    ::close(read_);
  }

  std::string path() const { return "/dev/fd/" + std::to_string(read_); }

 private:
  int read_ = -1;
  std::thread writer_;
};

}  // namespace test_support
