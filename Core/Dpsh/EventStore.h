#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/EventSink.h"

namespace Pelorin::Core::Dpsh {

// Holds pending events and hands them out one window of model time at a time.
class IEventStore : public IEventSink {
 public:
  virtual std::string name() const = 0;
  // True when the event was live; it is then dead and never handed out.
  virtual bool cancel(std::uint64_t id) = 0;
  virtual bool empty() const = 0;
  // Clears `out`, then hands out the next window holding live events whose
  // start lies before `limit`, sorted by (time, id); false when there is none.
  virtual bool popWindow(ModelTime limit, std::vector<Event>& out, ModelTime& windowStart,
                         ModelTime& windowEnd) = 0;
  // Every live event, sorted by (time, id).
  virtual std::vector<Event> pending() const = 0;
  // A new, empty store configured like this one.
  virtual std::unique_ptr<IEventStore> emptyLike() const = 0;
  virtual Bytes save() const = 0;
  // Takes what save() wrote; false, changing nothing, for a blob it would not
  // save back byte for byte.
  virtual bool load(std::span<const std::uint8_t> blob) = 0;
};

}  // namespace Pelorin::Core::Dpsh
