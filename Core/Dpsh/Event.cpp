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
  Event e;
  in.readI64(e.time);
  in.readU64(e.id);
  in.readU8(e.kind);
  in.skip(7);
  in.readU64(e.source);
  in.readU64(e.target);
  in.readU64(e.edge);
  in.readF64(e.weight);
  in.readU64(e.extra);
  event = e;
  return true;
}

}  // namespace Pelorin::Core::Dpsh
