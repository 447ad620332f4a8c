/*
 * Drives engines in model time through one queue ordered by WorkIdentity. runUntil admits the
 * messages the bus makes visible, takes the earliest work and has its engine prepare it. It then
 * routes the outputs through any connection adapter, checks the requested wake-ups and publishes
 * all requests as one batch. An accepted batch commits the engine, releases the payloads that
 * adapters consumed, records and traces the transition and queues the wake-ups; any other outcome
 * restores adapter snapshots, releases adapter-created payloads and aborts the engine. A per-time
 * counter and an eight-entry causal tail stop a run that never leaves one model time.
 */
#include "Core/Orchestration/LogicalScheduler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SystemValidation.h"
#include "Core/Orchestration/TensorStore.h"

namespace Pelorin::Core::Orchestration {

namespace {

// Both texts become the reason of an aborted TransitionRecord, so they are part of the recorded
// outcome.
constexpr char kWakeupFailure[] = "invalid, past or duplicate engine wakeup";
constexpr char kForeignConnection[] = "engine attempted publish through undeclared/foreign connection";

// The text of the exception being handled (empty for a non-standard one).
std::string currentMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// Two handles name the same payload only when store, slot and generation all match; a reused slot
// with a new generation counts as a different payload.
bool sameSlot(const PayloadHandle& a, const PayloadHandle& b) {
  return a.store == b.store && a.slot == b.slot && a.generation == b.generation;
}

}  // namespace

// Keyed by spec id; if two running engines share an id, the later one overwrites the earlier.
std::map<std::string, EngineBinding> engineBindings(const RunningSystem& running) {
  std::map<std::string, EngineBinding> out;
  for (const RunningEngine& e : running.engines()) {
    out[e.resolved.spec.id] = {e.epoch, e.engine.get()};
  }
  return out;
}

std::map<std::string, AdapterBinding> adapterBindings(const RunningSystem& running) {
  std::map<std::string, AdapterBinding> out;
  for (const RunningAdapter& a : running.adapters()) {
    out[a.resolved.spec.id] = {a.epoch, a.adapter.get()};
  }
  return out;
}

// Token, epoch and envelope are left out, so work put back after a refused publish keeps the same
// key and its place in the order.
WorkIdentity identityOf(const WorkItem& work) {
  return WorkIdentity{work.modelTime, work.engine, work.kind, work.key, work.sequence};
}

SerialLogicalScheduler::SerialLogicalScheduler(SystemSpec system, IMessageBus* bus,
                                               std::map<std::string, EngineBinding> engines,
                                               std::uint64_t zeroTimeLimit,
                                               std::map<std::string, AdapterBinding> adapters,
                                               TensorStore* store, ITraceSink* trace,
                                               std::uint64_t manifestHash)
    : system_(std::move(system)),
      bus_(bus),
      engines_(std::move(engines)),
      adapters_(std::move(adapters)),
      store_(store),
      zeroTimeLimit_(zeroTimeLimit),
      trace_(trace),
      manifestHash_(manifestHash) {
  // Every declared engine and adapter needs a binding with a non-zero epoch and a non-null
  // pointer; with the size checks below this makes the bindings match the description one to one.
  requireValid(system_);
  if (zeroTimeLimit_ == 0) throw std::invalid_argument("zero-time transition limit must be positive");
  for (const EngineSpec& engine : system_.engines) {
    const auto found = engines_.find(engine.id);
    if (found == engines_.end() || found->second.engineEpoch == 0 ||
        found->second.engine == nullptr) {
      throw std::invalid_argument("missing live engine binding: " + engine.id);
    }
  }
  // Every declared id was found above, so a larger map can only contain an id the description does
  // not declare.
  if (engines_.size() > system_.engines.size()) {
    throw std::invalid_argument("scheduler bindings contain undeclared engine");
  }
  for (const AdapterSpec& adapter : system_.adapters) {
    const auto found = adapters_.find(adapter.id);
    if (found == adapters_.end() || found->second.adapterEpoch == 0 ||
        found->second.adapter == nullptr) {
      throw std::invalid_argument("missing live adapter binding: " + adapter.id);
    }
  }
  if (adapters_.size() > system_.adapters.size()) {
    throw std::invalid_argument("scheduler bindings contain undeclared adapter");
  }
  if (!system_.adapters.empty() && store_ == nullptr) {
    throw std::invalid_argument("adapter execution requires tensor store");
  }
  // These maps point into system_, which this scheduler does not modify after construction.
  for (const ConnectionSpec& connection : system_.connections) {
    connections_[connection.id] = &connection;
  }
  for (const EngineSpec& engine : system_.engines) implementations_[engine.id] = engine.implementation;
  for (const AdapterSpec& adapter : system_.adapters) adapterSpecs_[adapter.id] = &adapter;
  systemHash_ = hashSystemSpec(system_);
}

// All checks run before the insert, so a throw leaves the queue as it was.
void SerialLogicalScheduler::schedule(WorkItem work) {
  // Work at exactly now_ is accepted, which lets a transition schedule further work at its own
  // model time.
  if (work.modelTime < now_) throw std::invalid_argument("work cannot be scheduled into causal past");
  const auto binding = engines_.find(work.engine);
  if (binding == engines_.end()) {
    throw std::invalid_argument("work targets unknown engine: " + work.engine);
  }
  if (work.engineEpoch == 0) {
    work.engineEpoch = binding->second.engineEpoch;
  } else if (work.engineEpoch != binding->second.engineEpoch) {
    throw std::invalid_argument("work targets stale engine epoch: " + work.engine);
  }
  if (work.envelope && work.kind != static_cast<std::uint8_t>(WorkKind::Delivery)) {
    throw std::invalid_argument("only message work may carry an envelope");
  }
  WorkIdentity identity = identityOf(work);
  // lower_bound both detects an equal identity and gives the insertion hint, so a single lookup
  // serves both.
  const auto at = queue_.lower_bound(identity);
  if (at != queue_.end() && at->first == identity) {
    throw std::invalid_argument("duplicate canonical work identity");
  }
  queue_.emplace_hint(at, std::move(identity), std::move(work));
}

void SerialLogicalScheduler::rememberInTail(const WorkItem& work) {
  // The oldest entry's string is overwritten in place once the tail is full,
  // so a long run keeps reusing the same few buffers.
  std::string* entry = nullptr;
  // Ring buffer of eight: while not full, entries go after the newest; when full, the oldest slot
  // is overwritten and the start advances. With tailStart_ 3 and eight entries, slot 3 is reused
  // and tailStart_ becomes 4, now the oldest.
  if (tailSize_ < causalTail_.size()) {
    entry = &causalTail_[(tailStart_ + tailSize_++) % causalTail_.size()];
  } else {
    entry = &causalTail_[tailStart_];
    tailStart_ = (tailStart_ + 1) % causalTail_.size();
  }
  entry->assign(work.engine);
  *entry += '/';
  *entry += work.key;
}

// Turns every message visible at exactly visibleAt into delivery work; the loop ends when the bus
// reports a different next time or none.
void SerialLogicalScheduler::admit(std::int64_t visibleAt) {
  while (bus_->nextVisibleTime() == visibleAt) {
    std::optional<Message> message = bus_->take(visibleAt);
    if (!message) throw std::logic_error("message bus violated next-visible contract");
    WorkItem work;
    work.modelTime = message->modelTime;
    work.engine = message->destinationEngine;
    // at() throws std::out_of_range for a destination engine without a binding; the delivery
    // always targets the engine's current epoch.
    work.engineEpoch = engines_.at(message->destinationEngine).engineEpoch;
    work.kind = static_cast<std::uint8_t>(WorkKind::Delivery);
    work.key = message->connection;
    work.sequence = message->sequence;
    work.envelope = std::move(message);
    schedule(std::move(work));
  }
}

// Builds one publish request per output. The first output whose connection is unknown or belongs
// to another engine sets failure and ends routing; the requests built so far are then never
// published.
void SerialLogicalScheduler::route(const WorkItem& work, const EngineBinding& binding,
                                   PreparedWork& prepared, Routed& routed) {
  for (EngineOutput& output : prepared.outputs) {
    const auto found = connections_.find(output.connection);
    if (found == connections_.end() || found->second->sourceEngine != work.engine) {
      routed.failure = kForeignConnection;
      return;
    }
    // The request takes over the output's payload and provenance; only the
    // replay identities of the outputs are read again (by the trace).
    PayloadHandle payload = std::move(output.payload);
    std::int64_t time = work.modelTime;
    std::string provenance = std::move(output.provenance);
    const ConnectionSpec& connection = *found->second;
    if (connection.adapter) {
      const std::string& adapterId = *connection.adapter;
      const AdapterBinding& adapter = adapters_.at(adapterId);
      // Each adapter is snapshotted once per transition, before its first execute, so rolling back
      // returns it to its state before this transition even when several outputs pass through it.
      if (routed.adapterSnapshots.count(adapterId) == 0) {
        routed.adapterSnapshots.emplace(adapterId, adapter.adapter->snapshot());
      }
      AdapterContext context;
      context.store = store_;
      context.modelTime = work.modelTime;
      context.adapterEpoch = adapter.adapterEpoch;
      if (work.envelope) context.causes.push_back(work.envelope->id);
      context.producerEpoch = binding.engineEpoch;
      AdapterResult result = adapter.adapter->execute(payload, context);
      bool seen = false;
      // consumed lists each input payload once even when outputs share a slot, so the commit
      // releases it only once.
      for (const PayloadHandle& h : routed.consumed) seen = seen || sameSlot(h, payload);
      if (!seen) routed.consumed.push_back(payload);
      provenance = "adapter:" + adapterId + ":" + result.provenance.configHash + ":" +
                   result.provenance.weightHash;
      // An adapter that yields no payload drops this output: no request is built for it.
      if (!result.payload) continue;
      payload = std::move(*result.payload);
      routed.created.push_back(payload);
      // The adapter's latency delays the message; an output at model time 10 through an adapter
      // with latency 3 is published at 13.
      time += adapterSpecs_.at(adapterId)->latency;
    }
    PublishRequest request;
    request.connection = output.connection;
    request.producerEpoch = binding.engineEpoch;
    request.modelTime = time;
    request.stamp = output.stamp;
    request.provenance = std::move(provenance);
    request.replayId = output.replayId;
    request.payload = std::move(payload);
    routed.requests.push_back(std::move(request));
  }
}

// Errors are swallowed so every adapter is restored and every created payload released on the
// abort path. Consumed payloads are left alone; they are released only on commit.
void SerialLogicalScheduler::rollBackAdapters(Routed& routed) noexcept {
  for (const auto& [adapterId, snapshot] : routed.adapterSnapshots) {
    try {
      adapters_.at(adapterId).adapter->restore(snapshot);
    } catch (...) {
    }
  }
  for (const PayloadHandle& handle : routed.created) {
    try {
      if (store_ != nullptr) store_->release(handle);
    } catch (...) {
    }
  }
}

void SerialLogicalScheduler::trace(const WorkItem& work, const EngineBinding& binding,
                                   const PreparedWork& prepared, const Routed& routed,
                                   const BatchPublishResult& batch, std::uint64_t token) noexcept {
  // Each record call has its own try block, so a failing sink loses only that one event and never
  // the transition.
  if (trace_ == nullptr) return;
  const auto base = [&] {
    TraceEvent e;
    e.engine = work.engine;
    e.engineEpoch = binding.engineEpoch;
    e.transition = token;
    e.engineImplementation = implementations_.at(work.engine);
    e.mode = "deterministic-serial";
    e.transport = "in-process";
    e.systemHash = systemHash_;
    e.manifestHash = manifestHash_;
    return e;
  };
  try {
    // A work event is written only for work without an envelope and with a non-empty key; kinds 2
    // and 3 get eventKind 1, the others 0, and its replay id comes from the first output or is
    // "orchestration".
    if (!work.envelope && !work.key.empty()) {
      TraceEvent e = base();
      e.eventKind = (work.kind == 2 || work.kind == 3) ? 1 : 0;
      e.causeKey = work.key;
      e.replayId = prepared.outputs.empty() ? std::string("orchestration")
                                            : prepared.outputs.front().replayId;
      e.modelTime = work.modelTime;
      trace_->record(e);
    }
  } catch (...) {
  }
  // The i-th request is paired with the i-th published id; min keeps the index within both vectors
  // if their sizes differ.
  const std::size_t count = std::min(routed.requests.size(), batch.ids.size());
  for (std::size_t i = 0; i < count; ++i) {
    try {
      const PublishRequest& request = routed.requests[i];
      TraceEvent e = base();
      e.eventKind = 3;
      e.messageId = batch.ids[i];
      e.hasMessageId = 1;
      if (work.envelope) {
        e.causes.push_back(work.envelope->id);
      } else {
        e.causeKey = work.key;
      }
      const ConnectionSpec& connection = *connections_.at(request.connection);
      if (connection.adapter) {
        e.adapter = *connection.adapter;
        e.adapterWeightHash = adapterSpecs_.at(*connection.adapter)->weightHash;
      }
      e.replayId = request.replayId;
      e.modelTime = request.modelTime;
      e.payload = request.payload;
      trace_->record(e);
    } catch (...) {
    }
  }
}

// Each loop iteration handles one work item; the run ends when no queued work falls at or before
// limit, or when a refused batch puts its work back.
std::uint64_t SerialLogicalScheduler::runUntil(std::int64_t limit) {
  if (limit < now_) throw std::invalid_argument("scheduler cannot run backwards");
  std::uint64_t count = 0;
  for (;;) {
    const std::optional<std::int64_t> visible = bus_->nextVisibleTime();
    // Messages are admitted only when due no later than the earliest queued work, so deliveries
    // and queued work at the same time are ordered together by WorkIdentity.
    if (visible && *visible <= limit &&
        (queue_.empty() || *visible <= queue_.begin()->first.modelTime)) {
      admit(*visible);
    }
    if (queue_.empty() || queue_.begin()->first.modelTime > limit) return count;

    // The item is removed before prepare, so an exception below leaves it out of the queue.
    auto node = queue_.extract(queue_.begin());
    WorkItem work = std::move(node.mapped());
    now_ = work.modelTime;

    // Counts transitions at one model time; a new time resets the count and empties the tail. With
    // limit 1000, the 1001st transition at one time throws, listing up to eight engine/key
    // entries.
    if (zeroTimeAt_ == work.modelTime) {
      zeroTimeCount_ += 1;
    } else {
      zeroTimeAt_ = work.modelTime;
      zeroTimeCount_ = 1;
      tailSize_ = 0;
    }
    rememberInTail(work);
    if (zeroTimeCount_ > zeroTimeLimit_) {
      std::string message = "zero-time livelock at " + std::to_string(work.modelTime) + " after " +
                            std::to_string(zeroTimeCount_) + " transitions; causal tail:";
      for (std::size_t i = 0; i < tailSize_; ++i) {
        message += " " + causalTail_[(tailStart_ + i) % causalTail_.size()];
      }
      throw std::runtime_error(message);
    }

    // Tokens are never reused, even for refused work, so record numbers stay unique.
    const std::uint64_t token = nextTransition_++;
    work.token = token;
    const EngineBinding binding = engines_.at(work.engine);

    TransitionRecord record;
    record.number = token;
    record.modelTime = work.modelTime;
    record.engine = work.engine;
    record.kind = work.kind;
    record.key = work.key;
    record.sequence = work.sequence;
    // Failed is the default, so the records stored before rethrowing below keep that status.
    record.status = static_cast<std::uint8_t>(TransitionStatus::Failed);

    PreparedWork prepared;
    try {
      prepared = binding.engine->prepare(work);
    } catch (...) {
      binding.engine->abort(token);
      record.reason = currentMessage();
      records_.push_back(std::move(record));
      throw;
    }

    Routed routed;
    try {
      route(work, binding, prepared, routed);
    } catch (...) {
      rollBackAdapters(routed);
      binding.engine->abort(token);
      record.reason = currentMessage();
      records_.push_back(std::move(record));
      throw;
    }

    // Wake-ups are checked before publishing: one earlier than this work, one already queued, or
    // two identical ones from this step abort the whole transition.
    if (!routed.failure) {
      std::vector<WorkIdentity> seen;
      for (const EngineWakeup& wakeup : prepared.wakeups) {
        WorkIdentity identity{wakeup.modelTime, work.engine,
                              static_cast<std::uint8_t>(WorkKind::Wakeup), wakeup.key,
                              wakeup.sequence};
        bool repeated = false;
        for (const WorkIdentity& s : seen) repeated = repeated || s == identity;
        if (wakeup.modelTime < work.modelTime || queue_.count(identity) != 0 || repeated) {
          routed.failure = kWakeupFailure;
          break;
        }
        seen.push_back(std::move(identity));
      }
    }

    BatchPublishResult batch;
    // Nothing is published once routing or the wake-up check has failed.
    if (!routed.failure) batch = bus_->publishBatch(routed.requests);

    if (!routed.failure && batch.status == PublishStatus::Accepted) {
      // The batch is on the bus: the transition commits whatever happens to
      // the release, and a release error is reported once it is complete.
      std::exception_ptr releaseError;
      // Inputs of adapters are released only now that the bus holds the outputs; the first release
      // error is kept and rethrown after the commit, the record, the trace and the wake-ups.
      for (const PayloadHandle& handle : routed.consumed) {
        try {
          store_->release(handle);
        } catch (...) {
          if (!releaseError) releaseError = std::current_exception();
        }
      }
      binding.engine->commit(token);
      record.status = static_cast<std::uint8_t>(TransitionStatus::Committed);
      record.published = batch.ids;
      records_.push_back(std::move(record));
      trace(work, binding, prepared, routed, batch, token);
      // Wake-ups are queued only after commit, with the engine's current epoch.
      for (const EngineWakeup& wakeup : prepared.wakeups) {
        WorkItem next;
        next.modelTime = wakeup.modelTime;
        next.engine = work.engine;
        next.engineEpoch = binding.engineEpoch;
        next.kind = static_cast<std::uint8_t>(WorkKind::Wakeup);
        next.key = wakeup.key;
        next.sequence = wakeup.sequence;
        schedule(std::move(next));
      }
      count += 1;
      if (releaseError) std::rethrow_exception(releaseError);
      continue;
    }

    rollBackAdapters(routed);
    binding.engine->abort(token);
    // A refused batch puts the work back under its unchanged identity with token 0 and ends the
    // run without a record; the next runUntil retries it under a new token.
    if (!routed.failure && batch.status == PublishStatus::Refused) {
      work.token = 0;
      queue_.emplace(identityOf(work), std::move(work));
      return count;
    }
    // Failed checks and any other bus status are recorded as aborted with the scheduler's or the
    // bus's reason, and the run continues.
    record.status = static_cast<std::uint8_t>(TransitionStatus::Aborted);
    record.reason = routed.failure ? *routed.failure : batch.reason;
    records_.push_back(std::move(record));
    count += 1;
  }
}

}  // namespace Pelorin::Core::Orchestration
