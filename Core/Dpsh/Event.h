#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/ModelTime.h"

namespace Pelorin::Core::Dpsh {

// What acts on a node at a model time. The event store treats everything but
// `time` and `id` as opaque.
struct Event {
  ModelTime time = 0;
  // Given by the event store when scheduled; callers pass 0.
  std::uint64_t id = 0;
  // 0 synaptic delivery, 1 spontaneous-spike candidate marker, 3 input-channel
  // injection, 5 observation point.
  std::uint8_t kind = 0;
  // Sending node (for kind 3: 1000000 + channel index).
  std::uint64_t source = 0;
  NodeId target = 0;
  // The synapse of a kind 0 event, else 0.
  EdgeId edge = 0;
  // Signed value added to the target (kind 1: the candidate's rate bound).
  double weight = 0.0;
  std::uint64_t extra = 0;
};

inline constexpr std::uint8_t kEventSynaptic = 0;
inline constexpr std::uint8_t kEventCandidate = 1;
inline constexpr std::uint8_t kEventInjection = 3;
inline constexpr std::uint8_t kEventObservation = 5;

// The order events are handed out in: by time, then by id. A function object,
// so that sorting inlines the comparison.
struct EventBefore {
  bool operator()(const Event& a, const Event& b) const {
    return a.time != b.time ? a.time < b.time : a.id < b.id;
  }
};

// The record image: time, id, kind, 7 reserved zero bytes, source, target,
// edge, weight bits, extra.
inline constexpr std::size_t kEventRecordBytes = 8 + 8 + 1 + 7 + 8 + 8 + 8 + 8 + 8;
static_assert(kEventRecordBytes == 64);

void writeRecord(Bytes& out, const Event& event);
// Reads one image; false, with `event` and the reader unchanged, when fewer
// than 64 bytes remain or a reserved byte is not zero.
bool readRecord(ByteReader& in, Event& event);

}  // namespace Pelorin::Core::Dpsh
