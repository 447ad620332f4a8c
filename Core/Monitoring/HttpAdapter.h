#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "Core/Monitoring/MonitoringService.h"

namespace Pelorin::Core::Monitoring {

// Largest request body the monitor's server takes; a larger one is answered
// with 413 and an empty body. The library refuses an announced length above
// it before reading; a chunked body it reads whole, and the handler refuses.
inline constexpr std::size_t kMaxRequestBodyBytes = 1048576;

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

// Writes the service's answer into the HTTP response: status, body and
// content type, and no other header.
void applyMonitoringResponse(const MonitoringResponse& answer, httplib::Response& response);

// Answers `request` through `service` into `response` (both adapters); a
// body above kMaxRequestBodyBytes gets 413 with an empty body instead.
void answerHttpRequest(const MonitoringService& service, const httplib::Request& request,
                       httplib::Response& response);

// The server's error handler, called for every response of status 400 or
// more: the library's own 413 for a body announced above the limit passes
// through as it is (returns Unhandled); every other response, the library's
// 413 for a form-encoded body within the limit included, is replaced by the
// service's answer (returns Handled).
httplib::Server::HandlerResponse answerHttpError(const MonitoringService& service,
                                                 const httplib::Request& request,
                                                 httplib::Response& response);

}  // namespace Pelorin::Core::Monitoring
