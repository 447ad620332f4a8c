#pragma once

// A plain TCP connection to a port on 127.0.0.1, for sending what an HTTP
// client library never sends (broken request lines, bodies that stop halfway,
// connections that say nothing) and reading whatever comes back.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class LoopbackSocket {
 public:
  // Connects at once; throws when the connection is refused.
  explicit LoopbackSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Sends all of `bytes`; false once the peer has closed or reset the
  // connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when an answer (or the peer's close) is waiting to be read.
  bool readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // What one read brings within `wait`: empty when nothing came, or when the
  // peer has closed the connection.
  std::string receiveSome(std::chrono::milliseconds wait) {
    if (!readable(wait)) return {};
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // Everything the peer sends until it closes the connection, or until
  // `timeout` has passed.
  std::string readUntilClosed(std::chrono::milliseconds timeout) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int fd_;
};

// One HTTP response as it came over the wire; header names in lower case,
// the last of a repeated name kept.
struct RawHttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  // The value of a header given in lower case; empty when it did not come.
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// The first response in `text`; empty when no status line came. The body is
// the Content-Length bytes after the headers, or all the rest without one.
inline std::optional<RawHttpResponse> parseRawHttpResponse(const std::string& text) {
  const std::size_t headEnd = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return std::nullopt;
  RawHttpResponse response;
  response.status = std::stoi(text.substr(9, 3));
  std::size_t line = text.find("\r\n") + 2;
  while (line < headEnd) {
    const std::size_t next = text.find("\r\n", line);
    const std::size_t colon = text.find(':', line);
    if (colon < next) {
      std::string name = text.substr(line, colon - line);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value = colon + 1;
      while (value < next && text[value] == ' ') ++value;
      response.headers[name] = text.substr(value, next - value);
    }
    line = next + 2;
  }
  response.body = text.substr(headEnd + 4);
  const auto length = response.headers.find("content-length");
  if (length != response.headers.end()) {
    response.body.resize(std::min<std::size_t>(response.body.size(), std::stoull(length->second)));
  }
  return response;
}
