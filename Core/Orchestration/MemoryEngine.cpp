/*
 * Keeps memory records in three lanes, each bounded by its own capacity, and answers similarity
 * queries over them. apply works on a copy of the lanes and swaps it in only after every operation
 * in the batch succeeds, so a failing batch changes nothing. recall keeps records matching the
 * query's session and embedding space, scores them by a weighted mean of cosine similarity,
 * halving recency and confidence, and ranks them in a total order. snapshot writes parameters,
 * ablation flags and lanes followed by a hash64 checksum; load checks checksum, magic and version,
 * then reads field by field, rejecting unknown codes, trailing bytes and lanes over capacity.
 */
#include "Core/Orchestration/MemoryEngine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/OrchestrationIr.h"

namespace Pelorin::Core::Orchestration {

namespace {

// Highest accepted codes for element type, format and device kind; commit checks and snapshot
// reading share these bounds, so whatever is stored can be read back.
constexpr std::uint8_t kMaxDType = 7;
constexpr std::uint8_t kMaxFormat = 2;
constexpr std::uint8_t kMaxDeviceKind = 1;

bool finite(double v) { return std::isfinite(v); }

bool validWeight(double w) { return finite(w) && w >= 0.0; }

// Zero capacities are refused, as are weights that are negative, NaN or infinite or that sum to
// zero, which would make recall divide by zero; halfLife must be positive because recall divides
// the age by it.
void checkParameters(const MemoryCapacities& capacities, const MemoryScoring& scoring) {
  if (capacities.lane0 == 0 || capacities.lane1 == 0 || capacities.lane2 == 0) {
    throw std::invalid_argument("memory lane capacity must be positive");
  }
  if (!validWeight(scoring.similarityWeight) || !validWeight(scoring.recencyWeight) ||
      !validWeight(scoring.confidenceWeight) ||
      !((scoring.similarityWeight + scoring.recencyWeight) + scoring.confidenceWeight > 0.0) ||
      scoring.halfLife <= 0) {
    throw std::invalid_argument("invalid memory score weights");
  }
}

// The codes a stored payload handle may carry; anything else could not be
// read back from a snapshot.
bool payloadMetadataValid(const PayloadHandle& handle) {
  return static_cast<std::uint8_t>(handle.descriptor.dtype) <= kMaxDType &&
         handle.descriptor.format <= kMaxFormat &&
         handle.descriptor.placement.deviceKind <= kMaxDeviceKind;
}

// Why a commit is refused, or empty when it may proceed to the lane checks.
const char* commitFault(const MemoryRecord& r) {
  if (r.id.empty() || r.source.empty() || r.session.empty() || r.provenance.empty()) {
    return "memory identity, source, session and provenance are required";
  }
  // The negated range test also rejects NaN, which finite catches first.
  if (!finite(r.confidence) || r.confidence < 0.0 || r.confidence > 1.0) {
    return "memory confidence must be in [0,1]";
  }
  // A space with an unknown element type accepts no vector: its snapshot
  // could not be read back.
  if (r.embedding.empty() || r.space.dimension != r.embedding.size() ||
      static_cast<std::uint8_t>(r.space.dtype) > kMaxDType ||
      !std::all_of(r.embedding.begin(), r.embedding.end(), finite)) {
    return "memory embedding does not match its embedding space";
  }
  // The payload is optional; a present one must carry exactly 1 as its seal flag.
  if (r.payload) {
    if (r.payload->sealed != 1) return "memory payload must be sealed";
    if (!payloadMetadataValid(*r.payload)) return "invalid memory payload metadata";
  }
  return nullptr;
}

// Equal descriptive fields give equal identifiers without hashing.
bool sameDescriptiveFields(const EmbeddingSpaceId& a, const EmbeddingSpaceId& b) {
  // The stored id field itself is not compared; recall falls back to computing ids when these
  // fields differ.
  return a.dimension == b.dimension && a.dtype == b.dtype && a.model == b.model &&
         a.tokenizer == b.tokenizer && a.pooling == b.pooling &&
         a.normalization == b.normalization && a.metric == b.metric &&
         a.projection == b.projection && a.lora == b.lora;
}

double squaredNorm(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return sum;
}

// `qq` is squaredNorm(q), worked out once per query.
double cosine(const std::vector<double>& q, double qq, const std::vector<double>& r) {
  double dot = 0.0;
  double rr = 0.0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * r[i];
    rr += r[i] * r[i];
  }
  if (qq == 0.0 || rr == 0.0) return 0.0;
  return dot / std::sqrt(qq * rr);
}

struct Candidate {
  // Points into lanes_, valid only while the recall that built it runs.
  const MemoryRecord* record;
  double similarity;
  double recency;
  double score;
  std::size_t visit;  // makes the order total even for records stored twice
};

// Score descending with NaN after every number, then time descending, then id
// descending (unsigned bytes, a proper prefix smaller), then visit order.
bool rankedBefore(const Candidate& a, const Candidate& b) {
  const bool aNan = std::isnan(a.score);
  const bool bNan = std::isnan(b.score);
  // When exactly one score is NaN, the other candidate ranks first.
  if (aNan != bNan) return bNan;
  if (!aNan && a.score != b.score) return a.score > b.score;
  if (a.record->time != b.record->time) return a.record->time > b.record->time;
  const int byId = a.record->id.compare(b.record->id);
  if (byId != 0) return byId > 0;
  return a.visit < b.visit;
}

// --- snapshot writing -------------------------------------------------------

void writeSpace(Bytes& out, const EmbeddingSpaceId& s) {
  appendString64(out, s.model);
  appendString64(out, s.tokenizer);
  appendString64(out, s.pooling);
  appendString64(out, s.normalization);
  appendString64(out, s.metric);
  appendU64(out, s.dimension);
  appendU8(out, static_cast<std::uint8_t>(s.dtype));
  appendString64(out, s.projection);
  appendString64(out, s.lora);
  appendString64(out, s.id);
}

// Mirrors readPayload field for field, with the shape written as a count followed by its extents.
void writePayload(Bytes& out, const PayloadHandle& h) {
  appendString64(out, h.store);
  appendU64(out, h.slot);
  appendU64(out, h.generation);
  appendU64(out, h.ownerEpoch);
  appendString64(out, h.descriptor.schema);
  appendU64(out, h.descriptor.shape.size());
  for (std::uint64_t extent : h.descriptor.shape) appendU64(out, extent);
  appendU8(out, static_cast<std::uint8_t>(h.descriptor.dtype));
  appendU8(out, h.descriptor.format);
  appendU8(out, h.descriptor.placement.deviceKind);
  appendU32(out, h.descriptor.placement.deviceIndex);
  appendU64(out, h.descriptor.placement.deviceExtra);
  appendU64(out, h.contentHash);
  appendU8(out, h.sealed);
}

void writeRecord(Bytes& out, const MemoryRecord& r) {
  appendString64(out, r.id);
  appendString64(out, r.content);
  // A one-byte presence flag precedes the optional payload; readRecord accepts only 0 or 1.
  appendU8(out, r.payload ? 1 : 0);
  if (r.payload) writePayload(out, *r.payload);
  appendI64(out, r.time);
  appendU8(out, r.kind);
  appendString64(out, r.source);
  appendString64(out, r.session);
  appendF64(out, r.confidence);
  appendString64(out, r.provenance);
  writeSpace(out, r.space);
  appendU64(out, r.embedding.size());
  for (double v : r.embedding) appendF64(out, v);
}

// --- snapshot reading -------------------------------------------------------

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

// A ByteReader whose every shortfall is "truncated memory snapshot".
class SnapshotReader {
 public:
  explicit SnapshotReader(std::span<const std::uint8_t> body) : in_(body) {}

  std::uint8_t u8() {
    std::uint8_t v = 0;
    if (!in_.readU8(v)) truncated();
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    if (!in_.readU32(v)) truncated();
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    if (!in_.readU64(v)) truncated();
    return v;
  }
  std::int64_t i64() {
    std::int64_t v = 0;
    if (!in_.readI64(v)) truncated();
    return v;
  }
  double f64() {
    double v = 0;
    if (!in_.readF64(v)) truncated();
    return v;
  }
  std::string string() {
    std::string v;
    if (!in_.readString64(v)) truncated();
    return v;
  }
  // A u64 count of 8-byte items that must fit in the bytes left.
  std::uint64_t count8(const char* tooLarge) {
    const std::uint64_t n = u64();
    // Dividing the remaining bytes avoids overflowing n * 8; with 20 bytes left any count above 2
    // is rejected before reserve.
    if (n > in_.remaining() / 8) reject(tooLarge);
    return n;
  }
  bool atEnd() const { return in_.atEnd(); }

 private:
  [[noreturn]] static void truncated() { reject("truncated memory snapshot"); }

  ByteReader in_;
};

PayloadHandle readPayload(SnapshotReader& in) {
  PayloadHandle h;
  h.store = in.string();
  h.slot = in.u64();
  h.generation = in.u64();
  h.ownerEpoch = in.u64();
  h.descriptor.schema = in.string();
  const std::uint64_t extents = in.count8("invalid memory payload shape");
  h.descriptor.shape.reserve(extents);
  for (std::uint64_t i = 0; i < extents; ++i) h.descriptor.shape.push_back(in.u64());
  // Codes are range-checked before the cast, so no out-of-range DType value is ever formed.
  const std::uint8_t dtype = in.u8();
  if (dtype > kMaxDType) reject("invalid memory payload metadata");
  h.descriptor.dtype = static_cast<DType>(dtype);
  h.descriptor.format = in.u8();
  if (h.descriptor.format > kMaxFormat) reject("invalid memory payload metadata");
  h.descriptor.placement.deviceKind = in.u8();
  if (h.descriptor.placement.deviceKind > kMaxDeviceKind) {
    reject("invalid memory payload metadata");
  }
  h.descriptor.placement.deviceIndex = in.u32();
  h.descriptor.placement.deviceExtra = in.u64();
  h.contentHash = in.u64();
  h.sealed = in.u8();
  if (h.sealed > 1) reject("invalid memory payload seal");
  return h;
}

EmbeddingSpaceId readSpace(SnapshotReader& in) {
  EmbeddingSpaceId s;
  s.model = in.string();
  s.tokenizer = in.string();
  s.pooling = in.string();
  s.normalization = in.string();
  s.metric = in.string();
  s.dimension = in.u64();
  const std::uint8_t dtype = in.u8();
  if (dtype > kMaxDType) reject("invalid memory snapshot dtype");
  s.dtype = static_cast<DType>(dtype);
  s.projection = in.string();
  s.lora = in.string();
  s.id = in.string();
  return s;
}

MemoryRecord readRecord(SnapshotReader& in) {
  MemoryRecord r;
  r.id = in.string();
  r.content = in.string();
  const std::uint8_t hasPayload = in.u8();
  if (hasPayload > 1) reject("invalid memory payload flag");
  if (hasPayload == 1) r.payload = readPayload(in);
  r.time = in.i64();
  r.kind = in.u8();
  // Kind is checked on read as well as on commit, so a loaded record's kind is always a valid lane
  // index.
  if (r.kind >= kMemoryKindCount) reject("invalid memory kind");
  r.source = in.string();
  r.session = in.string();
  r.confidence = in.f64();
  r.provenance = in.string();
  r.space = readSpace(in);
  const std::uint64_t length = in.count8("invalid memory embedding length");
  r.embedding.reserve(length);
  for (std::uint64_t i = 0; i < length; ++i) r.embedding.push_back(in.f64());
  return r;
}

}  // namespace

MemoryEngine::MemoryEngine(MemoryCapacities capacities, MemoryScoring scoring)
    : capacities_(capacities), scoring_(scoring) {
  // A rejected configuration throws here, so every constructed engine, including one from load,
  // has valid parameters.
  checkParameters(capacities_, scoring_);
}

// Lane index to capacity; any index beyond the three lanes throws std::out_of_range.
std::uint64_t MemoryEngine::capacity(std::size_t kind) const {
  switch (kind) {
    case 0: return capacities_.lane0;
    case 1: return capacities_.lane1;
    case 2: return capacities_.lane2;
    default: throw std::out_of_range("unknown memory kind");
  }
}

std::size_t MemoryEngine::size() const noexcept {
  return lanes_[0].size() + lanes_[1].size() + lanes_[2].size();
}

// Operations run in order against a copy; the first failure returns its message and discards the
// copy, leaving lanes_ untouched. An ablated engine reports success while storing nothing.
MemoryApplyResult MemoryEngine::apply(std::span<const MemoryOperation> operations) {
  if (applyAblated_) return {true, {}};
  if (operations.empty()) return {true, {}};

  auto working = lanes_;
  // How many records carry each id; a loaded snapshot may hold an id twice.
  std::unordered_map<std::string, std::size_t> ids;
  for (const auto& lane : working) {
    for (const MemoryRecord& r : lane) ++ids[r.id];
  }
  auto fail = [](std::string message) { return MemoryApplyResult{false, {std::move(message)}}; };

  for (const MemoryOperation& op : operations) {
    // Removes only the first record with the id, scanning lanes from 0; the count keeps the id
    // taken while a duplicate from a snapshot remains.
    if (op.kind == MemoryOperationKind::Forget) {
      if (op.recordId.empty()) return fail("forget requires record id");
      bool erased = false;
      for (auto& lane : working) {
        auto found = std::find_if(lane.begin(), lane.end(),
                                  [&](const MemoryRecord& r) { return r.id == op.recordId; });
        if (found != lane.end()) {
          lane.erase(found);
          erased = true;
          break;
        }
      }
      if (!erased) return fail("unknown memory record " + op.recordId);
      // The id is present here because the erased record was counted when ids was built or on
      // commit.
      auto count = ids.find(op.recordId);
      if (--count->second == 0) ids.erase(count);
    } else if (op.kind == MemoryOperationKind::Commit) {
      const MemoryRecord& r = op.record;
      if (const char* fault = commitFault(r)) return fail(fault);
      // Also catches an id committed earlier in the same batch, since ids is updated as operations
      // run.
      if (ids.contains(r.id)) return fail("duplicate memory record " + r.id);
      // Checked before working is indexed by kind.
      if (r.kind >= kMemoryKindCount) return fail("invalid memory kind");
      if (working[r.kind].size() >= capacity(r.kind)) return fail("memory lane capacity exceeded");
      working[r.kind].push_back(r);
      ++ids[r.id];
    } else {
      return fail("unknown memory operation");
    }
  }
  lanes_ = std::move(working);
  return {true, {}};
}

std::vector<MemoryHit> MemoryEngine::recall(const MemoryQuery& query) const {
  // Ablation and topK 0 return nothing before the query is validated.
  if (recallAblated_ || query.topK == 0) return {};
  if (query.embedding.empty() || query.space.dimension != query.embedding.size()) {
    throw std::invalid_argument("query embedding does not match its embedding space");
  }
  const std::string queryId = computeEmbeddingSpaceId(query.space);
  const double weightSum =
      (scoring_.similarityWeight + scoring_.recencyWeight) + scoring_.confidenceWeight;
  const double halfLife = static_cast<double>(scoring_.halfLife);
  const double queryNorm = squaredNorm(query.embedding);

  std::vector<Candidate> candidates;
  std::size_t visit = 0;
  for (const auto& lane : lanes_) {
    for (const MemoryRecord& r : lane) {
      ++visit;
      // Only records from the query's session are kept unless crossSession is set; a length
      // mismatch is skipped rather than treated as an error.
      if (!query.crossSession && r.session != query.session) continue;
      if (r.embedding.size() != query.embedding.size()) continue;
      if (!sameDescriptiveFields(r.space, query.space) &&
          computeEmbeddingSpaceId(r.space) != queryId) {
        continue;
      }
      const double similarity = cosine(query.embedding, queryNorm, r.embedding);
      // Records exactly at minSimilarity are kept.
      if (query.minSimilarity > similarity) continue;
      // The difference of two i64 always fits in u64 when it is positive.
      const std::uint64_t age = query.now > r.time ? static_cast<std::uint64_t>(query.now) -
                                                         static_cast<std::uint64_t>(r.time)
                                                   : 0;
      // Records from the future get age 0 and recency 1. With halfLife 100 and age 200, recency is
      // 0.25; with all weights 1, similarity 0.8 and confidence 0.6 the score is (0.25 + 0.8 +
      // 0.6) / 3 = 0.55.
      const double recency = std::pow(2.0, -(static_cast<double>(age) / halfLife));
      const double score =
          (recency * scoring_.recencyWeight + similarity * scoring_.similarityWeight +
           r.confidence * scoring_.confidenceWeight) /
          weightSum;
      candidates.push_back({&r, similarity, recency, score, visit});
    }
  }

  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(query.topK, candidates.size()));
  // Only the first keep entries need ordering; partial_sort leaves the rest unsorted.
  if (keep < candidates.size()) {
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                      candidates.end(), rankedBefore);
  } else {
    std::sort(candidates.begin(), candidates.end(), rankedBefore);
  }

  std::vector<MemoryHit> hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Candidate& c = candidates[i];
    hits.push_back({*c.record, c.similarity, c.recency, c.record->confidence, c.score});
  }
  return hits;
}

// The checksum is hash64 over every preceding byte, appended as the last 8 bytes, which load
// verifies before parsing.
Bytes MemoryEngine::snapshot() const {
  Bytes out;
  appendText(out, kMemorySnapshotMagic);
  appendU32(out, kMemorySnapshotVersion);
  appendU64(out, capacities_.lane0);
  appendU64(out, capacities_.lane1);
  appendU64(out, capacities_.lane2);
  appendF64(out, scoring_.similarityWeight);
  appendF64(out, scoring_.recencyWeight);
  appendF64(out, scoring_.confidenceWeight);
  appendI64(out, scoring_.halfLife);
  appendBool(out, applyAblated_);
  appendBool(out, recallAblated_);
  for (const auto& lane : lanes_) {
    appendU64(out, lane.size());
    for (const MemoryRecord& r : lane) writeRecord(out, r);
  }
  appendU64(out, hash64(out));
  return out;
}

MemoryEngine MemoryEngine::load(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) reject("truncated memory snapshot");
  const std::span<const std::uint8_t> body = bytes.first(bytes.size() - 8);
  std::uint64_t stored = 0;
  ByteReader(bytes.last(8)).readU64(stored);
  // The checksum covers the magic and version too, so it is verified before anything else is read.
  if (stored != hash64(body)) reject("memory snapshot checksum mismatch");

  SnapshotReader in(body);
  if (body.size() < 8) reject("truncated memory snapshot");
  if (!std::equal(body.begin(), body.begin() + 8, kMemorySnapshotMagic)) {
    reject("unsupported memory snapshot");
  }
  // Advances the reader past the magic that was just compared in place.
  for (int i = 0; i < 8; ++i) in.u8();
  if (in.u32() != kMemorySnapshotVersion) reject("unsupported memory snapshot");

  MemoryCapacities capacities;
  capacities.lane0 = in.u64();
  capacities.lane1 = in.u64();
  capacities.lane2 = in.u64();
  MemoryScoring scoring;
  scoring.similarityWeight = in.f64();
  scoring.recencyWeight = in.f64();
  scoring.confidenceWeight = in.f64();
  scoring.halfLife = in.i64();
  // The constructor rechecks the parameters, so a snapshot with invalid capacities or weights
  // throws here.
  MemoryEngine engine(capacities, scoring);

  const std::uint8_t applyAblated = in.u8();
  const std::uint8_t recallAblated = in.u8();
  if (applyAblated > 1 || recallAblated > 1) reject("invalid memory ablation");
  engine.applyAblated_ = applyAblated == 1;
  engine.recallAblated_ = recallAblated == 1;

  // Records are appended one by one: a hostile count runs out of bytes long
  // before it can force a large allocation.
  for (auto& lane : engine.lanes_) {
    const std::uint64_t count = in.u64();
    for (std::uint64_t i = 0; i < count; ++i) lane.push_back(readRecord(in));
  }
  if (!in.atEnd()) reject("trailing memory snapshot bytes");
  // Capacities are checked only after every record is read, so an over-full snapshot is rejected
  // as a whole.
  for (std::size_t kind = 0; kind < kMemoryKindCount; ++kind) {
    if (engine.lanes_[kind].size() > engine.capacity(kind)) {
      reject("memory snapshot exceeds capacity");
    }
  }
  return engine;
}

}  // namespace Pelorin::Core::Orchestration
