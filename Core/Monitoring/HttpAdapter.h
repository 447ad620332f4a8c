#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "Core/Monitoring/MonitoringService.h"

namespace Pelorin::Core::Monitoring {

// Largest request body the monitor's server takes. A body announced above it
// is refused before it is read; one sent without its length (in chunks) is
// counted while it is read and refused as soon as it passes the limit.
inline constexpr std::size_t kMaxRequestBodyBytes = 1048576;

// Most byte ranges one request may ask for: each range repeats the file, so
// a long list turns a small request into a large answer.
inline constexpr std::size_t kMaxRequestRanges = 4;

// Most bytes of one request's header lines, with their line ends and the
// blank line that ends them, and most header lines (MonitorHttpServer reads
// no further). Browsers send a few KiB in some 20 lines.
inline constexpr std::size_t kMaxRequestHeaderBytes = 65536;
inline constexpr std::size_t kMaxRequestHeaderLines = 100;

// Most bytes of one line of a chunked body's framing, its line end included:
// a chunk's size line with its extensions, the line end after a chunk's data,
// or a trailer line. Clients send a few bytes.
inline constexpr std::size_t kMaxRequestFramingLineBytes = 4096;

// Most bytes that a chunked body's framing may add to its data: room for
// kMaxRequestBodyBytes sent one byte a chunk (5 bytes of framing each).
inline constexpr std::size_t kMaxRequestFramingBytes = 8 * kMaxRequestBodyBytes;

// Most bytes of one whole request as it is read: the request line (up to the
// library's URI limit), the header lines, the body and its framing.
inline constexpr std::size_t kMaxRequestBytes = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH +
                                                kMaxRequestHeaderBytes + kMaxRequestBodyBytes +
                                                kMaxRequestFramingBytes;

// Why the server stopped reading a request that the library was reading
// (MonitorHttpServer::cutOff).
enum class RequestCutOff {
  none,
  // Its header lines passed kMaxRequestHeaderBytes or kMaxRequestHeaderLines.
  headerLines,
  // A line of its chunk framing passed kMaxRequestFramingLineBytes.
  framingLine,
  // It passed kMaxRequestBytes.
  tooManyBytes,
};

// The length a request announces, read as the library reads it: the first
// Content-Length header through strtoull, so "-1" is the largest value.
unsigned long long announcedLength(const httplib::Request& request);

// The service's request record of an HTTP request: method, path (without the
// query) and body copied; the decoded query parameters with the first value
// of a repeated name; the peer's address as the socket reports it; the Origin
// header; the token of an "Authorization: Bearer <token>" header. No TLS, time
// 0. Missing headers leave their fields empty.
MonitoringRequest toMonitoringRequest(const httplib::Request& request);

// The token of an Authorization header value: the text after the scheme
// "Bearer" (any letter case) and the blanks after it, without trailing
// blanks. Empty for any other scheme or no token.
std::string bearerTokenOf(std::string_view authorization);

// True when a Host header value names the monitor itself: "127.0.0.1",
// "localhost" or "[::1]" followed by ":" and `port`, in any letter case, or
// the bare name when `port` is 80. A page on another name that resolves to
// the loopback address sends its own name and is refused.
bool isMonitorHost(std::string_view host, int port);

// Writes the service's answer into the HTTP response: status, body and
// content type, and no other header.
void applyMonitoringResponse(const MonitoringResponse& answer, httplib::Response& response);

// Writes `answer`, a JSON document, as the last response of its connection:
// a "Connection: close" header, the body without a length and without byte
// ranges, and the connection closed once it is written. For answers given
// while a request body may still be unread, whose bytes must not be taken for
// the next request.
void applyClosingResponse(const MonitoringResponse& answer, httplib::Response& response);

// True for a response that applyClosingResponse wrote.
bool isClosingResponse(const httplib::Response& response);

// The server's post-routing handler, run on every response just before it is
// written: a closing response keeps one "Connection: close" header, no
// keep-alive offer and its JSON type, whatever the library's keep-alive and
// range handling added.
void finishHttpResponse(httplib::Response& response);

// The server's pre-routing handler, run on every request the library parsed
// before any file, route or body is looked at. Refuses, each with the
// service's JSON error form and a closing response (returns Handled):
// 403 "forbidden_host" unless exactly one Host header names the monitor
// (isMonitorHost with `port`); 413 "request_too_large" for a body announced
// above kMaxRequestBodyBytes; 416 "range_not_satisfiable" for more than
// kMaxRequestRanges ranges. A method other than GET, HEAD and POST, whose
// body nothing reads, gets the service's answer at once, closing too.
// Everything else goes on (returns Unhandled).
httplib::Server::HandlerResponse screenHttpRequest(const MonitoringService& service, int port,
                                                   const httplib::Request& request,
                                                   httplib::Response& response);

// The server's handler of "Expect: 100-continue": a request that
// screenHttpRequest refuses gets that refusal instead of the go-ahead, so the
// client does not send its body. Returns the status to send (100 to go on).
int answerExpectContinue(const MonitoringService& service, int port,
                         const httplib::Request& request, httplib::Response& response);

// The handler of the GET routes: the service's answer to `request`.
void answerHttpRequest(const MonitoringService& service, const httplib::Request& request,
                       httplib::Response& response);

// The handler of every POST. A request with neither Content-Length nor
// Transfer-Encoding has no body. Otherwise the body is read through `reader`
// and counted as it comes: past kMaxRequestBodyBytes the request is refused
// with 413 "request_too_large". A body that cannot be read gets the refusal
// of `cutOff()`, the reason the server stopped reading it: 400 "bad_request"
// for a framing line past kMaxRequestFramingLineBytes, 413
// "request_too_large" for a request past kMaxRequestBytes, and 400
// "bad_request" when the server did not stop it (broken chunk framing, a
// peer that stops sending). Each refusal closes the connection.
// A form-data body is left unread (the service takes JSON bodies and never
// saw a form's) and the service's answer closes the connection.
void answerHttpPost(const MonitoringService& service, const httplib::Request& request,
                    httplib::Response& response, const httplib::ContentReader& reader,
                    const std::function<RequestCutOff()>& cutOff);

// The server's error handler, called for every response of status 400 or
// more. A closing answer of the handlers above is kept (returns Unhandled).
// A request line or header the library could not parse gets 400
// "bad_request", or 431 "headers_too_large" when the server stopped reading
// its header lines (`cutOff` headerLines, as MonitorHttpServer::cutOff
// tells); one above the library's URI limit gets 414 "uri_too_long", and a
// malformed Range header 416 "range_not_satisfiable", each closing. A route's
// own answer is kept; any other status (a path without a route) is replaced
// by the service's answer. Returns Handled in these cases.
httplib::Server::HandlerResponse answerHttpError(const MonitoringService& service,
                                                 const httplib::Request& request,
                                                 httplib::Response& response, RequestCutOff cutOff);

}  // namespace Pelorin::Core::Monitoring
