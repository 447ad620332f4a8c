#pragma once

#include <httplib.h>

#include "Core/Monitoring/HttpAdapter.h"

namespace Pelorin::Core::Monitoring {

// The monitor's HTTP server: the library's server, serving each connection as
// the library does (kept-alive requests up to its count, each awaited up to
// its keep-alive timeout), with every byte of every request counted while the
// library reads it:
// - a request line longer than the library's URI limit
//   (CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) is cut off there, and the library
//   refuses it with 414 without reading the rest;
// - header lines past kMaxRequestHeaderBytes or kMaxRequestHeaderLines
//   (HttpAdapter.h) are not read: the library finds the request unreadable,
//   answers 400 through its error handler, and cutOff() tells that handler
//   why;
// - a chunked body is followed through its framing as the library reads it
//   (size lines with their extensions, data, line ends, the last chunk): a
//   framing line past kMaxRequestFramingLineBytes, or a request past
//   kMaxRequestBytes, is not read further: the body's reader fails, and
//   cutOff() tells the handler why;
// - trailer lines after the last chunk, which the library refuses, are read
//   and dropped here, each within kMaxRequestFramingLineBytes, and the
//   library is handed the blank line that ends them.
// The library alone bounds none of these, and keeps each line in memory whole.
// A connection whose last request was read to its end, with no input
// waiting, is closed at once. Any other ends with its write side shut down
// and the peer's input discarded until the peer has taken the last answer
// (or closed, or the read timeout passed), so that closing on unread input
// cannot reset the answer away.
class MonitorHttpServer : public httplib::Server {
 public:
  // Where the calling thread's current request was cut off, if it was. The
  // library calls its handlers on the thread that reads the request; on any
  // other thread this is none.
  static RequestCutOff cutOff();

 private:
  bool process_and_close_socket(socket_t socket) override;
};

}  // namespace Pelorin::Core::Monitoring
