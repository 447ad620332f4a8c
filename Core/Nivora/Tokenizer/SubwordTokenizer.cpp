#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "Core/Nivora/Tokenizer/Utf8.h"

namespace Pelorin::Core::Nivora {

namespace {

constexpr std::string_view kMagic = "NIVOSUB2";
constexpr std::uint16_t kFormatVersion = 2;
constexpr std::uint16_t kEndianMark = 0x4C45;
constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void artifactError(const char* message) {
  throw TokenizerError(TokenizerErrorCode::InvalidArtifact, message);
}

// Every byte value as a one-byte string, so ids below 256 have a view too.
constexpr std::array<char, 256> kByteChars = [] {
  std::array<char, 256> chars{};
  for (int i = 0; i < 256; ++i) chars[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return chars;
}();

constexpr std::array<bool, 256> kWhiteSpace = [] {
  std::array<bool, 256> ws{};
  for (unsigned char c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}) ws[c] = true;
  return ws;
}();

std::string_view idBytes(const std::vector<BpeMerge>& merges, std::uint32_t id) {
  if (id < 256) return {&kByteChars[id], 1};
  return merges[id - 256].piece;
}

// A pair that some merge turns into `id`, as seen when it was queued.
struct PairCandidate {
  std::uint32_t id;
  std::uint32_t left;   // node of the left id
  std::uint32_t right;  // node of the right id
  std::uint32_t leftToken;
  std::uint32_t rightToken;
};

// Min-heap order: lowest id first, then leftmost.
struct LaterCandidate {
  bool operator()(const PairCandidate& a, const PairCandidate& b) const {
    return a.id != b.id ? a.id > b.id : a.left > b.left;
  }
};
constexpr LaterCandidate laterCandidate{};

}  // namespace

struct SubwordTokenizer::Scratch {
  std::vector<std::uint32_t> token;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> prev;
  std::vector<std::uint32_t> mergedInRound;
  std::vector<std::uint8_t> alive;
  std::vector<PairCandidate> heap;
  std::vector<PairCandidate> batch;
};

void SubwordTokenizer::PairTable::build(const std::vector<BpeMerge>& merges) {
  const std::uint64_t capacity = std::bit_ceil(std::max<std::uint64_t>(16, 2 * merges.size()));
  keys_.assign(capacity, 0);
  values_.assign(capacity, kNoTokenId);
  mask_ = capacity - 1;
  shift_ = 64 - std::countr_zero(capacity);
  for (std::size_t k = 0; k < merges.size(); ++k) {
    const std::uint64_t key = (std::uint64_t{merges[k].left} << 32) | merges[k].right;
    std::uint64_t slot = (key * 0x9E3779B97F4A7C15ULL) >> shift_;
    while (values_[slot] != kNoTokenId && keys_[slot] != key) slot = (slot + 1) & mask_;
    // The first merge of a pair wins; later duplicates are never produced.
    if (values_[slot] == kNoTokenId) {
      keys_[slot] = key;
      values_[slot] = static_cast<std::uint32_t>(256 + k);
    }
  }
}

std::uint32_t SubwordTokenizer::PairTable::find(std::uint32_t left, std::uint32_t right) const {
  const std::uint64_t key = (std::uint64_t{left} << 32) | right;
  std::uint64_t slot = (key * 0x9E3779B97F4A7C15ULL) >> shift_;
  while (values_[slot] != kNoTokenId) {
    if (keys_[slot] == key) return values_[slot];
    slot = (slot + 1) & mask_;
  }
  return kNoTokenId;
}

SubwordTokenizer::SubwordTokenizer(std::vector<BpeMerge> merges) : merges_(std::move(merges)) {
  const std::size_t n = merges_.size();
  Bytes payload;
  pieces_.reserve(n);
  for (const BpeMerge& m : merges_) {
    pieces_.push_back(m.piece);
    appendU32(payload, m.left);
    appendU32(payload, m.right);
    if (m.piece.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("BPE merge piece exceeds uint32 length");
    }
    appendU32(payload, static_cast<std::uint32_t>(m.piece.size()));
    appendText(payload, m.piece);
  }
  if (n > std::numeric_limits<std::uint32_t>::max() - 258 ||
      payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("BPE tokenizer artifact exceeds uint32 length");
  }

  artifact_.reserve(kHeaderSize + payload.size());
  appendText(artifact_, kMagic);
  appendU16(artifact_, kFormatVersion);
  appendU16(artifact_, kEndianMark);
  appendU32(artifact_, static_cast<std::uint32_t>(n));
  appendU32(artifact_, static_cast<std::uint32_t>(payload.size()));
  appendU64(artifact_, hash64(std::span<const std::uint8_t>(payload)));
  appendBytes(artifact_, payload);

  const auto count = static_cast<std::uint32_t>(n);
  descriptor_.name = "bpe";
  descriptor_.version = 2;
  descriptor_.vocabulary = count + 258;
  descriptor_.bos = count + 256;
  descriptor_.eos = count + 257;
  descriptor_.hash = hashToHex(hash64(std::span<const std::uint8_t>(artifact_)));
  descriptor_.user = kNoTokenId;
  descriptor_.assistant = kNoTokenId;

  pairs_.build(merges_);
}

void SubwordTokenizer::checkArtifactSize(std::uint64_t bytes, std::uint64_t sizeLimit) {
  if (bytes > sizeLimit) artifactError("invalid BPE tokenizer artifact");
}

SubwordTokenizer SubwordTokenizer::load(std::span<const std::uint8_t> bytes,
                                        std::uint64_t sizeLimit) {
  checkArtifactSize(bytes.size(), sizeLimit);
  ByteReader reader(bytes);
  if (bytes.size() < kHeaderSize || !reader.expectText(kMagic)) {
    artifactError("invalid BPE tokenizer artifact");
  }
  std::uint16_t version = 0;
  std::uint16_t mark = 0;
  std::uint32_t count = 0;
  std::uint32_t payloadLength = 0;
  std::uint64_t checksum = 0;
  // The header is known to be complete, so these reads cannot fall short.
  reader.readU16(version);
  reader.readU16(mark);
  reader.readU32(count);
  reader.readU32(payloadLength);
  reader.readU64(checksum);
  if (version != kFormatVersion || mark != kEndianMark) {
    artifactError("unsupported BPE tokenizer format");
  }
  if (count > kMaxMerges || payloadLength != bytes.size() - kHeaderSize ||
      checksum != hash64(bytes.subspan(kHeaderSize))) {
    artifactError("BPE tokenizer length or checksum mismatch");
  }

  std::vector<BpeMerge> merges;
  // Every record takes at least 14 bytes, so the payload bounds the list.
  merges.reserve(std::min<std::size_t>(count, payloadLength / 14));
  for (std::uint32_t k = 0; k < count; ++k) {
    if (reader.remaining() < 12) artifactError("truncated BPE merge");
    BpeMerge merge;
    std::uint32_t pieceLength = 0;
    reader.readU32(merge.left);
    reader.readU32(merge.right);
    reader.readU32(pieceLength);
    const std::uint32_t id = 256 + k;
    std::span<const std::uint8_t> piece;
    if (merge.left >= id || merge.right >= id || pieceLength < 2 ||
        !reader.readView(pieceLength, piece)) {
      artifactError("invalid BPE merge");
    }
    const std::string_view left = idBytes(merges, merge.left);
    const std::string_view right = idBytes(merges, merge.right);
    const std::string_view pieceText(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (pieceText.size() != left.size() + right.size() ||
        pieceText.substr(0, left.size()) != left || pieceText.substr(left.size()) != right) {
      artifactError("BPE merge expansion mismatch");
    }
    merge.piece.assign(pieceText);
    merges.push_back(std::move(merge));
  }
  if (!reader.atEnd()) artifactError("trailing BPE tokenizer data");

  SubwordTokenizer tokenizer(std::move(merges));
  if (!std::equal(tokenizer.artifact_.begin(), tokenizer.artifact_.end(), bytes.begin(),
                  bytes.end())) {
    artifactError("non-canonical BPE tokenizer artifact");
  }
  return tokenizer;
}

EncodedText SubwordTokenizer::encode(std::string_view text,
                                     const TokenizerEncodeOptions& options) const {
  if (options.normalization != 0) {
    throw TokenizerError(TokenizerErrorCode::UnsupportedOption,
                         "BPE tokenizer supports only normalization=none");
  }
  std::string storage;
  const std::string_view view = encodeSideBytes(text, options.invalidUtf8, storage);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.data());

  EncodedText out;
  out.ids.reserve(view.size() / 2 + 2);
  if (options.addBos) out.ids.push_back(descriptor_.bos);
  Scratch scratch;
  // Text repeats its words, and a run's ids depend on its bytes alone: within
  // one call each distinct short run is merged once and copied afterwards.
  // Entries point at the first copy in out.ids (index, count).
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> seen;
  std::size_t start = 0;
  while (start < view.size()) {
    const bool space = kWhiteSpace[bytes[start]];
    std::size_t end = start + 1;
    while (end < view.size() && kWhiteSpace[bytes[end]] == space) ++end;
    const std::size_t length = end - start;
    if (length < 2 || length > kShortRun || merges_.empty()) {
      encodeRun(bytes + start, length, out.ids, scratch);
    } else {
      const std::string_view key = view.substr(start, length);
      const auto hit = seen.find(key);
      const std::size_t at = out.ids.size();
      if (hit != seen.end()) {
        const auto [first, count] = hit->second;
        out.ids.resize(at + count);
        std::copy_n(out.ids.begin() + static_cast<std::ptrdiff_t>(first), count,
                    out.ids.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        encodeShortRun(bytes + start, length, out.ids);
        if (seen.size() < kMaxRememberedRuns) {
          seen.emplace(key, std::make_pair(at, out.ids.size() - at));
        }
      }
    }
    start = end;
  }
  if (options.addEos) out.ids.push_back(descriptor_.eos);
  out.tokenizerHash = descriptor_.hash;
  return out;
}

// Most runs are words: rescan a small array per round, as the rule reads,
// but keep the pair ids of untouched neighbours so each round looks up only
// the pairs next to a new id.
void SubwordTokenizer::encodeShortRun(const std::uint8_t* run, std::size_t length,
                                      std::vector<std::uint32_t>& out) const {
  std::array<std::uint32_t, kShortRun> seq;
  std::array<std::uint32_t, kShortRun> pairId;  // pairId[k]: id of (seq[k], seq[k + 1])
  std::array<std::uint32_t, kShortRun> from;    // old index of an unmerged entry
  std::array<bool, kShortRun> merged;
  std::size_t count = length;
  for (std::size_t k = 0; k < count; ++k) seq[k] = run[k];
  for (std::size_t k = 0; k + 1 < count; ++k) pairId[k] = pairs_.find(seq[k], seq[k + 1]);
  while (count >= 2) {
    std::uint32_t best = kNoTokenId;
    for (std::size_t k = 0; k + 1 < count; ++k) best = std::min(best, pairId[k]);
    if (best == kNoTokenId) break;
    // An id stands for exactly one pair, so matching the id matches the pair.
    std::size_t w = 0;
    for (std::size_t k = 0; k < count; ++w) {
      if (k + 1 < count && pairId[k] == best) {
        seq[w] = best;
        merged[w] = true;
        k += 2;
      } else {
        seq[w] = seq[k];
        merged[w] = false;
        from[w] = static_cast<std::uint32_t>(k);
        k += 1;
      }
    }
    count = w;
    // from[j] >= j, so the old pair ids read here are not yet overwritten.
    for (std::size_t j = 0; j + 1 < count; ++j) {
      pairId[j] = merged[j] || merged[j + 1] ? pairs_.find(seq[j], seq[j + 1]) : pairId[from[j]];
    }
  }
  out.insert(out.end(), seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(count));
}

// Merges in rounds: each round takes the lowest id that any adjacent pair maps
// to and merges all its non-overlapping occurrences from the left, exactly as
// a full rescan per round would. The sequence is a linked list of nodes and
// the pairs wait in a heap, so a long run costs O(n log n) instead of O(n^2).
void SubwordTokenizer::encodeRun(const std::uint8_t* run, std::size_t length,
                                 std::vector<std::uint32_t>& out, Scratch& s) const {
  if (length == 1 || merges_.empty()) {
    out.insert(out.end(), run, run + length);
    return;
  }
  if (length <= kShortRun) {
    encodeShortRun(run, length, out);
    return;
  }
  if (length >= kEnd) throw std::length_error("text run is too long to encode");
  const auto n = static_cast<std::uint32_t>(length);
  s.token.assign(run, run + length);
  s.next.resize(n);
  s.prev.resize(n);
  s.mergedInRound.assign(n, 0);
  s.alive.assign(n, 1);
  s.heap.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    s.next[i] = i + 1 < n ? i + 1 : kEnd;
    s.prev[i] = i == 0 ? kEnd : i - 1;
  }
  auto queue = [&](std::uint32_t left, std::uint32_t right) {
    const std::uint32_t id = pairs_.find(s.token[left], s.token[right]);
    if (id == kNoTokenId) return;
    s.heap.push_back({id, left, right, s.token[left], s.token[right]});
    std::push_heap(s.heap.begin(), s.heap.end(), laterCandidate);
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t id = pairs_.find(s.token[i], s.token[i + 1]);
    if (id != kNoTokenId) s.heap.push_back({id, i, i + 1, s.token[i], s.token[i + 1]});
  }
  std::make_heap(s.heap.begin(), s.heap.end(), laterCandidate);

  std::uint32_t round = 0;
  while (!s.heap.empty()) {
    // Take the whole round first: pairs formed by this round's merges wait
    // for the next one. Pops come out leftmost first.
    const std::uint32_t id = s.heap.front().id;
    s.batch.clear();
    while (!s.heap.empty() && s.heap.front().id == id) {
      std::pop_heap(s.heap.begin(), s.heap.end(), laterCandidate);
      s.batch.push_back(s.heap.back());
      s.heap.pop_back();
    }
    ++round;
    for (const PairCandidate& c : s.batch) {
      const std::uint32_t left = c.left;
      const std::uint32_t right = c.right;
      if (!s.alive[left] || s.mergedInRound[left] == round || s.next[left] != right ||
          s.token[left] != c.leftToken || s.token[right] != c.rightToken) {
        continue;  // stale: the pair no longer stands there
      }
      s.token[left] = id;
      s.mergedInRound[left] = round;
      s.alive[right] = 0;
      s.next[left] = s.next[right];
      if (s.next[left] != kEnd) s.prev[s.next[left]] = left;
      if (s.prev[left] != kEnd) queue(s.prev[left], left);
      if (s.next[left] != kEnd) queue(left, s.next[left]);
    }
  }
  for (std::uint32_t i = 0; i != kEnd; i = s.next[i]) out.push_back(s.token[i]);
}

std::string SubwordTokenizer::decode(std::span<const std::uint32_t> ids,
                                     const TokenizerDecodeOptions& options) const {
  const std::uint64_t firstSpecial = 256 + std::uint64_t{pieces_.size()};
  std::string buffer;
  buffer.reserve(ids.size() * 2);
  for (std::uint32_t id : ids) {
    if (id < 256) {
      buffer.push_back(static_cast<char>(id));
    } else if (id < firstSpecial) {
      buffer.append(pieces_[id - 256]);
    } else if (id == descriptor_.bos || id == descriptor_.eos) {
      if (!options.skipSpecialTokens) {
        throw TokenizerError(TokenizerErrorCode::SpecialTokenNotSkipped,
                             "special token requires skipSpecialTokens=true");
      }
    } else {
      throw TokenizerError(TokenizerErrorCode::IdOutsideVocabulary,
                           "token id is outside subword vocabulary");
    }
  }
  // From here on the bytes are decoded as the byte tokenizer decodes them.
  if (options.invalidUtf8 > static_cast<std::uint8_t>(InvalidUtf8Policy::Replace)) {
    throw TokenizerError(TokenizerErrorCode::UnsupportedOption, "unknown invalid UTF-8 policy");
  }
  return applyInvalidUtf8Policy(buffer, options.invalidUtf8);
}

}  // namespace Pelorin::Core::Nivora
