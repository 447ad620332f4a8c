// The live monitor of the running program: Pelorin --headless with its
// monitor on a free port, ticking on the microphone opened on ALSA's null
// capture device, asked over HTTP as a user's browser or script would, and
// stopped by an interrupt.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "SmallModel.h"
#include "tests/Apps/PelorinProgram.h"
#include "tests/Support/FreePort.h"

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

TEST_F(PelorinMonitor, AnInterruptStopsTheProgramAndItsServer) {
  auto child = startMonitored();
  ASSERT_TRUE(client().Get("/api/v1/system"));
  interrupt(*child);
  auto c = client();
  c.set_connection_timeout(1);
  EXPECT_FALSE(c.Get("/api/v1/system"));
}

}  // namespace
