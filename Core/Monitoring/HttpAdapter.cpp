#include "Core/Monitoring/HttpAdapter.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

namespace Pelorin::Core::Monitoring {
namespace {

constexpr const char* kJsonType = "application/json";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

MonitoringResponse forbiddenHost() {
  return makeErrorResponse(403, "forbidden_host",
                           "Host header does not name this monitor's loopback address");
}

MonitoringResponse requestTooLarge() {
  return makeErrorResponse(
      413, "request_too_large",
      "request body exceeds " + std::to_string(kMaxRequestBodyBytes) + " bytes");
}

MonitoringResponse badRequest() {
  return makeErrorResponse(400, "bad_request", "malformed HTTP request");
}

// The refusal of a request that could not be read: the bound the server
// stopped it at, or, when it read on, a malformed request.
MonitoringResponse unreadableRequest(RequestCutOff cutOff) {
  switch (cutOff) {
    case RequestCutOff::headerLines:
      return makeErrorResponse(
          431, "headers_too_large",
          "request headers exceed " + std::to_string(kMaxRequestHeaderBytes) + " bytes or " +
              std::to_string(kMaxRequestHeaderLines) + " lines");
    case RequestCutOff::framingLine:
      return makeErrorResponse(
          400, "bad_request",
          "chunk framing line exceeds " + std::to_string(kMaxRequestFramingLineBytes) + " bytes");
    case RequestCutOff::tooManyBytes:
      return makeErrorResponse(413, "request_too_large",
                               "request exceeds " + std::to_string(kMaxRequestBytes) + " bytes");
    case RequestCutOff::none:
      break;
  }
  return badRequest();
}

}  // namespace

unsigned long long announcedLength(const httplib::Request& request) {
  return std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
}

std::string bearerTokenOf(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size()) return {};
  if (!equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme)) return {};
  std::size_t begin = kScheme.size();
  if (!isBlank(authorization[begin])) return {};
  while (begin < authorization.size() && isBlank(authorization[begin])) ++begin;
  std::size_t end = authorization.size();
  while (end > begin && isBlank(authorization[end - 1])) --end;
  return std::string(authorization.substr(begin, end - begin));
}

bool isMonitorHost(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (equalsIgnoringCase(host, std::string(name) + suffix)) return true;
    if (port == 80 && equalsIgnoringCase(host, name)) return true;
  }
  return false;
}

MonitoringRequest toMonitoringRequest(const httplib::Request& request) {
  MonitoringRequest converted;
  converted.method = request.method;
  converted.path = request.path;
  // The library keeps a repeated name's values in query-string order, and
  // emplace keeps the first.
  for (const auto& [name, value] : request.params) converted.query.emplace(name, value);
  converted.body = request.body;
  converted.remoteAddress = request.remote_addr;
  converted.origin = request.get_header_value("Origin");
  converted.bearerToken = bearerTokenOf(request.get_header_value("Authorization"));
  converted.tls = false;
  converted.time = 0;
  return converted;
}

void applyMonitoringResponse(const MonitoringResponse& answer, httplib::Response& response) {
  response.status = answer.status;
  response.set_content(answer.body, answer.contentType.c_str());
}

void applyClosingResponse(const MonitoringResponse& answer, httplib::Response& response) {
  response.status = answer.status;
  response.body.clear();
  response.headers.clear();
  response.set_header("Connection", "close");
  // A provider without a length is written as it is, with no range cut out
  // of it and the body ending with the connection; returning false after
  // writing makes the library close the connection instead of reading on.
  // No other answer of this server has a provider.
  auto body = std::make_shared<const std::string>(answer.body);
  response.set_content_provider(kJsonType, [body](std::size_t, httplib::DataSink& sink) {
    sink.write(body->data(), body->size());
    return false;
  });
}

bool isClosingResponse(const httplib::Response& response) {
  return static_cast<bool>(response.content_provider_);
}

void finishHttpResponse(httplib::Response& response) {
  if (!isClosingResponse(response)) return;
  // Several ranges make the library retype the answer as multipart; a client
  // asking to close, or its last kept-alive request, adds a second
  // Connection header, and otherwise it offers keep-alive.
  for (const char* header : {"Connection", "Keep-Alive", "Content-Type"}) {
    response.headers.erase(header);
  }
  response.set_header("Connection", "close");
  response.set_header("Content-Type", kJsonType);
}

httplib::Server::HandlerResponse screenHttpRequest(const MonitoringService& service, int port,
                                                   const httplib::Request& request,
                                                   httplib::Response& response) {
  if (request.get_header_value_count("Host") != 1 ||
      !isMonitorHost(request.get_header_value("Host"), port)) {
    applyClosingResponse(forbiddenHost(), response);
  } else if (request.has_header("Content-Length") &&
             announcedLength(request) > kMaxRequestBodyBytes) {
    applyClosingResponse(requestTooLarge(), response);
  } else if (request.ranges.size() > kMaxRequestRanges) {
    applyClosingResponse(
        makeErrorResponse(416, "range_not_satisfiable",
                          "a request may ask for at most " + std::to_string(kMaxRequestRanges) +
                              " byte ranges"),
        response);
  } else if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    // The library would read such a body whole; the service answers these
    // methods without it.
    applyClosingResponse(service.handle(toMonitoringRequest(request)), response);
  } else {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  return httplib::Server::HandlerResponse::Handled;
}

int answerExpectContinue(const MonitoringService& service, int port,
                         const httplib::Request& request, httplib::Response& response) {
  return screenHttpRequest(service, port, request, response) ==
                 httplib::Server::HandlerResponse::Handled
             ? response.status
             : 100;
}

void answerHttpRequest(const MonitoringService& service, const httplib::Request& request,
                       httplib::Response& response) {
  applyMonitoringResponse(service.handle(toMonitoringRequest(request)), response);
}

void answerHttpPost(const MonitoringService& service, const httplib::Request& request,
                    httplib::Response& response, const httplib::ContentReader& reader,
                    const std::function<RequestCutOff()>& cutOff) {
  MonitoringRequest converted = toMonitoringRequest(request);
  if (request.is_multipart_form_data()) {
    // The library's form parser keeps bytes it cannot parse, without bound.
    applyClosingResponse(service.handle(converted), response);
    return;
  }
  if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
    bool tooLarge = false;
    const bool complete = reader([&](const char* data, std::size_t size) {
      if (size > kMaxRequestBodyBytes - converted.body.size()) {
        tooLarge = true;
        return false;
      }
      converted.body.append(data, size);
      return true;
    });
    if (tooLarge) {
      applyClosingResponse(requestTooLarge(), response);
      return;
    }
    if (!complete) {
      applyClosingResponse(unreadableRequest(cutOff()), response);
      return;
    }
  }
  applyMonitoringResponse(service.handle(converted), response);
}

httplib::Server::HandlerResponse answerHttpError(const MonitoringService& service,
                                                 const httplib::Request& request,
                                                 httplib::Response& response,
                                                 RequestCutOff cutOff) {
  if (isClosingResponse(response)) return httplib::Server::HandlerResponse::Unhandled;
  if (request.local_port < 0) {
    // The library fills in the socket's addresses only once the request line
    // and headers are parsed.
    if (response.status == 414) {
      applyClosingResponse(makeErrorResponse(414, "uri_too_long",
                                             "request line exceeds " +
                                                 std::to_string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) +
                                                 " bytes"),
                           response);
    } else {
      applyClosingResponse(unreadableRequest(cutOff), response);
    }
  } else if (response.status == 416) {
    // The service never answers 416: this is the library's refusal of a
    // Range header it could not parse.
    applyClosingResponse(makeErrorResponse(416, "range_not_satisfiable", "malformed Range header"),
                         response);
  } else if (response.body.empty()) {
    answerHttpRequest(service, request, response);
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace Pelorin::Core::Monitoring
