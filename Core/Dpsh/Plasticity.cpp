/*
 * Keeps per-neuron pre, post and slow traces that decay exponentially, queues spikes, and on
 * collect turns them into weight-change proposals for a network's synapses in a deterministic
 * order. recordSpike only queues. collect sorts the queue with SpikeBefore and processes each
 * spike: it decays the traces involved to the spike time, proposes changes for active outgoing and
 * incoming synapses, then bumps the spiking neuron's traces. Proposals also carry phases from an
 * optional phase source. save and load persist traces, pending spikes and proposals.
 * applyHomeostasis separately scales down incoming weights whose mean exceeds a cap.
 */
#include "Core/Dpsh/Plasticity.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "Core/Dpsh/Errors.h"
#include "Core/Dpsh/NestedBlob.h"
#include "Core/Dpsh/Oscillators.h"

namespace Pelorin::Core::Dpsh {

namespace {

constexpr std::string_view kMagic{"DPSHPLS1", 8};

void checkRule(const PlasticityRule& rule) {
  // Finiteness is checked over all four values before sign, so a NaN always reports the finiteness
  // message.
  const double amplitudes[] = {rule.potentiation, rule.depression, rule.correlation, rule.scale};
  for (double a : amplitudes) {
    if (!std::isfinite(a)) throw InvalidPlasticity("plasticity amplitudes must be finite");
  }
  for (double a : amplitudes) {
    if (a < 0) throw InvalidPlasticity("plasticity amplitudes must be non-negative");
  }
}

}  // namespace

void writeRecord(Bytes& out, const PlasticityTrace& trace) {
  // The field order must match readRecord.
  appendF64(out, trace.pre);
  appendF64(out, trace.post);
  appendF64(out, trace.slow);
  appendI64(out, trace.lastUpdate);
  appendI64(out, trace.lastSpike);
}

bool readRecord(ByteReader& in, PlasticityTrace& trace) {
  // The remaining size is checked once up front, so the individual reads' results are not needed.
  if (in.remaining() < kPlasticityTraceRecordBytes) return false;
  in.readF64(trace.pre);
  in.readF64(trace.post);
  in.readF64(trace.slow);
  in.readI64(trace.lastUpdate);
  in.readI64(trace.lastSpike);
  return true;
}

void writeRecord(Bytes& out, const WeightProposal& p) {
  // 120 bytes: edge, time and kind appear twice, with zero padding of 7 and 5 bytes.
  appendU64(out, p.edge);
  appendI64(out, p.time);
  appendU8(out, p.eventKind);
  appendLe(out, 0, 7);
  appendF64(out, p.delta);
  appendU64(out, p.edge);
  appendU64(out, p.pre);
  appendU64(out, p.post);
  appendI64(out, p.time);
  appendI64(out, p.preLastSpike);
  appendI64(out, p.postLastSpike);
  appendF64(out, p.weightBefore);
  appendF64(out, p.traceValue);
  appendF64(out, p.prePhase);
  appendF64(out, p.postPhase);
  appendU8(out, p.inhibitory);
  appendU8(out, p.ruleKind);
  appendU8(out, p.eventKind);
  appendLe(out, 0, 5);
}

// The repeated fields must repeat and the padding be zero, as the writer
// makes them: a record is only taken when it saves back byte for byte.
bool readRecord(ByteReader& in, WeightProposal& p) {
  if (in.remaining() < kWeightProposalRecordBytes) return false;
  // Reads from a copy; on any failure, both p and the caller's reader are left unchanged.
  ByteReader r = in;
  WeightProposal w;
  std::uint64_t edgeAgain = 0;
  std::int64_t timeAgain = 0;
  std::uint8_t kindAgain = 0;
  r.readU64(w.edge);
  r.readI64(w.time);
  r.readU8(w.eventKind);
  if (!r.expectZeros(7)) return false;
  r.readF64(w.delta);
  r.readU64(edgeAgain);
  r.readU64(w.pre);
  r.readU64(w.post);
  r.readI64(timeAgain);
  r.readI64(w.preLastSpike);
  r.readI64(w.postLastSpike);
  r.readF64(w.weightBefore);
  r.readF64(w.traceValue);
  r.readF64(w.prePhase);
  r.readF64(w.postPhase);
  r.readU8(w.inhibitory);
  r.readU8(w.ruleKind);
  r.readU8(kindAgain);
  if (!r.expectZeros(5) || edgeAgain != w.edge || timeAgain != w.time ||
      kindAgain != w.eventKind) {
    return false;
  }
  p = w;
  in = r;
  return true;
}

Plasticity::Plasticity(std::uint64_t neuronCount, ModelTime preTraceTau, ModelTime postTraceTau,
                       ModelTime slowTraceTau, double traceEpsilon,
                       const PlasticityRule& excitatoryRule, const PlasticityRule& inhibitoryRule)
    : preTraceTau_(preTraceTau),
      postTraceTau_(postTraceTau),
      slowTraceTau_(slowTraceTau),
      traceEpsilon_(traceEpsilon),
      excitatoryRule_(excitatoryRule),
      inhibitoryRule_(inhibitoryRule),
      traces_(static_cast<std::size_t>(neuronCount)) {
  // Every tau is at least 1, so decay never divides by zero.
  if (preTraceTau < 1 || postTraceTau < 1 || slowTraceTau < 1) {
    throw InvalidPlasticity("plasticity trace windows must be positive");
  }
  // An epsilon of 0 never flushes anything.
  if (!std::isfinite(traceEpsilon) || traceEpsilon < 0) {
    throw InvalidPlasticity("plasticity trace epsilon must be finite and >= 0");
  }
  checkRule(excitatoryRule_);
  checkRule(inhibitoryRule_);
}

void Plasticity::recordSpike(std::uint64_t neuron, ModelTime time) {
  // Only the neuron is checked; the time is queued as given.
  if (neuron >= traces_.size()) throw std::out_of_range("plasticity spike neuron is out of range");
  pendingSpikes_.push_back(SpikeRecord{time, neuron});
}

double Plasticity::decay(double x, double dt, ModelTime tau) const {
  // x = 1 with dt = tau gives about 0.368. The result becomes 0 once its magnitude falls below the
  // epsilon.
  if (x == 0.0 || dt == 0.0) return x;
  const double y = std::exp(-dt / static_cast<double>(tau)) * x;
  return traceEpsilon_ > std::fabs(y) ? 0.0 : y;
}

void Plasticity::advance(std::uint64_t neuron, ModelTime t) {
  PlasticityTrace& trace = traces_[neuron];
  // Advancing to the same t again gives dt = 0 and changes nothing.
  if (t < trace.lastUpdate) throw InvalidPlasticity("plasticity trace advanced into the past");
  const double dt = static_cast<double>(t) - static_cast<double>(trace.lastUpdate);
  trace.pre = decay(trace.pre, dt, preTraceTau_);
  trace.post = decay(trace.post, dt, postTraceTau_);
  trace.slow = decay(trace.slow, dt, slowTraceTau_);
  trace.lastUpdate = t;
}

const PlasticityRule& Plasticity::ruleOf(bool inhibitory) const {
  return inhibitory ? inhibitoryRule_ : excitatoryRule_;
}

double Plasticity::phaseOf(NodeId neuron, ModelTime t) const {
  // Uses the first oscillator listed for the neuron; with no source or no listing it returns 0.
  if (phaseSource_ == nullptr) return 0.0;
  const auto phases = phaseSource_->phasesFor(neuron, t);
  return phases.empty() ? 0.0 : phases.front().second;
}

void Plasticity::propose(EdgeId edge, float weight, bool inhibitory, NodeId pre, NodeId post,
                         ModelTime t, std::uint8_t eventKind, double traceValue) {
  const PlasticityRule& rule = ruleOf(inhibitory);
  if (rule.kind == kRuleNone) return;
  double delta = 0.0;
  // Pair rule with potentiation 0.01, scale 2 and trace 0.5: a postsynaptic spike gives 0.01. A
  // presynaptic spike subtracts depression * trace instead.
  if (rule.kind == kRulePair) {
    delta = eventKind == kPostsynapticSpike ? rule.potentiation * traceValue
                                            : -rule.depression * traceValue;
  } else if (rule.kind == kRuleCorrelation) {
    delta = rule.correlation * traceValue;
  }
  delta *= rule.scale;
  // A zero trace, zero amplitude or unrecognised kind makes no proposal.
  if (delta == 0.0) return;
  WeightProposal p;
  p.edge = edge;
  p.time = t;
  p.eventKind = eventKind;
  p.delta = delta;
  p.pre = pre;
  p.post = post;
  // Read before processSpike sets lastSpike, so the spiking neuron's entry still holds its
  // previous spike.
  p.preLastSpike = traces_[pre].lastSpike;
  p.postLastSpike = traces_[post].lastSpike;
  p.weightBefore = static_cast<double>(weight);
  p.traceValue = traceValue;
  p.prePhase = phaseOf(pre, t);
  p.postPhase = phaseOf(post, t);
  p.inhibitory = inhibitory ? 1 : 0;
  p.ruleKind = rule.kind;
  proposals_.push_back(p);
}

void Plasticity::processSpike(const Network& network, std::uint64_t n, ModelTime t) {
  advance(n, t);
  if (excitatoryRule_.kind == kRuleCorrelation || inhibitoryRule_.kind == kRuleCorrelation) {
    // Added before proposals, so correlation products include this spike.
    traces_[n].slow += 1.0;
  }
  for (EdgeId e : network.outgoing(n)) {
    const Synapse& s = network.synapse(e);
    if (!s.active) continue;
    const NodeId m = s.target;
    // The target is decayed to t before its post trace is read.
    advance(m, t);
    const double v = ruleOf(s.inhibitory).kind == kRuleCorrelation
                         ? traces_[n].slow * traces_[m].slow
                         : traces_[m].post;
    propose(e, s.weight, s.inhibitory, n, m, t, kPresynapticSpike, v);
  }
  // The fan-in's sources lie all over the table; its copies in fan-in order
  // are read in one sweep.
  const Network::FanIn in = network.fanIn(n);
  for (std::size_t k = 0; k < in.edges.size(); ++k) {
    // Inactive edges propose nothing.
    if ((in.flags[k] & Network::kFanInActive) == 0) continue;
    const bool inhibitory = (in.flags[k] & Network::kFanInInhibitory) != 0;
    const NodeId m = in.sources[k];
    advance(m, t);
    const double v = ruleOf(inhibitory).kind == kRuleCorrelation ? traces_[n].slow * traces_[m].slow
                                                                 : traces_[m].pre;
    propose(in.edges[k], in.weights[k], inhibitory, m, n, t, kPostsynapticSpike, v);
  }
  // Added after proposals, so a self-edge sees the spiking neuron's pair traces without this
  // spike.
  traces_[n].pre += 1.0;
  traces_[n].post += 1.0;
  traces_[n].lastSpike = t;
}

std::vector<WeightProposal> Plasticity::collect(const Network& network) {
  std::vector<WeightProposal> out;
  collect(network, out);
  return out;
}

void Plasticity::collect(const Network& network, std::vector<WeightProposal>& out) {
  // The stable sort keeps recording order among equal keys.
  std::stable_sort(pendingSpikes_.begin(), pendingSpikes_.end(), SpikeBefore{});
  for (const SpikeRecord& s : pendingSpikes_) processSpike(network, s.neuron, s.time);
  pendingSpikes_.clear();
  // Sorted by (edge, time, eventKind), ties in the order made: small keys
  // with the position as the last key sort like the records would stably.
  sortKeys_.clear();
  for (std::size_t i = 0; i < proposals_.size(); ++i) {
    const WeightProposal& p = proposals_[i];
    sortKeys_.push_back(SortKey{p.edge, p.time, p.eventKind, i});
  }
  std::sort(sortKeys_.begin(), sortKeys_.end(), [](const SortKey& a, const SortKey& b) {
    if (a.edge != b.edge) return a.edge < b.edge;
    if (a.time != b.time) return a.time < b.time;
    if (a.eventKind != b.eventKind) return a.eventKind < b.eventKind;
    return a.position < b.position;
  });
  // The caller's previous contents are dropped.
  out.clear();
  out.reserve(proposals_.size());
  for (const SortKey& k : sortKeys_) out.push_back(proposals_[k.position]);
  // sortKeys_ is kept as a reusable buffer; the proposals are consumed.
  proposals_.clear();
}

Bytes Plasticity::save() const {
  Bytes out;
  appendText(out, kMagic);
  // Layout: traces, then pending spikes, then proposals, each list preceded by its count.
  appendU64(out, traces_.size());
  for (const PlasticityTrace& t : traces_) writeRecord(out, t);
  appendU64(out, pendingSpikes_.size());
  for (const SpikeRecord& s : pendingSpikes_) writeRecord(out, s);
  appendU64(out, proposals_.size());
  for (const WeightProposal& p : proposals_) writeRecord(out, p);
  return out;
}

bool Plasticity::load(std::span<const std::uint8_t> blob) {
  ByteReader in(blob);
  std::uint64_t n = 0;
  // The trace count must equal this instance's neuron count.
  if (!in.expectText(kMagic) || !in.readU64(n) || n != traces_.size()) return false;
  // Checked before allocating, so none of the trace reads below can run short.
  if (n > in.remaining() / kPlasticityTraceRecordBytes) return false;
  std::vector<PlasticityTrace> traces(static_cast<std::size_t>(n));
  for (PlasticityTrace& t : traces) readRecord(in, t);
  std::vector<SpikeRecord> spikes;
  if (!readList(in, kSpikeRecordBytes, spikes,
                [](ByteReader& r, SpikeRecord& s) { return readRecord(r, s); })) {
    return false;
  }
  for (const SpikeRecord& s : spikes) {
    // collect() indexes the traces by it.
    if (s.neuron >= n) return false;
  }
  std::vector<WeightProposal> proposals;
  if (!readList(in, kWeightProposalRecordBytes, proposals,
                [](ByteReader& r, WeightProposal& p) { return readRecord(r, p); })) {
    return false;
  }
  if (!in.atEnd()) return false;
  // Committed only after the whole blob is accepted, so a false return changes nothing.
  traces_ = std::move(traces);
  pendingSpikes_ = std::move(spikes);
  proposals_ = std::move(proposals);
  return true;
}

std::uint64_t applyHomeostasis(Network& network, const HomeostasisSettings& settings) {
  // When disabled, returns 0 without checking the cap.
  if (settings.enabled == 0) return 0;
  if (!std::isfinite(settings.cap) || settings.cap <= 0) {
    throw InvalidPlasticity("homeostasis cap must be finite and > 0");
  }
  std::uint64_t scaled = 0;
  for (NodeId i = 0; i < network.nodeCount(); ++i) {
    const std::span<const EdgeId> incoming = network.incoming(i);
    if (incoming.empty()) continue;
    // Taken again only for neurons with a changed weight since the last call.
    const double mean = network.incomingWeightSum(i) / static_cast<double>(incoming.size());
    // Also skips a NaN mean. Four weights summing to 2 with cap 0.25 give mean 0.5 and factor 0.5,
    // halving each weight.
    if (!(mean > settings.cap)) continue;
    const double factor = settings.cap / mean;
    // setWeight never rebuilds the indexes, so the view stays valid.
    for (EdgeId e : incoming) {
      network.setWeight(
          e, static_cast<float>(static_cast<double>(network.synapse(e).weight) * factor));
    }
    ++scaled;
  }
  // The number of neurons whose weights were scaled.
  return scaled;
}

}  // namespace Pelorin::Core::Dpsh
