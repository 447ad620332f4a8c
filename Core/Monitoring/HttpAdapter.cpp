#include "Core/Monitoring/HttpAdapter.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace Pelorin::Core::Monitoring {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True when the request announced a body above the limit, which the library
// then refuses with 413 without reading it. Its other 413 (a form-encoded
// body above 8 KiB, read whole) is no refusal of ours.
bool announcesBodyAboveLimit(const httplib::Request& request) {
  const std::string length = request.get_header_value("Content-Length");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (error == std::errc::result_out_of_range) return true;
  return error == std::errc() && end == length.data() + length.size() &&
         value > kMaxRequestBodyBytes;
}

}  // namespace

std::string bearerTokenOf(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return {};
  }
  std::size_t begin = kScheme.size();
  if (!isBlank(authorization[begin])) return {};
  while (begin < authorization.size() && isBlank(authorization[begin])) ++begin;
  std::size_t end = authorization.size();
  while (end > begin && isBlank(authorization[end - 1])) --end;
  return std::string(authorization.substr(begin, end - begin));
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

void answerHttpRequest(const MonitoringService& service, const httplib::Request& request,
                       httplib::Response& response) {
  if (request.body.size() > kMaxRequestBodyBytes) {
    // Only a body sent in chunks gets here: the library checks announced
    // lengths itself, but reads chunked bodies whole.
    response.status = 413;
    response.body.clear();
    return;
  }
  applyMonitoringResponse(service.handle(toMonitoringRequest(request)), response);
}

httplib::Server::HandlerResponse answerHttpError(const MonitoringService& service,
                                                 const httplib::Request& request,
                                                 httplib::Response& response) {
  if (response.status == 413 && announcesBodyAboveLimit(request)) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  answerHttpRequest(service, request, response);
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace Pelorin::Core::Monitoring
