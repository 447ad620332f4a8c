// The live monitor in process: its face, the server on 127.0.0.1, the live
// system it publishes, and destruction at every moment of the server
// thread's life.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "Core/Monitoring/PelorinMonitoring.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/LoopbackSocket.h"
#include "tests/Support/MonitorAnswer.h"
#include "tests/Support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;
using Pelorin::Core::Monitoring::PelorinMonitoring;
using Json = nlohmann::json;

const std::string kIndexPage = "<html><body>live</body></html>\n";

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool waitUntilListening(int port, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (canConnect(port)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Ends the test process when a step does not finish in time: a destruction
// that waits forever would otherwise hang the suite instead of failing.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not finish\n", what_.c_str());
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Milliseconds a callable took.
double millisecondsOf(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A raw request and the JSON answer it must get.
struct AnswerRow {
  const char* name;
  std::string request;
  int status;
  const char* code;  // the error's code, or the document's schema
};

class LiveMonitor : public testing::Test {
 protected:
  void SetUp() override { web_.write("index.html", kIndexPage); }

  // A started monitor on a free port, serving the test's web folder; waits
  // until it listens.
  std::unique_ptr<PelorinMonitoring> startMonitor(const std::string& network = "") {
    port_ = freeLoopbackPort();
    auto monitor = std::make_unique<PelorinMonitoring>("models/live.nivora", network, port_,
                                                       web_.path());
    monitor->start();
    EXPECT_TRUE(waitUntilListening(port_)) << "port " << port_;
    return monitor;
  }

  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // The body of a GET that must answer 200 with JSON.
  Json getJson(const std::string& path) {
    auto c = client();
    const auto result = c.Get(path.c_str());
    EXPECT_TRUE(result) << path;
    if (!result) return Json();
    EXPECT_EQ(result->status, 200) << path << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << path;
    return Json::parse(result->body);
  }

  // The system document once the service's 50 ms snapshot cache has let go of
  // any copy taken before the counters changed.
  Json freshSystem() {
    std::this_thread::sleep_for(60ms);
    return getJson("/api/v1/system");
  }

  ScratchFolder web_;
  int port_ = 0;
};

const Json& subjectObservation(const Json& system, const std::string& id) {
  for (const Json& subject : system.at("subjects")) {
    if (subject.at("id") == id) return subject.at("observation");
  }
  throw std::runtime_error("no subject " + id);
}

double edgeRate(const Json& graph, const std::string& id) {
  for (const Json& edge : graph.at("edges")) {
    if (edge.at("id") == id) return edge.at("rate").get<double>();
  }
  throw std::runtime_error("no edge " + id);
}

const char* const kTimes = "\xC3\x97";  // U+00D7 in UTF-8

TEST_F(LiveMonitor, BeforeAnyFrameEverySubjectWaitsAtZero) {
  auto monitor = startMonitor();
  const Json system = getJson("/api/v1/system");
  EXPECT_EQ(system.at("schema"), "nivora-runtime-state/1");
  EXPECT_EQ(system.at("system_id"), "pelorin-live");
  EXPECT_EQ(system.at("epoch"), 1);
  EXPECT_EQ(system.at("status"), "complete");
  EXPECT_EQ(system.at("barrier_sequence"), 0);
  EXPECT_EQ(system.at("logical_time"), 0);
  EXPECT_EQ(system.at("deadline_ns").get<std::uint64_t>() -
                system.at("captured_at_ns").get<std::uint64_t>(),
            100000000u);

  const std::vector<std::string> ids{
      "host:pelorin-live/local",     "device:local/gpu0",
      "engine:gpu0/pelorin-mind",    "module:pelorin-mind/camera",
      "module:pelorin-mind/microphone", "module:pelorin-mind/text-input"};
  ASSERT_EQ(system.at("subjects").size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json& subject = system.at("subjects")[i];
    EXPECT_EQ(subject.at("id"), ids[i]);
    EXPECT_EQ(subject.at("status"), "captured") << ids[i];
    const Json& o = subject.at("observation");
    EXPECT_EQ(o.at("sequence"), 0) << ids[i];
    EXPECT_EQ(o.at("logical_time"), 0) << ids[i];
    EXPECT_EQ(o.at("observed").at("pressure").get<double>(), 0.0) << ids[i];
    EXPECT_EQ(o.at("observed").at("last_observed_ns"), 1) << ids[i];
    EXPECT_EQ(o.at("observed").at("lifecycle"), "running") << ids[i];
    EXPECT_EQ(o.at("observed").at("health"), "healthy") << ids[i];
    EXPECT_EQ(o.at("declared").at("config_hash"), "live") << ids[i];
    EXPECT_TRUE(o.at("planned").is_null()) << ids[i];
  }
  const Json& host = subjectObservation(system, ids[0]);
  EXPECT_EQ(host.at("declared").at("type"), "windows-host");
  EXPECT_EQ(host.at("entity").at("id"), "local");
  EXPECT_EQ(subjectObservation(system, ids[1]).at("declared").at("type"), "cuda");
  EXPECT_EQ(subjectObservation(system, ids[2]).at("declared").at("type"), "sync");

  const struct {
    const char* id;
    const char* modality;
    const char* format;
  } streams[] = {{"module:pelorin-mind/camera", "vision", "BGR8"},
                 {"module:pelorin-mind/microphone", "audio", "PCM16"},
                 {"module:pelorin-mind/text-input", "text", "UTF-8"}};
  for (const auto& stream : streams) {
    const Json& o = subjectObservation(system, stream.id);
    EXPECT_EQ(o.at("declared").at("type"), std::string("sensor.") + stream.modality);
    const Json declared{{"dimensions", std::string("0 ") + kTimes + " 0"},
                        {"format", stream.format},
                        {"modality", stream.modality}};
    EXPECT_EQ(o.at("declared").at("attributes"), declared) << stream.id;
    const Json observed{{"bytes_total", "0"},
                        {"latency_ms", "measured in process"},
                        {"rate_hz", "live"},
                        {"samples_total", "0"},
                        {"state", "waiting"}};
    EXPECT_EQ(o.at("observed").at("attributes"), observed) << stream.id;
  }

  const Json graph = getJson("/api/v1/graph");
  EXPECT_EQ(graph.at("schema"), "nivora-orchestration-graph/1");
  for (const char* edge : {"audio-mind", "camera-mind", "text-mind"}) {
    EXPECT_EQ(edgeRate(graph, edge), 0.0) << edge;
  }
}

TEST_F(LiveMonitor, FramesAndTicksMoveTheCountersAndTheGraph) {
  auto monitor = startMonitor();
  getJson("/api/v1/system");  // a cached copy from before the frames

  for (int i = 0; i < 10; ++i) monitor->recordSensorFrame("vision", 640, 480, 640 * 480 * 3);
  for (int i = 0; i < 3; ++i) monitor->recordMindTick();
  Json system = freshSystem();
  EXPECT_EQ(system.at("barrier_sequence"), 3);
  EXPECT_EQ(system.at("logical_time"), 3);
  const Json& camera = subjectObservation(system, "module:pelorin-mind/camera");
  EXPECT_EQ(camera.at("sequence"), 13);  // 10 frames + 3 ticks
  EXPECT_EQ(camera.at("observed").at("pressure").get<double>(), 0.3);
  EXPECT_EQ(camera.at("observed").at("attributes").at("state"), "streaming");
  EXPECT_EQ(camera.at("observed").at("attributes").at("samples_total"), "10");
  EXPECT_EQ(camera.at("observed").at("attributes").at("bytes_total"), "9216000");
  EXPECT_EQ(camera.at("declared").at("attributes").at("dimensions"),
            std::string("640 ") + kTimes + " 480");
  EXPECT_EQ(subjectObservation(system, "device:local/gpu0").at("observed").at("pressure").get<double>(),
            0.25);
  EXPECT_EQ(
      subjectObservation(system, "engine:gpu0/pelorin-mind").at("observed").at("pressure").get<double>(),
      0.35);
  // The microphone has had no frame: still waiting, though the ticks count.
  const Json& microphone = subjectObservation(system, "module:pelorin-mind/microphone");
  EXPECT_EQ(microphone.at("observed").at("attributes").at("state"), "waiting");
  EXPECT_EQ(microphone.at("observed").at("pressure").get<double>(), 0.0);
  // 0.35 is written with 17 significant digits.
  auto c = client();
  const auto raw = c.Get("/api/v1/engines");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find("\"pressure\":0.34999999999999998"), std::string::npos) << raw->body;

  Json graph = getJson("/api/v1/graph");
  EXPECT_EQ(edgeRate(graph, "camera-mind"), 10.0);
  EXPECT_EQ(edgeRate(graph, "audio-mind"), 0.0);
  // Every view updates three edges, each a change of the graph.
  const std::uint64_t sequence = graph.at("sequence");
  EXPECT_EQ(getJson("/api/v1/graph").at("sequence").get<std::uint64_t>(), sequence + 3);

  // A typed line; then a frame named other than exactly "vision" or "audio"
  // counts as text; two audio frames keep the last size and both byte counts.
  monitor->recordSensorFrame("text", 5, 1, 5);
  monitor->recordSensorFrame("Vision", 7, 1, 7);
  monitor->recordSensorFrame("audio", 640, 480, 100);
  monitor->recordSensorFrame("audio", 320, 240, 50);
  system = freshSystem();
  const Json& text = subjectObservation(system, "module:pelorin-mind/text-input");
  EXPECT_EQ(text.at("observed").at("attributes").at("samples_total"), "2");
  EXPECT_EQ(text.at("observed").at("attributes").at("bytes_total"), "12");
  EXPECT_EQ(text.at("declared").at("attributes").at("dimensions"), std::string("7 ") + kTimes + " 1");
  EXPECT_EQ(text.at("declared").at("attributes").at("format"), "UTF-8");
  const Json& audio = subjectObservation(system, "module:pelorin-mind/microphone");
  EXPECT_EQ(audio.at("observed").at("attributes").at("samples_total"), "2");
  EXPECT_EQ(audio.at("observed").at("attributes").at("bytes_total"), "150");
  EXPECT_EQ(audio.at("declared").at("attributes").at("dimensions"),
            std::string("320 ") + kTimes + " 240");
  EXPECT_EQ(audio.at("sequence"), 17);  // 10 + 2 + 2 frames + 3 ticks
  EXPECT_EQ(subjectObservation(system, "module:pelorin-mind/camera")
                .at("observed").at("attributes").at("samples_total"),
            "10");
  graph = getJson("/api/v1/graph");
  EXPECT_EQ(edgeRate(graph, "audio-mind"), 2.0);
  EXPECT_EQ(edgeRate(graph, "text-mind"), 2.0);
}

TEST_F(LiveMonitor, TheMindsInspectionShowsTheModelAndNetwork) {
  const std::map<std::string, std::string> fixed{
      {"health", "healthy"},
      {"lifecycle", "running"},
      {"placement.device", "cuda:0"},
      {"process.arguments", "--monitor"},
      {"process.pid", "Pelorin.exe"},
      {"process.started", "current process"},
      {"regions", "camera + audio + text"},
      {"runtime.type", "Pelorin Mind / recurrent CUDA"},
      {"runtime.version", "live"},
      {"workload.adapter", "GPU cortexes"},
      {"workload.checkpoint", "runtime configured"},
      {"workload.kind", "Nivora sensory substrate"},
      {"workload.source", "models/live.nivora"},
      {"workspace.salience", "live"},
      {"workspace.winner", "observed by Mind"},
  };
  for (const std::string network : {"", "hierarchy"}) {
    auto monitor = startMonitor(network);
    const Json inspection = getJson("/api/v1/engines/pelorin-mind/inspection");
    EXPECT_EQ(inspection.at("schema"), "nivora-engine-inspection/1");
    EXPECT_EQ(inspection.at("engine_id"), "pelorin-mind");
    EXPECT_EQ(inspection.at("inspector_id"), "sync");
    EXPECT_EQ(inspection.at("epoch"), 1);
    auto expected = fixed;
    expected["workload.network"] = network.empty() ? "default" : network;
    EXPECT_EQ(inspection.at("values").get<decltype(expected)>(), expected) << network;

    const Json bindings = getJson("/api/v1/engine-inspectors");
    const Json binding = {{"capabilities", {"inspect.sync"}},
                          {"engine_id", "pelorin-mind"},
                          {"inspector_id", "sync"}};
    EXPECT_EQ(bindings.at("engines"), Json::array({binding}));
  }
}

TEST_F(LiveMonitor, EveryRouteAnswersAsTheServiceSays) {
  auto monitor = startMonitor();
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* schemaOrCode;  // the document's schema, or the error's code
  } rows[] = {
      {"GET", "/api/v1/system", 200, "nivora-runtime-state/1"},
      {"GET", "/api/v1/graph", 200, "nivora-orchestration-graph/1"},
      {"GET", "/api/v1/engines", 200, "nivora-observability-collection/1"},
      {"GET", "/api/v1/inspectors", 200, "nivora-inspector-catalog/1"},
      {"GET", "/api/v1/engine-inspectors", 200, "nivora-engine-inspector-bindings/1"},
      {"GET", "/api/v1/engines/pelorin-mind/inspection", 200, "nivora-engine-inspection/1"},
      {"GET", "/api/v1/engines/camera/inspection", 404, "engine_not_found"},
      // No registered pattern: through the error handler.
      {"GET", "/api/v1/metrics", 200, "nivora-metrics-stats/1"},
      {"GET", "/api/v1/devices", 200, "nivora-observability-collection/1"},
      {"GET", "/api/v1/hosts", 200, "nivora-observability-collection/1"},
      {"GET", "/api/v1/commands/c1", 403, "command_plane_disabled"},
      {"GET", "/api/v1/traces/t1", 501, "capability_not_available"},
      {"GET", "/api/v1/tensors/t1/summary", 501, "capability_not_available"},
      {"GET", "/api/v1/exports/e1", 501, "capability_not_available"},
      {"POST", "/api/v1/system", 404, "not_found"},
      {"POST", "/api/v1/graph", 200, "nivora-orchestration-graph/1"},
      {"DELETE", "/api/v1/system", 405, "method_not_allowed"},
      {"GET", "/no/such/page", 404, "not_found"},
      {"GET", "/api/v1/unknown", 404, "not_found"},
  };
  for (const auto& row : rows) {
    httplib::Request request;
    request.method = row.method;
    request.path = row.path;
    // A page from elsewhere gets no cross-origin permission.
    request.headers.emplace("Origin", "http://elsewhere.test");
    auto c = client();
    const auto result = c.send(request);
    ASSERT_TRUE(result) << row.method << ' ' << row.path;
    EXPECT_EQ(result->status, row.status) << row.method << ' ' << row.path << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << row.path;
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << row.path;
    const Json body = Json::parse(result->body);
    const std::string found = row.status == 200 ? body.at("schema").get<std::string>()
                                                : body.at("error").at("code").get<std::string>();
    EXPECT_EQ(found, row.schemaOrCode) << row.method << ' ' << row.path;
  }

  auto c = client();
  const auto events = c.Get("/api/v1/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 200);
  EXPECT_EQ(events->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(events->body, "");  // nothing in the live program writes events

  // The web folder at "/", a folder path meaning its index.html.
  for (const char* path : {"/", "/index.html"}) {
    const auto page = c.Get(path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_EQ(page->body, kIndexPage) << path;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html") << path;
  }
}

TEST_F(LiveMonitor, TheFirstOfARepeatedQueryValueWins) {
  auto monitor = startMonitor();
  const Json page = getJson("/api/v1/engines?limit=5&limit=300");
  EXPECT_EQ(page.at("limit"), 5);
  EXPECT_EQ(getJson("/api/v1/engines?limit=5&limit=9").at("limit"), 5);
  auto c = client();
  const auto refused = c.Get("/api/v1/engines?limit=300&limit=5");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Json::parse(refused->body).at("error").at("code"), "invalid_page_size");
}

// The refusal as a client that stops sending once an answer comes sees it.
Json refusalOf(int port, const std::string& request, std::string_view body) {
  LoopbackSocket socket(port);
  socket.send(request);
  for (std::size_t sent = 0; sent < body.size() && !socket.readable(0ms); sent += 65536) {
    if (!socket.send(body.substr(sent, 65536))) break;
  }
  const auto answer = parseRawHttpResponse(socket.readUntilClosed(10s));
  EXPECT_TRUE(answer.has_value()) << request;
  if (!answer) return Json();
  EXPECT_EQ(answer->status, 413) << request;
  EXPECT_EQ(answer->header("content-type"), "application/json") << request;
  return Json::parse(answer->body, nullptr, false);
}

TEST_F(LiveMonitor, RequestBodiesAboveOneMebibyteAreRefusedWith413) {
  auto monitor = startMonitor();
  const std::size_t limit = 1048576;
  auto c = client();

  // At the limit the body is read and the service answers.
  const auto atLimit = c.Post("/api/v1/commands", std::string(limit, ' '), "application/json");
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 403);
  EXPECT_EQ(Json::parse(atLimit->body).at("error").at("code"), "command_plane_disabled");

  const std::string head =
      "POST /api/v1/commands HTTP/1.1\r\n" + hostLine() + "Content-Type: application/json\r\n";
  // One byte more, announced by its length: refused before it is read.
  const std::string over(limit + 1, ' ');
  EXPECT_EQ(refusalOf(port_, head + "Content-Length: 1048577\r\n\r\n", over)
                .at("error").at("code"),
            "request_too_large");

  // The same in one chunk, with no length announced.
  EXPECT_EQ(refusalOf(port_, head + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", over)
                .at("error").at("code"),
            "request_too_large");
}

TEST_F(LiveMonitor, AFormEncodedBodyWithinTheLimitStillReachesTheService) {
  // curl -d sends this content type by default. The library refuses such a
  // body above 8 KiB when it reads it itself; below 1 MiB it must reach the
  // service like any other.
  auto monitor = startMonitor();
  auto c = client();
  for (const std::size_t size : {std::size_t{100}, std::size_t{20000}, std::size_t{1048576}}) {
    const auto answer = c.Post("/api/v1/commands", std::string(size, 'x'),
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer) << size;
    ASSERT_EQ(answer->status, 403) << size;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json") << size;
    EXPECT_EQ(Json::parse(answer->body).at("error").at("code"), "command_plane_disabled") << size;
  }
  const std::string head = "POST /api/v1/commands HTTP/1.1\r\n" + hostLine() +
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 1048577\r\n\r\n";
  EXPECT_EQ(refusalOf(port_, head, std::string(1048577, 'x')).at("error").at("code"),
            "request_too_large");
}

// Header lines: `given` (whole lines) and then filler lines, `lines` lines in
// all and `bytes` bytes with their line ends and the blank line that ends
// them. The rows below keep each line within the library's 8 KiB.
std::string headerLines(const std::string& given, std::size_t lines, std::size_t bytes) {
  std::size_t givenLines = 0;
  for (std::size_t at = given.find("\r\n"); at != std::string::npos; at = given.find("\r\n", at + 2)) {
    ++givenLines;
  }
  std::string all = given;
  std::size_t left = bytes - given.size() - 2;
  for (std::size_t fillers = lines - givenLines; fillers > 0; --fillers) {
    const std::size_t size = left / fillers;
    all += "X-Fill: " + std::string(size - 10, 'f') + "\r\n";
    left -= size;
  }
  return all + "\r\n";
}

// Header lines are counted while they are read: 64 KiB with the blank line,
// and 100 lines, pass; past either the request is refused with 431 before
// more is read. The request line and the body are not counted.
TEST_F(LiveMonitor, RequestHeadersAreBoundedWhileTheyAreRead) {
  auto monitor = startMonitor();
  const std::string host = hostLine();
  const std::string closing = host + "Connection: close\r\n";
  const std::string get = "GET /api/v1/inspectors HTTP/1.1\r\n";
  const AnswerRow rows[] = {
      {"64 KiB of header lines", get + headerLines(closing, 16, 65536), 200,
       "nivora-inspector-catalog/1"},
      {"64 KiB and one byte", get + headerLines(closing, 16, 65537), 431, "headers_too_large"},
      {"100 header lines", get + headerLines(closing, 100, 8192), 200,
       "nivora-inspector-catalog/1"},
      {"101 header lines", get + headerLines(closing, 101, 8192), 431, "headers_too_large"},
      {"a request line above 8 KiB, then too many header lines",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + headerLines(closing, 200, 65537), 414,
       "uri_too_long"},
      {"64 KiB of header lines and a 1 MiB body",
       "POST /api/v1/commands HTTP/1.1\r\n" +
           headerLines(closing + "Content-Length: 1048576\r\n", 16, 65536) +
           std::string(1048576, ' '),
       403, "command_plane_disabled"},
  };
  for (const auto& row : rows) expectJsonAnswer(port_, row.request, row.status, row.code, row.name);
}

// Trailer lines of `bytes` bytes in all (at least 10) with their line ends,
// none longer than 4000 bytes.
std::string trailerLines(std::size_t bytes) {
  std::string all;
  while (bytes > 0) {
    std::size_t size = std::min<std::size_t>(bytes, 4000);
    if (bytes - size > 0 && bytes - size < 10) size -= 10;
    all += "X-Fill: " + std::string(size - 10, 'f') + "\r\n";
    bytes -= size;
  }
  return all;
}

// A chunked body's framing is counted while it is read: a chunk's size line
// with its extensions, the line end after a chunk's data and each trailer
// line may hold 4096 bytes with its line end, and a whole request 8192 +
// 65536 + 1048576 + 8 MiB bytes (request line, header lines, body, framing).
// Past a line's bound the request is refused with 400, past the request's
// with 413, before more is read. Trailer lines are read and dropped.
TEST_F(LiveMonitor, ChunkFramingIsBoundedWhileItIsRead) {
  auto monitor = startMonitor();
  const std::string head = "POST /api/v1/commands HTTP/1.1\r\n" + hostLine() +
                           "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string oneByte = "1\r\n \r\n";
  const std::string lastChunk = "0\r\n";
  const std::size_t requestBound = 8192 + 65536 + 1048576 + 8 * 1048576;
  // Trailer lines that bring the whole request to `total` bytes.
  const auto trailersToTotal = [&](std::size_t total) {
    return trailerLines(total - head.size() - oneByte.size() - lastChunk.size() - 2);
  };
  std::string oneByteChunks;
  for (int i = 0; i < 1048576; ++i) oneByteChunks += oneByte;
  const AnswerRow rows[] = {
      {"a size line of 4096 bytes",
       head + "1;" + std::string(4092, 'x') + "\r\n \r\n" + lastChunk + "\r\n", 403,
       "command_plane_disabled"},
      {"a size line of 4097 bytes",
       head + "1;" + std::string(4093, 'x') + "\r\n \r\n" + lastChunk + "\r\n", 400,
       "bad_request"},
      {"a trailer line of 4096 bytes",
       head + oneByte + lastChunk + "X-T: " + std::string(4089, 'a') + "\r\n\r\n", 403,
       "command_plane_disabled"},
      {"a trailer line of 4097 bytes",
       head + oneByte + lastChunk + "X-T: " + std::string(4090, 'a') + "\r\n\r\n", 400,
       "bad_request"},
      {"a line of 4097 bytes after a chunk's data",
       head + "1\r\n " + std::string(4095, 'x') + "\r\n" + lastChunk + "\r\n", 400,
       "bad_request"},
      {"extensions and trailer lines",
       head + "2;a=1;b=\"x y\"\r\n{}\r\n0;c\r\nX-Checksum: 5\r\nX-Other: a\r\n\r\n", 403,
       "command_plane_disabled"},
      {"1 MiB in chunks of one byte", head + oneByteChunks + lastChunk + "\r\n", 403,
       "command_plane_disabled"},
      {"a request of exactly its bound",
       head + oneByte + lastChunk + trailersToTotal(requestBound) + "\r\n", 403,
       "command_plane_disabled"},
      {"a request one byte over its bound",
       head + oneByte + lastChunk + trailersToTotal(requestBound + 1) + "\r\n", 413,
       "request_too_large"},
  };
  for (const auto& row : rows) expectJsonAnswer(port_, row.request, row.status, row.code, row.name);
}

// The next whole response on a kept-alive connection (its head and the
// Content-Length bytes after it), waiting at most 5 s.
std::optional<RawHttpResponse> nextResponse(LoopbackSocket& socket) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    const auto answer = parseRawHttpResponse(received);
    if (answer && answer->body.size() == std::stoull(answer->header("content-length"))) {
      return answer;
    }
    received += socket.receiveSome(100ms);
  }
  return std::nullopt;
}

// How long the peer takes to close `socket`, which must not send anything
// more (at most 5 s).
std::chrono::milliseconds closedAfter(LoopbackSocket& socket) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket.readUntilClosed(5s), "");
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A connection carries up to five requests, the fifth answered as its last,
// and is closed once it has been silent for 1 s, before its first request or
// between two.
TEST_F(LiveMonitor, AConnectionCarriesFiveRequestsAndEndsAfterOneQuietSecond) {
  auto monitor = startMonitor();
  const std::string request = "GET /api/v1/inspectors HTTP/1.1\r\n" + hostLine() + "\r\n";
  LoopbackSocket kept(port_);
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(kept.send(request)) << "request " << n;
    const auto answer = nextResponse(kept);
    ASSERT_TRUE(answer.has_value()) << "request " << n;
    EXPECT_EQ(answer->status, 200) << "request " << n;
    EXPECT_EQ(answer->header("connection"), n < 5 ? "" : "close") << "request " << n;
    EXPECT_EQ(answer->header("keep-alive"), n < 5 ? "timeout=1, max=5" : "") << "request " << n;
  }
  EXPECT_LT(closedAfter(kept), 500ms);

  LoopbackSocket silent(port_);
  const auto silentFor = closedAfter(silent);
  EXPECT_GE(silentFor, 900ms);
  EXPECT_LT(silentFor, 3s);

  LoopbackSocket afterOne(port_);
  ASSERT_TRUE(afterOne.send(request));
  ASSERT_TRUE(nextResponse(afterOne).has_value());
  const auto quietFor = closedAfter(afterOne);
  EXPECT_GE(quietFor, 900ms);
  EXPECT_LT(quietFor, 3s);
}

// Bodies, chunked or with their length, leave a kept-alive connection ready
// for the next request: each is read to its end and no further.
TEST_F(LiveMonitor, AKeptAliveConnectionCarriesChunkedAndSizedBodies) {
  auto monitor = startMonitor();
  const std::string host = hostLine();
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const AnswerRow rows[] = {
      {"chunks with extensions",
       "POST /api/v1/graph HTTP/1.1\r\n" + host + chunked +
           "3;a=1\r\n{ }\r\n1\r\n \r\n0;end\r\n\r\n",
       200, "nivora-orchestration-graph/1"},
      {"a length", "POST /api/v1/commands HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 403,
       "command_plane_disabled"},
      {"one chunk", "POST /api/v1/commands HTTP/1.1\r\n" + host + chunked + "2\r\n{}\r\n0\r\n\r\n",
       403, "command_plane_disabled"},
      {"no body", "GET /api/v1/inspectors HTTP/1.1\r\n" + host + "\r\n", 200,
       "nivora-inspector-catalog/1"},
  };
  LoopbackSocket kept(port_);
  for (const auto& row : rows) {
    ASSERT_TRUE(kept.send(row.request)) << row.name;
    const auto answer = nextResponse(kept);
    ASSERT_TRUE(answer.has_value()) << row.name;
    EXPECT_EQ(answer->status, row.status) << row.name << ": " << answer->body;
    const Json body = Json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << row.name << ": " << answer->body;
    EXPECT_EQ(row.status == 200 ? body.at("schema") : body.at("error").at("code"), row.code)
        << row.name;
  }
}

TEST_F(LiveMonitor, WithoutTheWebFolderNoPortOpens) {
  const int port = freeLoopbackPort();
  auto monitor = std::make_unique<PelorinMonitoring>("m.nivora", "", port, web_.path() / "none");
  monitor->start();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(canConnect(port));
  monitor->recordMindTick();  // counting goes on
  EXPECT_LT(millisecondsOf([&] { monitor.reset(); }), 2000.0);
}

TEST_F(LiveMonitor, WithThePortTakenItServesNothingAndEndsPromptly) {
  OccupiedPort taken;
  auto monitor = std::make_unique<PelorinMonitoring>("m.nivora", "", taken.port(), web_.path());
  monitor->start();
  std::this_thread::sleep_for(300ms);
  // The occupant never answers: no HTTP comes back.
  httplib::Client c("127.0.0.1", taken.port());
  c.set_connection_timeout(1);
  c.set_read_timeout(0, 300000);
  EXPECT_FALSE(c.Get("/api/v1/system"));
  EXPECT_LT(millisecondsOf([&] { monitor.reset(); }), 2000.0);
}

TEST_F(LiveMonitor, WithoutStartNothingOpens) {
  const int port = freeLoopbackPort();
  auto monitor = std::make_unique<PelorinMonitoring>("m.nivora", "", port, web_.path());
  monitor->recordSensorFrame("vision", 1, 1, 3);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(canConnect(port));
  EXPECT_LT(millisecondsOf([&] { monitor.reset(); }), 1000.0);
  // And the port is free for anyone.
  EXPECT_NO_THROW({ OccupiedPort after; });
}

// Construct, start and destroy, over and over, with the destruction landing
// at each moment of the server thread's life. Each round must end, and leave
// nothing listening.
TEST_F(LiveMonitor, DestructionNeverWaitsForeverWhateverTheServerThreadDoes) {
  std::mt19937 random(20261217);
  const struct {
    const char* name;
    int rounds;
  } timings[] = {
      {"right after start", 300},
      {"after a random delay of up to 2 ms", 300},
      {"while listening", 100},
      {"while a client keeps asking", 30},
      {"after a failed bind", 100},
      {"without the web folder", 100},
  };
  for (const auto& timing : timings) {
    const std::string name = timing.name;
    const Watchdog watchdog(name, 120s);
    for (int round = 0; round < timing.rounds; ++round) {
      std::unique_ptr<OccupiedPort> taken;
      int port = 0;
      if (name == "after a failed bind") {
        taken = std::make_unique<OccupiedPort>();
        port = taken->port();
      } else {
        port = freeLoopbackPort();
      }
      const auto folder = name == "without the web folder" ? web_.path() / "none" : web_.path();
      auto monitor = std::make_unique<PelorinMonitoring>("m.nivora", "n", port, folder);
      monitor->start();
      if (name == "after a random delay of up to 2 ms") {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
      } else if (name == "while listening") {
        ASSERT_TRUE(waitUntilListening(port)) << round;
      } else if (name != "right after start") {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      std::atomic<bool> asking{true};
      std::thread client;
      if (name == "while a client keeps asking") {
        ASSERT_TRUE(waitUntilListening(port)) << round;
        client = std::thread([&asking, port] {
          httplib::Client c("127.0.0.1", port);
          c.set_keep_alive(true);
          c.set_connection_timeout(1);
          while (asking) c.Get("/api/v1/system");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 10));
      }
      const double ms = millisecondsOf([&] { monitor.reset(); });
      asking = false;
      if (client.joinable()) client.join();
      EXPECT_LT(ms, 2000.0) << name << ", round " << round;
      if (!taken) {
        EXPECT_FALSE(canConnect(port)) << name << ", round " << round;
      }
    }
  }
}

// A client that keeps a connection open without asking anything holds its
// worker until the monitor's 1 s keep-alive timeout; the destruction waits
// for that, and no longer.
TEST_F(LiveMonitor, AnIdleClientConnectionDelaysDestructionOnlyUntilItsTimeout) {
  auto monitor = startMonitor();
  httplib::Client kept("127.0.0.1", port_);
  kept.set_keep_alive(true);
  ASSERT_TRUE(kept.Get("/api/v1/system"));
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::this_thread::sleep_for(50ms);
  const Watchdog watchdog("destruction with idle clients", 60s);
  EXPECT_LT(millisecondsOf([&] { monitor.reset(); }), 4000.0);
  ::close(silent);
}

}  // namespace
