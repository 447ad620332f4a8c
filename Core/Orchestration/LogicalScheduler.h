#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/Orchestration/Adapter.h"
#include "Core/Orchestration/Engine.h"
#include "Core/Orchestration/MessageBus.h"
#include "Core/Orchestration/SystemRegistry.h"
#include "Core/Orchestration/SystemSpec.h"
#include "Core/Orchestration/TraceRecorder.h"

// Runs an orchestrated system in model time, one transactional transition at
// a time, in an order that depends only on the work and the messages.
namespace Pelorin::Core::Orchestration {

class TensorStore;

struct EngineBinding {
  std::uint64_t engineEpoch = 0;
  IEngine* engine = nullptr;
};

struct AdapterBinding {
  std::uint64_t adapterEpoch = 0;
  IAdapter* adapter = nullptr;
};

// Every live engine (adapter) of `running` with its epoch, keyed by spec id.
std::map<std::string, EngineBinding> engineBindings(const RunningSystem& running);
std::map<std::string, AdapterBinding> adapterBindings(const RunningSystem& running);

// The canonical order of work: time, engine, kind, key, sequence (strings byte-wise).
struct WorkIdentity {
  std::int64_t modelTime = 0;
  std::string engine;
  std::uint8_t kind = 0;
  std::string key;
  std::uint64_t sequence = 0;

  auto operator<=>(const WorkIdentity&) const = default;
  bool operator==(const WorkIdentity&) const = default;
};

WorkIdentity identityOf(const WorkItem& work);

enum class TransitionStatus : std::uint8_t {
  Committed = 0,
  Aborted = 1,
  Failed = 2,  // an exception stopped the run
};

struct TransitionRecord {
  std::uint64_t number = 0;  // also the commit token
  std::int64_t modelTime = 0;
  std::string engine;
  std::uint8_t kind = 0;
  std::string key;
  std::uint64_t sequence = 0;
  std::uint8_t status = 0;  // TransitionStatus code
  std::vector<MessageId> published;
  std::string reason;

  bool operator==(const TransitionRecord&) const = default;
};

class ILogicalScheduler {
 public:
  virtual ~ILogicalScheduler() = default;
  virtual void schedule(WorkItem work) = 0;
  // Runs every transition up to `limit`; returns how many committed or aborted.
  virtual std::uint64_t runUntil(std::int64_t limit) = 0;
  virtual std::vector<TransitionRecord> transitions() const = 0;

 protected:
  ILogicalScheduler() = default;
  ILogicalScheduler(const ILogicalScheduler&) = default;
  ILogicalScheduler& operator=(const ILogicalScheduler&) = default;
};

class SerialLogicalScheduler final : public ILogicalScheduler {
 public:
  // The bus, the engines, the adapters, the store and the trace sink are not
  // owned and must outlive the scheduler; `store` and `trace` may be null
  // (the store only when the system has no adapters). Throws
  // std::invalid_argument when the description is invalid or the bindings do
  // not match it one to one.
  SerialLogicalScheduler(SystemSpec system, IMessageBus* bus,
                         std::map<std::string, EngineBinding> engines,
                         std::uint64_t zeroTimeLimit,
                         std::map<std::string, AdapterBinding> adapters, TensorStore* store,
                         ITraceSink* trace, std::uint64_t manifestHash);
  SerialLogicalScheduler(const SerialLogicalScheduler&) = delete;
  SerialLogicalScheduler& operator=(const SerialLogicalScheduler&) = delete;

  // Queues work; epoch 0 means the engine's current epoch. Throws
  // std::invalid_argument, queueing nothing, for past, unknown, stale,
  // malformed or duplicate work.
  void schedule(WorkItem work) override;

  // Transitions that fail a check or are refused by the bus are aborted; a
  // refused batch puts its work back and returns (backpressure). Exceptions
  // from prepare() or from routing are recorded and propagate; so does the
  // zero-time livelock error. When releasing the payloads that adapters
  // consumed fails after a successful publish, the transition still commits
  // completely and the release error is rethrown afterwards.
  std::uint64_t runUntil(std::int64_t limit) override;

  std::vector<TransitionRecord> transitions() const override { return records_; }

  std::int64_t now() const noexcept { return now_; }
  std::size_t queuedWork() const noexcept { return queue_.size(); }

 private:
  struct Routed {
    std::vector<PublishRequest> requests;
    std::map<std::string, Bytes> adapterSnapshots;
    std::vector<PayloadHandle> consumed;
    std::vector<PayloadHandle> created;
    std::optional<std::string> failure;  // the scheduler's own reason
  };

  void admit(std::int64_t visibleAt);
  // Moves each output's payload and provenance into its request.
  void route(const WorkItem& work, const EngineBinding& binding, PreparedWork& prepared,
             Routed& routed);
  // Appends "<engine>/<key>" to the causal tail, dropping the oldest of eight.
  void rememberInTail(const WorkItem& work);
  void rollBackAdapters(Routed& routed) noexcept;
  void trace(const WorkItem& work, const EngineBinding& binding, const PreparedWork& prepared,
             const Routed& routed, const BatchPublishResult& batch, std::uint64_t token) noexcept;

  SystemSpec system_;
  IMessageBus* bus_;
  std::map<std::string, EngineBinding> engines_;
  std::map<std::string, AdapterBinding> adapters_;
  TensorStore* store_;
  std::map<WorkIdentity, WorkItem> queue_;
  std::vector<TransitionRecord> records_;
  std::int64_t now_ = 0;
  std::uint64_t nextTransition_ = 0;
  std::uint64_t zeroTimeLimit_;
  std::uint64_t zeroTimeCount_ = 0;
  std::optional<std::int64_t> zeroTimeAt_;
  // The latest transitions at zeroTimeAt_, oldest first from tailStart_.
  std::array<std::string, 8> causalTail_;
  std::size_t tailStart_ = 0;
  std::size_t tailSize_ = 0;
  ITraceSink* trace_;
  std::uint64_t manifestHash_;

  // Derived from the description once.
  std::uint64_t systemHash_ = 0;
  std::map<std::string, std::string> implementations_;       // engine id -> implementation
  std::map<std::string, const ConnectionSpec*> connections_;  // into system_
  std::map<std::string, const AdapterSpec*> adapterSpecs_;    // into system_
};

}  // namespace Pelorin::Core::Orchestration
