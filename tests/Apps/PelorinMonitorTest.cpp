// The live monitor of the running program: Pelorin --headless with its
// monitor on a free port, ticking on the microphone opened on ALSA's null
// capture device, asked over HTTP as a user's browser or script would, and
// stopped by an interrupt.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "SmallModel.h"
#include "tests/Apps/PelorinProgram.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/LoopbackSocket.h"
#include "tests/Support/MonitorAnswer.h"

namespace {

using namespace pelorin_program;
using Json = nlohmann::json;

class PelorinMonitor : public PelorinProgram {
 protected:
  // Starts the headless program (or, given a display, the program with all
  // its windows) with its monitor and waits until the monitor answers and the
  // Mind has ticked 30 times.
  std::unique_ptr<ChildProcess> startMonitored(
      const std::vector<std::string>& extra = {},
      const std::optional<std::string>& display = std::nullopt) {
    port_ = freeLoopbackPort();
    std::vector<std::string> args{"--monitor-port", std::to_string(port_)};
    if (!display) args.insert(args.begin(), "--headless");
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = start(args, environment(nullMic_, display));
    EXPECT_TRUE(child->waitFor("[Mind] tik 30 |", 60s)) << child->output();
    const std::string line = "[main] monitoring: http://127.0.0.1:" + std::to_string(port_) + "/\n";
    EXPECT_NE(child->output().find(line), std::string::npos) << child->output();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && !client().Get("/api/v1/system")) {
      std::this_thread::sleep_for(20ms);
    }
    return child;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  Json getJson(const std::string& path) const {
    auto c = client();
    const auto result = c.Get(path.c_str());
    EXPECT_TRUE(result) << path;
    if (!result) return Json();
    EXPECT_EQ(result->status, 200) << path << ": " << result->body;
    return Json::parse(result->body);
  }

  // "Host: 127.0.0.1:<port>", the header line a browser at the monitor's
  // address sends.
  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // Sends `request` on a connection of its own and reads the answer until the
  // server closes the connection (at most 10 s).
  RawHttpResponse exchange(const std::string& request) const {
    LoopbackSocket socket(port_);
    socket.send(request);
    const auto answer = parseRawHttpResponse(socket.readUntilClosed(10s));
    EXPECT_TRUE(answer.has_value()) << request.substr(0, 200);
    return answer.value_or(RawHttpResponse{});
  }

  // A POST to `path` with its framing and body, and the service's answer the
  // test expects of it.
  struct BodyRow {
    const char* name;
    std::string path;
    std::string framingAndBody;
    int status;
    const char* code;  // the error's code, or the document's schema
  };

  // Sends each row's POST on a connection of its own and checks its answer.
  void expectBodyAnswers(const std::vector<BodyRow>& rows) const {
    for (const BodyRow& row : rows) {
      expectJsonAnswer(port_,
                       "POST " + row.path + " HTTP/1.1\r\n" + hostLine() +
                           "Connection: close\r\n" + row.framingAndBody,
                       row.status, row.code, row.name);
    }
  }

  // One kind of flood: `connections` connections, each sending `head` and
  // then `repeated` over and over, and the refusal each must get.
  struct Flood {
    const char* name;
    std::string head;
    std::string repeated;
    int connections;
    int status;
    const char* code;
  };

  // Sends every flood at once, each connection at most `bytes` after its
  // head, in blocks of 1 MiB, and stopping as soon as an answer waits to be
  // read or the server has closed; then it reads the answer until the server
  // closes. Each must have got its JSON refusal before it sent everything.
  void expectFloodsRefused(const std::vector<Flood>& floods, std::size_t bytes) const {
    struct Flooded {
      const Flood* flood;
      std::size_t sent = 0;
      std::optional<RawHttpResponse> answer;
    };
    std::vector<Flooded> flooded;
    for (const Flood& flood : floods) {
      for (int i = 0; i < flood.connections; ++i) flooded.push_back({&flood, 0, std::nullopt});
    }
    std::vector<std::thread> clients;
    for (Flooded& f : flooded) {
      clients.emplace_back([&f, bytes, this] {
        std::string block;
        while (block.size() < (std::size_t{1} << 20)) block += f.flood->repeated;
        LoopbackSocket socket(port_);
        socket.send(f.flood->head);
        while (f.sent < bytes && !socket.readable(0ms) && socket.send(block)) {
          f.sent += block.size();
        }
        f.answer = parseRawHttpResponse(socket.readUntilClosed(10s));
      });
    }
    for (std::thread& client : clients) client.join();
    for (const Flooded& f : flooded) {
      const char* const name = f.flood->name;
      ASSERT_TRUE(f.answer.has_value()) << name << ", after " << f.sent << " bytes";
      EXPECT_EQ(f.answer->status, f.flood->status) << name << ": " << f.answer->body;
      EXPECT_EQ(f.answer->header("content-type"), "application/json") << name;
      const Json body = Json::parse(f.answer->body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body.at("error").at("code") == f.flood->code)
          << name << ": " << f.answer->body;
      EXPECT_LT(f.sent, bytes) << name << ": the refusal came late";
    }
  }

  // Chromium's screenshot of the monitor's page, 800 x 600, after its first
  // refreshes, with the given extra switches.
  cv::Mat screenshot(const std::string& name, const std::vector<std::string>& switches) {
    const std::string shot = scratch_.file(name + ".png");
    std::vector<std::string> argv{"/usr/bin/chromium", "--headless", "--disable-gpu",
                                  "--no-sandbox", "--user-data-dir=" + scratch_.file(name),
                                  "--window-size=800,600", "--hide-scrollbars",
                                  "--virtual-time-budget=5000", "--screenshot=" + shot};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/");
    ChildProcess browser(argv,
                         {{"HOME", scratch_.folder()}, {"XDG_CONFIG_HOME", scratch_.file("config")},
                          {"XDG_CACHE_HOME", scratch_.file("cache")}, {"DISPLAY", std::nullopt}},
                         scratch_.file(name + "-stderr.txt"));
    EXPECT_TRUE(browser.wait(120s).has_value()) << "chromium still running";
    return cv::imread(shot, cv::IMREAD_COLOR);
  }

  // The model path the program printed on its first line.
  static std::string printedModel(const std::string& out) {
    std::smatch match;
    const std::regex line(R"(\[main\] Nivora model: ([^\n]*)\n)");
    return std::regex_search(out, match, line) ? match[1].str() : std::string();
  }

  int port_ = 0;
};

const Json& subject(const Json& system, const std::string& id) {
  for (const Json& s : system.at("subjects")) {
    if (s.at("id") == id) return s.at("observation");
  }
  throw std::runtime_error("no subject " + id);
}

std::uint64_t samplesOf(const Json& system, const std::string& id) {
  return std::stoull(
      subject(system, id).at("observed").at("attributes").at("samples_total").get<std::string>());
}

// A figure in KiB from the process's status: "VmHWM:" its peak resident
// set, "VmRSS:" its resident set now.
long long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

long long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

// After floods: the program's resident memory within 64 MiB of
// `residentBefore`, and its peak less than 16 MiB above `peakBefore` (KiB).
void expectMemoryKept(pid_t pid, long long residentBefore, long long peakBefore,
                      const std::string& what) {
  const long long residentAfter = statusKiB(pid, "VmRSS:");
  const long long peakAfter = peakResidentKiB(pid);
  EXPECT_LT(residentAfter - residentBefore, 64 * 1024)
      << what << ": " << residentBefore << " KiB before, " << residentAfter << " after";
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024)
      << what << ": " << peakBefore << " KiB peak before, " << peakAfter;
}

// A chunked body as it follows a request's other header lines: the
// Transfer-Encoding line and the blank line, then `size` spaces in chunks of
// `chunk` bytes, each size line (lower-case hex) followed by `extension`, the
// last chunk "0" with the same extension, `trailers` (whole lines) and the
// blank line that ends the body.
std::string chunkedBody(std::size_t size, std::size_t chunk, const std::string& extension = "",
                        const std::string& trailers = "") {
  std::string body = "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t done = 0; done < size; done += chunk) {
    const std::size_t n = std::min(chunk, size - done);
    char length[32];
    std::snprintf(length, sizeof length, "%zx", n);
    body += length + extension + "\r\n" + std::string(n, ' ') + "\r\n";
  }
  return body + "0" + extension + "\r\n" + trailers + "\r\n";
}

// Relative luminance of a BGR pixel, sRGB companding undone.
double luminance(const cv::Vec3b& bgr) {
  const auto linear = [](int channel) {
    const double c = channel / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(bgr[2]) + 0.7152 * linear(bgr[1]) + 0.0722 * linear(bgr[0]);
}

// The contrast ratio (1 to 21) between a band's background, its most common
// colour, and the pixel of the band that stands out from it the most.
double textContrast(const cv::Mat& band) {
  std::map<int, int> counts;
  for (int y = 0; y < band.rows; ++y) {
    for (int x = 0; x < band.cols; ++x) {
      const cv::Vec3b p = band.at<cv::Vec3b>(y, x);
      ++counts[(p[2] << 16) | (p[1] << 8) | p[0]];
    }
  }
  int background = 0;
  int most = 0;
  for (const auto& [colour, count] : counts) {
    if (count > most) {
      most = count;
      background = colour;
    }
  }
  const double b = luminance(cv::Vec3b(background & 255, (background >> 8) & 255, background >> 16));
  double text = b;
  for (int y = 0; y < band.rows; ++y) {
    for (int x = 0; x < band.cols; ++x) {
      const double l = luminance(band.at<cv::Vec3b>(y, x));
      if (std::abs(l - b) > std::abs(text - b)) text = l;
    }
  }
  return (std::max(b, text) + 0.05) / (std::min(b, text) + 0.05);
}

TEST_F(PelorinMonitor, EveryRouteAnswersWhileTheProgramRuns) {
  auto child = startMonitored();
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* contentType;
    const char* schemaOrCode;  // document schema, error code, or empty for no JSON
  } rows[] = {
      {"GET", "/api/v1/system", 200, "application/json", "nivora-runtime-state/1"},
      {"GET", "/api/v1/graph", 200, "application/json", "nivora-orchestration-graph/1"},
      {"GET", "/api/v1/engines", 200, "application/json", "nivora-observability-collection/1"},
      {"GET", "/api/v1/inspectors", 200, "application/json", "nivora-inspector-catalog/1"},
      {"GET", "/api/v1/engine-inspectors", 200, "application/json",
       "nivora-engine-inspector-bindings/1"},
      {"GET", "/api/v1/engines/pelorin-mind/inspection", 200, "application/json",
       "nivora-engine-inspection/1"},
      {"GET", "/api/v1/engines/gpu0/inspection", 404, "application/json", "engine_not_found"},
      {"GET", "/api/v1/events", 200, "text/event-stream", ""},
      {"GET", "/api/v1/metrics", 200, "application/json", "nivora-metrics-stats/1"},
      {"POST", "/api/v1/system", 404, "application/json", "not_found"},
      {"GET", "/api/v1/nowhere", 404, "application/json", "not_found"},
      // A route's own 400 is the route's answer, not a malformed request.
      {"GET", "/api/v1/engines?limit=0", 400, "application/json", "invalid_page_size"},
      {"GET", "/nowhere.html", 404, "application/json", "not_found"},
  };
  for (const auto& row : rows) {
    httplib::Request request;
    request.method = row.method;
    request.path = row.path;
    auto c = client();
    const auto result = c.send(request);
    ASSERT_TRUE(result) << row.method << ' ' << row.path;
    EXPECT_EQ(result->status, row.status) << row.method << ' ' << row.path << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), row.contentType) << row.path;
    if (*row.schemaOrCode == '\0') {
      EXPECT_EQ(result->body, "") << row.path;
      continue;
    }
    const Json body = Json::parse(result->body);
    const std::string found = row.status == 200 ? body.at("schema").get<std::string>()
                                                : body.at("error").at("code").get<std::string>();
    EXPECT_EQ(found, row.schemaOrCode) << row.method << ' ' << row.path;
  }

  // The Mind's inspection names the model and network the program built.
  const Json inspection = getJson("/api/v1/engines/pelorin-mind/inspection");
  EXPECT_EQ(inspection.at("values").at("workload.source"), printedModel(child->output()));
  EXPECT_EQ(inspection.at("values").at("workload.network"), "hierarchy");

  // The first of two values of a query parameter wins.
  EXPECT_EQ(getJson("/api/v1/engines?limit=5&limit=9").at("limit"), 5);
  EXPECT_EQ(getJson("/api/v1/hosts?limit=9&limit=5").at("limit"), 9);

  // The page is the web folder's index.
  auto c = client();
  const auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(page->body.find("<title>Pelorin live monitor</title>"), std::string::npos);

  interrupt(*child);
}

TEST_F(PelorinMonitor, CountersMoveAsTheMindTicks) {
  auto child = startMonitored();
  const char* const kMicrophone = "module:pelorin-mind/microphone";
  const Json first = getJson("/api/v1/system");
  const Json firstGraph = getJson("/api/v1/graph");
  // Well past the snapshot cache's 50 ms, and many microphone blocks later.
  ASSERT_TRUE(child->waitFor("[Mind] tik 90 |", 60s)) << child->output();
  std::this_thread::sleep_for(100ms);
  const Json second = getJson("/api/v1/system");
  const Json secondGraph = getJson("/api/v1/graph");

  EXPECT_GE(first.at("logical_time").get<std::int64_t>(), 30);
  EXPECT_GT(second.at("logical_time").get<std::int64_t>(),
            first.at("logical_time").get<std::int64_t>());
  EXPECT_EQ(second.at("barrier_sequence"), second.at("logical_time"));
  EXPECT_GT(samplesOf(second, kMicrophone), samplesOf(first, kMicrophone));
  EXPECT_EQ(subject(second, kMicrophone).at("observed").at("attributes").at("state"), "streaming");
  EXPECT_EQ(subject(second, kMicrophone).at("observed").at("pressure").get<double>(), 0.3);
  // No camera here, and nothing typed.
  EXPECT_EQ(samplesOf(second, "module:pelorin-mind/camera"), 0u);
  EXPECT_EQ(samplesOf(second, "module:pelorin-mind/text-input"), 0u);
  EXPECT_EQ(subject(second, "engine:gpu0/pelorin-mind").at("observed").at("pressure").get<double>(),
            0.35);

  const auto rate = [](const Json& graph, const char* id) {
    for (const Json& edge : graph.at("edges")) {
      if (edge.at("id") == id) return edge.at("rate").get<double>();
    }
    return -1.0;
  };
  EXPECT_GT(rate(secondGraph, "audio-mind"), rate(firstGraph, "audio-mind"));
  EXPECT_EQ(rate(secondGraph, "camera-mind"), 0.0);

  interrupt(*child);
}

TEST_F(PelorinMonitor, OnTheNullDeviceTheMindTicksAtTheMicrophonesPace) {
  // The null device has every block at once; a microphone records one block
  // of 1024 samples at 16000 Hz every 64 ms, and each block ticks the Mind
  // once: 3 s hold 3 / 0.064 = 46.9 ticks.
  auto child = startMonitored();
  const auto ticks = [this] { return getJson("/api/v1/system").at("logical_time").get<int>(); };
  const int first = ticks();
  std::this_thread::sleep_for(3s);
  const int second = ticks();
  EXPECT_GE(second - first, 40);
  EXPECT_LE(second - first, 55);
  interrupt(*child);
}

TEST_F(PelorinMonitor, KeysTypedWhileTheMindTicksAllArriveInTextMode) {
  if (hasCamera()) GTEST_SKIP() << "a camera is attached; this needs a machine without one";
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdotool"))
      << "scripts/install-deps installs Xvfb and xdotool";
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty());
  // Every window is on and the microphone ticks: passes redraw and tick
  // while the keys come, one per 30 ms.
  auto child = startMonitored({}, x.display());
  ASSERT_TRUE(x.focus(kTextWindow));
  const std::string line = "abcdefghijklmnopqrst";
  ASSERT_TRUE(x.xdotool("key t"));
  ASSERT_TRUE(x.xdotool("type --delay 30 " + line));
  ASSERT_TRUE(x.xdotool("key Return"));
  const char* const kText = "module:pelorin-mind/text-input";
  const auto end = std::chrono::steady_clock::now() + 30s;
  Json system = getJson("/api/v1/system");
  while (samplesOf(system, kText) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    system = getJson("/api/v1/system");
  }
  // One line of all the typed characters.
  EXPECT_EQ(samplesOf(system, kText), 1u) << child->output();
  const Json& attributes = subject(system, kText).at("observed").at("attributes");
  EXPECT_EQ(attributes.at("bytes_total").get<std::string>(), std::to_string(line.size()));

  ASSERT_TRUE(x.focus(kTextWindow));
  ASSERT_TRUE(x.xdotool("key Escape q"));
  const std::optional<int> status = child->wait(30s);
  ASSERT_TRUE(status.has_value()) << child->output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(PelorinMonitor, ThePageShowsTheModelFileInHeadlessChromium) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps installs chromium";
  const std::string model = scratch_.write("models/small.nivora", smallModel(""));
  auto child = startMonitored({model});
  ChildProcess browser(
      {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-sandbox",
       "--user-data-dir=" + scratch_.file("chromium"), "--virtual-time-budget=5000",
       "--dump-dom", "http://127.0.0.1:" + std::to_string(port_) + "/"},
      {{"HOME", scratch_.folder()}, {"XDG_CONFIG_HOME", scratch_.file("config")},
       {"XDG_CACHE_HOME", scratch_.file("cache")}, {"DISPLAY", std::nullopt}},
      scratch_.file("chromium-stderr.txt"));
  const std::optional<int> status = browser.wait(120s);
  ASSERT_TRUE(status.has_value()) << "chromium still running";
  const std::string dom = browser.output();
  EXPECT_NE(dom.find("<td id=\"model\">" + model + "</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td id=\"network\">small</td>"), std::string::npos) << dom;
  // A tick count read from the system document, not the placeholder.
  std::smatch ticks;
  const std::regex ticksCell(R"(<td id="ticks">([0-9]+)</td>)");
  ASSERT_TRUE(std::regex_search(dom, ticks, ticksCell)) << dom;
  EXPECT_GE(std::stoll(ticks[1].str()), 30);
  EXPECT_NE(dom.find("<p id=\"error\"></p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("\"schema\": \"nivora-runtime-state/1\""), std::string::npos) << dom;

  interrupt(*child);
}

// A page on any other name that resolves to 127.0.0.1 (DNS rebinding) sends
// that name as its Host: only the monitor's own addresses are answered, for
// the API and the page alike.
TEST_F(PelorinMonitor, OnlyRequestsForTheMonitorsOwnAddressAreAnswered) {
  auto child = startMonitored();
  const std::string port = std::to_string(port_);
  const std::string otherPort = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const struct {
    const char* name;
    std::string hostLines;
    const char* path;
    int status;
  } rows[] = {
      {"127.0.0.1 and the port", "Host: 127.0.0.1:" + port + "\r\n",
       "/api/v1/engines/pelorin-mind/inspection", 200},
      {"localhost in capitals", "Host: LocalHost:" + port + "\r\n",
       "/api/v1/engines/pelorin-mind/inspection", 200},
      {"the IPv6 loopback", "Host: [::1]:" + port + "\r\n", "/api/v1/system", 200},
      {"the page at localhost", "Host: localhost:" + port + "\r\n", "/", 200},
      {"another name", "Host: attacker.example\r\n", "/api/v1/engines/pelorin-mind/inspection",
       403},
      {"another name with the port", "Host: attacker.example:" + port + "\r\n",
       "/api/v1/engines/pelorin-mind/inspection", 403},
      {"the page for another name", "Host: attacker.example:" + port + "\r\n", "/", 403},
      {"a path without a route for another name", "Host: attacker.example:" + port + "\r\n",
       "/api/v1/metrics", 403},
      {"the loopback address without the port", "Host: 127.0.0.1\r\n", "/api/v1/system", 403},
      {"the loopback address with another port", "Host: 127.0.0.1:" + otherPort + "\r\n",
       "/api/v1/system", 403},
      {"a name that only begins like localhost", "Host: localhost.attacker.example:" + port + "\r\n",
       "/api/v1/system", 403},
      {"no Host", "", "/api/v1/system", 403},
      {"two Host headers", "Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n",
       "/api/v1/system", 403},
  };
  for (const auto& row : rows) {
    const RawHttpResponse answer = exchange(std::string("GET ") + row.path + " HTTP/1.1\r\n" +
                                            row.hostLines + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    if (row.status != 403) continue;
    EXPECT_EQ(answer.header("content-type"), "application/json") << row.name;
    const Json body = Json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << row.name << ": " << answer.body;
    EXPECT_EQ(body.at("error").at("code"), "forbidden_host") << row.name;
    EXPECT_FALSE(body.dump().find("hierarchy") != std::string::npos) << row.name;
  }
  interrupt(*child);
}

// Requests the library cannot parse, too long a URI, other methods and byte
// ranges: each answered at once with the service's JSON error form.
TEST_F(PelorinMonitor, MalformedRequestsAndRangeListsGetJsonErrorsAtOnce) {
  auto child = startMonitored();
  const std::string host = hostLine();
  const auto ranges = [](int count) {
    std::string list = "Range: bytes=0-";
    for (int i = 1; i < count; ++i) list += ",0-";
    return list + "\r\n";
  };
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* code;  // empty: no error document
  } rows[] = {
      {"an unparsable request line", "GARBAGE\r\n\r\n", 400, "bad_request"},
      {"a request line without a version", "GET /api/v1/system\r\n" + host + "\r\n", 400,
       "bad_request"},
      {"a method in lower case", "get /api/v1/system HTTP/1.1\r\n" + host + "\r\n", 400,
       "bad_request"},
      {"an unknown protocol version", "GET /api/v1/system HTTP/7.0\r\n" + host + "\r\n", 400,
       "bad_request"},
      {"a URI above 8 KiB", "GET /api/v1/" + std::string(8300, 'a') + " HTTP/1.1\r\n" + host +
       "\r\n", 414, "uri_too_long"},
      {"PUT", "PUT /api/v1/system HTTP/1.1\r\n" + host + "\r\n", 405, "method_not_allowed"},
      {"DELETE with a length", "DELETE /api/v1/system HTTP/1.1\r\n" + host +
       "Content-Length: 10\r\n\r\n", 405, "method_not_allowed"},
      {"PATCH with a body that never ends", "PATCH /api/v1/system HTTP/1.1\r\n" + host +
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 405, "method_not_allowed"},
      {"a path without a route", "GET /api/v1/nowhere HTTP/1.1\r\n" + host +
       "Connection: close\r\n\r\n", 404, "not_found"},
      {"four ranges of the page", "GET / HTTP/1.1\r\n" + host + ranges(4) +
       "Connection: close\r\n\r\n", 206, ""},
      {"five ranges of the page", "GET / HTTP/1.1\r\n" + host + ranges(5) + "\r\n", 416,
       "range_not_satisfiable"},
      {"a thousand ranges of the page", "GET / HTTP/1.1\r\n" + host + ranges(1000) + "\r\n",
       416, "range_not_satisfiable"},
      {"a thousand ranges of a document", "GET /api/v1/system HTTP/1.1\r\n" + host +
       ranges(1000) + "\r\n", 416, "range_not_satisfiable"},
      {"a range that ends before it begins", "GET / HTTP/1.1\r\n" + host +
       "Range: bytes=9-1\r\n\r\n", 416, "range_not_satisfiable"},
  };
  const std::uintmax_t page =
      std::filesystem::file_size(std::filesystem::path(PELORIN_WEB_FOLDER) / "index.html");
  for (const auto& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    const RawHttpResponse answer = exchange(row.request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    EXPECT_LT(took, 2s) << row.name;
    if (*row.code == '\0') {
      // Four whole copies of the page at most, with a part header each.
      EXPECT_LE(answer.body.size(), 4 * page + 4 * 200) << row.name;
      continue;
    }
    EXPECT_EQ(answer.header("content-type"), "application/json") << row.name;
    const Json body = Json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << row.name << ": " << answer.body;
    EXPECT_EQ(body.at("error").at("code"), row.code) << row.name;
    EXPECT_TRUE(body.at("error").at("message").is_string()) << row.name;
  }
  interrupt(*child);
}

// A body is counted while it is read: one sent in chunks is refused as soon
// as it passes 1 MiB, without the program holding it; one announced above
// 1 MiB is refused before it is sent.
TEST_F(PelorinMonitor, RequestBodiesAreBoundedWhileTheyAreRead) {
  auto child = startMonitored();
  const std::string head = "POST /api/v1/commands HTTP/1.1\r\n" + hostLine();
  const std::size_t limit = 1048576;

  // 64 MiB in chunks of 64 KiB, sent until the answer comes.
  const long long peakBefore = peakResidentKiB(child->pid());
  {
    LoopbackSocket socket(port_);
    ASSERT_TRUE(socket.send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(65536, '{') + "\r\n";
    std::size_t sent = 0;
    while (sent < (std::size_t{64} << 20) && !socket.readable(0ms) && socket.send(chunk)) {
      sent += 65536;
    }
    const auto answer = parseRawHttpResponse(socket.readUntilClosed(10s));
    ASSERT_TRUE(answer.has_value()) << "after " << sent << " bytes";
    EXPECT_EQ(answer->status, 413) << answer->body;
    EXPECT_EQ(answer->header("content-type"), "application/json");
    const Json body = Json::parse(answer->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.at("error").at("code") == "request_too_large")
        << answer->body;
    EXPECT_LT(sent, std::size_t{16} << 20) << "the refusal came late";
  }
  const long long peakAfter = peakResidentKiB(child->pid());
  ASSERT_GT(peakBefore, 0);
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << peakBefore << " KiB before, " << peakAfter;

  // Bodies by their framing and size; the service's answer up to the limit.
  const auto chunked = [](std::size_t size) { return chunkedBody(size, 100000); };
  expectBodyAnswers({
      {"a small chunked body", "/api/v1/commands", chunked(2), 403, "command_plane_disabled"},
      {"a small chunked body to the graph", "/api/v1/graph", chunked(2), 200,
       "nivora-orchestration-graph/1"},
      {"a chunked body of exactly 1 MiB", "/api/v1/commands", chunked(limit), 403,
       "command_plane_disabled"},
      {"a chunked body one byte above 1 MiB", "/api/v1/commands", chunked(limit + 1), 413,
       "request_too_large"},
      {"one byte above 1 MiB to a path holding a line break", "/api/v1/%0Acommands",
       chunked(limit + 1), 413, "request_too_large"},
      {"2 MiB announced and not sent", "/api/v1/commands", "Content-Length: 2097152\r\n\r\n", 413,
       "request_too_large"},
      {"a negative length", "/api/v1/commands", "Content-Length: -1\r\n\r\n", 413,
       "request_too_large"},
      {"2 MiB announced, waiting to be told to go on", "/api/v1/commands",
       "Content-Length: 2097152\r\nExpect: 100-continue\r\n\r\n", 413, "request_too_large"},
      {"no length and no body", "/api/v1/graph", "\r\n", 200, "nivora-orchestration-graph/1"},
      {"broken chunk framing", "/api/v1/commands",
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, "bad_request"},
  });
  interrupt(*child);
}

// A well-formed body reaches the service however it is framed: with its
// length, or in chunks of any size, with or without chunk extensions and
// trailer lines. The answers are the service's to such a body: the graph for
// the graph route, the disabled command plane for commands.
TEST_F(PelorinMonitor, WellFormedBodiesReachTheServiceHoweverTheyAreFramed) {
  auto child = startMonitored();
  const char* const kGraph = "nivora-orchestration-graph/1";
  const char* const kDisabled = "command_plane_disabled";
  expectBodyAnswers({
      {"a length", "/api/v1/graph", "Content-Length: 2\r\n\r\n{}", 200, kGraph},
      {"a JSON body with its length", "/api/v1/commands",
       "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"type\":\"x\"}", 403,
       kDisabled},
      {"one chunk", "/api/v1/graph", chunkedBody(2, 2), 200, kGraph},
      {"the coding named in capitals", "/api/v1/graph",
       "Transfer-Encoding: CHUNKED\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, kGraph},
      {"sizes in capitals with leading zeros", "/api/v1/graph",
       "Transfer-Encoding: chunked\r\n\r\n00A\r\n0123456789\r\n0000\r\n\r\n", 200, kGraph},
      {"chunks of one byte", "/api/v1/commands", chunkedBody(1000, 1), 403, kDisabled},
      {"an extension on every chunk and on the last", "/api/v1/graph",
       chunkedBody(1000, 100, ";name=\"a value\";flag"), 200, kGraph},
      {"about 1 MB in 64-byte chunks with short extensions", "/api/v1/commands",
       chunkedBody(1000000, 64, ";x=1"), 403, kDisabled},
      {"trailer lines after the last chunk", "/api/v1/graph",
       chunkedBody(2, 2, "", "X-Checksum: 1\r\nX-Signature: a b c\r\n"), 200, kGraph},
  });
  interrupt(*child);
}

// A request head is refused once it passes its bounds, before the program
// holds it: six connections each sending 16 MiB of small header lines, or of
// one request line, at once get the JSON refusal, and the program's memory
// stays where it was.
TEST_F(PelorinMonitor, HeadFloodsAreRefusedBeforeTheProgramHoldsThem) {
  auto child = startMonitored();
  const long long residentBefore = statusKiB(child->pid(), "VmRSS:");
  const long long peakBefore = peakResidentKiB(child->pid());
  ASSERT_GT(residentBefore, 0);
  const Flood floods[] = {
      {"small header lines", "GET /api/v1/system HTTP/1.1\r\n" + hostLine(), "X: y\r\n", 6, 431,
       "headers_too_large"},
      {"one request line", "GET /api/v1/", "a", 6, 414, "uri_too_long"},
  };
  for (const Flood& flood : floods) {
    expectFloodsRefused({flood}, std::size_t{16} << 20);
    expectMemoryKept(child->pid(), residentBefore, peakBefore, flood.name);
  }
  EXPECT_EQ(getJson("/api/v1/system").at("schema"), "nivora-runtime-state/1");
  interrupt(*child);
}

// A chunked body's framing is counted while it is read: three connections
// sending a chunk's size line with 128 MiB of extension, and three sending
// 128 MiB of trailer lines after the last chunk, all at once, are each
// refused before their flood is sent, and the program's memory stays where
// it was. Bodies within the bounds are still read.
TEST_F(PelorinMonitor, ChunkFramingFloodsAreRefusedBeforeTheProgramHoldsThem) {
  auto child = startMonitored();
  const long long residentBefore = statusKiB(child->pid(), "VmRSS:");
  const long long peakBefore = peakResidentKiB(child->pid());
  ASSERT_GT(residentBefore, 0);
  const std::string head =
      "POST /api/v1/commands HTTP/1.1\r\n" + hostLine() + "Transfer-Encoding: chunked\r\n\r\n";
  // Each trailer line 1 KiB with its line end, well within a line's bound:
  // their sum passes the request's.
  expectFloodsRefused(
      {{"a chunk extension", head + "1;x=", "a", 3, 400, "bad_request"},
       {"trailer lines", head + "1\r\n{\r\n0\r\n", "X-Trailer: " + std::string(1011, 'a') + "\r\n",
        3, 413, "request_too_large"}},
      std::size_t{128} << 20);
  expectMemoryKept(child->pid(), residentBefore, peakBefore, "chunk framing floods");
  EXPECT_EQ(getJson("/api/v1/system").at("schema"), "nivora-runtime-state/1");
  expectJsonAnswer(port_,
                   "POST /api/v1/commands HTTP/1.1\r\n" + hostLine() + "Connection: close\r\n" +
                       chunkedBody(1000000, 64, ";x=1"),
                   403, "command_plane_disabled", "about 1 MB in 64-byte chunks after the floods");
  interrupt(*child);
}

// Connections that say nothing, or trickle a request one byte at a time, each
// hold a worker; up to the number the README states they must not delay a
// new request.
TEST_F(PelorinMonitor, HeldConnectionsDoNotDelayANewRequest) {
  auto child = startMonitored();
  const struct {
    const char* name;
    int connections;
    std::chrono::milliseconds byteEvery;  // 0: never a byte
  } rows[] = {
      {"idle connections", 240, 0ms},
      {"one header byte every 2 s", 12, 2000ms},
      {"one header byte every 500 ms", 240, 500ms},
  };
  for (const auto& row : rows) {
    std::vector<std::unique_ptr<LoopbackSocket>> held;
    for (int i = 0; i < row.connections; ++i) {
      held.push_back(std::make_unique<LoopbackSocket>(port_));
      if (row.byteEvery > 0ms) held.back()->send("GET /api/v1/system HTTP/1.1\r\n");
    }
    std::atomic<bool> holding{true};
    std::thread trickle([&] {
      if (row.byteEvery == 0ms) return;
      auto next = std::chrono::steady_clock::now() + row.byteEvery;
      while (holding) {
        if (std::chrono::steady_clock::now() >= next) {
          for (auto& socket : held) socket->send("X");
          next += row.byteEvery;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    // New requests while they are held, for 3 s.
    for (int round = 0; round < 6; ++round) {
      std::this_thread::sleep_for(500ms);
      const auto start = std::chrono::steady_clock::now();
      auto c = client();
      const auto answer = c.Get("/api/v1/system");
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(answer && answer->status == 200) << row.name << ", round " << round;
      EXPECT_LT(took, 2s) << row.name << ", round " << round;
    }
    holding = false;
    trickle.join();
  }
  interrupt(*child);
}

// The page sets its own colours: with a dark preference, in a host window
// that paints a near-black canvas behind the page (as the desktop shell's
// does), its heading still stands out from what is behind it.
TEST_F(PelorinMonitor, ThePageIsReadableWithALightOrADarkPreference) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps installs chromium";
  auto child = startMonitored();
  const struct {
    const char* name;
    std::vector<std::string> switches;
  } rows[] = {
      {"light", {}},
      {"dark", {"--force-dark-mode", "--default-background-color=1e1e1eff"}},
  };
  for (const auto& row : rows) {
    const cv::Mat shot = screenshot(row.name, row.switches);
    ASSERT_FALSE(shot.empty()) << row.name;
    // The top 80 rows hold the page's heading and nothing else.
    const double contrast = textContrast(shot(cv::Rect(0, 0, shot.cols, 80)));
    EXPECT_GE(contrast, 4.5) << row.name << " preference";
  }
  interrupt(*child);
}

TEST_F(PelorinMonitor, AnInterruptStopsTheProgramAndItsServer) {
  auto child = startMonitored();
  ASSERT_TRUE(client().Get("/api/v1/system"));
  interrupt(*child);
  auto c = client();
  c.set_connection_timeout(1);
  EXPECT_FALSE(c.Get("/api/v1/system"));
}

}  // namespace
