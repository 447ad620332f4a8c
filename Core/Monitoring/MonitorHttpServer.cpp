#include "Core/Monitoring/MonitorHttpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "Core/Monitoring/HttpAdapter.h"

namespace Pelorin::Core::Monitoring {
namespace {

thread_local bool tHeadersTooLarge = false;

// One request's stream as the library reads it, with its head counted on the
// way: the request line up to its line end, then the header lines up to the
// blank line that ends them. What follows is the body, passed on as it is.
class BoundedHeadStream final : public httplib::Stream {
 public:
  explicit BoundedHeadStream(httplib::Stream& socket) : socket_(socket) {
    tHeadersTooLarge = false;
  }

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
    if (part_ == Part::body || size == 0) return socket_.read(data, size);
    if (part_ == Part::cutOff) return -1;
    if (part_ == Part::requestLine && lineBytes_ > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) {
      // The library refuses this line whatever else it holds: end it here,
      // and read nothing after it.
      part_ = Part::cutOff;
      *data = '\n';
      return 1;
    }
    // The library reads a head a byte at a time from a buffered stream; one
    // byte at a time here keeps the body's first bytes out of the count.
    const ssize_t n = socket_.read(data, 1);
    if (n != 1) return n;
    if (!count(*data)) {
      part_ = Part::cutOff;
      tHeadersTooLarge = true;
      return -1;
    }
    return 1;
  }

 private:
  enum class Part { requestLine, headers, body, cutOff };

  // Counts one byte of the head; false when it passes a bound. Only a line
  // of exactly CR LF ends the header lines, as in the library, which skips a
  // line that ends in a bare LF.
  bool count(char c) {
    ++lineBytes_;
    if (part_ == Part::headers && ++headerBytes_ > kMaxRequestHeaderBytes) return false;
    const bool afterReturn = previous_ == '\r';
    previous_ = c;
    if (c != '\n') return true;
    if (part_ == Part::requestLine) {
      part_ = Part::headers;
    } else if (lineBytes_ == 2 && afterReturn) {
      part_ = Part::body;
    } else if (++headerLines_ > kMaxRequestHeaderLines) {
      return false;
    }
    lineBytes_ = 0;
    return true;
  }

  httplib::Stream& socket_;
  Part part_ = Part::requestLine;
  std::size_t lineBytes_ = 0;
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  char previous_ = '\0';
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

}  // namespace

bool MonitorHttpServer::headersTooLarge() { return tHeadersTooLarge; }

bool MonitorHttpServer::process_and_close_socket(socket_t socket) {
  // The library's own connection loop, each request read through a
  // BoundedHeadStream. Its "client" helper makes the same stream of a socket
  // with the server's timeouts that its server makes, one per request.
  bool served = false;
  for (std::size_t left = keep_alive_max_count_;
       left > 0 && svr_sock_ != INVALID_SOCKET && awaitRequest(socket, keep_alive_timeout_sec_);
       --left) {
    bool closed = false;
    served = httplib::detail::process_client_socket(
        socket, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& stream) {
          BoundedHeadStream bounded(stream);
          return process_request(bounded, left == 1, closed, nullptr);
        });
    if (!served || closed) break;
  }
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
  return served;
}

}  // namespace Pelorin::Core::Monitoring
