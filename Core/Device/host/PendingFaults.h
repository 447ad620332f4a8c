#pragma once

#include <mutex>
#include <vector>

namespace Pelorin::Core::Device {

// The injected faults of one group of host calls: a fault armed for the nth
// call of a kind fires on that call and is then dropped. `Call` names the
// kind of call, `Outcome` what a call returns, `kSuccess` the outcome of a
// call no fault fires for. Safe to use from several threads.
template <typename Call, typename Outcome, Outcome kSuccess>
class PendingFaults {
 public:
  // The nth call of `call` from now on (1 = the next one; less counts as 1)
  // returns `outcome`.
  void arm(Call call, int nth, Outcome outcome) {
    std::lock_guard lock(mutex_);
    pending_.push_back(Pending{call, nth < 1 ? 1 : nth, outcome});
  }

  void clear() {
    std::lock_guard lock(mutex_);
    pending_.clear();
  }

  // Counts one call of `call`: the outcome of the first fault that comes due
  // with it (every fault due is dropped), or kSuccess.
  Outcome take(Call call) {
    std::lock_guard lock(mutex_);
    Outcome fired = kSuccess;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->call == call && --it->remaining == 0) {
        if (fired == kSuccess) fired = it->outcome;
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return fired;
  }

 private:
  struct Pending {
    Call call;
    int remaining;
    Outcome outcome;
  };

  std::mutex mutex_;
  std::vector<Pending> pending_;
};

}  // namespace Pelorin::Core::Device
