/*
 * Adapts an IRuntime to the prepare/commit/abort engine protocol. start() sets the epoch. Each
 * prepare() saves the runtime snapshot and statistics, maps the work's model time through mapTime,
 * injects the delivered Float32 payload into its mapped channel, advances the runtime, and turns
 * each mapped output region into a newly sealed payload. commit() releases the consumed input and
 * hands the outputs to their messages; abort(), or any failure inside prepare(), releases the
 * outputs and puts the saved snapshot back. Only one step may be prepared at a time, and
 * snapshot() and restore() refuse while one is.
 */
#include "Core/Orchestration/RuntimeEngine.h"

#include <bit>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Core/Orchestration/TensorStore.h"

namespace Pelorin::Core::Orchestration {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Returns the element count of a port's shape, and throws when shapeElementCount yields no count
// for it.
std::uint64_t portElementCount(const PortSpec& port) {
  const auto count = shapeElementCount(port.shape);
  if (!count) throw std::invalid_argument("tensor descriptor has invalid or overflowing byte size");
  return *count;
}

}  // namespace

// Worked example: modelOrigin 10, runtimeOrigin 100, ratio 3, grid 2. For t = 14, d = 4, scaled =
// 12, r = 6, giving runtime time 106. For t = 13, scaled = 9, which is not a multiple of 2, so it
// is rejected as off the grid.
std::int64_t mapTime(const RuntimeMapping& mapping, std::int64_t t) {
  if (mapping.ratio == 0 || mapping.grid == 0 || mapping.modelOrigin < 0 ||
      mapping.runtimeOrigin < 0) {
    throw std::invalid_argument("time mapping ratio/origins must be non-negative");
  }
  if (t < mapping.modelOrigin) throw std::invalid_argument("time precedes mapping origin");
  // Both are non-negative here, so the difference fits in a u64.
  const std::uint64_t d = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(mapping.modelOrigin);
  std::uint64_t scaled = 0;
  // The product is checked before the division, so a large ratio or distance throws instead of
  // wrapping to a small, wrong time.
  if (__builtin_mul_overflow(mapping.ratio, d, &scaled)) {
    throw std::overflow_error("time mapping multiplication overflow");
  }
  if (scaled % mapping.grid != 0) {
    throw std::invalid_argument("model time is off the declared runtime clock grid");
  }
  const std::uint64_t r = scaled / mapping.grid;
  // runtimeOrigin is non-negative here, so kMaxI64 - runtimeOrigin cannot overflow and the
  // addition below stays within i64.
  if (r > static_cast<std::uint64_t>(kMaxI64 - mapping.runtimeOrigin)) {
    throw std::overflow_error("mapped runtime time overflow");
  }
  return mapping.runtimeOrigin + static_cast<std::int64_t>(r);
}

// ---- RuntimeEngine ----

RuntimeEngine::RuntimeEngine(EngineSpec spec, EngineDescriptor descriptor, RuntimeMapping mapping,
                             std::unique_ptr<Runtime::IRuntime> runtime, TensorStore* store)
    : spec_(std::move(spec)),
      descriptor_(std::move(descriptor)),
      mapping_(std::move(mapping)),
      runtime_(std::move(runtime)),
      store_(store),
      provenance_("engine:" + spec_.id + ":" + spec_.implementation) {
  // Every mapped input must be an input port of the spec and every output binding an output port,
  // so findPort in prepare() never returns null for a mapped port.
  if (!runtime_) throw std::invalid_argument("runtime engine has no runtime");
  for (const auto& [port, channel] : mapping_.inputs) {
    if (findPort(port, 0) == nullptr) {
      throw std::invalid_argument("runtime mapping references missing port '" + port + "'");
    }
  }
  for (const OutputBinding& binding : mapping_.outputs) {
    if (findPort(binding.port, 1) == nullptr) {
      throw std::invalid_argument("runtime mapping references missing port '" + binding.port +
                                  "'");
    }
  }
}

// Linear search; the first port matching both id and direction wins.
const PortSpec* RuntimeEngine::findPort(const std::string& id, std::uint8_t direction) const {
  for (const PortSpec& port : spec_.ports) {
    if (port.id == id && port.direction == direction) return &port;
  }
  return nullptr;
}

void RuntimeEngine::start(std::uint64_t epoch) {
  // Epoch 0 is refused, and a second start without stop() in between is refused too.
  if (epoch == 0 || started_) throw std::logic_error("invalid runtime engine start");
  epoch_ = epoch;
  started_ = true;
}

// A release that throws is skipped so the remaining payloads still go back to the store; the list
// is emptied either way.
void RuntimeEngine::releaseOutputs() noexcept {
  for (const PayloadHandle& handle : outputPayloads_) {
    try {
      if (store_ != nullptr) store_->release(handle);
    } catch (...) {
      // A payload that is already gone needs no release; go on with the others.
    }
  }
  outputPayloads_.clear();
}

void RuntimeEngine::stop() noexcept {
  releaseOutputs();
  pendingRecord_.reset();
  // Uncommitted: the delivered payload stays with its message.
  pendingInput_.reset();
  started_ = false;
  prepared_ = false;
  savedSnapshot_.clear();
}

// Depends on savedSnapshot_ and savedStats_ having been filled by prepare(); it brings both the
// runtime and the counters back to that point.
void RuntimeEngine::rollback() noexcept {
  releaseOutputs();
  pendingRecord_.reset();
  pendingInput_.reset();
  // The bridge cannot go on with a runtime in an unknown state, and this
  // path may not throw: a failing restore ends the process (noexcept).
  runtime_->restore(savedSnapshot_);
  stats_ = savedStats_;
  prepared_ = false;
  savedSnapshot_.clear();
}

PreparedWork RuntimeEngine::prepare(const WorkItem& work) {
  // Only one step at a time, and only for the current epoch: work stamped with any other epoch is
  // refused.
  if (!started_ || work.engineEpoch != epoch_ || prepared_) {
    throw std::logic_error("runtime engine is stopped, stale or already preparing work");
  }
  // Both are saved before anything changes, so rollback() can return the runtime and the counters
  // to this exact point.
  savedSnapshot_ = runtime_->snapshot();
  savedStats_ = stats_;
  pendingToken_ = work.token;
  prepared_ = true;

  // The record stays pending and reaches the log only on commit().
  ExecutionRecord record;
  record.token = work.token;
  record.modelTime = work.modelTime;
  if (work.envelope) {
    record.inputMessage = work.envelope->id;
    record.hasInputMessage = 1;
    record.inputContentHash = work.envelope->payload.contentHash;
  }
  pendingRecord_ = std::move(record);

  // Any failure from here on rolls back before rethrowing, leaving the engine unprepared and the
  // runtime at its saved state.
  try {
    // Mapped once; the same runtime time is used for both inject and advance.
    const std::int64_t t = mapTime(mapping_, work.modelTime);
    if (work.envelope) {
      const Message& m = *work.envelope;
      const auto channel = mapping_.inputs.find(m.destinationPort);
      if (channel == mapping_.inputs.end()) {
        throw std::invalid_argument("message targets unmapped runtime input");
      }
      // Never null: the constructor checked every mapped input port.
      const PortSpec* port = findPort(m.destinationPort, 0);
      if (port->dtype != DType::Float32) {
        throw std::invalid_argument("runtime-neutral input requires Float32");
      }
      if (store_ == nullptr) throw std::invalid_argument("stale or foreign payload handle");
      std::vector<float>& values = values_;
      {
        // The block ends the read lease as soon as the values are copied out, before the runtime
        // is called.
        TensorReadLease lease = store_->resolve(m.payload);
        const auto n = shapeElementCount(port->shape);
        const auto bytes = lease.bytes();
        std::uint64_t expected = 0;
        // A Float32 port of n elements must arrive as exactly 4·n bytes; a shape of 6 elements
        // needs 24 bytes. The multiplication is overflow-checked.
        if (!n || __builtin_mul_overflow(*n, std::uint64_t{4}, &expected) ||
            bytes.size() != expected) {
          throw std::invalid_argument("runtime input byte count mismatch");
        }
        values.resize(static_cast<std::size_t>(*n));
        ByteReader reader(bytes);
        for (float& v : values) reader.readF32(v);
      }
      runtime_->inject(channel->second, values, t);
      // Recorded, not released: commit() releases it, while an abort leaves it with its message.
      pendingInput_ = m.payload;
      stats_.inputs += 1;
    }

    // The runtime advances even without an envelope, so work with no message still moves it to
    // time t.
    runtime_->advance(t);
    // lastTime holds the model time, not the mapped runtime time.
    stats_.lastTime = work.modelTime;
    stats_.executions += 1;

    PreparedWork prepared;
    for (const OutputBinding& binding : mapping_.outputs) {
      const PortSpec* port = findPort(binding.port, 1);
      if (port->dtype != DType::Float32) {
        throw std::invalid_argument("runtime-neutral output requires Float32");
      }
      const std::uint64_t n = portElementCount(*port);
      std::vector<float>& values = values_;
      // Zero-filled to the port's size before read(). values_ is reused here because the input
      // values were already injected.
      values.assign(static_cast<std::size_t>(n), 0.0f);
      runtime_->read(binding.region, values);
      if (store_ == nullptr) throw std::invalid_argument("runtime engine has no tensor store");

      TensorDescriptor descriptor;
      descriptor.schema = port->schema;
      descriptor.shape = port->shape;
      descriptor.dtype = DType::Float32;
      // The payload is allocated under the engine's current epoch.
      TensorWriteLease lease = store_->allocate(descriptor, epoch_);
      const std::span<std::uint8_t> out = lease.hostBytes();
      // Each float is written as its 4 bit-pattern bytes, lowest byte first, so element i occupies
      // bytes 4i to 4i+3.
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
        for (std::size_t b = 0; b < 4; ++b) {
          out[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
      }
      PayloadHandle handle = lease.seal();
      // Tracked as soon as it is sealed, so a failure in a later binding lets rollback() release
      // it.
      outputPayloads_.push_back(handle);
      pendingRecord_->outputContentHashes.push_back(handle.contentHash);

      EngineOutput output;
      output.connection = binding.connection;
      output.provenance = provenance_;
      output.replayId = "orchestration";
      output.payload = std::move(handle);
      // Outputs appear in the order of mapping_.outputs.
      prepared.outputs.push_back(std::move(output));
      stats_.outputs += 1;
    }
    return prepared;
  } catch (...) {
    rollback();
    throw;
  }
}

void RuntimeEngine::commit(std::uint64_t token) noexcept {
  // A stale or unknown token is ignored, and a second commit returns at once because prepared_ is
  // already false.
  if (!prepared_ || token != pendingToken_) return;
  if (pendingInput_) {
    try {
      if (store_ != nullptr) store_->release(*pendingInput_);
    } catch (...) {
      // Someone else already released it; the step itself stands.
    }
    pendingInput_.reset();
  }
  // The output payloads now belong to their messages.
  outputPayloads_.clear();
  if (pendingRecord_) {
    // Allocation failure here would lose only the log entry, never the step.
    try {
      log_.push_back(std::move(*pendingRecord_));
    } catch (...) {
    }
    pendingRecord_.reset();
  }
  prepared_ = false;
  // Dropping the saved snapshot ends any chance to roll this step back.
  savedSnapshot_.clear();
}

void RuntimeEngine::abort(std::uint64_t token) noexcept {
  // Same token rule as commit(); a mismatched abort leaves the prepared step in place.
  if (!prepared_ || token != pendingToken_) return;
  rollback();
}

Bytes RuntimeEngine::snapshot() const {
  // Otherwise a half-done step would be captured.
  if (prepared_) throw std::logic_error("cannot snapshot prepared runtime work");
  Bytes out;
  // Layout: magic, lastTime, executions, inputs, outputs, then the runtime's own snapshot bytes.
  appendText(out, kRuntimeEngineSnapshotMagic);
  appendI64(out, stats_.lastTime);
  appendU64(out, stats_.executions);
  appendU64(out, stats_.inputs);
  appendU64(out, stats_.outputs);
  appendBytes(out, runtime_->snapshot());
  return out;
}

void RuntimeEngine::restore(std::span<const std::uint8_t> bytes) {
  // Input shorter than the fixed header is rejected before any field is read.
  if (prepared_ || bytes.size() < kRuntimeEngineHeaderSize) {
    throw std::invalid_argument("invalid runtime engine snapshot");
  }
  ByteReader reader(bytes);
  if (!reader.expectText(kRuntimeEngineSnapshotMagic)) {
    throw std::invalid_argument("runtime engine snapshot magic mismatch");
  }
  EngineStats stored;
  reader.readI64(stored.lastTime);
  reader.readU64(stored.executions);
  reader.readU64(stored.inputs);
  reader.readU64(stored.outputs);
  // prepare() only records times at or above a non-negative modelOrigin, so this engine never
  // produces a negative lastTime itself.
  if (stored.lastTime < 0) throw std::invalid_argument("runtime engine snapshot time overflow");

  // The current state is captured first so a failed restore can put the runtime back. stats_ is
  // assigned only after success.
  const Bytes backup = runtime_->snapshot();
  try {
    runtime_->restore(reader.rest());
  } catch (...) {
    try {
      runtime_->restore(backup);
    } catch (...) {
      // The runtime can no longer be brought back to a known state.
      std::terminate();
    }
    throw;
  }
  stats_ = stored;
}

// ---- RuntimeEngineFactory ----

RuntimeEngineFactory::RuntimeEngineFactory(EngineClass kind, std::string typeName,
                                           std::map<std::string, RuntimeMapping> mappings,
                                           Creator creator,
                                           std::map<std::string, ProbeEvidence> capabilities)
    : mappings_(std::move(mappings)), creator_(std::move(creator)) {
  // Mappings are not checked here; create() reports a missing one.
  if (!creator_ || typeName.empty()) {
    throw std::invalid_argument("invalid runtime engine factory");
  }
  descriptor_.type = std::move(typeName);
  descriptor_.semanticApiVersion = 1;
  descriptor_.kind = kind;
  descriptor_.capabilities = std::move(capabilities);
  // Float32 is the only advertised dtype, matching the checks in prepare().
  descriptor_.dtypes = {DType::Float32};
  descriptor_.variants = {"host"};
  descriptor_.descriptorFlag = true;
}

// Returns the declared evidence by capability name; any other name reports kUnknownCapability with
// "unsupported".
ProbeEvidence RuntimeEngineFactory::probe(const std::string& capability) const {
  const auto found = descriptor_.capabilities.find(capability);
  if (found != descriptor_.capabilities.end()) return found->second;
  return ProbeEvidence{ProbeEvidence::kUnknownCapability, "runtime-engine", 1, "unsupported"};
}

std::unique_ptr<IEngine> RuntimeEngineFactory::create(const EngineSpec& spec,
                                                      TensorStore* const* payloadStore) {
  // payloadStore points to the store pointer, and both levels must be non-null. The engine keeps
  // the inner pointer without owning it.
  if (spec.kind != descriptor_.kind || payloadStore == nullptr || *payloadStore == nullptr) {
    throw std::invalid_argument("runtime engine factory kind/services mismatch");
  }
  const auto mapping = mappings_.find(spec.id);
  if (mapping == mappings_.end()) {
    throw std::invalid_argument("runtime engine mapping missing for '" + spec.id + "'");
  }
  // If the creator returns a null runtime, the RuntimeEngine constructor rejects it.
  std::unique_ptr<Runtime::IRuntime> runtime = creator_(spec);
  return std::make_unique<RuntimeEngine>(spec, descriptor_, mapping->second, std::move(runtime),
                                         *payloadStore);
}

}  // namespace Pelorin::Core::Orchestration
