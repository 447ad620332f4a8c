// The adapters between the HTTP library's request and response and the
// monitoring service's records, and the error handler's pass-through.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/HttpAdapter.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitoringService.h"

namespace {

using namespace Pelorin::Core::Monitoring;

httplib::Request requestWith(const std::string& method, const std::string& path) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  return request;
}

TEST(HttpRequestAdapter, CopiesTheRequestAndTakesThePeerFromTheSocketAndHeaders) {
  httplib::Request request = requestWith("POST", "/api/v1/commands");
  request.target = "/api/v1/commands?limit=5&limit=9&cursor=3";
  // The library's decoded parameters, in query-string order.
  request.params.emplace("limit", "5");
  request.params.emplace("limit", "9");
  request.params.emplace("cursor", "3");
  request.body = "{\"type\":\"x\"}";
  request.remote_addr = "192.168.7.20";
  request.remote_port = 40112;
  request.headers.emplace("Origin", "http://example.test");
  request.headers.emplace("Authorization", "Bearer s3cret-token");

  const MonitoringRequest converted = toMonitoringRequest(request);
  EXPECT_EQ(converted.method, "POST");
  EXPECT_EQ(converted.path, "/api/v1/commands");
  const std::map<std::string, std::string> query{{"cursor", "3"}, {"limit", "5"}};
  EXPECT_EQ(converted.query, query);
  EXPECT_EQ(converted.body, "{\"type\":\"x\"}");
  EXPECT_EQ(converted.remoteAddress, "192.168.7.20");
  EXPECT_EQ(converted.origin, "http://example.test");
  EXPECT_EQ(converted.bearerToken, "s3cret-token");
  EXPECT_FALSE(converted.tls);
  EXPECT_EQ(converted.time, 0u);
}

TEST(HttpRequestAdapter, WithoutHeadersOriginAndTokenStayEmpty) {
  httplib::Request request = requestWith("GET", "/api/v1/system");
  request.remote_addr = "127.0.0.1";
  const MonitoringRequest converted = toMonitoringRequest(request);
  EXPECT_EQ(converted.remoteAddress, "127.0.0.1");
  EXPECT_TRUE(converted.origin.empty());
  EXPECT_TRUE(converted.bearerToken.empty());
  EXPECT_TRUE(converted.query.empty());
  EXPECT_TRUE(converted.body.empty());
}

TEST(HttpRequestAdapter, TakesOnlyABearerTokenFromAuthorization) {
  const struct {
    const char* header;
    const char* token;
  } rows[] = {
      {"Bearer abc.def", "abc.def"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer   abc  ", "abc"},
      {"Bearer\tabc", "abc"},
      {"Basic YWxhZGRpbjpvcGVu", ""},
      {"Bearerabc", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearer    ", ""},
      {"", ""},
      {" Bearer abc", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bearerTokenOf(row.header), row.token) << '"' << row.header << '"';
    httplib::Request request = requestWith("GET", "/");
    request.headers.emplace("Authorization", row.header);
    EXPECT_EQ(toMonitoringRequest(request).bearerToken, row.token) << '"' << row.header << '"';
  }
}

TEST(HttpResponseAdapter, SetsStatusBodyAndContentTypeOnly) {
  httplib::Response response;
  applyMonitoringResponse(MonitoringResponse{202, "text/event-stream", "data: 1\n\n"}, response);
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, "data: 1\n\n");
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
}

class HttpErrorHandler : public testing::Test {
 protected:
  MetricStore metrics_{true, 16};
  EventStream events_{"pelorin-live", 1, 16};
  MonitoringService service_ = MonitoringService::create(
      [] {
        RuntimeStateSnapshot snapshot;
        snapshot.system_id = "pelorin-live";
        snapshot.epoch = 1;
        snapshot.status = SnapshotStatus::complete;
        return snapshot;
      },
      &metrics_, &events_, MonitoringLimits{}, {}, {}, nullptr);
};

TEST_F(HttpErrorHandler, PassesTheLibrarysPayloadRefusalThrough) {
  // The library refuses a body announced above the limit without reading it.
  for (const char* length : {"1048577", "99999999999999999999999"}) {
    httplib::Request request = requestWith("POST", "/api/v1/commands");
    request.set_header("Content-Length", length);
    httplib::Response response;
    response.status = 413;
    const auto result = answerHttpError(service_, request, response);
    EXPECT_EQ(result, httplib::Server::HandlerResponse::Unhandled) << length;
    EXPECT_EQ(response.status, 413) << length;
    EXPECT_TRUE(response.body.empty()) << length;
    EXPECT_TRUE(response.headers.empty()) << length;
  }
}

TEST_F(HttpErrorHandler, ReplacesTheLibrarys413ForABodyWithinTheLimit) {
  // A form-encoded body above 8 KiB: read whole, then refused by the library.
  for (const std::size_t size : {std::size_t{20000}, std::size_t{1048576}}) {
    httplib::Request request = requestWith("POST", "/api/v1/commands");
    request.set_header("Content-Type", "application/x-www-form-urlencoded");
    request.set_header("Content-Length", std::to_string(size));
    request.body.assign(size, 'x');
    httplib::Response response;
    response.status = 413;
    EXPECT_EQ(answerHttpError(service_, request, response),
              httplib::Server::HandlerResponse::Handled);
    EXPECT_EQ(response.status, 403) << size;
    EXPECT_EQ(nlohmann::json::parse(response.body).at("error").at("code"),
              "command_plane_disabled");
  }
}

TEST_F(HttpErrorHandler, ReplacesEveryOtherErrorWithTheServicesAnswer) {
  const struct {
    const char* method;
    const char* path;
    int libraryStatus;
    int status;
    const char* code;  // empty: a document, not an error
  } rows[] = {
      {"GET", "/api/v1/metrics", 404, 200, ""},
      {"POST", "/api/v1/system", 404, 404, "not_found"},
      {"GET", "/api/v1/nothing-here", 404, 404, "not_found"},
      {"PUT", "/api/v1/system", 400, 405, "method_not_allowed"},
      {"POST", "/api/v1/commands", 404, 403, "command_plane_disabled"},
  };
  for (const auto& row : rows) {
    httplib::Request request = requestWith(row.method, row.path);
    httplib::Response response;
    response.status = row.libraryStatus;
    response.body = "library page";
    const auto result = answerHttpError(service_, request, response);
    EXPECT_EQ(result, httplib::Server::HandlerResponse::Handled) << row.path;
    EXPECT_EQ(response.status, row.status) << row.method << ' ' << row.path;
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json") << row.path;
    const auto body = nlohmann::json::parse(response.body);
    if (*row.code == '\0') {
      EXPECT_EQ(body.at("schema"), "nivora-metrics-stats/1") << row.path;
    } else {
      EXPECT_EQ(body.at("error").at("code"), row.code) << row.method << ' ' << row.path;
    }
  }
}

TEST_F(HttpErrorHandler, ABodyAboveOneMebibyteGets413WithoutReachingTheService) {
  // 1 MiB = 1048576 bytes is the last size the service sees.
  httplib::Request atLimit = requestWith("POST", "/api/v1/commands");
  atLimit.body.assign(1048576, ' ');
  httplib::Response answered;
  answerHttpRequest(service_, atLimit, answered);
  EXPECT_EQ(answered.status, 403);
  EXPECT_EQ(nlohmann::json::parse(answered.body).at("error").at("code"), "command_plane_disabled");

  httplib::Request over = requestWith("POST", "/api/v1/commands");
  over.body.assign(1048577, ' ');
  httplib::Response refused;
  answerHttpRequest(service_, over, refused);
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(refused.body.empty());
  // The library then shows the 413 to the error handler, which keeps it.
  answerHttpError(service_, over, refused);
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(refused.body.empty());
}

}  // namespace
