#include "Core/Monitoring/MonitorHttpServer.h"

#include <linux/sockios.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace Pelorin::Core::Monitoring {
namespace {

thread_local RequestCutOff tCutOff = RequestCutOff::none;

// One request's stream as the library reads it, every byte counted on the
// way: the request line up to its line end, the header lines up to the blank
// line that ends them, then the body, followed through its framing when it
// comes in chunks.
class BoundedRequestStream final : public httplib::Stream {
 public:
  explicit BoundedRequestStream(httplib::Stream& socket) : socket_(socket) {
    tCutOff = RequestCutOff::none;
  }

  // Called once the library has parsed the head and before it reads a body:
  // it reads the body in chunks when the first Transfer-Encoding header is
  // "chunked" in any letter case, else as many bytes as the request announces.
  void startBody(const httplib::Request& request) {
    if (part_ != Part::body) return;
    if (::strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) {
      part_ = Part::chunkSize;
      sizeLine_.reserve(kMaxRequestFramingLineBytes);
      return;
    }
    bodyLeft_ = announcedLength(request);
    ended_ = bodyLeft_ == 0;
  }

  // True once the request has been read to its last byte: its peer has
  // nothing of it left to send.
  bool ended() const { return ended_; }

  bool is_readable() const override { return socket_.is_readable(); }
  bool is_writable() const override { return socket_.is_writable(); }
  ssize_t write(const char* data, std::size_t size) override { return socket_.write(data, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socket_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socket_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return socket_.socket(); }

  ssize_t read(char* data, std::size_t size) override {
    if (size == 0) return socket_.read(data, size);
    if (part_ == Part::cutOff) return -1;
    if (part_ == Part::requestLine && lineBytes_ > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) {
      // The library refuses this line whatever else it holds: end it here,
      // and read nothing after it.
      part_ = Part::cutOff;
      *data = '\n';
      return 1;
    }
    if (part_ == Part::body) {
      const ssize_t n = readCounted(data, size);
      if (n > 0 && bodyLeft_ > 0) {
        bodyLeft_ -= std::min(bodyLeft_, static_cast<unsigned long long>(n));
        ended_ = bodyLeft_ == 0;
      }
      return n;
    }
    if (part_ == Part::chunkData) {
      // The library asks for no more than the chunk holds.
      const ssize_t n = readCounted(data, std::min(size, chunkLeft_));
      if (n > 0 && (chunkLeft_ -= static_cast<std::size_t>(n)) == 0) part_ = Part::chunkEnd;
      return n;
    }
    // The library reads a line a byte at a time from a buffered stream; one
    // byte at a time here sees each line end where the library sees it, and
    // keeps the bytes after the head out of the head's count.
    for (;;) {
      if (!handOn_.empty()) {
        *data = handOn_.front();
        handOn_.remove_prefix(1);
        if (handOn_.empty()) part_ = Part::body;
        return 1;
      }
      const bool trailer = part_ == Part::trailers;
      const ssize_t n = readCounted(data, 1);
      if (n != 1) return n;
      const RequestCutOff past = countLineByte(*data);
      if (past != RequestCutOff::none) return cut(past);
      if (!trailer) return 1;
    }
  }

 private:
  enum class Part {
    requestLine,
    headers,
    // Bytes as they come: a body with its length, or anything after a
    // chunked body's end.
    body,
    // A chunk's size line, with its extensions.
    chunkSize,
    // chunkLeft_ bytes of a chunk's data.
    chunkData,
    // The line end after a chunk's data.
    chunkEnd,
    // Trailer lines after the last chunk, up to the blank line.
    trailers,
    cutOff,
  };

  ssize_t readCounted(char* data, std::size_t size) {
    const ssize_t n = socket_.read(data, size);
    if (n > 0 && (requestBytes_ += static_cast<std::size_t>(n)) > kMaxRequestBytes) {
      return cut(RequestCutOff::tooManyBytes);
    }
    return n;
  }

  ssize_t cut(RequestCutOff why) {
    part_ = Part::cutOff;
    tCutOff = why;
    return -1;
  }

  // Counts one byte of a line; the bound it passes, if any. Only a line of
  // exactly CR LF ends the header lines, as in the library, which skips a
  // line that ends in a bare LF.
  RequestCutOff countLineByte(char c) {
    ++lineBytes_;
    if (part_ == Part::headers) {
      if (++headerBytes_ > kMaxRequestHeaderBytes) return RequestCutOff::headerLines;
    } else if (part_ != Part::requestLine) {
      if (lineBytes_ > kMaxRequestFramingLineBytes) return RequestCutOff::framingLine;
      if (part_ == Part::chunkSize) sizeLine_.push_back(c);
    }
    const bool afterReturn = previous_ == '\r';
    previous_ = c;
    if (c != '\n') return RequestCutOff::none;
    const bool blank = lineBytes_ == 2 && afterReturn;
    lineBytes_ = 0;
    switch (part_) {
      case Part::requestLine:
        part_ = Part::headers;
        break;
      case Part::headers:
        if (blank) {
          part_ = Part::body;
        } else if (++headerLines_ > kMaxRequestHeaderLines) {
          return RequestCutOff::headerLines;
        }
        break;
      case Part::chunkSize:
        startChunk();
        break;
      case Part::chunkEnd:
        // Any other line ends the body for the library.
        part_ = blank ? Part::chunkSize : Part::body;
        break;
      case Part::trailers:
        // The library takes no trailer line: it wants the blank line at once
        // and refuses anything else. Trailer lines are dropped here (the
        // service reads no trailer field), the blank line is handed on, and
        // so is a bare LF, for the library to refuse.
        if (!afterReturn) {
          handOn_ = "\n";
        } else if (blank) {
          handOn_ = "\r\n";
          ended_ = true;
        }
        break;
      default:
        break;
    }
    return RequestCutOff::none;
  }

  // The size of the chunk whose size line was just read, as the library
  // takes it: strtoul in base 16 from the line's start, no digit or ULONG_MAX
  // giving up on the body, 0 the last chunk.
  void startChunk() {
    char* end = nullptr;
    const unsigned long size = std::strtoul(sizeLine_.c_str(), &end, 16);
    const bool noDigit = end == sizeLine_.c_str();
    sizeLine_.clear();
    if (noDigit || size == ULONG_MAX) {
      part_ = Part::body;
    } else if (size == 0) {
      part_ = Part::trailers;
    } else {
      chunkLeft_ = size;
      part_ = Part::chunkData;
    }
  }

  httplib::Stream& socket_;
  Part part_ = Part::requestLine;
  std::size_t requestBytes_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  char previous_ = '\0';
  std::size_t chunkLeft_ = 0;
  // Bytes of a body with its length still to come.
  unsigned long long bodyLeft_ = 0;
  bool ended_ = false;
  // The size line being read. On the heap, and only for a chunked body: the
  // stream lives on a worker's stack for every request, and a larger frame
  // there puts every call below it on pages the worker never touched before.
  std::string sizeLine_;
  // What the library is handed in place of the trailer lines.
  std::string_view handOn_;
};

// Waits up to `seconds` for the next request of a kept-alive connection, or
// its close: true once there is something to read.
bool awaitRequest(int socket, time_t seconds) {
  pollfd waiting{socket, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(seconds * 1000));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Ends a connection without losing its last answer. Closing a socket with
// unread input resets the connection, and a reset drops whatever the peer
// has not yet acknowledged. Where the last request was read to its end and
// no input waits, the peer has nothing more to send and the socket is closed
// at once. Otherwise the write side is shut down first (the answer is
// followed by the stream's end), and what the peer still sends is read and
// dropped until it has acknowledged everything written, or closed, or
// `limit` has passed.
void closeAfterLastAnswer(int socket, bool requestEnded, std::chrono::microseconds limit) {
  int waiting = 0;
  if (requestEnded && ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting == 0) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return;
  }
  ::shutdown(socket, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + limit;
  // On the heap, and only once there is input to drop: a buffer in this frame
  // would put the calls below it on stack pages most workers never touch.
  std::unique_ptr<char[]> dropped;
  constexpr std::size_t kDropped = 16384;
  for (;;) {
    int unacknowledged = 0;
    if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
    if (std::chrono::steady_clock::now() >= end) break;
    pollfd waiting{socket, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (!dropped) dropped = std::make_unique_for_overwrite<char[]>(kDropped);
    if (::recv(socket, dropped.get(), kDropped, 0) <= 0) break;
  }
  ::close(socket);
}

}  // namespace

RequestCutOff MonitorHttpServer::cutOff() { return tCutOff; }

bool MonitorHttpServer::process_and_close_socket(socket_t socket) {
  // The library's own connection loop, each request read through a
  // BoundedRequestStream. Its "client" helper makes the same stream of a
  // socket with the server's timeouts that its server makes, one per request.
  bool served = false;
  // Whether the last request was read to its end; none read yet leaves
  // nothing unread.
  bool requestEnded = true;
  for (std::size_t left = keep_alive_max_count_;
       left > 0 && svr_sock_ != INVALID_SOCKET && awaitRequest(socket, keep_alive_timeout_sec_);
       --left) {
    bool closed = false;
    served = httplib::detail::process_client_socket(
        socket, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& stream) {
          BoundedRequestStream bounded(stream);
          const bool processed =
              process_request(bounded, left == 1, closed,
                              [&bounded](httplib::Request& request) { bounded.startBody(request); });
          requestEnded = bounded.ended();
          return processed;
        });
    if (!served || closed) break;
  }
  closeAfterLastAnswer(socket, requestEnded,
                       std::chrono::seconds(read_timeout_sec_) +
                           std::chrono::microseconds(read_timeout_usec_));
  return served;
}

}  // namespace Pelorin::Core::Monitoring
