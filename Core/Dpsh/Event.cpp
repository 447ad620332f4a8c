/*
 * Serializes an event to and from its fixed 64-byte record, field by field in declaration order.
 */
#include "Core/Dpsh/Event.h"

namespace Pelorin::Core::Dpsh {

void writeRecord(Bytes& out, const Event& event) {
  appendI64(out, event.time);
  appendU64(out, event.id);
  appendU8(out, event.kind);
  appendLe(out, 0, 7);
  appendU64(out, event.source);
  appendU64(out, event.target);
  appendU64(out, event.edge);
  appendF64(out, event.weight);
  appendU64(out, event.extra);
}

bool readRecord(ByteReader& in, Event& event) {
  if (in.remaining() < kEventRecordBytes) return false;
  // Reads through a copy so that a refused record leaves the caller's reader where it was; the
  // copy is committed only after every field succeeded.
  ByteReader r = in;
  Event e;
  r.readI64(e.time);
  r.readU64(e.id);
  r.readU8(e.kind);
  // The writer leaves them zero; other bytes would not be saved back.
  if (!r.expectZeros(7)) return false;
  r.readU64(e.source);
  r.readU64(e.target);
  r.readU64(e.edge);
  r.readF64(e.weight);
  r.readU64(e.extra);
  event = e;
  in = r;
  return true;
}

}  // namespace Pelorin::Core::Dpsh
