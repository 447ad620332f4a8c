/*
 * Provides test doubles for orchestration tests. storeFloats and loadFloats convert between float
 * vectors and TensorStore payloads. ScriptedEngine takes its prepare() result from a settable
 * std::function and records every prepared item, commit token and abort token. It also releases
 * the output payloads of its latest prepare when aborted. CopyAdapter copies its input floats into
 * a new payload with its output schema. Both types can push start/stop entries into one shared
 * event list, so a test can check ordering across engines and adapters.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/Adapter.h"
#include "Core/Orchestration/Engine.h"
#include "Core/Orchestration/TensorStore.h"

namespace orchestration_test {

// A sealed Float32 payload of the given values ([n], "Vector/1" unless told otherwise).
inline Pelorin::Core::Orchestration::PayloadHandle storeFloats(
    Pelorin::Core::Orchestration::TensorStore& store, const std::vector<float>& values,
    std::uint64_t epoch, const std::string& schema = "Vector/1") {
  using namespace Pelorin::Core::Orchestration;
  // The payload shape is [n] Float32. Values are packed with appendF32 at 4 bytes each, copied
  // into the lease's host bytes, and sealing the lease yields the handle.
  TensorDescriptor d;
  d.schema = schema;
  d.shape = {values.size()};
  d.dtype = DType::Float32;
  TensorWriteLease lease = store.allocate(d, epoch);
  Pelorin::Core::Bytes packed;
  for (float v : values) Pelorin::Core::appendF32(packed, v);
  std::copy(packed.begin(), packed.end(), lease.hostBytes().begin());
  return lease.seal();
}

inline std::vector<float> loadFloats(Pelorin::Core::Orchestration::TensorStore& store,
                                     const Pelorin::Core::Orchestration::PayloadHandle& handle) {
  auto lease = store.resolve(handle);
  Pelorin::Core::ByteReader r(lease.bytes());
  // The float count is the byte size / 4, so trailing bytes that do not fill a whole float are not
  // read.
  std::vector<float> out(lease.bytes().size() / 4);
  for (float& v : out) r.readF32(v);
  return out;
}

// An engine driven by a script: prepare() returns whatever the script says.
// Output payloads it made are released on abort, like a real engine's.
class ScriptedEngine final : public Pelorin::Core::Orchestration::IEngine {
 public:
  using WorkItem = Pelorin::Core::Orchestration::WorkItem;
  using PreparedWork = Pelorin::Core::Orchestration::PreparedWork;
  using Script = std::function<PreparedWork(const WorkItem&)>;

  ScriptedEngine(Pelorin::Core::Orchestration::EngineSpec spec,
                 Pelorin::Core::Orchestration::EngineDescriptor descriptor,
                 Pelorin::Core::Orchestration::TensorStore* store = nullptr,
                 std::vector<std::string>* events = nullptr)
      : spec_(std::move(spec)), descriptor_(std::move(descriptor)), store_(store), events_(events) {}

  Pelorin::Core::Orchestration::EngineDescriptor descriptor() const override { return descriptor_; }
  // When the public ports_ override is set, it replaces the ports taken from the spec.
  std::vector<Pelorin::Core::Orchestration::PortSpec> ports() const override { return ports_ ? *ports_ : spec_.ports; }
  void start(std::uint64_t epoch) override {
    log("start:" + spec_.id);
    // The start entry is logged before the failure check, so the event list shows the attempt even
    // when start throws; the epoch is stored only on success.
    if (failStart) throw std::runtime_error("start failed: " + spec_.id);
    epoch_ = epoch;
  }
  void stop() noexcept override { log("stop:" + spec_.id); }
  // Every call is recorded, and without a script an empty PreparedWork is returned. pending_ is
  // replaced by this call's outputs, so an abort releases only the latest prepare's payloads.
  PreparedWork prepare(const WorkItem& work) override {
    prepared.push_back(work);
    PreparedWork p = script ? script(work) : PreparedWork{};
    pending_.clear();
    for (const auto& o : p.outputs) pending_.push_back(o.payload);
    return p;
  }
  // After a commit, pending_ is forgotten, so a later abort will not release committed outputs.
  void commit(std::uint64_t token) noexcept override {
    commits.push_back(token);
    pending_.clear();
  }
  // Each pending payload is released in the store when a store was given. Release exceptions are
  // swallowed because abort is noexcept.
  void abort(std::uint64_t token) noexcept override {
    aborts.push_back(token);
    for (const auto& h : pending_) {
      try {
        if (store_) store_->release(h);
      } catch (...) {
      }
    }
    pending_.clear();
  }
  Pelorin::Core::Bytes snapshot() const override { return {}; }
  void restore(std::span<const std::uint8_t>) override {}
  Pelorin::Core::Orchestration::EngineStats stats() const override { return {}; }
  std::vector<Pelorin::Core::Orchestration::ExecutionRecord> executionLog() const override {
    return {};
  }

  // This returns the epoch from the last successful start, or 0 if start never succeeded.
  std::uint64_t epoch() const { return epoch_; }

  // The test-facing fields are public: script and failStart set behaviour, while the three vectors
  // record calls in order.
  Script script;
  bool failStart = false;
  std::optional<std::vector<Pelorin::Core::Orchestration::PortSpec>> ports_;  // override
  std::vector<WorkItem> prepared;
  std::vector<std::uint64_t> commits;
  std::vector<std::uint64_t> aborts;

 private:
  void log(const std::string& e) {
    if (events_) events_->push_back(e);
  }
  Pelorin::Core::Orchestration::EngineSpec spec_;
  Pelorin::Core::Orchestration::EngineDescriptor descriptor_;
  Pelorin::Core::Orchestration::TensorStore* store_;
  std::vector<std::string>* events_;
  std::uint64_t epoch_ = 0;
  std::vector<Pelorin::Core::Orchestration::PayloadHandle> pending_;
};

// An adapter that copies its input into a new payload; it can be told to
// release its input as well (a misbehaving adapter) and logs start and stop.
class CopyAdapter final : public Pelorin::Core::Orchestration::IAdapter {
 public:
  using AdapterSpec = Pelorin::Core::Orchestration::AdapterSpec;

  CopyAdapter(AdapterSpec spec, Pelorin::Core::Orchestration::AdapterDescriptor descriptor,
              std::vector<std::string>* events = nullptr)
      : spec_(std::move(spec)), descriptor_(std::move(descriptor)), events_(events) {}

  Pelorin::Core::Orchestration::AdapterDescriptor descriptor() const override { return descriptor_; }
  std::vector<Pelorin::Core::Orchestration::PortSpec> ports() const override {
    return {spec_.input, spec_.output};
  }
  void start(std::uint64_t) override {
    if (events_) events_->push_back("start:" + spec_.id);
  }
  void stop() noexcept override {
    if (events_) events_->push_back("stop:" + spec_.id);
  }
  // The adapter reads the input floats and stores them again at the context's producer epoch with
  // the output port's schema. Provenance carries the spec's id and config hash and a fixed weight
  // hash of "w".
  Pelorin::Core::Orchestration::AdapterResult execute(
      const Pelorin::Core::Orchestration::PayloadHandle& input,
      const Pelorin::Core::Orchestration::AdapterContext& context) override {
    using namespace Pelorin::Core::Orchestration;
    std::vector<float> values = loadFloats(*context.store, input);
    AdapterResult r;
    r.provenance.adapterId = spec_.id;
    r.provenance.configHash = spec_.configHash;
    r.provenance.weightHash = "w";
    r.payload = storeFloats(*context.store, values, context.producerEpoch, spec_.output.schema);
    // The new payload is written before the input is released, so the copy is complete even when
    // releaseInput is set.
    if (releaseInput) context.store->release(input);
    return r;
  }
  double train(const Pelorin::Core::Orchestration::TrainingExample&) override { return 0; }
  Pelorin::Core::Bytes snapshot() const override { return {}; }
  void restore(std::span<const std::uint8_t>) override {}
  std::uint64_t parameterCount() const override { return 0; }

  bool releaseInput = false;

 private:
  AdapterSpec spec_;
  Pelorin::Core::Orchestration::AdapterDescriptor descriptor_;
  std::vector<std::string>* events_;
};

}  // namespace orchestration_test
