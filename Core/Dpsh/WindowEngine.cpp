/*
 * Runs a spiking network window by window: the event store hands out the pending events of each
 * window, the engine groups them by target neuron into work items for a backend, then commits the
 * returned states, random-stream positions, spikes (fanned out as new events) and next candidate
 * times. Each neuron has at most one candidate spike time, mirrored by a candidate marker event in
 * the store; setCandidate keeps the two in step and load refuses a blob where they disagree.
 * Observer events are delivered between windows from the live states or inside a window through a
 * shadow rerun.
 */
#include "Core/Dpsh/WindowEngine.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "Core/Dpsh/BucketEventStore.h"
#include "Core/Dpsh/NestedBlob.h"

namespace Pelorin::Core::Dpsh {

namespace {

constexpr std::string_view kMagic{"DPSHWEN3", 8};
constexpr std::string_view kSpontaneous{"spontaneous"};
constexpr std::uint64_t kNoEvent = ~std::uint64_t{0};
// Each observation's id is this base plus the number declared before it.
constexpr std::uint64_t kFirstObservationId = 9223372036854775807ULL;

// Whether every record names -1 (and no time) or a live candidate marker of
// its own neuron in `store` with the record's time and bound.
bool candidatesMatch(std::span<const CandidateRecord> candidates, const IEventStore& store) {
  // Only candidate markers are indexed, by id; every other pending event is ignored.
  std::unordered_map<std::uint64_t, Event> markers;
  for (const Event& e : store.pending()) {
    if (e.kind == kEventCandidate) markers.emplace(e.id, e);
  }
  for (std::uint64_t n = 0; n < candidates.size(); ++n) {
    const CandidateRecord& c = candidates[n];
    // A candidate time always has its marker (setCandidate keeps the two
    // together).
    if (c.candidateEvent == kNoEvent) {
      // A record without a marker must carry a negative time, as setCandidate writes -1 for "no
      // candidate".
      if (c.candidateTime >= 0) return false;
      continue;
    }
    const auto it = markers.find(c.candidateEvent);
    if (it == markers.end()) return false;
    const Event& marker = it->second;
    // The marker must point from neuron n to itself at the record's time and carry the bound in
    // its weight field, the layout setCandidate gives it.
    if (marker.source != n || marker.target != n || marker.time != c.candidateTime ||
        !sameBits(marker.weight, c.candidateBound)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void writeRecord(Bytes& out, const SpikeRecord& spike) {
  appendI64(out, spike.time);
  appendU64(out, spike.neuron);
}

bool readRecord(ByteReader& in, SpikeRecord& spike) {
  // A single length check lets both reads run unchecked; on failure `spike` is left as it was.
  if (in.remaining() < kSpikeRecordBytes) return false;
  in.readI64(spike.time);
  in.readU64(spike.neuron);
  return true;
}

WindowEngine::WindowEngine(Network network, std::vector<NeuronParameters> neuronParameters,
                           std::vector<HazardParameters> hazardParameters, std::uint64_t masterSeed,
                           ModelTime horizon, std::unique_ptr<IEventStore> store)
    : network_(std::move(network)),
      referenceNeuron_(neuronParameters.empty() ? NeuronParameters{} : neuronParameters.front()),
      referenceHazard_(hazardParameters.empty() ? HazardParameters{} : hazardParameters.front()),
      neuronParameters_(std::move(neuronParameters)),
      hazardParameters_(std::move(hazardParameters)),
      masterSeed_(masterSeed),
      horizon_(horizon),
      store_(std::move(store)),
      random_(masterSeed) {
  // The positive horizon is checked before anything is allocated or drawn.
  if (horizon_ < 1) throw WindowEngineError("the window engine needs a positive horizon");
  const std::uint64_t n = network_.nodeCount();
  if (neuronParameters_.size() != n || hazardParameters_.size() != n) {
    throw WindowEngineError("per-neuron parameter count does not match graph");
  }
  // Every neuron is compared with neuron 0; one difference marks the engine heterogeneous, which
  // rules out fast-forward in processWindows.
  for (std::size_t i = 1; i < neuronParameters_.size(); ++i) {
    if (!sameNeuronParameters(neuronParameters_[i], referenceNeuron_) ||
        !sameHazardParameters(hazardParameters_[i], referenceHazard_)) {
      heterogeneous_ = true;
      break;
    }
  }
  // With no store given, a bucket store is built from the graph's minimum delay; a graph whose
  // minDelay gives no value cannot be run.
  if (!store_) {
    const std::optional<ModelTime> dMin = network_.minDelay();
    if (!dMin) throw WindowEngineError("the graph has no d_min, so no window can be formed");
    store_ = std::make_unique<BucketEventStore>(*dMin, BucketEventStore::kDefaultBucketCount);
  }
  states_.assign(static_cast<std::size_t>(n), NeuronState{});
  candidates_.assign(static_cast<std::size_t>(n), CandidateRecord{});
  // Every stream is created here in a fixed order (each neuron's spontaneous stream, then the
  // three shared ones), so save always serializes the same set of streams and load can demand all
  // of them.
  for (std::uint64_t i = 0; i < n; ++i) random_.rawState(kSpontaneous, i);
  random_.rawState("stimulus", 0);
  random_.rawState("synaptic_noise", 0);
  random_.rawState("learning", 0);
  // Must follow the stream creation above, since bindStreams caches pointers to the streams.
  bindStreams();
  const std::vector<double> zero(static_cast<std::size_t>(n), 0.0);
  // The first candidates are drawn with zero drive bounds; reseedCandidates can redraw them with
  // real bounds before the run starts.
  seedCandidates(zero);
}

void WindowEngine::bindStreams() {
  spontaneous_.resize(states_.size());
  for (std::uint64_t i = 0; i < spontaneous_.size(); ++i) {
    // Raw pointers into random_; they go stale once random_ is replaced, which is why load calls
    // bindStreams again.
    spontaneous_[i] = &random_.findOrCreate(kSpontaneous, i);
  }
}

std::uint64_t WindowEngine::schedule(const Event& event) {
  // Any event scheduled from outside rules out fast-forward for the rest of the run.
  externallyScheduled_ = true;
  return store_->schedule(event);
}

std::uint64_t WindowEngine::addObservation(const Event& observation) {
  // nextObservation_ indexes into observations_, so the list must not change once delivery has
  // begun.
  if (nextObservation_ > 0) {
    throw WindowEngineError("observer events must be declared before the run");
  }
  Event copy = observation;
  // Example: the third observation declared gets the base id plus 2.
  copy.id = kFirstObservationId + observations_.size();
  // Ids grow, so the (time, id) order only needs the new point put in place.
  observations_.insert(
      std::upper_bound(observations_.begin(), observations_.end(), copy, EventBefore{}), copy);
  return copy.id;
}

void WindowEngine::reseedCandidates(std::span<const double> driveBounds) {
  if (driveBounds.size() != neuronCount()) {
    throw WindowEngineError("initial modulation bounds do not match neurons");
  }
  // Reseeding draws again from the spontaneous streams, so it is only allowed before any window
  // has run or any spike is logged.
  if (counters_.windows > 0 || !spikeLog_.empty()) {
    throw WindowEngineError("initial candidates can only be reseeded before run");
  }
  seedCandidates(driveBounds);
}

void WindowEngine::seedCandidates(std::span<const double> driveBounds) {
  for (std::uint64_t n = 0; n < neuronCount(); ++n) {
    // drawCandidate advances the local copy `raw`; commitBatch then writes it back to the neuron's
    // stream, so the stream moves on by exactly the draws made.
    std::uint64_t raw = spontaneous_[n]->state;
    const Candidate c = drawCandidate(states_[n], neuronParameters_[n], hazardParameters_[n], 0,
                                      horizon_, driveBounds[n], raw);
    Mind::RandomContext::commitBatch(*spontaneous_[n], kSpontaneous, raw);
    // No candidate found is stored as time -1, which schedules no marker.
    setCandidate(n, c.found ? c.time : -1, c.bound);
  }
}

void WindowEngine::setCandidate(std::uint64_t neuron, ModelTime time, double bound) {
  CandidateRecord& record = candidates_[neuron];
  // Cancelling the old marker first keeps at most one pending marker per neuron.
  if (record.candidateEvent != kNoEvent) store_->cancel(record.candidateEvent);
  record.candidateTime = time;
  record.candidateBound = bound;
  record.candidateEvent = kNoEvent;
  if (time >= 0) {
    Event marker;
    marker.time = time;
    marker.kind = kEventCandidate;
    marker.source = neuron;
    marker.target = neuron;
    marker.weight = bound;
    record.candidateEvent = store_->schedule(marker);
  }
}

void WindowEngine::deliverObservationsBefore(ModelTime bound) {
  while (observer_ != nullptr && nextObservation_ < observations_.size() &&
         observations_[nextObservation_].time < bound) {
    const Event& observation = observations_[nextObservation_++];
    // Works on a copy advanced to the observation time, so the live states stay untouched;
    // candidate times are passed on unchanged.
    std::vector<NeuronState> scratch = states_;
    std::vector<ModelTime> trace(candidates_.size());
    for (std::size_t n = 0; n < scratch.size(); ++n) {
      advanceState(scratch[n], neuronParameters_[n], observation.time);
      trace[n] = candidates_[n].candidateTime;
    }
    observer_->observeWithTrace(observation, scratch, trace, network_);
  }
}

void WindowEngine::runShadowObservations(ModelTime windowEnd) {
  while (observer_ != nullptr && nextObservation_ < observations_.size() &&
         observations_[nextObservation_].time < windowEnd) {
    const Event& observation = observations_[nextObservation_++];
    const ModelTime t = observation.time;
    // Starts from the states saved at the window's start, because states_ already holds the
    // window's end results by now.
    std::vector<NeuronState> scratch = windowStartStates_;
    std::vector<ModelTime> trace(candidates_.size());
    for (std::size_t n = 0; n < trace.size(); ++n) trace[n] = candidates_[n].candidateTime;
    // Rerun each item up to the observation: the same draws on the same
    // inputs, so the states are what a run stopped there would hold.
    for (const NeuronWorkItem& item : items_) {
      const std::span<const KernelInput> all(inputs_.data() + item.firstInput, item.inputCount);
      std::size_t leading = 0;
      while (leading < all.size() && all[leading].time < t) ++leading;
      NeuronWorkItem shadowItem = item;
      shadowItem.inputCount = static_cast<std::uint32_t>(leading);
      const NeuronWindowResult shadow =
          integrateNeuronWindow(shadowItem, all.first(leading), t, horizon_);
      if (shadow.boundViolated != 0 || shadow.tooManySpikes != 0) {
        throw WindowEngineError("observer shadow run violated neuron bounds");
      }
      // Neurons with no item this window keep their window-start state and are only advanced in
      // the loop below.
      scratch[item.neuron] = shadow.state;
      trace[item.neuron] = shadow.nextCandidateTime;
    }
    for (std::size_t n = 0; n < scratch.size(); ++n) {
      advanceState(scratch[n], neuronParameters_[n], t);
    }
    observer_->observeWithTrace(observation, scratch, trace, network_);
  }
}

void WindowEngine::processWindows(IWindowBackend& backend, ModelTime until) {
  // Fast-forward is tried only for a fresh run straight to the horizon with no hooks, observers,
  // observations, outside events or per-neuron differences; if the backend declines, the normal
  // window loop runs.
  if (until == horizon_ && counters_.windows == 0 && spikeLog_.empty() && commitHook_ == nullptr &&
      prepareHook_ == nullptr && observer_ == nullptr && observations_.empty() &&
      !externallyScheduled_ && !heterogeneous_) {
    if (backend.tryFastForward(*this)) return;
  }
  ModelTime start = 0;
  ModelTime end = 0;
  // popWindow fills windowEvents_ and the window's bounds, and returns false once no window starts
  // before `until`.
  while (store_->popWindow(until, windowEvents_, start, end)) {
    // Observations before this window are delivered first, from the states as they stand between
    // windows.
    deliverObservationsBefore(start);
    // Snapshot used by runShadowObservations after the window has been committed.
    if (observer_ != nullptr) windowStartStates_ = states_;
    const std::size_t spikesBefore = spikeLog_.size();

    // Group by target; the position keeps each neuron's events in time order.
    byTarget_.clear();
    for (std::size_t i = 0; i < windowEvents_.size(); ++i) {
      byTarget_.emplace_back(windowEvents_[i].target, static_cast<std::uint32_t>(i));
    }
    // Pairs sort by target, then index: targets [4, 2, 4] give (2,1), (4,0), (4,2), so neuron 4's
    // inputs come as event 0, then event 2.
    std::sort(byTarget_.begin(), byTarget_.end());
    items_.clear();
    inputs_.clear();
    for (std::size_t i = 0; i < byTarget_.size();) {
      const std::uint64_t neuron = byTarget_[i].first;
      if (neuron >= neuronCount()) {
        throw WindowEngineError("an event targets a neuron outside the graph");
      }
      NeuronWorkItem& item = items_.emplace_back();
      item.neuron = neuron;
      item.state = states_[neuron];
      item.parameters = neuronParameters_[neuron];
      item.hazard = hazardParameters_[neuron];
      item.rngState = spontaneous_[neuron]->state;
      item.firstInput = static_cast<std::uint32_t>(inputs_.size());
      item.candidateTime = candidates_[neuron].candidateTime;
      item.candidateBound = candidates_[neuron].candidateBound;
      // Consumes every pair for this neuron, leaving i at the next neuron's first pair.
      for (; i < byTarget_.size() && byTarget_[i].first == neuron; ++i) {
        const Event& e = windowEvents_[byTarget_[i].second];
        inputs_.push_back(KernelInput{
            e.time, e.weight, e.kind == kEventCandidate ? std::uint8_t{1} : std::uint8_t{0}});
      }
      item.inputCount = static_cast<std::uint32_t>(inputs_.size() - item.firstInput);
    }
    results_.assign(items_.size(), NeuronWindowResult{});
    // The prepare hook sees the items before the backend runs them.
    if (prepareHook_ != nullptr) prepareHook_->prepareWindow(start, end, items_, network_);
    backend.runWindow(items_, inputs_, end, horizon_, referenceNeuron_, referenceHazard_, results_);
    ++counters_.windows;
    counters_.events += windowEvents_.size();

    for (std::size_t k = 0; k < items_.size(); ++k) {
      const NeuronWorkItem& item = items_[k];
      const NeuronWindowResult& r = results_[k];
      // A throw here leaves the items before k committed and the window counters already advanced.
      if (r.boundViolated != 0) {
        throw WindowEngineError("DPSH hazard upper bound underestimated lambda");
      }
      if (r.tooManySpikes != 0) {
        throw WindowEngineError(
            "more spikes in one window than the model allows; check d_min against the refractory "
            "period");
      }
      states_[item.neuron] = r.state;
      Mind::RandomContext::commitBatch(*spontaneous_[item.neuron], kSpontaneous, r.rngState);
      counters_.points += static_cast<std::uint64_t>(r.points);
      counters_.trials += static_cast<std::uint64_t>(r.trials);
      counters_.acceptances += static_cast<std::uint64_t>(r.accepted);
      for (std::int32_t s = 0; s < r.spikeCount; ++s) {
        spikeLog_.push_back(SpikeRecord{r.spikeTimes[s], item.neuron});
        spikeLogSorted_ = false;
        // Each spike fans out along the neuron's synapses into the store, and the log is marked as
        // needing a sort.
        network_.fanOut(item.neuron, r.spikeTimes[s], *store_);
      }
      // Replaces the neuron's marker with the one for its next candidate, or removes it if the
      // time is negative.
      setCandidate(item.neuron, r.nextCandidateTime, r.nextCandidateBound);
    }
    if (commitHook_ != nullptr) {
      // The commit hook gets only this window's spikes, in the order the results were committed.
      commitHook_->commitWindow(start, end,
                                std::span<const SpikeRecord>(spikeLog_.data() + spikesBefore,
                                                             spikeLog_.size() - spikesBefore),
                                network_);
    }
    // Runs after the commit, so the shadow reruns see the window's final candidate times for
    // neurons without items.
    runShadowObservations(end);
  }
  // Delivers the observations left before `until` once no window remains.
  deliverObservationsBefore(until);
}

const std::vector<SpikeRecord>& WindowEngine::spikes() {
  if (!spikeLogSorted_) {
    // Sorting is deferred until the log is asked for, which is why spikes() is not const.
    std::sort(spikeLog_.begin(), spikeLog_.end(), SpikeBefore{});
    spikeLogSorted_ = true;
  }
  return spikeLog_;
}

Bytes WindowEngine::save() const {
  Bytes out;
  appendText(out, kMagic);
  appendU64(out, states_.size());
  for (const NeuronState& s : states_) writeRecord(out, s);
  appendNested(out, random_.serialize());
  // The candidate records keep the store's event ids, which load checks against the saved store.
  for (const CandidateRecord& c : candidates_) {
    appendI64(out, c.candidateTime);
    appendF64(out, c.candidateBound);
    appendU64(out, c.candidateEvent);
  }
  std::vector<SpikeRecord> sorted = spikeLog_;
  // save sorts a copy, so the blob is always in spike order, which load requires.
  if (!spikeLogSorted_) std::sort(sorted.begin(), sorted.end(), SpikeBefore{});
  appendU64(out, sorted.size());
  for (const SpikeRecord& s : sorted) writeRecord(out, s);
  appendU64(out, counters_.windows);
  appendU64(out, counters_.events);
  appendU64(out, counters_.points);
  appendU64(out, counters_.trials);
  appendU64(out, counters_.acceptances);
  appendNested(out, network_.save());
  appendU64(out, observations_.size());
  for (const Event& e : observations_) writeRecord(out, e);
  appendU64(out, nextObservation_);
  // The store goes last: load requires its length to equal exactly what remains.
  appendNested(out, store_->save());
  return out;
}

bool WindowEngine::load(std::span<const std::uint8_t> blob) {
  ByteReader in(blob);
  std::uint64_t n = 0;
  // The neuron count must match this engine's graph.
  if (!in.expectText(kMagic) || !in.readU64(n) || n != neuronCount()) return false;
  // Dividing instead of multiplying keeps the check from overflowing on a huge n; after it, the
  // state reads below cannot run short.
  if (n > in.remaining() / kNeuronStateRecordBytes) return false;
  std::vector<NeuronState> states(static_cast<std::size_t>(n));
  for (NeuronState& s : states) readRecord(in, s);

  // The streams as the engine writes them (in their canonical order), with
  // every neuron's "spontaneous" stream: a missing one would be created
  // afresh and saved as another blob.
  std::span<const std::uint8_t> randomBlob;
  if (!readNested(in, randomBlob)) return false;
  Mind::RandomContext random;
  if (!random.deserialize(randomBlob) || random.masterSeed() != masterSeed_) return false;
  const Bytes canonical = random.serialize();
  if (!std::equal(canonical.begin(), canonical.end(), randomBlob.begin(), randomBlob.end())) {
    return false;
  }
  // Every neuron needs its own spontaneous stream, or bindStreams would create one that the blob
  // never held.
  for (std::uint64_t i = 0; i < n; ++i) {
    if (random.streams().find(Mind::StreamKeyView{kSpontaneous, i}) == random.streams().end()) {
      return false;
    }
  }

  // Same overflow-safe guard for the candidate records, so their unchecked reads stay in range.
  if (n > in.remaining() / kCandidateRecordBytes) return false;
  std::vector<CandidateRecord> candidates(static_cast<std::size_t>(n));
  for (CandidateRecord& c : candidates) {
    in.readI64(c.candidateTime);
    in.readF64(c.candidateBound);
    in.readU64(c.candidateEvent);
  }

  std::vector<SpikeRecord> spikes;
  if (!readList(in, kSpikeRecordBytes, spikes,
                [](ByteReader& r, SpikeRecord& s) { return readRecord(r, s); }) ||
      !std::is_sorted(spikes.begin(), spikes.end(), SpikeBefore{})) {
    return false;
  }

  EngineCounters counters;
  if (!in.readU64(counters.windows) || !in.readU64(counters.events) ||
      !in.readU64(counters.points) || !in.readU64(counters.trials) ||
      !in.readU64(counters.acceptances)) {
    return false;
  }

  std::span<const std::uint8_t> networkBlob;
  if (!readNested(in, networkBlob)) return false;
  // Loaded into a copy, so a failure leaves network_ untouched.
  Network network = network_;
  if (!network.load(networkBlob)) return false;

  std::vector<Event> observations;
  if (!readList(in, kEventRecordBytes, observations,
                [](ByteReader& r, Event& e) { return readRecord(r, e); })) {
    return false;
  }
  std::uint64_t nextObservation = 0;
  // A value equal to the size means every observation was delivered.
  if (!in.readU64(nextObservation) || nextObservation > observations.size()) return false;
  std::uint64_t storeLength = 0;
  // The store blob must take up exactly the rest of the input.
  if (!in.readU64(storeLength) || storeLength != in.remaining()) return false;
  // Read into a store of its own, so that a refused blob leaves this one as
  // it was.
  std::unique_ptr<IEventStore> store = store_->emptyLike();
  // Candidate records are checked against the newly loaded store, not the current one.
  if (!store->load(in.rest()) || !candidatesMatch(candidates, *store)) return false;

  network_ = std::move(network);
  states_ = std::move(states);
  random_ = std::move(random);
  // Must run after random_ is replaced, since the old stream pointers belonged to the previous
  // context.
  bindStreams();
  store_ = std::move(store);
  candidates_ = std::move(candidates);
  spikeLog_ = std::move(spikes);
  // The spike log was checked to be sorted above, so the flag can be set directly.
  spikeLogSorted_ = true;
  counters_ = counters;
  observations_ = std::move(observations);
  nextObservation_ = nextObservation;
  return true;
}

}  // namespace Pelorin::Core::Dpsh
