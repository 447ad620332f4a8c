#include "Core/Monitoring/PelorinMonitoring.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include <httplib.h>

#include "Core/Monitoring/EngineInspectorRegistry.h"
#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/HttpAdapter.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitorHttpServer.h"
#include "Core/Monitoring/MonitoringService.h"
#include "Core/Monitoring/ObservationEnvelope.h"
#include "Core/Monitoring/OrchestrationGraph.h"
#include "Core/Monitoring/RuntimeStateSnapshot.h"
#include "Core/Platform/Clock.h"

#ifndef PELORIN_MONITOR_WEB_FOLDER
#error "the build fixes PELORIN_MONITOR_WEB_FOLDER"
#endif

namespace Pelorin::Core::Monitoring {
namespace {

constexpr std::string_view kSystemId = "pelorin-live";
constexpr std::uint64_t kEpoch = 1;
constexpr std::string_view kMindEngine = "pelorin-mind";
constexpr std::uint64_t kSnapshotDeadlineNs = 100000000;

constexpr MonitoringLimits kLimits{256, 1048576, 50000000};

// Idle or slow connections that must not delay a new request.
constexpr std::size_t kHeldConnections = 240;
constexpr std::size_t kWorkerThreads = kHeldConnections + 16;
// Seconds a connection may stay silent: before its first request, between
// kept-alive requests and within one request.
constexpr time_t kQuietPeerSeconds = 1;
// Requests on one kept-alive connection before it is closed and its worker
// goes back to the pool, so that a busy connection takes turns with new ones
// (the library's own count, set here on purpose).
constexpr std::size_t kRequestsPerConnection = 5;

std::uint64_t steadyNow() { return static_cast<std::uint64_t>(Platform::monotonicNanoseconds()); }

GraphNode sensorNode(std::string id, std::string label) {
  GraphNode node;
  node.id = std::move(id);
  node.kind = GraphNodeKind::sensor;
  node.label = std::move(label);
  node.parent = std::string(kMindEngine);
  return node;
}

GraphEdge sensorEdge(std::string id, std::string source) {
  GraphEdge edge;
  edge.id = std::move(id);
  edge.source = std::move(source);
  edge.target = std::string(kMindEngine);
  return edge;
}

}  // namespace

struct PelorinMonitoring::Impl {
  // What one sensor stream has delivered so far.
  struct StreamCounters {
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
  };

  Impl(std::string modelSource, std::string networkName, int port,
       std::filesystem::path webFolder);

  void start();
  // Steps 1 and 2 of the destruction: stop the server, join its thread.
  void stop();
  void runServer();

  RuntimeStateSnapshot captureRuntimeState() const;
  GraphView buildGraphView();
  EngineInspection inspectMind(std::string_view engineId) const;

  ObservationEnvelope makeRuntimeObservation(EntityKind kind, std::string id, std::string parent,
                                             std::string declaredType, double pressure,
                                             AttributeMap observedAttributes) const;
  void addStreamSubject(RuntimeStateSnapshot& snapshot, std::string streamId,
                        std::string modality, const StreamCounters& counters) const;

  const std::string modelSource_;
  const std::string networkName_;
  const int port_;
  StreamCounters vision_;
  StreamCounters audio_;
  StreamCounters text_;
  std::atomic<std::uint64_t> mindTicks_{0};
  MonitorHttpServer httpServer_;
  std::thread serverThread_;
  MetricStore metricStore_{true, 1024};
  EventStream eventStream_{std::string(kSystemId), kEpoch, 2048};
  OrchestrationGraph liveGraph_{std::string(kSystemId), kEpoch};
  // The graph has no lock of its own; the graph source holds this one.
  std::mutex liveGraphMutex_;
  EngineInspectorRegistry inspectorRegistry_ = EngineInspectorRegistry::defaults();
  const std::filesystem::path webFolder_;
  // Raised by the destruction before it stops the server; the server thread
  // gives up when it sees it before binding.
  std::atomic<bool> stopRequested_{false};
  // Set by the server thread as it returns, whatever ended it.
  std::atomic<bool> serverEnded_{false};
};

PelorinMonitoring::Impl::Impl(std::string modelSource, std::string networkName, int port,
                              std::filesystem::path webFolder)
    : modelSource_(std::move(modelSource)),
      networkName_(std::move(networkName)),
      port_(port),
      webFolder_(std::move(webFolder)) {
  liveGraph_.addNode(sensorNode("camera", "Camera"));
  liveGraph_.addNode(sensorNode("microphone", "Microphone"));
  liveGraph_.addNode(sensorNode("text-input", "Text input"));
  GraphNode mind;
  mind.id = std::string(kMindEngine);
  mind.kind = GraphNodeKind::engine;
  mind.label = "Pelorin";
  liveGraph_.addNode(std::move(mind));

  for (const char* sensor : {"camera", "microphone", "text-input"}) {
    liveGraph_.setPlannedDevice(sensor, "cpu");
    liveGraph_.setObservedResidency(sensor, "cpu", "resident");
  }
  liveGraph_.setPlannedDevice(kMindEngine, "gpu0");
  liveGraph_.setObservedResidency(kMindEngine, "gpu0", "resident");

  liveGraph_.addEdge(sensorEdge("camera-mind", "camera"));
  liveGraph_.addEdge(sensorEdge("audio-mind", "microphone"));
  liveGraph_.addEdge(sensorEdge("text-mind", "text-input"));

  inspectorRegistry_.bindEngine(std::string(kMindEngine), CapabilitySet{"inspect.sync"},
                                [this](std::string_view engineId) { return inspectMind(engineId); });
}

void PelorinMonitoring::Impl::start() {
  if (serverThread_.joinable()) std::terminate();
  serverThread_ = std::thread([this] { runServer(); });
}

void PelorinMonitoring::Impl::runServer() {
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended = true; }
  } endMark{serverEnded_};

  const MonitoringService service = MonitoringService::create(
      [this] { return captureRuntimeState(); }, &metricStore_, &eventStream_, kLimits, {},
      [this] { return buildGraphView(); }, &inspectorRegistry_);

  if (!httpServer_.set_mount_point("/", webFolder_.string())) return;
  const int port = port_;
  httpServer_.set_pre_routing_handler(
      [&service, port](const httplib::Request& request, httplib::Response& response) {
        return screenHttpRequest(service, port, request, response);
      });
  httpServer_.set_expect_100_continue_handler(
      [&service, port](const httplib::Request& request, httplib::Response& response) {
        return answerExpectContinue(service, port, request, response);
      });
  const auto handler = [&service](const httplib::Request& request, httplib::Response& response) {
    answerHttpRequest(service, request, response);
  };
  for (const char* pattern :
       {"/api/v1/system", "/api/v1/graph", "/api/v1/engines", "/api/v1/inspectors",
        "/api/v1/engine-inspectors", "/api/v1/engines/([^/]+)/inspection", "/api/v1/events"}) {
    httpServer_.Get(pattern, handler);
  }
  // Every POST, whatever its path (a decoded path may hold line breaks), so
  // that no body is read whole by the library.
  httpServer_.Post("[\\s\\S]*",
                   [&service](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
                     answerHttpPost(service, request, response, reader, MonitorHttpServer::cutOff);
                   });
  httpServer_.set_error_handler(httplib::Server::HandlerWithResponse(
      [&service](const httplib::Request& request, httplib::Response& response) {
        return answerHttpError(service, request, response, MonitorHttpServer::cutOff());
      }));
  httpServer_.set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& response) { finishHttpResponse(response); });
  // Each connection holds a worker for as long as it lasts, so the pool is
  // what a crowd of idle or slow local connections can take; it is sized for
  // kHeldConnections of them with workers to spare for real requests. The
  // short timeouts hand back a worker whose peer has gone quiet.
  httpServer_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  httpServer_.set_read_timeout(kQuietPeerSeconds, 0);
  httpServer_.set_keep_alive_timeout(kQuietPeerSeconds);
  httpServer_.set_keep_alive_max_count(kRequestsPerConnection);
  // Small JSON answers on a kept-alive connection would otherwise wait for
  // the peer's delayed acknowledgement (about 40 ms each).
  httpServer_.set_tcp_nodelay(true);

  int listening = -1;
  httpServer_.set_socket_options([&listening](int socket) {
    httplib::default_socket_options(socket);
    listening = socket;
  });

  if (stopRequested_) return;
  if (!httpServer_.bind_to_port("127.0.0.1", port_, 0)) return;
  // The library listens with a backlog of 5: when its accepting thread falls
  // behind a burst of connections, a new client's connection attempt is
  // dropped and retried only a second later.
  ::listen(listening, SOMAXCONN);
  httpServer_.listen_after_bind();
}

void PelorinMonitoring::Impl::stop() {
  stopRequested_ = true;
  if (!serverThread_.joinable()) {
    httpServer_.stop();
    return;
  }
  // The library's stop only acts on a listening server. A thread that has
  // not yet reached its listen loop either sees the flag and returns, or has
  // bound already and soon listens: wait for one or the other.
  while (!serverEnded_) {
    if (httpServer_.is_running()) {
      httpServer_.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  serverThread_.join();
}

ObservationEnvelope PelorinMonitoring::Impl::makeRuntimeObservation(
    EntityKind kind, std::string id, std::string parent, std::string declaredType,
    double pressure, AttributeMap observedAttributes) const {
  ObservationEnvelope envelope;
  envelope.system_id = std::string(kSystemId);
  envelope.epoch = kEpoch;
  envelope.sequence = vision_.samples.load() + audio_.samples.load() + text_.samples.load() +
                      mindTicks_.load();
  envelope.logical_time = static_cast<std::int64_t>(mindTicks_.load());
  envelope.observed_at_ns = steadyNow();
  envelope.entity = EntityId{kind, std::move(id), std::move(parent)};
  envelope.declared = DeclaredRecord{std::move(declaredType), "live", {}};
  ObservedRecord observed;
  observed.lifecycle = LifecycleState::running;
  observed.health = HealthState::healthy;
  observed.ready = true;
  observed.pressure = pressure;
  observed.last_observed_ns = 1;
  observed.attributes = std::move(observedAttributes);
  envelope.observed = std::move(observed);
  return envelope;
}

void PelorinMonitoring::Impl::addStreamSubject(RuntimeStateSnapshot& snapshot,
                                               std::string streamId, std::string modality,
                                               const StreamCounters& counters) const {
  const std::uint64_t samples = counters.samples.load();
  const std::uint64_t bytes = counters.bytes.load();
  const int width = counters.width.load();
  const int height = counters.height.load();
  AttributeMap observed{{"state", samples > 0 ? "streaming" : "waiting"},
                        {"rate_hz", "live"},
                        {"latency_ms", "measured in process"},
                        {"samples_total", std::to_string(samples)},
                        {"bytes_total", std::to_string(bytes)}};
  ObservationEnvelope envelope =
      makeRuntimeObservation(EntityKind::module, std::move(streamId), std::string(kMindEngine),
                             "sensor." + modality, samples > 0 ? 0.3 : 0.0, std::move(observed));
  const char* format = modality == "vision" ? "BGR8" : modality == "audio" ? "PCM16" : "UTF-8";
  AttributeMap& declared = envelope.declared->attributes;
  declared["modality"] = modality;
  declared["format"] = format;
  // U+00D7 MULTIPLICATION SIGN in UTF-8.
  declared["dimensions"] = std::to_string(width) + " \xC3\x97 " + std::to_string(height);
  snapshot.addCapturedSubject(std::move(envelope));
}

RuntimeStateSnapshot PelorinMonitoring::Impl::captureRuntimeState() const {
  RuntimeStateSnapshot snapshot;
  snapshot.system_id = std::string(kSystemId);
  snapshot.epoch = kEpoch;
  snapshot.barrier_sequence = mindTicks_.load();
  snapshot.captured_at_ns = steadyNow();
  snapshot.deadline_ns = snapshot.captured_at_ns + kSnapshotDeadlineNs;
  snapshot.logical_time = static_cast<std::int64_t>(mindTicks_.load());
  snapshot.status = SnapshotStatus::complete;

  snapshot.addCapturedSubject(makeRuntimeObservation(EntityKind::host, "local",
                                                     std::string(kSystemId), "windows-host", 0.0,
                                                     {}));
  snapshot.addCapturedSubject(makeRuntimeObservation(
      EntityKind::device, "gpu0", "local", "cuda", mindTicks_.load() > 0 ? 0.25 : 0.0, {}));
  snapshot.addCapturedSubject(makeRuntimeObservation(EntityKind::engine, std::string(kMindEngine),
                                                     "gpu0", "sync",
                                                     mindTicks_.load() > 0 ? 0.35 : 0.0, {}));

  addStreamSubject(snapshot, "camera", "vision", vision_);
  addStreamSubject(snapshot, "microphone", "audio", audio_);
  addStreamSubject(snapshot, "text-input", "text", text_);
  return snapshot;
}

GraphView PelorinMonitoring::Impl::buildGraphView() {
  const std::lock_guard<std::mutex> lock(liveGraphMutex_);
  liveGraph_.updateEdgeMetrics("camera-mind", static_cast<double>(vision_.samples.load()), 1.0,
                               0.0, 0);
  liveGraph_.updateEdgeMetrics("audio-mind", static_cast<double>(audio_.samples.load()), 1.0, 0.0,
                               0);
  liveGraph_.updateEdgeMetrics("text-mind", static_cast<double>(text_.samples.load()), 1.0, 0.0,
                               0);
  return liveGraph_.view(std::nullopt, std::nullopt);
}

EngineInspection PelorinMonitoring::Impl::inspectMind(std::string_view) const {
  EngineInspection inspection;
  inspection.schema = std::string(kEngineInspectionSchema);
  inspection.epoch = kEpoch;
  inspection.observed_at_ns = steadyNow();
  inspection.values = {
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
      {"workload.network", networkName_.empty() ? "default" : networkName_},
      {"workload.source", modelSource_},
      {"workspace.salience", "live"},
      {"workspace.winner", "observed by Mind"},
  };
  return inspection;
}

std::filesystem::path PelorinMonitoring::builtInWebFolder() { return PELORIN_MONITOR_WEB_FOLDER; }

PelorinMonitoring::PelorinMonitoring(std::string modelSource, std::string networkName, int port)
    : PelorinMonitoring(std::move(modelSource), std::move(networkName), port, builtInWebFolder()) {}

PelorinMonitoring::PelorinMonitoring(std::string modelSource, std::string networkName, int port,
                                     std::filesystem::path webFolder)
    : impl_(std::make_unique<Impl>(std::move(modelSource), std::move(networkName), port,
                                   std::move(webFolder))) {}

PelorinMonitoring::~PelorinMonitoring() { impl_->stop(); }

void PelorinMonitoring::start() { impl_->start(); }

void PelorinMonitoring::recordSensorFrame(std::string_view stream, int width, int height,
                                          std::uint64_t bytes) {
  Impl& impl = *impl_;
  Impl::StreamCounters& counters =
      stream == "vision" ? impl.vision_ : stream == "audio" ? impl.audio_ : impl.text_;
  counters.samples.fetch_add(1);
  counters.bytes.fetch_add(bytes);
  counters.width.store(width);
  counters.height.store(height);
}

void PelorinMonitoring::recordMindTick() { impl_->mindTicks_.fetch_add(1); }

}  // namespace Pelorin::Core::Monitoring
