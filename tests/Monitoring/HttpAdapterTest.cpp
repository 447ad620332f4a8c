// The adapters between the HTTP library's request and response and the
// monitoring service's records, the Host rule, and the handlers for errors
// and request bodies.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/HttpAdapter.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitoringService.h"

namespace {

using namespace Pelorin::Core::Monitoring;

// Leaves local_port unset; the error-handler rows marked unparsed use this for requests whose
// request line the library never parsed.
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
  // The peer address is taken from remote_addr.
  request.remote_addr = "192.168.7.20";
  request.remote_port = 40112;
  request.headers.emplace("Origin", "http://example.test");
  // Only the token after the Bearer scheme is expected in the converted record.
  request.headers.emplace("Authorization", "Bearer s3cret-token");

  const MonitoringRequest converted = toMonitoringRequest(request);
  EXPECT_EQ(converted.method, "POST");
  EXPECT_EQ(converted.path, "/api/v1/commands");
  // std::map orders keys, so cursor comes before limit whatever the arrival order.
  const std::map<std::string, std::string> query{{"cursor", "3"}, {"limit", "5"}};
  EXPECT_EQ(converted.query, query);
  EXPECT_EQ(converted.body, "{\"type\":\"x\"}");
  EXPECT_EQ(converted.remoteAddress, "192.168.7.20");
  EXPECT_EQ(converted.origin, "http://example.test");
  EXPECT_EQ(converted.bearerToken, "s3cret-token");
  // Neither TLS nor a time is set by the adapter; both keep their zero values.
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

// The scheme matches in any letter case and must be followed by a space or tab. Whitespace around
// the token is dropped. A leading space before the scheme, another scheme, a missing separator or
// an empty token all give an empty string.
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
    // The direct parser and the full request conversion must agree on every row.
    EXPECT_EQ(bearerTokenOf(row.header), row.token) << '"' << row.header << '"';
    httplib::Request request = requestWith("GET", "/");
    request.headers.emplace("Authorization", row.header);
    EXPECT_EQ(toMonitoringRequest(request).bearerToken, row.token) << '"' << row.header << '"';
  }
}

// The status and body are copied as given, and Content-Type is the only header added.
TEST(HttpResponseAdapter, SetsStatusBodyAndContentTypeOnly) {
  httplib::Response response;
  applyMonitoringResponse(MonitoringResponse{202, "text/event-stream", "data: 1\n\n"}, response);
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, "data: 1\n\n");
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
}

TEST(MonitorHost, OnlyTheMonitorsOwnNamesWithItsPort) {
  const struct {
    const char* host;
    int port;
    bool answered;
  } rows[] = {
      {"127.0.0.1:8093", 8093, true},
      {"localhost:8093", 8093, true},
      {"LOCALHOST:8093", 8093, true},
      {"[::1]:8093", 8093, true},
      {"127.0.0.1", 8093, false},
      {"localhost", 8093, false},
      {"127.0.0.1:8094", 8093, false},
      {"127.0.0.1:80930", 8093, false},
      {"127.0.0.1:8093 ", 8093, false},
      {"127.0.0.2:8093", 8093, false},
      {"attacker.example:8093", 8093, false},
      {"localhost.attacker.example:8093", 8093, false},
      {"::1:8093", 8093, false},
      {"", 8093, false},
      // The port is left out only for HTTP's own port.
      {"127.0.0.1", 80, true},
      {"Localhost", 80, true},
      {"[::1]", 80, true},
      {"localhost:80", 80, true},
      {"attacker.example", 80, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isMonitorHost(row.host, row.port), row.answered)
        << '"' << row.host << "\" on port " << row.port;
  }
}

// One service shared by each test, built over a 16-slot metric store and event stream and a
// snapshot source that always reports complete. metrics_ and events_ are declared before service_
// so they exist when their addresses are passed to create.
class HttpHandlers : public testing::Test {
 protected:
  // A request as the library hands it on once it has parsed the request line
  // and headers (it then knows the socket's local port).
  static httplib::Request parsed(const std::string& method, const std::string& path) {
    httplib::Request request = requestWith(method, path);
    request.local_port = 8093;
    return request;
  }

  // What a closing response writes as its body.
  static std::string closingBody(const httplib::Response& response) {
    std::string written;
    // Runs the response's content provider once, with a sink that appends every write and always
    // reports success; done does nothing.
    httplib::DataSink sink;
    sink.write = [&written](const char* data, std::size_t size) {
      written.append(data, size);
      return true;
    };
    sink.done = [] {};
    response.content_provider_(0, 0, sink);
    return written;
  }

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

// Each row recreates what the library leaves before calling the error handler: the status it
// chose, whether it parsed the request, where reading stopped, and any body a route already set.
TEST_F(HttpHandlers, TheErrorHandlerTellsTheLibrarysErrorsFromTheRoutesAnswers) {
  constexpr RequestCutOff kNone = RequestCutOff::none;
  const struct {
    const char* name;
    const char* method;
    const char* path;
    bool parsed;
    RequestCutOff cutOff;  // where the server stopped reading the request
    int libraryStatus;
    const char* routeBody;  // what a route already answered, or empty
    int status;
    const char* code;  // empty: a document, not an error
    bool closing;
  } rows[] = {
      {"a path without a route", "GET", "/api/v1/metrics", true, kNone, 404, "", 200, "", false},
      {"a POST of a GET route", "POST", "/api/v1/system", true, kNone, 404, "", 404, "not_found",
       false},
      {"an unknown path", "GET", "/api/v1/nothing-here", true, kNone, 404, "", 404, "not_found",
       false},
      {"a method the library has no table for", "TRACE", "/api/v1/system", true, kNone, 400, "",
       405, "method_not_allowed", false},
      {"a route's own 400", "GET", "/api/v1/engines", true, kNone, 400,
       R"({"error":{"code":"invalid_page_size","message":"m"}})", 400, "invalid_page_size", false},
      {"a request line the library could not parse", "", "", false, kNone, 400, "", 400,
       "bad_request", true},
      {"header lines past the bounds", "", "", false, RequestCutOff::headerLines, 400, "", 431,
       "headers_too_large", true},
      {"a request line above the library's limit", "", "", false, kNone, 414, "", 414,
       "uri_too_long", true},
      {"a Range header the library could not parse", "GET", "/", true, kNone, 416, "", 416,
       "range_not_satisfiable", true},
  };
  for (const auto& row : rows) {
    // Rows the library never parsed use a request without a local port.
    httplib::Request request =
        row.parsed ? parsed(row.method, row.path) : requestWith(row.method, row.path);
    httplib::Response response;
    response.status = row.libraryStatus;
    // A non-empty routeBody means a route already answered, and the handler must keep that error
    // code.
    if (*row.routeBody != '\0') response.set_content(row.routeBody, "application/json");
    EXPECT_EQ(answerHttpError(service_, request, response, row.cutOff),
              httplib::Server::HandlerResponse::Handled)
        << row.name;
    EXPECT_EQ(response.status, row.status) << row.name;
    EXPECT_EQ(isClosingResponse(response), row.closing) << row.name;
    // Every answer, closing or not, is JSON.
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json") << row.name;
    // A closing response writes through its content provider, so its body is read from there.
    const auto body = nlohmann::json::parse(row.closing ? closingBody(response) : response.body);
    if (*row.code == '\0') {
      EXPECT_EQ(body.at("schema"), "nivora-metrics-stats/1") << row.name;
    } else {
      EXPECT_EQ(body.at("error").at("code"), row.code) << row.name;
    }
  }

  // A closing refusal passes through as it is.
  httplib::Response refused;
  // A response already made closing, such as this Host refusal, is left unhandled so the library
  // sends it as it is, with Connection: close.
  applyClosingResponse(makeErrorResponse(403, "forbidden_host", "m"), refused);
  EXPECT_EQ(answerHttpError(service_, parsed("GET", "/"), refused, kNone),
            httplib::Server::HandlerResponse::Unhandled);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(closingBody(refused)).at("error").at("code"), "forbidden_host");
  EXPECT_EQ(refused.get_header_value("Connection"), "close");
}

TEST_F(HttpHandlers, APostBodyIsCountedAsTheReaderDeliversIt) {
  const std::size_t limit = 1048576;
  constexpr RequestCutOff kNone = RequestCutOff::none;
  const std::string bodyTooLarge = "request body exceeds 1048576 bytes";
  const std::string malformed = "malformed HTTP request";
  const std::string disabled = "runtime-mutating monitoring operations are disabled";
  // 8192 bytes of request line, 64 KiB of header lines, 1 MiB of body and
  // 8 MiB of framing.
  const std::string requestTooLarge = "request exceeds 9510912 bytes";
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    std::vector<std::size_t> pieces;  // what the reader delivers
    bool readerSucceeds;
    RequestCutOff cutOff;  // where the server stopped reading, as it tells after
    int status;
    const char* code;
    std::string message;
    bool closing;
    bool readerAsked;
    std::size_t piecesTaken;
  } rows[] = {
      {"no length and no chunks: no body", {}, {5}, true, kNone, 403, "command_plane_disabled",
       disabled, false, false, 0},
      {"1 MiB in 256 pieces", {{"Transfer-Encoding", "chunked"}},
       std::vector<std::size_t>(256, 4096), true, kNone, 403, "command_plane_disabled", disabled,
       false, true, 256},
      {"1 MiB and one byte", {{"Transfer-Encoding", "chunked"}}, {limit, 1}, true, kNone, 413,
       "request_too_large", bodyTooLarge, true, true, 1},
      {"one piece above the limit", {{"Content-Length", "10"}}, {2 * limit}, true, kNone, 413,
       "request_too_large", bodyTooLarge, true, true, 0},
      {"a body the reader could not finish", {{"Transfer-Encoding", "chunked"}}, {10}, false,
       kNone, 400, "bad_request", malformed, true, true, 1},
      {"a framing line the server cut off", {{"Transfer-Encoding", "chunked"}}, {10}, false,
       RequestCutOff::framingLine, 400, "bad_request", "chunk framing line exceeds 4096 bytes",
       true, true, 1},
      {"a request the server cut off at its byte bound", {{"Transfer-Encoding", "chunked"}}, {10},
       false, RequestCutOff::tooManyBytes, 413, "request_too_large", requestTooLarge, true, true,
       1},
      {"a form-data body, left unread", {{"Content-Type", "multipart/form-data; boundary=x"},
                                         {"Content-Length", "10"}},
       {10}, true, kNone, 403, "command_plane_disabled", disabled, true, false, 0},
  };
  // The command plane is disabled in this service, so a body within the limit still gets 403
  // command_plane_disabled. 256 × 4096 = 1048576 bytes is exactly the limit, so all 256 pieces are
  // taken.
  for (const auto& row : rows) {
    httplib::Request request = parsed("POST", "/api/v1/commands");
    // With no Content-Length and no chunked encoding there is no body, so the reader is never
    // asked. A multipart body is also left unread, yet that answer closes the connection.
    for (const auto& [name, value] : row.headers) request.set_header(name, value);
    std::size_t taken = 0;
    bool asked = false;
    // The reader stops at the first piece the receiver refuses, so taken counts only accepted
    // pieces. One limit-sized piece fills the limit and the next byte is refused, giving 1. A
    // single 2 MiB piece is refused at once, giving 0. The multipart branch refuses everything.
    const httplib::ContentReader reader(
        [&](const httplib::ContentReceiver& receiver) {
          asked = true;
          for (const std::size_t size : row.pieces) {
            const std::string piece(size, ' ');
            if (!receiver(piece.data(), piece.size())) return false;
            ++taken;
          }
          // A reader failure becomes 400 bad_request unless the server reports a cut-off:
          // framingLine gives its own message, and tooManyBytes gives 413 with the whole-request
          // bound.
          return row.readerSucceeds;
        },
        [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) {
          return false;
        });
    httplib::Response response;
    answerHttpPost(service_, request, response, reader, [&row] { return row.cutOff; });
    EXPECT_EQ(response.status, row.status) << row.name;
    EXPECT_EQ(asked, row.readerAsked) << row.name;
    EXPECT_EQ(taken, row.piecesTaken) << row.name;
    EXPECT_EQ(isClosingResponse(response), row.closing) << row.name;
    const auto body = nlohmann::json::parse(row.closing ? closingBody(response) : response.body);
    // Every row ends in an error document, including the ones with the command plane disabled.
    EXPECT_EQ(body.at("error").at("code"), row.code) << row.name;
    EXPECT_EQ(body.at("error").at("message"), row.message) << row.name;
  }
}

}  // namespace
