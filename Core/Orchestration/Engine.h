#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/Descriptors.h"
#include "Core/Orchestration/Message.h"
#include "Core/Orchestration/SystemSpec.h"

// The transactional interface through which the scheduler drives engines, and
// the records that pass through it.
namespace Pelorin::Core::Orchestration {

class TensorStore;

enum class WorkKind : std::uint8_t {
  External = 0,  // put in by the program
  Delivery = 1,  // a message delivered to the engine
  Wakeup = 2,    // a wake-up the engine asked for
};

// One unit of work for one engine.
struct WorkItem {
  std::uint64_t token = 0;  // commit token; the scheduler sets it
  std::int64_t modelTime = 0;
  std::string engine;
  std::uint64_t engineEpoch = 0;  // 0: the engine's current epoch
  std::uint8_t kind = 0;          // WorkKind code
  std::string key;  // external label, connection id, or the engine's wake-up key
  std::uint64_t sequence = 0;
  std::optional<Message> envelope;  // deliveries only
};

struct EngineOutput {
  std::string connection;
  std::optional<std::int64_t> stamp;
  std::string provenance;
  std::string replayId;
  PayloadHandle payload;
};

struct EngineWakeup {
  std::int64_t modelTime = 0;
  std::uint64_t sequence = 0;
  std::string key;
};

struct PreparedWork {
  std::vector<EngineOutput> outputs;  // in publication order
  std::vector<EngineWakeup> wakeups;
};

struct EngineStats {
  std::int64_t lastTime = 0;
  std::uint64_t executions = 0;
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;

  bool operator==(const EngineStats&) const = default;
};

// One committed work item.
struct ExecutionRecord {
  std::uint64_t token = 0;
  std::int64_t modelTime = 0;
  MessageId inputMessage;  // zero without a message
  std::uint8_t hasInputMessage = 0;
  std::optional<std::uint64_t> inputContentHash;
  std::vector<std::uint64_t> outputContentHashes;

  bool operator==(const ExecutionRecord&) const = default;
};

// An engine step is transactional: prepare() runs it tentatively, then
// commit() or abort() with the same token makes it final or undoes it.
class IEngine {
 public:
  virtual ~IEngine() = default;

  virtual EngineDescriptor descriptor() const = 0;
  virtual std::vector<PortSpec> ports() const = 0;
  virtual void start(std::uint64_t epoch) = 0;
  // Must tolerate an engine that never started or already stopped.
  virtual void stop() noexcept = 0;
  virtual PreparedWork prepare(const WorkItem& work) = 0;
  // Both do nothing for a token other than the prepared one.
  virtual void commit(std::uint64_t token) noexcept = 0;
  virtual void abort(std::uint64_t token) noexcept = 0;
  virtual Bytes snapshot() const = 0;
  virtual void restore(std::span<const std::uint8_t> bytes) = 0;
  virtual EngineStats stats() const = 0;
  virtual std::vector<ExecutionRecord> executionLog() const = 0;

 protected:
  IEngine() = default;
  IEngine(const IEngine&) = default;
  IEngine& operator=(const IEngine&) = default;
};

class IEngineFactory {
 public:
  virtual ~IEngineFactory() = default;

  virtual EngineDescriptor descriptor() const = 0;
  virtual ProbeEvidence probe(const std::string& capability) const = 0;
  // `payloadStore` is the running system's payload-store slot; the result may be null.
  virtual std::unique_ptr<IEngine> create(const EngineSpec& spec,
                                          TensorStore* const* payloadStore) = 0;

 protected:
  IEngineFactory() = default;
  IEngineFactory(const IEngineFactory&) = default;
  IEngineFactory& operator=(const IEngineFactory&) = default;
};

}  // namespace Pelorin::Core::Orchestration
