#pragma once

#include <httplib.h>

namespace Pelorin::Core::Monitoring {

// The monitor's HTTP server: the library's server, serving each connection as
// the library does (kept-alive requests up to its count, each awaited up to
// its keep-alive timeout, the socket then shut down and closed), with the
// head of every request counted while the library reads it:
// - a request line longer than the library's URI limit
//   (CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) is cut off there, and the library
//   refuses it with 414 without reading the rest;
// - header lines past kMaxRequestHeaderBytes or kMaxRequestHeaderLines
//   (HttpAdapter.h) are not read: the library finds the request unreadable,
//   answers 400 through its error handler, and headersTooLarge() tells that
//   handler why.
// The library alone bounds neither, and keeps every header line in memory.
// Bodies are read as the library reads them.
class MonitorHttpServer : public httplib::Server {
 public:
  // True while the calling thread serves a request whose header lines passed
  // a bound. The library calls its error handler on the thread that read the
  // request; on any other thread this is false.
  static bool headersTooLarge();

 private:
  bool process_and_close_socket(socket_t socket) override;
};

}  // namespace Pelorin::Core::Monitoring
