/*
 * Converts one tensor payload into another according to an adapter kind, and checks at
 * construction that the ports and parameter lists fit that kind. execute() decodes the input
 * payload into doubles and passes them through run(), which applies the kind or a variant
 * override. It then encodes the result into a newly sealed payload of the output descriptor.
 * train() takes one gradient step on mean squared error for Linear and Mlp and rehashes the
 * weights. snapshot() and restore() carry the parameters, epoch, running flag and pooling state,
 * and restore() re-runs the constructor checks on the stored lists.
 */
#include "Core/Orchestration/SchemaAdapter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/ElementCodec.h"
#include "Core/Orchestration/TensorStore.h"

namespace Pelorin::Core::Orchestration {

namespace {

// Upper bounds on counts read from a snapshot; each read also checks the count against the bytes
// remaining.
constexpr std::uint64_t kMaxSnapshotParameters = 100'000'000;
constexpr std::uint64_t kMaxSnapshotHistory = 1'000'000;

// Returns the element count of a port as size_t, and throws when the shape has no count or the
// count exceeds the host size.
std::size_t elementCount(const PortSpec& port) {
  const auto count = shapeElementCount(port.shape);
  if (!count || *count > std::numeric_limits<std::size_t>::max()) {
    throw std::invalid_argument("adapter port element count overflows host size");
  }
  return static_cast<std::size_t>(*count);
}

// A port without an embedding space gives an empty id.
std::string spaceId(const PortSpec& port) {
  return port.embeddingSpace ? port.embeddingSpace->id : std::string();
}

// Builds the descriptor type from the numeric kind value; kind value 3 gives "schema-adapter.3".
std::string kindType(AdapterKind kind) {
  return "schema-adapter." + std::to_string(static_cast<unsigned>(kind));
}

void appendValues(Bytes& out, const std::vector<double>& values) {
  appendU64(out, values.size());
  for (double v : values) appendF64(out, v);
}

[[noreturn]] void invalidSnapshot() { throw std::invalid_argument("invalid adapter snapshot"); }

// A list of f64 whose count is bounded by the bytes left before anything is allocated.
void readValues(ByteReader& reader, std::uint64_t maxCount, std::vector<double>& out) {
  std::uint64_t count = 0;
  if (!reader.readU64(count)) invalidSnapshot();
  // For example, with 80 bytes left a count of 11 is rejected, since 11 values need 88 bytes.
  if (count > maxCount || count > reader.remaining() / 8) invalidSnapshot();
  out.resize(static_cast<std::size_t>(count));
  for (double& v : out) reader.readF64(v);
}

}  // namespace

// Hashes the values of w1, b1, w2 and b2, in that order, as their f64 bytes. Window, pooling and
// trainable do not enter the hash.
std::string adapterWeightHash(const AdapterParameters& parameters) {
  std::uint64_t h = kHash64Basis;
  Bytes bytes;
  for (const std::vector<double>* list :
       {&parameters.w1, &parameters.b1, &parameters.w2, &parameters.b2}) {
    for (double v : *list) {
      bytes.clear();
      appendF64(bytes, v);
      h = hash64Update(h, bytes.data(), bytes.size());
    }
  }
  return hashToDecimal(h);
}

// ---- SchemaAdapter ----

SchemaAdapter::SchemaAdapter(AdapterSpec spec, AdapterParameters parameters)
    : spec_(std::move(spec)), parameters_(std::move(parameters)) {
  // An adapter needs a non-empty config hash and no low-rank overlay.
  if (spec_.lowRankOverlay != 0 || spec_.configHash.empty()) {
    throw std::invalid_argument("invalid schema adapter identity");
  }
  inputCount_ = elementCount(spec_.input);
  outputCount_ = elementCount(spec_.output);
  const AdapterParameters& p = parameters_;
  const std::size_t in = inputCount_;
  const std::size_t out = outputCount_;
  // Products are checked so that a huge port cannot wrap into a match.
  const auto productIs = [](std::size_t a, std::size_t b, std::size_t expected) {
    std::size_t product = 0;
    return !__builtin_mul_overflow(a, b, &product) && product == expected;
  };
  // Shape rules per kind, with in and out as element counts. Linear needs w1 of out·in values, row
  // i holding output i's weights, and b1 either empty or of length out; from 3 to 2 elements that
  // is 6 weights. Mlp takes its hidden width from b1, with w1 of hidden·in, w2 of out·hidden and
  // b2 of length out. TokenEmbedding needs one input element and a table whose size is a multiple
  // of out.
  switch (spec_.kind) {
    case AdapterKind::Identity:
    // Identity and Reshape only reinterpret bytes: they need the same dtype and the same total
    // size. For example, a 2×3 Float32 port maps to a 6-element Float32 port, 24 bytes each.
    case AdapterKind::Reshape: {
      const auto inBytes = tensorByteSize(spec_.input.shape, spec_.input.dtype);
      const auto outBytes = tensorByteSize(spec_.output.shape, spec_.output.dtype);
      if (!inBytes || !outBytes || *inBytes != *outBytes ||
          spec_.input.dtype != spec_.output.dtype) {
        throw std::invalid_argument("identity/reshape byte contract mismatch");
      }
      break;
    }
    // Cast keeps the element count while the dtype may change.
    case AdapterKind::Cast:
      if (in != out) throw std::invalid_argument("cast element count mismatch");
      break;
    case AdapterKind::Linear:
      if (!productIs(in, out, p.w1.size()) || !(p.b1.empty() || p.b1.size() == out)) {
        throw std::invalid_argument("linear parameter shape mismatch");
      }
      break;
    case AdapterKind::Mlp: {
      const std::size_t hidden = p.b1.size();
      if (hidden < 1 || !productIs(in, hidden, p.w1.size()) ||
          !productIs(out, hidden, p.w2.size()) || p.b2.size() != out) {
        throw std::invalid_argument("MLP parameter shape mismatch");
      }
      break;
    }
    case AdapterKind::TokenEmbedding:
      if (in != 1 || out < 1 || p.w1.empty() || p.w1.size() % out != 0) {
        throw std::invalid_argument("token embedding table shape mismatch");
      }
      break;
    // Pooling needs equal widths and a positive window, because runKind divides the time by the
    // window.
    case AdapterKind::TemporalPooling:
      if (in != out || p.window <= 0) {
        throw std::invalid_argument("temporal pooling width/window mismatch");
      }
      break;
  }
  // These three kinds must keep both the schema and the embedding space.
  if (spec_.kind == AdapterKind::Identity || spec_.kind == AdapterKind::Cast ||
      spec_.kind == AdapterKind::Reshape) {
    if (spec_.input.schema != spec_.output.schema ||
        embeddingSpacesDiffer(spec_.input.embeddingSpace, spec_.output.embeddingSpace)) {
      throw std::invalid_argument("schema-preserving adapter changes semantic space");
    }
  }
  // Variant 1 copies the input straight to the output in run(), so it needs a matching count and
  // dtype.
  if (spec_.variant == 1 && (in != out || spec_.input.dtype != spec_.output.dtype)) {
    throw std::invalid_argument("identity control cannot change representation");
  }
  if (p.trainable != 0 && spec_.trainingOwner.empty()) {
    throw std::invalid_argument("trainable adapter has no training owner");
  }
  // The hash is computed from the parameters as given. A spec hash, when present, must equal it,
  // and parameterized kinds must carry one.
  weightHash_ = adapterWeightHash(parameters_);
  const bool parameterized = spec_.kind == AdapterKind::Linear || spec_.kind == AdapterKind::Mlp ||
                             spec_.kind == AdapterKind::TokenEmbedding;
  if (parameterized && spec_.weightHash.empty()) {
    throw std::invalid_argument("parameterized adapter has no weight hash");
  }
  if (!spec_.weightHash.empty() && spec_.weightHash != weightHash_) {
    throw std::invalid_argument("adapter weight hash does not match named parameters");
  }
  descriptor_.type = kindType(spec_.kind);
  descriptor_.version = 1;
  descriptor_.kind = spec_.kind;
  // The input port comes first, then the output port.
  descriptor_.ports = {spec_.input, spec_.output};
  descriptor_.descriptorFlag = true;
  descriptor_.lowRankOverlay = 0;
}

void SchemaAdapter::start(std::uint64_t epoch) {
  if (epoch == 0) throw std::invalid_argument("adapter epoch is zero");
  epoch_ = epoch;
  running_ = true;
}

std::uint64_t SchemaAdapter::parameterCount() const {
  return parameters_.w1.size() + parameters_.b1.size() + parameters_.w2.size() +
         parameters_.b2.size();
}

// Computes h[k] = tanh(b1[k] + Σ_j w1[k·in + j]·x[j]). The hidden width is the size of b1, which
// the constructor tied to the sizes of w1 and w2.
std::vector<double> SchemaAdapter::hiddenLayer(const std::vector<double>& x) const {
  const AdapterParameters& p = parameters_;
  const std::size_t hidden = p.b1.size();
  std::vector<double> h(hidden);
  for (std::size_t k = 0; k < hidden; ++k) {
    double a = p.b1[k];
    for (std::size_t j = 0; j < inputCount_; ++j) a = p.w1[k * inputCount_ + j] * x[j] + a;
    h[k] = std::tanh(a);
  }
  return h;
}

std::vector<double> SchemaAdapter::runKind(const std::vector<double>& x, std::int64_t t) {
  const AdapterParameters& p = parameters_;
  switch (spec_.kind) {
    // Computes y[i] = b1[i] (or 0 when there is no bias) + Σ_j w1[i·in + j]·x[j].
    case AdapterKind::Linear: {
      std::vector<double> y(outputCount_);
      for (std::size_t i = 0; i < outputCount_; ++i) {
        y[i] = p.b1.empty() ? 0.0 : p.b1[i];
        for (std::size_t j = 0; j < inputCount_; ++j) y[i] = p.w1[i * inputCount_ + j] * x[j] + y[i];
      }
      return y;
    }
    case AdapterKind::Mlp: {
      const std::vector<double> h = hiddenLayer(x);
      // The output starts from b2, then adds w2 (out × hidden, row-major) times the hidden layer.
      std::vector<double> y = p.b2;
      for (std::size_t i = 0; i < outputCount_; ++i) {
        for (std::size_t k = 0; k < h.size(); ++k) y[i] = p.w2[i * h.size() + k] * h[k] + y[i];
      }
      return y;
    }
    case AdapterKind::TokenEmbedding: {
      // The value is truncated toward zero, so 2.9 selects row 2. For example, out = 3 with a
      // 12-value table gives 4 rows, and token 2 returns table values 6 to 8.
      const double value = std::trunc(x[0]);
      const std::uint64_t rows = p.w1.size() / outputCount_;
      // NaN and values outside the i64 range select no row either.
      if (!(value >= 0.0) || value >= 9223372036854775808.0 ||
          static_cast<std::uint64_t>(value) >= rows) {
        throw std::out_of_range("token id outside embedding table");
      }
      const std::size_t token = static_cast<std::size_t>(value);
      return {p.w1.begin() + static_cast<std::ptrdiff_t>(token * outputCount_),
              p.w1.begin() + static_cast<std::ptrdiff_t>((token + 1) * outputCount_)};
    }
    case AdapterKind::TemporalPooling: {
      // Times that give the same t / window share a bucket, and entering a new bucket drops the
      // history. With window 4, times 0 to 3 accumulate together and time 4 starts over.
      const std::int64_t bucket = t / p.window;
      if (bucket != poolBucket_) {
        poolBucket_ = bucket;
        poolHistory_.clear();
      }
      poolHistory_.push_back(x);
      // Pooling 2 takes the element-wise maximum, starting from −∞; pooling 0 averages; any other
      // value sums. A history of [1] and [3] gives 3, 2 or 4 respectively.
      std::vector<double> y(outputCount_, p.pooling == 2
                                              ? -std::numeric_limits<double>::infinity()
                                              : 0.0);
      for (const std::vector<double>& e : poolHistory_) {
        for (std::size_t i = 0; i < outputCount_; ++i) {
          if (p.pooling == 2) {
            if (e[i] > y[i]) y[i] = e[i];
          } else {
            y[i] = y[i] + e[i];
          }
        }
      }
      if (p.pooling == 0) {
        const double n = static_cast<double>(poolHistory_.size());
        for (double& v : y) v = v / n;
      }
      return y;
    }
    case AdapterKind::Identity:
    case AdapterKind::Cast:
    case AdapterKind::Reshape:
      return x;
  }
  // Reached only for a kind value outside the listed ones.
  return x;
}

// Variant 2 outputs zeros of the output width, variant 1 copies the input, and any other variant
// runs the kind. Variant 5 then reverses whichever result was produced.
std::vector<double> SchemaAdapter::run(const std::vector<double>& x, std::int64_t t) {
  std::vector<double> y;
  if (spec_.variant == 2) {
    y.assign(outputCount_, 0.0);
  } else if (spec_.variant == 1) {
    y = x;
  } else {
    y = runKind(x, t);
  }
  if (spec_.variant == 5) std::reverse(y.begin(), y.end());
  return y;
}

AdapterResult SchemaAdapter::execute(const PayloadHandle& input, const AdapterContext& context) {
  // Refuses work before start() and for any epoch other than the one start() set.
  if (!running_ || context.adapterEpoch != epoch_) {
    throw std::logic_error("adapter is stopped or epoch is stale");
  }
  const TensorDescriptor& d = input.descriptor;
  if (d.schema != spec_.input.schema || d.shape != spec_.input.shape ||
      d.dtype != spec_.input.dtype) {
    throw std::invalid_argument("adapter input descriptor mismatch");
  }
  AdapterResult result;
  result.provenance = {spec_.id,         context.causes,         spec_.configHash, weightHash_,
                       spaceId(spec_.input), spaceId(spec_.output), spec_.variant};
  // Variant 3 returns provenance only, without reading the input or writing a payload.
  if (spec_.variant == 3) return result;
  if (context.store == nullptr) throw std::invalid_argument("adapter execution requires tensor store");

  std::vector<double> x(inputCount_);
  {
    TensorReadLease lease = context.store->resolve(input, {}, 0, true);
    const auto bytes = lease.bytes();
    const auto expected = tensorByteSize(spec_.input.shape, spec_.input.dtype);
    if (!expected || bytes.size() != *expected) {
      throw std::invalid_argument("adapter input descriptor mismatch");
    }
    // Each element is decoded from the input dtype into a double before the conversion runs.
    for (std::size_t i = 0; i < inputCount_; ++i) x[i] = decodeElement(spec_.input.dtype, bytes, i);
  }

  // Pooling state changes only when the whole conversion succeeds.
  const std::int64_t savedBucket = poolBucket_;
  // The history is copied only for pooling adapters, since runKind changes it only for that kind.
  std::vector<std::vector<double>> savedHistory;
  if (spec_.kind == AdapterKind::TemporalPooling) savedHistory = poolHistory_;
  try {
    const std::vector<double> y = run(x, context.modelTime);
    if (y.size() != outputCount_) throw std::logic_error("adapter produced wrong element count");
    TensorDescriptor outDescriptor;
    outDescriptor.schema = spec_.output.schema;
    outDescriptor.shape = spec_.output.shape;
    outDescriptor.dtype = spec_.output.dtype;
    TensorWriteLease lease = context.store->allocate(
        outDescriptor, context.producerEpoch != 0 ? context.producerEpoch : context.adapterEpoch);
    const std::span<std::uint8_t> out = lease.hostBytes();
    for (std::size_t i = 0; i < outputCount_; ++i) encodeElement(spec_.output.dtype, y[i], out, i);
    result.payload = lease.seal();
  } catch (...) {
    poolBucket_ = savedBucket;
    if (spec_.kind == AdapterKind::TemporalPooling) poolHistory_ = std::move(savedHistory);
    throw;
  }
  return result;
}

// Performs one step of gradient descent on mean squared error. For y = [1, 3] and target = [0, 1],
// the loss is (1 + 4)/2 = 2.5 and the gradient g = 2(y − target)/n is [1, 2].
double SchemaAdapter::train(const TrainingExample& example) {
  if (example.input.size() != inputCount_ || example.target.size() != outputCount_ ||
      !(example.rate > 0.0)) {
    throw std::invalid_argument("invalid adapter training example");
  }
  if (spec_.kind != AdapterKind::Linear && spec_.kind != AdapterKind::Mlp) {
    throw std::logic_error("adapter kind is not trainable");
  }
  const std::vector<double>& x = example.input;
  // The prediction goes through run(), so variant overrides apply to it. Time 0 is passed because
  // neither trainable kind reads the time.
  const std::vector<double> y = run(x, 0);
  const double n = static_cast<double>(y.size());
  double loss = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double diff = y[i] - example.target[i];
    loss += diff * diff;
  }
  loss /= n;
  // When trainable is not set, or for variant 4, only the loss is reported and the parameters stay
  // unchanged.
  if (parameters_.trainable == 0 || spec_.variant == 4) return loss;

  std::vector<double> g(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) g[i] = (y[i] - example.target[i]) * 2.0 / n;
  const double r = example.rate;
  AdapterParameters& p = parameters_;
  if (spec_.kind == AdapterKind::Linear) {
    for (std::size_t i = 0; i < outputCount_; ++i) {
      // Each weight moves by g[i]·rate·x[j] and each bias by g[i]·rate.
      for (std::size_t j = 0; j < inputCount_; ++j) p.w1[i * inputCount_ + j] -= g[i] * r * x[j];
      if (!p.b1.empty()) p.b1[i] -= g[i] * r;
    }
  } else {
    const std::vector<double> h = hiddenLayer(x);
    const std::size_t hidden = h.size();
    // w2 is copied first so the hidden error d uses the weights from before this step's w2 update.
    const std::vector<double> w = p.w2;
    std::vector<double> d(hidden, 0.0);
    for (std::size_t i = 0; i < outputCount_; ++i) {
      for (std::size_t k = 0; k < hidden; ++k) {
        d[k] += g[i] * w[i * hidden + k];
        p.w2[i * hidden + k] -= g[i] * r * h[k];
      }
      p.b2[i] -= g[i] * r;
    }
    for (std::size_t k = 0; k < hidden; ++k) {
      // The tanh derivative is 1 − h², so delta is the error at the hidden unit before activation.
      const double delta = (1.0 - h[k] * h[k]) * d[k];
      for (std::size_t j = 0; j < inputCount_; ++j) p.w1[k * inputCount_ + j] -= delta * r * x[j];
      p.b1[k] -= delta * r;
    }
  }
  // Keeps weightHash_ in step with the updated weights.
  weightHash_ = adapterWeightHash(parameters_);
  return loss;
}

// Layout: magic, id, config hash and weight hash as strings, then epoch and running flag, then the
// four lists as count plus f64 values, then the pool bucket, the history count and each history
// entry as a list.
Bytes SchemaAdapter::snapshot() const {
  Bytes out;
  appendString32(out, kSchemaAdapterSnapshotMagic);
  appendString32(out, spec_.id);
  appendString32(out, spec_.configHash);
  appendString32(out, weightHash_);
  appendU64(out, epoch_);
  appendU8(out, running_ ? 1 : 0);
  appendValues(out, parameters_.w1);
  appendValues(out, parameters_.b1);
  appendValues(out, parameters_.w2);
  appendValues(out, parameters_.b2);
  appendI64(out, poolBucket_);
  appendU64(out, poolHistory_.size());
  for (const std::vector<double>& entry : poolHistory_) appendValues(out, entry);
  return out;
}

void SchemaAdapter::restore(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  std::string magic;
  std::string id;
  std::string configHash;
  std::string storedWeightHash;
  // Each string may be at most as long as the bytes left.
  if (!reader.readString32(magic, reader.remaining())) invalidSnapshot();
  if (magic != kSchemaAdapterSnapshotMagic) {
    throw std::invalid_argument("adapter snapshot identity mismatch");
  }
  if (!reader.readString32(id, reader.remaining())) invalidSnapshot();
  if (!reader.readString32(configHash, reader.remaining())) invalidSnapshot();
  // A snapshot taken from another adapter id or configuration is refused.
  if (id != spec_.id || configHash != spec_.configHash) {
    throw std::invalid_argument("adapter snapshot identity mismatch");
  }
  if (!reader.readString32(storedWeightHash, reader.remaining())) invalidSnapshot();
  std::uint64_t epoch = 0;
  std::uint8_t running = 0;
  if (!reader.readU64(epoch) || !reader.readU8(running) || running > 1) invalidSnapshot();

  AdapterParameters stored;
  readValues(reader, kMaxSnapshotParameters, stored.w1);
  readValues(reader, kMaxSnapshotParameters, stored.b1);
  readValues(reader, kMaxSnapshotParameters, stored.w2);
  readValues(reader, kMaxSnapshotParameters, stored.b2);
  // Window, pooling and trainable are not stored in the snapshot, so the current values carry
  // over.
  stored.window = parameters_.window;
  stored.pooling = parameters_.pooling;
  stored.trainable = parameters_.trainable;

  std::int64_t bucket = 0;
  std::uint64_t historyCount = 0;
  if (!reader.readI64(bucket) || !reader.readU64(historyCount)) invalidSnapshot();
  // Every entry takes at least its 8-byte count.
  if (historyCount > kMaxSnapshotHistory || historyCount > reader.remaining() / 8) {
    invalidSnapshot();
  }
  std::vector<std::vector<double>> history(static_cast<std::size_t>(historyCount));
  for (std::vector<double>& entry : history) {
    // Each history entry must hold exactly inputCount_ values.
    readValues(reader, inputCount_, entry);
    if (entry.size() != inputCount_) invalidSnapshot();
  }
  // Trailing bytes make the whole snapshot invalid.
  if (!reader.atEnd()) invalidSnapshot();

  // The stored lists must still form an adapter of this spec.
  SchemaAdapter candidate(spec_, stored);
  // State is replaced only after every check has passed, including the candidate's constructor, so
  // a restore that throws leaves the adapter as it was. The stored weight hash is kept as read.
  parameters_ = std::move(candidate.parameters_);
  weightHash_ = std::move(storedWeightHash);
  epoch_ = epoch;
  running_ = running == 1;
  poolBucket_ = bucket;
  poolHistory_ = std::move(history);
}

// ---- SchemaAdapterFactory ----

SchemaAdapterFactory::SchemaAdapterFactory(AdapterKind kind,
                                           std::map<std::string, AdapterParameters> programs)
    : programs_(std::move(programs)) {
  // Every adapter from this factory has the same kind and declares the single "convert"
  // capability.
  descriptor_.type = kindType(kind);
  descriptor_.version = 1;
  descriptor_.kind = kind;
  descriptor_.capabilities = {
      {"convert", ProbeEvidence{ProbeEvidence::kRuntimeVerified, "nivora_adapter_test", 1,
                                "o06-conformance-v1"}}};
  descriptor_.descriptorFlag = true;
  descriptor_.lowRankOverlay = 0;
}

ProbeEvidence SchemaAdapterFactory::probe(const std::string& capability) const {
  const auto found = descriptor_.capabilities.find(capability);
  if (found != descriptor_.capabilities.end()) return found->second;
  return ProbeEvidence{ProbeEvidence::kUnknownCapability, "schema-adapter", 1, "unsupported"};
}

std::unique_ptr<IAdapter> SchemaAdapterFactory::create(const AdapterSpec& spec,
                                                       AdapterContext* const* /*context*/) {
  // The context argument is not used. The spec's kind must match, and its parameters are looked up
  // by spec.id and copied into the new adapter.
  if (spec.kind != descriptor_.kind) {
    throw std::invalid_argument("schema adapter factory kind mismatch");
  }
  const auto program = programs_.find(spec.id);
  if (program == programs_.end()) {
    throw std::invalid_argument("missing adapter program for '" + spec.id + "'");
  }
  return std::make_unique<SchemaAdapter>(spec, program->second);
}

}  // namespace Pelorin::Core::Orchestration
